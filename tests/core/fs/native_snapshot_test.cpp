/*
 * Captures a snapshot of chosen roots below a target directory, compares it with trees on disk,
 * turns it into JSON and a digest, and writes it back from a payload copy. The fixture builds the
 * same small tree for each of its tests, and its helper returns a snapshot together with a
 * matching payload. Tests that write back keep one order: snapshot and payload first, then a
 * change to the target or the payload, then the call and a look at what it touched. A member with
 * a digest is a file; one without is a directory.
 */
#include "core/fs/native_snapshot.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/digest/sha256.hpp"
#include "core/fs/payload_tree.hpp"
#include "core/fs/tree_observation.hpp"
#include "core/json/writer.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vss::core::native_snapshot_test {
namespace {

using testing::exists;
using testing::make_dirs;
using testing::make_symlink;
using testing::mode_of;
using testing::read_file;
using testing::write_file;
using Member = NativeSnapshot::Member;

class NativeSnapshotTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The umask belongs to the whole process, so the old value is kept for TearDown to put
        // back. Under 022 the modes 0755 and 0644 pass unchanged, whatever the calling shell had
        // set.
        old_mask_ = ::umask(022);
        make_dirs(target(), 0755);
        write_file(target() + "/skills/a/SKILL.md", "skill a", 0644);
        write_file(target() + "/skills/b/run.sh", "#!/bin/sh\n", 0755);
        // The tests exclude skills/cache and never name outside.txt as a root, so both can change
        // later without affecting a snapshot.
        write_file(target() + "/skills/cache/blob", "runtime", 0644);
        write_file(target() + "/AGENTS.md", "agents", 0644);
        write_file(target() + "/outside.txt", "not a root", 0644);
        ::chmod((target() + "/skills").c_str(), 0755);
        ::chmod((target() + "/skills/a").c_str(), 0755);
        ::chmod((target() + "/skills/b").c_str(), 0755);
    }
    void TearDown() override { ::umask(old_mask_); }

    std::string target() const { return dir.join("target"); }
    // A sibling of the target, so files copied here never appear in a capture or an observation of
    // the target.
    std::string payload() const { return dir.join("payload"); }

    // The snapshot and a payload copy of its roots, as a backup slot would hold them.
    NativeSnapshot capture_with_payload(const std::vector<std::string>& roots, const std::vector<std::string>& excluded) {
        auto snapshot = capture_native_snapshot(target(), roots, excluded);
        EXPECT_TRUE(snapshot) << snapshot.error().message;
        // Walks the snapshot's own root list instead of the argument: nested and repeated roots
        // are already folded there, so nothing is copied twice.
        for (const std::string& root : snapshot->roots) {
            std::string from = target() + "/" + root;
            struct stat st{};
            // A root with nothing on disk stays in the list but has no entry, so there is nothing
            // to copy for it.
            if (::lstat(from.c_str(), &st) != 0) continue;
            if (S_ISDIR(st.st_mode)) {
                EXPECT_TRUE(capture_payload_tree(from, payload() + "/" + root));
            } else {
                // The mask drops the file type bits: a regular file with st_mode 0100644 is
                // written with 0644.
                write_file(payload() + "/" + root, read_file(from), st.st_mode & 07777);
            }
        }
        // The payload is a copy: what the excluded paths hold is not part of it, and its
        // directories carry the recorded modes.
        testing::remove_tree(payload() + "/skills/cache");
        // Directory modes are set last, because a directory recorded as 0500 would take no more
        // files from an ordinary user once its mode was in place.
        for (const auto& [path, member] : snapshot->entries) {
            if (!member.digest) ::chmod((payload() + "/" + path).c_str(), member.permissions);
        }
        return *snapshot;
    }

    testing::TempDir dir;
    mode_t old_mask_ = 0;
};

