/*
 * Runs software removals against real prefixes on disk and checks what is left. A removal has two
 * steps: beginning looks at the version's tree, receipt and exposure and stores a first record,
 * and continuing carries that state to the end or stops when the disk disagrees with the record.
 * In between, the tree is moved aside under a quarantine name before it is destroyed. The tests
 * change the prefix between the steps, or kill the process within them, and compare directory
 * snapshots. A second installed version stands beside the removed one to show that the removal
 * does not reach it.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <stdexcept>

#include "core/digest/sha256.hpp"
#include "core/software/exposure_manifest.hpp"
#include "core/software/operations_table.hpp"
#include "core/software/prefix_access.hpp"
#include "core/software/prefix_fixture.hpp"
#include "core/software/removal_record.hpp"
#include "core/software/software_removal.hpp"
#include "core/software/stage_digest.hpp"
#include "support/crash_points.hpp"

namespace vss::core::software::software_removal_test {
namespace {

using testing::exists;
using testing::make_dirs;
using testing::make_symlink;
using testing::snapshot_tree;
using testing::write_file;

// Neither digest belongs to real content. What matters is that the two differ, as when a receipt
// is rewritten with the other one.
const std::string DIGEST_A = "sha256:" + std::string(64, 'a');
const std::string DIGEST_B = "sha256:" + std::string(64, 'b');
const std::string REMOVED = "1.0.52";
const std::string KEPT = "1.0.51";

// A prefix holding two installed versions of "vesk", each with its receipt.
struct Installed : PrefixFixture {
    Installed() {
        install(KEPT);
        install(REMOVED);
    }
    // Lays down a tree with an executable, plain files, a nested directory and a link, so that a
    // removal meets each of these. The version is written into the script, which makes the
    // executables of two versions differ.
    void install(const std::string& version, const std::string& artifact = DIGEST_A) {
        const std::string root = path + "/" + version;
        make_dirs(root + "/lib/deep");
        write_file(root + "/vesk", "#!/bin/sh\necho " + version + "\n", 0755);
        write_file(root + "/lib/a.txt", "a");
        write_file(root + "/lib/deep/b.txt", "b");
        // The target is relative to lib, so the link still leads to the version's own executable
        // after the tree is renamed to its quarantine.
        make_symlink("../vesk", root + "/lib/run");
        ::chmod(root.c_str(), 0755);
        // Comes last because the receipt describes the tree as found on disk. A file added
        // afterwards makes the two disagree, and a removal then refuses to begin.
        write_receipt(version, artifact);
    }
    // Digest and entries are observed from the tree rather than assumed. Called again with another
    // artifact digest, it leaves a receipt that still fits the tree but no longer equals the copy
    // in a removal record.
    void write_receipt(const std::string& version, const std::string& artifact) const {
        auto tree = open_child_directory(get(), version);
        ASSERT_TRUE(tree && *tree);
        auto observed = observe_stage_digest((*tree)->get());
        ASSERT_TRUE(observed);
        // The last two members have the same type: first the identity of the prefix, then that of
        // the version's directory. Swapping them would still compile.
        const Receipt receipt{1,
                              "vesk",
                              version,
                              "vesk",
                              artifact,
                              observed->digest,
                              observed->entries,
                              *read_fd_identity(get()),
                              *read_fd_identity((*tree)->get())};
        ASSERT_TRUE(write_receipt_record(get(), *validated_record_name("vesk", version), receipt));
    }
    // `bin` exposing `version` as a completed switch leaves it.
    void expose(const std::string& version) const {
        make_dirs(path + "/bin");
        make_symlink(path + "/" + version + "/vesk", path + "/bin/vesk");
        write_file(path + "/bin/.vesk.version", version, 0600);
        // Has to be the same text that install writes into the executable, because the manifest
        // carries its digest.
        const std::string executable = "#!/bin/sh\necho " + version + "\n";
        write_file(path + "/bin/.vesk.manifest.json",
                   encode_exposure_manifest(ExposureManifest{1, version, version + "/vesk", sha256_digest_text(executable)}),
                   0600);
    }
    // A read that fails counts as no receipt.
    bool has_receipt(const std::string& version) const {
        auto found = read_software_record(get(), "vesk", version);
        return found && *found;
    }
    // A lookup that fails counts as a record, so a check that none is left cannot pass merely
    // because the store was unreadable.
    bool has_removal_record() const {
        auto found = lookup_software_record(get(), removal_record_key("vesk"));
        return !found || *found;
    }
    // Directory iteration has no fixed order, so the names are sorted before they are compared. A
    // quarantine left behind would appear among them.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& entry : std::filesystem::directory_iterator(path)) out.push_back(entry.path().filename());
        std::sort(out.begin(), out.end());
        return out;
    }
};

// False means that there was nothing to remove, true that the removal ran to its end; an error of
// either step is passed on. The state is moved into the second step and is not to be used after
// that.
Result<bool> remove_fresh(const Installed& prefix, const std::optional<OperationReference>& operation = std::nullopt) {
    VSS_TRY(std::optional<RemovalState> state, begin_software_removal(prefix.path, "vesk", REMOVED, operation));
    if (!state) return false;
    VSS_TRY_VOID(continue_software_removal(std::move(*state)));
    return true;
}

// What a later run does: resume a recorded removal, or begin one when none is recorded.
// An operation already finished is answered from its outcome, not run again.
Result<void> run_again(const Installed& prefix, const std::optional<OperationReference>& operation = std::nullopt) {
    if (operation) {
        VSS_TRY(std::optional<SoftwareOperation> row, load_software_operation(prefix.get(), *operation));
        if (row && row->outcome) return {};
    }
    // Looked up before a new removal is begun, so that a recorded one is taken up where it
    // stopped.
    VSS_TRY(std::optional<RemovalState> loaded, load_software_removal(prefix.path, "vesk"));
    if (loaded) return continue_software_removal(std::move(*loaded));
    // The answer does not matter here: false means that an earlier run had already removed
    // everything before it ended.
    VSS_TRY(bool removed, remove_fresh(prefix, operation));
    (void)removed;
    return {};
}

// The removal of REMOVED admitted as the prefix's active operation "op-1".
OperationReference admit_removal(const Installed& prefix) {
    Intent intent;
    intent.intent = SoftwareRequest{{"op-1", DIGEST_A}, "vesk", REMOVED, IntentKind::remove};
    // Binds the intent to this very prefix directory and not just to its path.
    intent.root_identity = *read_fd_identity(prefix.get());
    intent.control = ".vesk-setup-system";
    intent.member = "vesk";
    intent.initial_digest = DIGEST_A;
    intent.outside_digest = DIGEST_B;
    auto admitted = insert_active_operation(prefix.get(), intent);
    // Throws because a fatal gtest assertion can only stand in a function that returns void, and
    // this one returns the reference.
    if (!admitted) throw std::runtime_error("admission: " + admitted.error().display());
    return intent.intent.binding;
}

void expect_removed(const Installed& prefix, const std::map<std::string, std::string>& kept_tree, bool bin = false) {
    // The order is that of sorted names: the dot comes before the digit, and the digit before the
    // letter. Comparing the whole list also catches a quarantine directory left behind.
    const std::vector<std::string> expected = bin ? std::vector<std::string>{".quarn-software", KEPT, "bin"}
                                                  : std::vector<std::string>{".quarn-software", KEPT};
    EXPECT_EQ(prefix.names(), expected);
    // The snapshot must have been taken before the removal began, or damage to the kept version
    // would go unnoticed.
    EXPECT_EQ(snapshot_tree(prefix.path + "/" + KEPT), kept_tree);
    EXPECT_TRUE(prefix.has_receipt(KEPT));
    EXPECT_FALSE(prefix.has_receipt(REMOVED));
    EXPECT_FALSE(prefix.has_removal_record());
}

TEST(SoftwareRemoval, RemovesTheVersionTreeAndItsReceiptOnly) {
    Installed prefix;
    const auto kept = snapshot_tree(prefix.path + "/" + KEPT);
    auto state = begin_software_removal(prefix.path, "vesk", REMOVED, std::nullopt);
    ASSERT_TRUE(state && *state) << (state ? "" : state.error().message);
    EXPECT_EQ((*state)->record.phase, RemovalPhase::prepared);
    EXPECT_TRUE((*state)->record.quarantine.starts_with(".removing-vesk-"));
    // No bin was made in this prefix, so there is no exposure to record.
    EXPECT_FALSE((*state)->record.exposure);
    // The first record is stored before anything moves.
    EXPECT_TRUE(prefix.has_removal_record());
    EXPECT_TRUE(exists(prefix.path + "/" + REMOVED));
    auto loaded = load_software_removal(prefix.path, "vesk");
    ASSERT_TRUE(loaded && *loaded);
    // What is on disk equals the state in memory, so a process that died here could be followed by
    // another that resumes from the stored record.
    EXPECT_EQ((*loaded)->record, (*state)->record);

    ASSERT_TRUE(continue_software_removal(std::move(**state)));
    expect_removed(prefix, kept);
}

TEST(SoftwareRemoval, WhatBeginFindsDecidesWhetherAnythingIsWritten) {
    const struct {
        const char* what;
        std::function<void(Installed&)> arrange;
        std::optional<std::string> refusal;  // none: begin answers "nothing to remove"
    } cases[] = {
        {"neither a tree nor a receipt of the version",
         [](Installed& p) {
             std::filesystem::remove_all(p.path + "/" + REMOVED);
             ASSERT_TRUE(delete_software_record(p.get(), *validated_record_name("vesk", REMOVED)));
         },
         std::nullopt},
        {"a tree without receipt",
         [](Installed& p) {
             // The files alone are not enough to remove a version, since nothing then says which
             // of them belong to it. The opposite case, a receipt without a tree, is carried
             // through in the next test.
             ASSERT_TRUE(delete_software_record(p.get(), *validated_record_name("vesk", REMOVED)));
         },
         std::string(MISSING_RECEIPT_MESSAGE)},
        {"a tree that is not its receipt's", [](Installed& p) { write_file(p.path + "/" + REMOVED + "/new", "x"); },
         std::string(SOFTWARE_INCONSISTENCY_MESSAGE)},
        {"other work recorded",
         [](Installed& p) {
             // The payload need not be a real installation record; that one is stored for the
             // command is enough for the refusal.
             ASSERT_TRUE(put_software_record(p.get(), {SoftwareRecordKind::installation, "vesk", ""}, "{}"));
         },
         std::string(OPERATION_PENDING_MESSAGE)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Installed prefix;
        c.arrange(prefix);
        // Taken after the arrangement, so the comparison at the end shows just what beginning did.
        // The store lies inside the prefix and is covered too.
        const auto before = snapshot_tree(prefix.path);
        auto begun = begin_software_removal(prefix.path, "vesk", REMOVED, std::nullopt);
        if (c.refusal) {
            ASSERT_FALSE(begun);
            EXPECT_EQ(begun.error().message, *c.refusal);
        } else {
            ASSERT_TRUE(begun);
            EXPECT_FALSE(*begun);
        }
        EXPECT_FALSE(prefix.has_removal_record());
        EXPECT_EQ(snapshot_tree(prefix.path), before);
    }
}

// What is gone of the version (its tree, an entry of it, names of its exposure) is no loss:
// the removal takes away what is left, its receipt included.
TEST(SoftwareRemoval, WhatIsGoneIsNoReasonToKeepTheRest) {
    const struct {
        const char* what;
        std::vector<std::string> gone;  // below the prefix, deleted before the removal begins
        // With the whole tree gone there is nothing to move aside, so the removal starts in the
        // quarantined phase. A tree that merely lacks a file still has to be moved and starts as
        // prepared.
        RemovalPhase begins_in;
        // Counts the names still present when the removal begins. With the command and the
        // manifest deleted, .vesk.version is left of the three, so the count is 1.
        std::size_t names_recorded;  // of the exposure
    } cases[] = {
        {"the tree", {REMOVED}, RemovalPhase::quarantined, 3},
        {"the tree and bin", {REMOVED, "bin"}, RemovalPhase::quarantined, 0},
        {"a file of the tree", {REMOVED + "/lib/deep/b.txt"}, RemovalPhase::prepared, 3},
        {"the command", {"bin/vesk"}, RemovalPhase::prepared, 2},
        {"the command and the manifest", {"bin/vesk", "bin/.vesk.manifest.json"}, RemovalPhase::prepared, 1},
        {"all three names", {"bin/vesk", "bin/.vesk.version", "bin/.vesk.manifest.json"}, RemovalPhase::prepared, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Installed prefix;
        prefix.expose(REMOVED);
        const auto kept = snapshot_tree(prefix.path + "/" + KEPT);
        for (const std::string& gone : c.gone) std::filesystem::remove_all(prefix.path + "/" + gone);
        auto state = begin_software_removal(prefix.path, "vesk", REMOVED, std::nullopt);
        ASSERT_TRUE(state && *state) << (state ? "nothing to remove" : state.error().message);
        EXPECT_EQ((*state)->record.phase, c.begins_in);
        const auto& exposure = (*state)->record.exposure;
        // The snapshot may be unset altogether, which counts as no names.
        EXPECT_EQ(exposure ? exposure->entries.size() : 0, c.names_recorded);
        auto done = continue_software_removal(std::move(**state));
        ASSERT_TRUE(done) << done.error().message;
        // Looks for the exact text "bin", so a case that deletes "bin/vesk" does not match. The
        // directory itself outlives the names in it and is expected unless the case deleted it.
        const bool bin = std::find(c.gone.begin(), c.gone.end(), "bin") == c.gone.end();
        expect_removed(prefix, kept, bin);
        if (bin) {
            EXPECT_TRUE(std::filesystem::is_empty(prefix.path + "/bin"));
        }
    }
}

TEST(SoftwareRemoval, TheExposureGoesOnlyWhenItIsTheRemovedVersions) {
    const std::string user_file = "another command's";
    const struct {
        const char* what;
        std::optional<std::string> exposed;
        // Runs between the two steps, when the exposure is recorded but not yet taken away, so the
        // second step meets names that may no longer be what was recorded.
        std::function<void(Installed&)> after_begin;  // a change made while the removal runs
        bool refused;
        std::vector<std::string> bin_after;
    } cases[] = {
        {"the removed version exposed", REMOVED, [](Installed&) {}, false, {"other"}},
        {"another version exposed", KEPT, [](Installed&) {}, false,
         {".vesk.manifest.json", ".vesk.version", "other", "vesk"}},
        {"nothing exposed", std::nullopt, [](Installed&) {}, false, {"other"}},
        {"the exposed command changed by the user",
         REMOVED,
         [](Installed& p) {
             // The link goes first, so that the user's file stands in bin itself and is not
             // written to the executable that the link points at.
             ASSERT_EQ(::unlink((p.path + "/bin/vesk").c_str()), 0);
             write_file(p.path + "/bin/vesk", "the user's own vesk", 0755);
         },
         true, {".vesk.manifest.json", ".vesk.version", "other", "vesk"}},
        {"part of the exposure already gone", REMOVED,
         [](Installed& p) { ASSERT_EQ(::unlink((p.path + "/bin/.vesk.version").c_str()), 0); }, false, {"other"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Installed prefix;
        make_dirs(prefix.path + "/bin");
        // A file of another command, put there before the exposure. It must come through each case
        // unchanged, the refused one included.
        write_file(prefix.path + "/bin/other", user_file);
        if (c.exposed) prefix.expose(*c.exposed);
        const auto kept = snapshot_tree(prefix.path + "/" + KEPT);
        auto state = begin_software_removal(prefix.path, "vesk", REMOVED, std::nullopt);
        ASSERT_TRUE(state && *state) << (state ? "" : state.error().message);
        // An empty optional is unequal to a string, so the case with nothing exposed expects no
        // snapshot, just like the one that exposes the kept version.
        EXPECT_EQ((*state)->record.exposure.has_value(), c.exposed == REMOVED);
        c.after_begin(prefix);
        auto done = continue_software_removal(std::move(**state));
        if (c.refused) {
            expect_refused(done, false);
            EXPECT_EQ(testing::read_file(prefix.path + "/bin/vesk"), "the user's own vesk");
            // A refused removal keeps its receipt and its record, so the version is still known
            // and the removal still counts as unfinished.
            EXPECT_TRUE(prefix.has_receipt(REMOVED));
            EXPECT_TRUE(prefix.has_removal_record());
        } else {
            ASSERT_TRUE(done) << done.error().message;
            expect_removed(prefix, kept, true);
        }
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(prefix.path + "/bin")) {
            names.push_back(entry.path().filename());
        }
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, c.bin_after);
        EXPECT_EQ(testing::read_file(prefix.path + "/bin/other"), user_file);
    }
}

TEST(SoftwareRemoval, AResumedRemovalStopsOnAnyDisagreementAndKeepsTheVersion) {
    const struct {
        const char* what;
        std::function<void(Installed&, RemovalState&)> change;
    } cases[] = {
        {"both the tree and the quarantine exist",
         [](Installed& p, RemovalState& s) { make_dirs(p.path + "/" + s.record.quarantine); }},
        {"the receipt was rewritten", [](Installed& p, RemovalState&) { p.write_receipt(REMOVED, DIGEST_B); }},
        {"the receipt is gone before the tree",
         [](Installed& p, RemovalState&) {
             // The receipt has to outlast the tree. A tree without one cannot be the result of the
             // removal's own steps.
             ASSERT_TRUE(delete_software_record(p.get(), *validated_record_name("vesk", REMOVED)));
         }},
        {"the tree is back under its name in phase quarantined",
         [](Installed&, RemovalState& s) {
             // Stored as well as set in memory, so that both agree on the phase and the place of
             // the tree is the one contradiction left.
             s.record.phase = RemovalPhase::quarantined;
             ASSERT_TRUE(encode_removal_record(s));
         }},
        {"a quarantined file was replaced by a link to the user's file",
         [](Installed& p, RemovalState& s) {
             // Moving the tree while the record still says prepared is a state that a killed run
             // can leave. What has to be refused is therefore the link made below, not the move.
             ASSERT_EQ(::rename((p.path + "/" + REMOVED).c_str(), (p.path + "/" + s.record.quarantine).c_str()), 0);
             write_file(p.tmp.join("user.txt"), "the user's");
             // The entry is now a link where the receipt has a file, and it leads out of the
             // prefix to content that must survive.
             ASSERT_EQ(::unlink((p.path + "/" + s.record.quarantine + "/lib/a.txt").c_str()), 0);
             make_symlink(p.tmp.join("user.txt"), p.path + "/" + s.record.quarantine + "/lib/a.txt");
         }},
        {"the prefix was replaced by a link",
         [](Installed& p, RemovalState&) {
             // The same files are still reached through the old path, so the refusal depends on
             // noticing that the path is now a link.
             ASSERT_EQ(::rename(p.path.c_str(), p.tmp.join("moved").c_str()), 0);
             make_symlink(p.tmp.join("moved"), p.path);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Installed prefix;
        auto state = begin_software_removal(prefix.path, "vesk", REMOVED, std::nullopt);
        ASSERT_TRUE(state && *state);
        c.change(prefix, **state);
        // Covers the whole temporary directory and not just the prefix, since the user's file and
        // the moved prefix lie outside the prefix path.
        const auto before = snapshot_tree(prefix.tmp.path());
        expect_refused(continue_software_removal(std::move(**state)));
        // Nothing was destroyed: every file and link is where the change left it.
        EXPECT_EQ(snapshot_tree(prefix.tmp.path()), before);
        // Just one of the cases creates this file.
        if (exists(prefix.tmp.join("user.txt"))) {
            EXPECT_EQ(testing::read_file(prefix.tmp.join("user.txt")), "the user's");
        }
    }
}

TEST(SoftwareRemoval, LoadingRefusesRecordsThePrefixDoesNotBear) {
    const struct {
        const char* what;
        std::function<void(SoftwareRemovalRecord&)> change;
    } cases[] = {
        {"schema 1 with an operation",
         [](SoftwareRemovalRecord& r) {
             r.schema_version = 1;
             r.operation = OperationReference{"op-1", DIGEST_A};
         }},
        {"another prefix identity", [](SoftwareRemovalRecord& r) { r.root_identity.inode += 1; }},
        {"a receipt of another prefix", [](SoftwareRemovalRecord& r) { r.receipt.root_identity.inode += 1; }},
        {"a bad operation reference", [](SoftwareRemovalRecord& r) { r.operation = OperationReference{"", DIGEST_A}; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Installed prefix;
        auto state = begin_software_removal(prefix.path, "vesk", REMOVED, std::nullopt);
        ASSERT_TRUE(state && *state);
        // Starts from a record that beginning really stored, so each case differs from a good one
        // by its own change.
        SoftwareRemovalRecord record = (*state)->record;
        c.change(record);
        // The store does not look into the payload, so a record that breaks the rules can be put
        // there, and it falls to loading to refuse it.
        ASSERT_TRUE(put_software_record(prefix.get(), removal_record_key("vesk"), encode_software_removal(record)));
        expect_refused(load_software_removal(prefix.path, "vesk"));
    }
    // No record is an empty answer and not an error. A command that is not a plain name is refused
    // even though nothing is recorded.
    Installed empty;
    auto none = load_software_removal(empty.path, "vesk");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    expect_refused(load_software_removal(empty.path, "../vesk"));
}

TEST(SoftwareRemoval, AnOwnedRemovalCompletesItsOperation) {
    Installed prefix;
    const auto kept = snapshot_tree(prefix.path + "/" + KEPT);
    const OperationReference operation = admit_removal(prefix);
    // Another operation's removal is refused before anything is written.
    EXPECT_FALSE(begin_software_removal(prefix.path, "vesk", REMOVED, OperationReference{"op-2", DIGEST_A}));
    // The reference "op-2" is not the operation admitted in this prefix, and its refusal must not
    // leave a record that a later run would resume.
    EXPECT_FALSE(prefix.has_removal_record());

    ASSERT_TRUE(remove_fresh(prefix, operation));
    expect_removed(prefix, kept);
    auto row = load_software_operation(prefix.get(), operation);
    ASSERT_TRUE(row && *row && (*row)->outcome);
    // The removal itself notes the outcome in the operation's row, with no further call by the
    // test.
    EXPECT_EQ(*(*row)->outcome, Outcome(OutcomeRemoved{true}));
}

// Killed before each file-changing call in turn, the removal is finished by the next run,
// whatever phase it had reached, and nothing but the removed version goes (the owned
// removal also takes the version's exposure in bin).
TEST(SoftwareRemoval, KilledAtEveryPointTheNextRunFinishesIt) {
#ifdef __SANITIZE_ADDRESS__
    const std::size_t stride = 10;  // a sample where every process is many times slower
#else
    const std::size_t stride = 1;
#endif
    for (const bool owned : {false, true}) {
        // Starts as true so that the loop is entered, and turns false in the first round that the
        // child outlives. That round still passes through the checks below, which shows that
        // running again after a finished removal does no harm. With a stride of 10 the calls tried
        // are 1, 11, 21 and so on.
        bool killed = true;
        for (std::size_t k = 1; killed; k += stride) {
            SCOPED_TRACE("owned " + std::to_string(owned) + ", killed at call " + std::to_string(k));
            Installed prefix;
            std::optional<OperationReference> operation;
            if (owned) {
                // Done here in the parent before the child starts, so the kill falls on the
                // removal's own calls and not on the preparation.
                operation = admit_removal(prefix);
                prefix.expose(REMOVED);
            }
            const auto kept = snapshot_tree(prefix.path + "/" + KEPT);
            // The child works on the same files but in its own memory, so the parent learns of its
            // progress from the disk alone.
            killed = testing::killed_in_child_at(k, [&] { return remove_fresh(prefix, operation).value_or(false); });
            // For an owned removal the receipt, the removal record and the outcome must change
            // together. A receipt gone while the outcome is missing would mean that the end was
            // written in parts.
            if (owned && !prefix.has_receipt(REMOVED)) {
                // The receipt goes only together with the removal's end.
                EXPECT_FALSE(prefix.has_removal_record());
                auto row = load_software_operation(prefix.get(), *operation);
                EXPECT_TRUE(row && *row && (*row)->outcome);
            }
            auto again = run_again(prefix, operation);
            ASSERT_TRUE(again) << again.error().message << " " << again.error().source.value_or("");
            // Only the owned rounds expose the version, so only they expect a bin directory.
            expect_removed(prefix, kept, owned);
            if (owned) {
                // The exposed names are gone, but bin stays as an empty directory.
                EXPECT_TRUE(snapshot_tree(prefix.path + "/bin").empty());
            }
            if (owned) {
                auto row = load_software_operation(prefix.get(), *operation);
                ASSERT_TRUE(row && *row && (*row)->outcome);
                EXPECT_EQ(*(*row)->outcome, Outcome(OutcomeRemoved{true}));
            }
        }
    }
}

}  // namespace
}  // namespace vss::core::software::software_removal_test
