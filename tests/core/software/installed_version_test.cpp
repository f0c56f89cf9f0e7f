/*
 * Checks that a prefix's bin directory, its version trees and its stored receipts are accepted
 * while they agree and refused once one of them is altered. The table tests on disk share one
 * path: a new ExposurePrefix is put into a good state, one change is applied, and the function
 * under test runs on the result. Their first row changes nothing and must pass, so a refusal
 * further down comes from that row's change. The bin tests cover the snapshot that the rollback
 * target near the end is built from.
 */
#include <gtest/gtest.h>

#include <functional>

#include "core/software/exposure_fixture.hpp"
#include "core/software/installed_version.hpp"
#include "core/software/operations_table.hpp"
#include "core/software/prefix_access.hpp"
#include "core/software/prefix_recheck.hpp"
#include "core/software/receipt.hpp"
#include "core/software/stage_digest.hpp"

namespace vss::core::software::installed_version_test {
namespace {

// Both directories stay open until the call returns. The result has three outcomes: an error, an
// empty optional when nothing is exposed, or the version found. No case in the table below removes
// bin, so their refusals do not come from the failed open here.
Result<std::optional<ExposedVersion>> verify(const ExposurePrefix& prefix) {
    auto root = open_prefix_directory(prefix.path);
    if (!root) return std::unexpected(root.error());
    auto bin = sys::open(prefix.bin(), O_RDONLY | O_DIRECTORY);
    if (!bin) return std::unexpected(make_error(ProviderErrorKind::state_unavailable, "no bin"));
    return verify_installed_version(prefix.path, root->get(), bin->get(), "vesk");
}

TEST(InstalledVersion, ExposureAgreesWithItselfAndTheExecutable) {
    struct Case {
        std::string name;
        std::function<void(const ExposurePrefix&)> change;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"as switched", [](const ExposurePrefix&) {}, true},
        {"command a regular file with the executable's bytes",
         [](const ExposurePrefix& p) {
             // The link goes first, so that the new file takes the name itself instead of being
             // written through the link into the version's tree. A regular file has no target to
             // compare and is accepted on its bytes.
             ASSERT_TRUE(sys::unlink(p.bin("vesk")));
             testing::write_file(p.bin("vesk"), ExposurePrefix::executable_bytes(NEW_VERSION), 0755);
         },
         true},
        {"command link spelled with a doubled slash",
         [](const ExposurePrefix& p) {
             ASSERT_TRUE(sys::unlink(p.bin("vesk")));
             // The link's text differs from the usual spelling but leads to the same file. A plain
             // comparison of the two strings would wrongly refuse it.
             testing::make_symlink(p.path + "//" + NEW_VERSION + "/vesk", p.bin("vesk"));
         },
         true},
        {"command link to an identical copy",
         [](const ExposurePrefix& p) {
             // The copy has the right bytes and so the right digest, but it lies outside the
             // version's directory. A link is therefore judged by where it points as well as by
             // what it reaches.
             testing::write_file(p.path + "/copy", ExposurePrefix::executable_bytes(NEW_VERSION), 0755);
             ASSERT_TRUE(sys::unlink(p.bin("vesk")));
             testing::make_symlink(p.path + "/copy", p.bin("vesk"));
         },
         false},
        {"command link relative to bin",
         [](const ExposurePrefix& p) {
             ASSERT_TRUE(sys::unlink(p.bin("vesk")));
             // Followed from bin, this reaches the right executable, so the refusal is about the
             // spelling: a relative target is not accepted even when it resolves correctly.
             testing::make_symlink("../" + NEW_VERSION + "/vesk", p.bin("vesk"));
         },
         false},
        {"no command", [](const ExposurePrefix& p) { ASSERT_TRUE(sys::unlink(p.bin("vesk"))); }, false},
        {"no version file", [](const ExposurePrefix& p) { ASSERT_TRUE(sys::unlink(p.bin(".vesk.version"))); }, false},
        {"no manifest", [](const ExposurePrefix& p) { ASSERT_TRUE(sys::unlink(p.bin(".vesk.manifest.json"))); }, false},
        {"version file with a line end",
         [](const ExposurePrefix& p) { testing::write_file(p.bin(".vesk.version"), NEW_VERSION + "\n", 0600); }, false},
        {"version file of 1025 bytes",
         [](const ExposurePrefix& p) { testing::write_file(p.bin(".vesk.version"), std::string(1025, '1'), 0600); },
         false},
        {"version file with a second link",
         [](const ExposurePrefix& p) {
             // The hard link raises the file's link count to 2 while its name, bytes and mode stay
             // the same, so nothing but the count is left to refuse.
             ASSERT_EQ(::link(p.bin(".vesk.version").c_str(), p.bin("other").c_str()), 0);
         },
         false},
        {"manifest naming another version's executable",
         [](const ExposurePrefix& p) {
             // The digest is correct for the executable named here. What disagrees is the version
             // field with the directory in the path, and the path with the command, which still
             // leads to the new version.
             ExposureManifest m{1, NEW_VERSION, OLD_VERSION + "/vesk",
                                ExposurePrefix::sha256_of(ExposurePrefix::executable_bytes(OLD_VERSION))};
             testing::write_file(p.bin(".vesk.manifest.json"), encode_exposure_manifest(m), 0600);
         },
         false},
        {"manifest of schema 2",
         [](const ExposurePrefix& p) {
             // Version, path and digest are all those of the exposed version, so the schema number
             // alone decides this case.
             ExposureManifest m{2, NEW_VERSION, NEW_VERSION + "/vesk",
                                ExposurePrefix::sha256_of(ExposurePrefix::executable_bytes(NEW_VERSION))};
             testing::write_file(p.bin(".vesk.manifest.json"), encode_exposure_manifest(m), 0600);
         },
         false},
        {"manifest that does not decode",
         [](const ExposurePrefix& p) { testing::write_file(p.bin(".vesk.manifest.json"), "{", 0600); }, false},
        {"executable with a byte appended",
         [](const ExposurePrefix& p) {
             // The command link and the manifest still name this path; just the content has moved
             // away from the recorded digest.
             testing::write_file(p.executable(NEW_VERSION), ExposurePrefix::executable_bytes(NEW_VERSION) + "#", 0755);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExposurePrefix prefix;
        prefix.expose_by_hand(NEW_VERSION);
        // An ASSERT that fails inside a change returns from that lambda and not from the test, so
        // the verification below still runs and the case reports both results.
        c.change(prefix);
        auto verified = verify(prefix);
        if (!c.accepted) {
            expect_refused(verified);
            continue;
        }
        ASSERT_TRUE(verified) << verified.error().display();
        // The first assertion is about the Result, this one about the optional inside it. Without
        // it an empty answer would be dereferenced in the next lines.
        ASSERT_TRUE(*verified);
        EXPECT_EQ((*verified)->version, NEW_VERSION);
        EXPECT_EQ((*verified)->manifest.executable, NEW_VERSION + "/vesk");
        // The records follow a fixed order with the manifest last, so the size has to be asserted
        // before index 2 is read.
        ASSERT_EQ((*verified)->records.size(), 3u);
        EXPECT_EQ((*verified)->records[2].name, ".vesk.manifest.json");
    }
}

// An empty bin yields success with an empty optional. Compare the rows above that take away one of
// the three files: a partial exposure is refused, while a complete absence is a normal state.
TEST(InstalledVersion, NothingExposedIsNoError) {
    ExposurePrefix prefix;
    testing::make_dirs(prefix.bin());
    auto verified = verify(prefix);
    ASSERT_TRUE(verified) << verified.error().display();
    EXPECT_FALSE(*verified);
}

// Works on the manifest's text alone, without a prefix on disk. Starting with the version is not
// enough: "1.0.52/../../vesk" does so and climbs out again, and "../vesk" starts with its own
// version "..". The bare "1.0.52" names the directory instead of a file within it.
TEST(LaunchPaths, ManifestPathsStayInsideTheirVersion) {
    const std::vector<std::pair<ExposureManifest, bool>> cases = {
        {{1, "1.0.52", "1.0.52/vesk", ""}, true},
        {{1, "1.0.52", "1.0.52/bin/vesk", ""}, true},
        {{1, "1.0.52", "/usr/bin/vesk", ""}, false},
        {{1, "1.0.52", "1.0.52/../../vesk", ""}, false},
        {{1, "1.0.52", "1.0.49/vesk", ""}, false},
        {{1, "1.0.52", "1.0.52", ""}, false},
        {{1, "..", "../vesk", ""}, false},
        {{1, "1.0.52", "1.0.52\\vesk", ""}, false},
    };
    for (const auto& [manifest, usable] : cases) {
        EXPECT_EQ(exposure_manifest_paths_usable(manifest), usable) << manifest.executable;
    }
}

TEST(OpenOrCreateBin, CreatesBinAndRecordsNothingExposed) {
    ExposurePrefix prefix;
    // The mode of a new directory is reduced by the process's umask, so it is pinned to 022 for
    // the 0755 expected below. It is restored before the first ASSERT, which could otherwise leave
    // the test early with the changed mask in force.
    const mode_t old_mask = ::umask(022);
    auto snapshot = open_or_create_bin(prefix.path, "vesk", "vesk");
    ::umask(old_mask);
    ASSERT_TRUE(snapshot) << snapshot.error().display();
    EXPECT_EQ(testing::mode_of(prefix.bin()), 0755u);
    auto root = read_fd_identity(prefix.get());
    ASSERT_TRUE(root);
    EXPECT_EQ(snapshot->root_identity, *root);
    std::string text;
    encode_snapshot(*snapshot, text);
    // Comparing the encoded text fixes the order of the entries too: command, version file,
    // manifest. A name that does not exist is still listed, with null in place of its stamp.
    EXPECT_TRUE(text.ends_with(R"("entries":[["vesk",null],[".vesk.version",null],[".vesk.manifest.json",null]]})"))
        << text;
}

TEST(OpenOrCreateBin, RecordsWhatIsExposed) {
    ExposurePrefix prefix;
    prefix.expose_by_hand(OLD_VERSION);
    auto snapshot = open_or_create_bin(prefix.path, "vesk", "vesk");
    ASSERT_TRUE(snapshot) << snapshot.error().display();
    ASSERT_EQ(snapshot->entries.size(), 3u);
    ASSERT_TRUE(snapshot->entries[0].stamp);
    EXPECT_TRUE(snapshot->entries[0].stamp->link);
    // What a stamp's content holds depends on the kind of entry: for a link it is the target's
    // text, for a regular file the digest of its bytes, as the version file's stamp shows below.
    EXPECT_EQ(snapshot->entries[0].stamp->content, prefix.executable(OLD_VERSION));
    ASSERT_TRUE(snapshot->entries[1].stamp);
    EXPECT_EQ(snapshot->entries[1].stamp->content, ExposurePrefix::sha256_of(OLD_VERSION));
}

// The flag given to expect_refused tells whether the error should carry a source. The bad names
// give none although the prefix does not exist, which proves that names are checked before the
// open; the same path with good names then does give one.
TEST(OpenOrCreateBin, RefusesBeforeOpeningAnything) {
    ExposurePrefix prefix;
    const std::string missing = prefix.path + "/not-there";
    // A missing prefix would be refused with the open's error as source; these are refused first.
    expect_refused(open_or_create_bin(missing, "vesk", "/vesk"), false);
    expect_refused(open_or_create_bin(missing, "vesk", "../vesk"), false);
    expect_refused(open_or_create_bin(missing, "bin/vesk", "vesk"), false);
    expect_refused(open_or_create_bin(missing, "vesk", "vesk"), true);
    // bin a link to a directory is never followed, nor created through.
    testing::make_dirs(prefix.path + "/elsewhere");
    testing::make_symlink(prefix.path + "/elsewhere", prefix.bin());
    expect_refused(open_or_create_bin(prefix.path, "vesk", "vesk"), true);
    EXPECT_TRUE(testing::snapshot_tree(prefix.path + "/elsewhere").empty());
}

TEST(ReopenPrefixChecked, TheSameDirectoryAndTheExpectedOperation) {
    ExposurePrefix prefix;
    auto identity = read_fd_identity(prefix.get());
    ASSERT_TRUE(identity);
    EXPECT_TRUE(reopen_prefix_checked(prefix.path, *identity, prefix.get(), std::nullopt));
    // Without a store, an expected operation is not the active one.
    expect_refused(reopen_prefix_checked(prefix.path, *identity, prefix.get(), OperationReference{"op", "d"}), false);

    // Another directory moved into the path: refused although the held descriptor is valid.
    ASSERT_TRUE(sys::rename(prefix.path, prefix.path + ".moved"));
    // The renamed directory still exists, so its inode cannot be reused and the new directory is
    // sure to have another identity. The held descriptor goes on referring to the renamed one.
    testing::make_dirs(prefix.path);
    expect_refused(reopen_prefix_checked(prefix.path, *identity, prefix.get(), std::nullopt), false);
}

// The receipt of NEW_VERSION's tree as an installation writes it.
Receipt write_receipt_of(const ExposurePrefix& prefix) {
    // Entries and digest come from a single observation through this descriptor, and the tree's
    // identity is read from it as well, so the receipt describes one and the same directory.
    auto tree = sys::open(prefix.path + "/" + NEW_VERSION, O_RDONLY | O_DIRECTORY);
    auto observed = observe_stage_digest(tree->get());
    Receipt receipt;
    receipt.command = "vesk";
    receipt.version = NEW_VERSION;
    receipt.member = "vesk";
    receipt.artifact_sha256 = "sha256:" + std::string(64, 'a');
    receipt.entries = observed->entries;
    receipt.tree_digest = observed->digest;
    receipt.root_identity = *read_fd_identity(prefix.get());
    receipt.tree_identity = *read_fd_identity(tree->get());
    auto key = validated_record_name("vesk", NEW_VERSION);
    // This function returns a value, and ASSERT macros can be used in void functions only; hence
    // an EXPECT.
    EXPECT_TRUE(write_receipt_record(prefix.get(), *key, receipt));
    return receipt;
}

TEST(InstalledSoftware, TheTargetStillMatchesItsReceiptAndTree) {
    struct Case {
        std::string name;
        std::function<void(ExposurePrefix&, RollbackTarget&, Receipt&)> change;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"as built", [](ExposurePrefix&, RollbackTarget&, Receipt&) {}, true},
        {"receipt rewritten after the target was built",
         [](ExposurePrefix& p, RollbackTarget&, Receipt& r) {
             // The target was built from the receipt with 'a' digits. Storing one with 'f' digits
             // under the same key leaves the tree untouched, so the refusal comes from comparing
             // the stored receipt with the target's.
             r.artifact_sha256 = "sha256:" + std::string(64, 'f');
             ASSERT_TRUE(write_receipt_record(p.get(), *validated_record_name("vesk", NEW_VERSION), r));
         },
         false},
        {"another member", [](ExposurePrefix&, RollbackTarget& t, Receipt&) { t.member = "bin/vesk"; }, false},
        {"no receipt", [](ExposurePrefix&, RollbackTarget& t, Receipt&) { t.version = OLD_VERSION; }, false},
        {"tree content changed",
         [](ExposurePrefix& p, RollbackTarget&, Receipt&) { testing::write_file(p.executable(NEW_VERSION), "x", 0755); },
         false},
        {"bin replaced",
         [](ExposurePrefix& p, RollbackTarget&, Receipt&) {
             // Renaming keeps the old bin's inode in use, so the new bin must get a different one.
             // It is also empty, whereas the snapshot recorded the old version's exposure.
             ASSERT_TRUE(sys::rename(p.bin(), p.path + "/old-bin"));
             testing::make_dirs(p.bin());
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExposurePrefix prefix;
        // The old version is the one exposed while the target names the new one, as before a
        // switch: the target's tree has to be intact without being in use.
        prefix.expose_by_hand(OLD_VERSION);
        Receipt receipt = write_receipt_of(prefix);
        auto snapshot = open_or_create_bin(prefix.path, "vesk", "vesk");
        ASSERT_TRUE(snapshot) << snapshot.error().display();
        // The target is complete before the change runs. Building it afterwards would take the
        // change into its receipt or snapshot, and target and disk would agree again.
        RollbackTarget target{*open_prefix_directory(prefix.path), prefix.path, "vesk", NEW_VERSION, "vesk",
                              *build_software_receipt(receipt), *snapshot};
        c.change(prefix, target, receipt);
        auto verified = verify_installed_software(target);
        if (c.accepted) {
            EXPECT_TRUE(verified) << verified.error().display();
        } else {
            expect_refused(verified);
        }
    }
}

}  // namespace
}  // namespace vss::core::software::installed_version_test