TEST_F(NativeSnapshotTest, CaptureRecordsMembersInPathOrder) {
    // A tree apart from the fixture's, small enough to compare the whole map of entries.
    make_dirs(dir.join("one"), 0755);
    write_file(dir.join("one/skills/a/SKILL.md"), "x", 0644);
    ::chmod(dir.join("one/skills").c_str(), 0755);
    ::chmod(dir.join("one/skills/a").c_str(), 0755);
    auto s = capture_native_snapshot(dir.join("one"), {"skills"}, {});
    ASSERT_TRUE(s);
    // Permissions are written in decimal: 0755 is 7*64 + 5*8 + 5 = 493 and 0644 is 6*64 + 4*8 + 4
    // = 420. With no exclusion below it, skills is itself a member.
    std::map<std::string, Member> expected = {
        {"skills", {std::nullopt, 493}},
        {"skills/a", {std::nullopt, 493}},
        {"skills/a/SKILL.md", {sha256_digest_text("x"), 420}},
    };
    EXPECT_EQ(s->entries, expected);
    EXPECT_EQ(s->base_root, SnapshotBaseRoot::target);
}

TEST_F(NativeSnapshotTest, RootsAreNormalisedAndExcludedPathsLeftOut) {
    // Six roots become three: skills/a folds into skills, the second skills is dropped, and gone
    // disappears because it is excluded as a whole. The absent root stays although nothing exists
    // there. Exclusions are sorted and made unique too, and gone remains among them without
    // existing.
    auto s = capture_native_snapshot(target(), {"skills/a", "skills", "AGENTS.md", "skills", "absent", "gone"},
                                     {"skills/cache", "gone", "skills/cache"});
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->roots, (std::vector<std::string>{"AGENTS.md", "absent", "skills"}));
    EXPECT_EQ(s->excluded, (std::vector<std::string>{"gone", "skills/cache"}));
    std::vector<std::string> paths;
    for (const auto& [path, member] : s->entries) paths.push_back(path);
    // skills has an excluded path below it: walked through, not a member.
    EXPECT_EQ(paths, (std::vector<std::string>{"AGENTS.md", "skills/a", "skills/a/SKILL.md", "skills/b", "skills/b/run.sh"}));
    EXPECT_EQ(s->entries.at("skills/b/run.sh").permissions, 0755u);
}

TEST_F(NativeSnapshotTest, Refusals) {
    make_dirs(dir.join("real"));
    make_symlink(dir.join("real"), target() + "/linked");
    make_symlink("SKILL.md", target() + "/skills/a/link");
    write_file(target() + "/odd/a\\b", "");
    // The byte 0xff occurs in no valid UTF-8 text, so this name cannot be recorded as a string.
    write_file(target() + "/bad/\xff", "");
    make_dirs(target() + "/pipes");
    ASSERT_EQ(::mkfifo((target() + "/pipes/p").c_str(), 0644), 0);
    struct Case {
        std::vector<std::string> roots;
        std::vector<std::string> excluded;
        ProviderErrorKind kind;
        std::string message;
    };
    // All the bad entries sit in one target, and the roots of a case decide which one is met.
    // linked/below does not exist, yet it is refused rather than taken as absent, because the link
    // above it is met first. In the last case the root is fine and the excluded list alone causes
    // the refusal.
    const Case cases[] = {
        {{"linked"}, {}, ProviderErrorKind::integrity_mismatch, "native snapshot refuses symbolic links"},
        {{"linked/below"}, {}, ProviderErrorKind::integrity_mismatch, "native snapshot refuses symbolic links"},
        {{"skills"}, {}, ProviderErrorKind::integrity_mismatch, "native snapshot refuses unsupported entry skills/a/link"},
        {{"pipes"}, {}, ProviderErrorKind::integrity_mismatch, "native snapshot refuses unsupported entry pipes/p"},
        {{"odd"}, {}, ProviderErrorKind::integrity_mismatch, "invalid relative path in a durable record: a\\b"},
        {{"bad"}, {}, ProviderErrorKind::integrity_mismatch, "native snapshot member name is not UTF-8"},
        {{"../x"}, {}, ProviderErrorKind::integrity_mismatch, "invalid relative path in a durable record: ../x"},
        {{"AGENTS.md"}, {"a//b"}, ProviderErrorKind::integrity_mismatch, "invalid relative path in a durable record: a//b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        auto r = capture_native_snapshot(target(), c.roots, c.excluded);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, c.kind);
        EXPECT_EQ(r.error().message, c.message);
    }
}

TEST_F(NativeSnapshotTest, VerificationComparesMembersPermissionsAndLists) {
    auto s = capture_native_snapshot(target(), {"skills", "AGENTS.md"}, {"skills/cache"});
    ASSERT_TRUE(s);
    EXPECT_TRUE(verify_native_snapshot(*s, target()));

    // Neither write touches a member: one file is outside the roots, the other below the excluded
    // path.
    write_file(target() + "/outside.txt", "changed");
    write_file(target() + "/skills/cache/new", "runtime");
    EXPECT_TRUE(verify_native_snapshot(*s, target()));

    ::chmod((target() + "/skills/a/SKILL.md").c_str(), 0600);
    // Only the mode differs here, 0600 against the recorded 0644; the content and its digest are
    // unchanged.
    auto r = verify_native_snapshot(*s, target());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ProviderErrorKind::integrity_mismatch);
    EXPECT_EQ(r.error().message, "native snapshot inventory does not match");
    ::chmod((target() + "/skills/a/SKILL.md").c_str(), 0644);

    // A snapshot whose lists are not in the normalised form never verifies.
    NativeSnapshot unsorted = *s;
    // Normalised order compares bytes, so AGENTS.md comes before skills: 'A' is 65 and 's' is 115.
    unsorted.roots = {"skills", "AGENTS.md"};
    EXPECT_FALSE(verify_native_snapshot(unsorted, target()));
    // The original still verifies, so the failure just before came from the list order and not
    // from the target.
    EXPECT_TRUE(verify_native_snapshot(*s, target()));
}

TEST_F(NativeSnapshotTest, JsonFormAndDigest) {
    NativeSnapshot s;
    s.roots = {"skills"};
    s.entries["skills"] = {std::nullopt, 493};
    s.entries["skills/x"] = {sha256_digest_text(""), 420};
    // The base root is left out of the JSON while it has its default value, target; it appears
    // only once it is set to parent, as checked below.
    EXPECT_EQ(json::to_compact(native_snapshot_to_json(s)),
              R"({"roots":["skills"],"excluded":[],"entries":{"skills":{"digest":null,"permissions":493},)"
              R"("skills/x":{"digest":"sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855","permissions":420}}})");
    auto digest = native_snapshot_digest(s);
    ASSERT_TRUE(digest);
    EXPECT_EQ(*digest, *tagged_canonical_digest(NATIVE_SNAPSHOT_TAG, native_snapshot_to_json(s)));

    NativeSnapshot parent = s;
    parent.base_root = SnapshotBaseRoot::parent;
    EXPECT_EQ(*native_snapshot_to_json(parent).find("base_root")->as_string(), "parent");
    EXPECT_NE(*native_snapshot_digest(parent), *digest);
    // 0600 is 384 where 420 was recorded, and this change of mode alone must give another digest.
    s.entries["skills/x"].permissions = 0600;
    EXPECT_NE(*native_snapshot_digest(s), *digest);
}

// Capture, change the target, apply the snapshot back: the target verifies and its tree
// digest is the one it had.
TEST_F(NativeSnapshotTest, ApplyRoundTrip) {
    const std::vector<std::string> roots = {"skills", "AGENTS.md"};
    const std::vector<std::string> excluded = {"skills/cache"};
    // Observed before any change, with the same roots and exclusions as the later observation;
    // other lists would cover other members and make the two digests incomparable.
    auto before = observe_tree(target(), roots, excluded);
    ASSERT_TRUE(before);
    NativeSnapshot s = capture_with_payload(roots, excluded);
    // The payload verifies although its skills/cache was removed, since excluded paths are not
    // compared.
    ASSERT_TRUE(verify_native_snapshot(s, payload()));

    // Together these changes cover an added directory, a missing member, an edited member, and
    // content the snapshot does not cover.
    write_file(target() + "/skills/extra/new.md", "extra");
    ::unlink((target() + "/skills/a/SKILL.md").c_str());
    write_file(target() + "/AGENTS.md", "edited", 0600);
    write_file(target() + "/skills/cache/blob", "runtime changed");
    write_file(target() + "/outside.txt", "outside changed");

    ASSERT_TRUE(apply_native_snapshot(s, payload(), target()));
    EXPECT_TRUE(verify_native_snapshot(s, target()));
    // Applying also removes what the snapshot does not list below its roots, including the
    // directory that held the added file.
    EXPECT_FALSE(exists(target() + "/skills/extra"));
    EXPECT_EQ(read_file(target() + "/skills/a/SKILL.md"), "skill a");
    EXPECT_EQ(mode_of(target() + "/AGENTS.md"), 0644u);
    // Excluded and outside content is never touched.
    EXPECT_EQ(read_file(target() + "/skills/cache/blob"), "runtime changed");
    EXPECT_EQ(read_file(target() + "/outside.txt"), "outside changed");
    auto after = observe_tree(target(), roots, excluded);
    ASSERT_TRUE(after);
    EXPECT_EQ(*after, *before);
}

TEST_F(NativeSnapshotTest, RestoreWritesIntoReadOnlyDirectoriesFirst) {
    ::chmod((target() + "/skills/a").c_str(), 0500);
    // The helper gives the payload's skills/a the mode 0500 as well, so the restore reads from a
    // directory without a write bit.
    NativeSnapshot s = capture_with_payload({"skills"}, {"skills/cache"});
    EXPECT_EQ(s.entries.at("skills/a").permissions, 0500u);
    ::chmod((target() + "/skills/a").c_str(), 0755);
    // Deleting SKILL.md needs write permission on the directory holding it, hence the change back
    // to 0755 first.
    testing::remove_tree(target() + "/skills/a");

    // skills/a has to be created writable, filled, and only then set to 0500; with the recorded
    // mode set first, an ordinary user could not create SKILL.md in it.
    auto restored = restore_native_snapshot(s, payload(), target());
    ASSERT_TRUE(restored) << restored.error().message;
    EXPECT_EQ(read_file(target() + "/skills/a/SKILL.md"), "skill a");
    EXPECT_EQ(mode_of(target() + "/skills/a"), 0500u);
    ::chmod((target() + "/skills/a").c_str(), 0755);
}

// A link on the way to a member in the target is refused, never written through.
TEST_F(NativeSnapshotTest, RestoreRefusesALinkInTheTarget) {
    NativeSnapshot s = capture_with_payload({"skills"}, {"skills/cache"});
    testing::remove_tree(target() + "/skills/a");
    make_dirs(dir.join("elsewhere"));
    // The link stands where the snapshot has a directory, so following it would put SKILL.md into
    // elsewhere, outside the target.
    make_symlink(dir.join("elsewhere"), target() + "/skills/a");
    auto r = restore_native_snapshot(s, payload(), target());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ProviderErrorKind::integrity_mismatch);
    EXPECT_EQ(r.error().message, target() + "/skills/a is a symbolic link and is not written through");
    EXPECT_FALSE(exists(dir.join("elsewhere/SKILL.md")));

    // chmod follows links and would change the mode of elsewhere, so the permission step has to
    // refuse the link on its own account.
    auto chmodded = restore_member_permissions(target() + "/skills/a", 0700);
    ASSERT_FALSE(chmodded);
    EXPECT_EQ(chmodded.error().message, target() + "/skills/a is a symbolic link and is not chmodded");
}

TEST_F(NativeSnapshotTest, ChangedPayloadIsRefusedBeforeAnythingIsWritten) {
    NativeSnapshot s = capture_with_payload({"skills"}, {"skills/cache"});
    write_file(payload() + "/skills/a/SKILL.md", "tampered");
    // A successful apply would delete this unlisted file, so its survival shows that the payload
    // is verified before the target is altered.
    write_file(target() + "/skills/extra.md", "stays");
    auto r = apply_native_snapshot(s, payload(), target());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "native snapshot inventory does not match");
    EXPECT_EQ(read_file(target() + "/skills/extra.md"), "stays");
}

}  // namespace
}  // namespace vss::core::native_snapshot_test
