/*
 * Drives activate_software against a test prefix and checks bin, the stored record and the error
 * after success, refusal and interruption. The helper type takes one snapshot of bin and hands it
 * to its activations, so a second call repeats the inputs of the first. Interruptions come from a
 * fault hook that is shown the operation and path of a call before it runs and makes it fail by
 * returning an errno, or lets it through with 0. Where a test resumes a switch, the hook lives in
 * an inner scope, so it is gone before the resume.
 */
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "core/software/exposure_fixture.hpp"
#include "core/software/exposure_switch.hpp"
#include "core/software/installed_version.hpp"
#include "core/software/prefix_access.hpp"
#include "core/software/prefix_recheck.hpp"
#include "core/software/software_records.hpp"
#include "support/fault.hpp"

namespace vss::core::software::exposure_switch_test {
namespace {

// Operations that alter or flush the disk. open is missing, so a file created by opening it is not
// seen through this set. The transparent comparator lets the hooks look up a string_view without
// building a string.
const std::set<std::string, std::less<>> WRITING_OPS = {"write", "mkdir", "rename", "symlink", "unlink",
                                                       "fchmod", "fsync", "ftruncate"};

// One switch of vesk under test: the prefix, and the state of bin the switch starts from. The
// snapshot dates from construction and is not refreshed after an activation, which is what lets a
// retry pass exactly what the interrupted call passed. A test that alters predecessor afterwards
// plays a caller with a wrong snapshot.
struct Switch {
    ExposurePrefix prefix;
    Snapshot predecessor;

    // With nullopt nothing is exposed and the snapshot describes a bin without the command. Setup
    // failures throw because the ASSERT macros return from the function and cannot be used in a
    // constructor.
    explicit Switch(const std::optional<std::string>& exposed) {
        if (exposed) prefix.expose_by_hand(*exposed);
        // The snapshot has to follow expose_by_hand, or predecessor would describe bin before the
        // old version appeared in it and the activations would start from a mismatch.
        auto snapshot = open_or_create_bin(prefix.path, "vesk", "vesk");
        if (!snapshot) throw std::runtime_error(snapshot.error().display());
        predecessor = *snapshot;
    }
    Result<void> activate(const std::string& version) const {
        return activate_software(prefix.executable(version), prefix.command_path(), version, "vesk", predecessor);
    }
    // What the caller's own record writes do before it switches: a writable opening of
    // the store, which rolls back a write an interruption left unfinished (a read-only
    // opening cannot).
    void settle_store() const {
        auto store = open_software_records_writable(prefix.get());
        if (!store) throw std::runtime_error(store.error().display());
    }
    // A failed lookup also gives false, the same answer as a store that holds no record under
    // vesk's key.
    bool record_present() const {
        auto present = lookup_software_record(prefix.get(), preparation_key("vesk"));
        return present && *present;
    }
    // Bare names of the staged files left in bin, sorted so the result does not depend on
    // directory order. The last character of a name is its slot: 0 for the command link, 1 for the
    // version file.
    std::vector<std::string> temporaries() const {
        std::vector<std::string> found;
        auto names = sys::list_directory(prefix.bin());
        if (!names) throw std::runtime_error("cannot list bin");
        for (const std::string& name : *names) {
            if (name.starts_with(".vesk.incoming-")) found.push_back(name);
        }
        std::sort(found.begin(), found.end());
        return found;
    }
    // `bin` exposes the version whole: verified, with no record and no temporary left.
    void expect_exposed(const std::string& version) const {
        // A failing ASSERT here ends just this helper, so a looping caller has to ask
        // HasFatalFailure if it wants to stop.
        auto root = open_prefix_directory(prefix.path);
        ASSERT_TRUE(root);
        auto bin = sys::open(prefix.bin(), O_RDONLY | O_DIRECTORY);
        ASSERT_TRUE(bin);
        auto verified = verify_installed_version(prefix.path, root->get(), bin->get(), "vesk");
        ASSERT_TRUE(verified) << verified.error().display();
        // The verification can succeed and still hold no version, so the result is tested twice
        // before its version is read.
        ASSERT_TRUE(*verified);
        EXPECT_EQ((*verified)->version, version);
        EXPECT_EQ(*sys::readlink(prefix.bin("vesk")), prefix.executable(version));
        EXPECT_EQ(testing::read_file(prefix.bin(".vesk.manifest.json")), prefix.manifest_bytes(version));
        EXPECT_EQ(testing::mode_of(prefix.bin(".vesk.version")), 0600u);
        EXPECT_FALSE(record_present());
        EXPECT_TRUE(temporaries().empty());
        // The three names are vesk, .vesk.version and .vesk.manifest.json. A leftover under
        // another name would raise the count even though temporaries does not list it.
        EXPECT_EQ(sys::list_directory(prefix.bin())->size(), 3u);
    }
};

TEST(ActivateSoftware, FirstExposureRenamesCommandThenVersionThenManifest) {
    Switch s(std::nullopt);
    std::vector<std::string> renamed;
    {
        testing::ScopedFaultHook hook([&](std::string_view op, std::string_view path) {
            if (op == "rename") renamed.emplace_back(path);
            return 0;
        });
        ASSERT_TRUE(s.activate(NEW_VERSION)) << s.activate(NEW_VERSION).error().display();
    }
    // The hook reports the new name, relative to bin. The command goes first and the manifest
    // last, and the interruption test below relies on this order when it stops part way through
    // the renames.
    EXPECT_EQ(renamed, (std::vector<std::string>{"vesk", ".vesk.version", ".vesk.manifest.json"}));
    s.expect_exposed(NEW_VERSION);
    EXPECT_EQ(testing::read_file(s.prefix.bin(".vesk.version")), NEW_VERSION);
}

TEST(ActivateSoftware, SwitchesFromOneVersionToAnother) {
    Switch s(OLD_VERSION);
    ASSERT_TRUE(s.activate(NEW_VERSION));
    s.expect_exposed(NEW_VERSION);
}

TEST(ActivateSoftware, TargetAlreadyExposedWritesNothing) {
    Switch s(NEW_VERSION);
    // A predecessor describing nothing exposed: bin is compared with the target first.
    Snapshot other = s.predecessor;
    for (SnapshotEntry& entry : other.entries) entry.stamp.reset();
    const auto before = testing::snapshot_tree(s.prefix.path);
    bool wrote = false;
    testing::ScopedFaultHook hook([&](std::string_view op, std::string_view) {
        wrote = wrote || WRITING_OPS.contains(op);
        return 0;
    });
    ASSERT_TRUE(activate_software(s.prefix.executable(NEW_VERSION), s.prefix.command_path(), NEW_VERSION, "vesk", other));
    EXPECT_FALSE(wrote);
    // Comparing the tree catches what the hook does not count, such as a file created by open,
    // which is not in WRITING_OPS.
    EXPECT_EQ(testing::snapshot_tree(s.prefix.path), before);
}

TEST(ActivateSoftware, RefusalsWriteNothing) {
    // prepare sets up the disk or the snapshot, and run makes the call that must be refused.
    // with_source is passed on to expect_refused; the case with the linked bin leaves it unset.
    struct Case {
        std::string name;
        std::function<void(Switch&)> prepare;
        std::function<Result<void>(Switch&)> run;
        std::optional<bool> with_source;
    };
    // For the cases where the arguments are right and the disk or the snapshot is at fault.
    auto to_new = [](Switch& s) { return s.activate(NEW_VERSION); };
    const std::vector<Case> cases = {
        {"bin holds neither the predecessor nor the target",
         [](Switch& s) { testing::write_file(s.prefix.bin(".vesk.version"), "9.9.9", 0600); }, to_new, false},
        {"executable outside the prefix", [](Switch&) {},
         [](Switch& s) {
             return activate_software(s.prefix.tmp.join("elsewhere/vesk"), s.prefix.command_path(), NEW_VERSION,
                                      "vesk", s.predecessor);
         },
         false},
        {"executable in another version's tree", [](Switch&) {},
         [](Switch& s) {
             // This path lies inside the prefix; what is wrong is that its tree is the old
             // version's while the version argument names the new one.
             return activate_software(s.prefix.executable(OLD_VERSION), s.prefix.command_path(), NEW_VERSION, "vesk",
                                      s.predecessor);
         },
         false},
        {"executable a link into the tree",
         [](Switch& s) {
             // The link sits in the right version's tree and leads to the right executable, so
             // what remains to refuse is that it is a link.
             testing::make_symlink(s.prefix.executable(NEW_VERSION), s.prefix.path + "/" + NEW_VERSION + "/linked");
         },
         [](Switch& s) {
             return activate_software(s.prefix.path + "/" + NEW_VERSION + "/linked", s.prefix.command_path(),
                                      NEW_VERSION, "vesk", s.predecessor);
         },
         true},
        {"version tree a link",
         [](Switch& s) { testing::make_symlink(s.prefix.path + "/" + NEW_VERSION, s.prefix.path + "/9.9.9"); },
         [](Switch& s) {
             // Path and version argument agree on 9.9.9 and the link leads to a real tree, so what
             // remains to refuse is the linked directory on the way.
             return activate_software(s.prefix.path + "/9.9.9/vesk", s.prefix.command_path(), "9.9.9", "vesk",
                                      s.predecessor);
         },
         true},
        {"bin replaced by a link to a directory",
         [](Switch& s) {
             // The real directory stays reachable through the link with its contents intact, so a
             // comparison of the contents alone would not notice the change.
             ASSERT_TRUE(sys::rename(s.prefix.bin(), s.prefix.path + "/held"));
             testing::make_symlink(s.prefix.path + "/held", s.prefix.bin());
         },
         to_new, std::nullopt},
        {"predecessor of another bin",
         [](Switch& s) { s.predecessor.bin_identity.inode += 1; }, to_new, false},
        {"a leftover temporary with bytes and no recorded identity",
         [](Switch& s) {
             // Stop right after the record is stored, then put bytes under the temporary's name.
             int opens = 0;
             std::string temporary;
             {
                 // opens counts the opens of temporaries, and the first one fails. The record is
                 // already stored then, without an identity for the file, and the path the hook
                 // saw gives the name to fill in below.
                 testing::ScopedFaultHook hook([&](std::string_view op, std::string_view path) {
                     if (op == "open" && path.find(".incoming-") != std::string_view::npos && opens++ == 0) {
                         temporary = std::string(path);
                         return EIO;
                     }
                     return 0;
                 });
                 ASSERT_FALSE(s.activate(NEW_VERSION));
             }
             ASSERT_FALSE(temporary.empty());
             // An empty file under this name would be taken over on resume, as the interruption
             // test shows; bytes in it cannot be tied to this switch without a recorded identity.
             testing::write_file(s.prefix.bin(temporary), "1.0", 0600);
         },
         to_new, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Switch s(OLD_VERSION);
        c.prepare(s);
        // An ASSERT inside prepare leaves only the lambda, so the test has to stop here itself.
        if (HasFatalFailure()) return;
        // Taken after prepare, so that the baseline includes the setup's own changes.
        const auto before = testing::snapshot_tree(s.prefix.path);
        const bool had_record = s.record_present();
        auto result = c.run(s);
        expect_refused(result, c.with_source);
        EXPECT_EQ(testing::snapshot_tree(s.prefix.path), before);
        // Compared with the earlier value and not with false, because the leftover temporary case
        // starts with a record already stored.
        EXPECT_EQ(s.record_present(), had_record);
    }
}

TEST(ActivateSoftware, ARecordOfAnotherSwitchStopsEveryOtherActivation) {
    Switch s(OLD_VERSION);
    int renames = 0;
    {
        testing::ScopedFaultHook hook([&](std::string_view op, std::string_view) {
            // renames rises on rename calls alone: the first sees 0 and passes, the second sees 1
            // and fails. The command link is then new while the version file is still old, and the
            // record stays in the store.
            return op == "rename" && renames++ == 1 ? EIO : 0;
        });
        ASSERT_FALSE(s.activate(NEW_VERSION));
    }
    const auto before = testing::snapshot_tree(s.prefix.path);
    // Back to the old version while the switch to the new one is recorded: refused.
    expect_refused(s.activate(OLD_VERSION), false);
    EXPECT_EQ(testing::snapshot_tree(s.prefix.path), before);
    // Another predecessor for the same switch: refused as well.
    Snapshot other = s.predecessor;
    // Entry 1 is the version file. One changed inode is enough to make this snapshot differ from
    // the one the record was made with.
    other.entries[1].stamp->inode += 1;
    expect_refused(
        activate_software(s.prefix.executable(NEW_VERSION), s.prefix.command_path(), NEW_VERSION, "vesk", other), false);
    EXPECT_EQ(testing::snapshot_tree(s.prefix.path), before);
    // The refusals in between have not spoiled the recorded switch: the original inputs still
    // finish it.
    ASSERT_TRUE(s.activate(NEW_VERSION));
    s.expect_exposed(NEW_VERSION);
}

// Each row of the switch's interruption table: the sequence is stopped where the row says
// (the named call fails, as if the process ended just before it), the state on disk is the
// row's, and the next call with the same inputs completes the switch.
TEST(ActivateSoftware, EveryInterruptionIsCompletedByTheNextCall) {
    // One call to wait for. The milestones of a row are met in order, and calls in between that do
    // not match the next one pass unhindered.
    struct Milestone {
        std::string op;    // empty: any writing call
        std::string path;  // a part of the path the call names
    };
    struct Row {
        std::string name;
        std::vector<Milestone> stop;  // fail at the last one, once the others have passed
        // Runs after the fault hook is gone and before the resume, so it may also change the disk,
        // as the partly written row does.
        std::function<void(Switch&)> check_and_adjust;
    };
    // Finds the temporary of one slot by the last character of its name; an empty string means
    // there is none.
    auto slot_temporary = [](Switch& s, char slot) {
        for (const std::string& t : s.temporaries()) {
            if (t.back() == slot) return t;
        }
        return std::string();
    };
    const std::vector<Row> rows = {
        {"nothing written yet", {{"", ""}},
         [](Switch& s) {
             EXPECT_FALSE(s.record_present());
             EXPECT_TRUE(s.temporaries().empty());
         }},
        {"record stored", {{"open", ".incoming-"}},
         [](Switch& s) {
             EXPECT_TRUE(s.record_present());
             EXPECT_TRUE(s.temporaries().empty());
         }},
        {"temporary created, its identity not stored", {{"fchmod", ".incoming-"}},
         [&](Switch& s) {
             // fchmod fails after the open has created the file, so there is one empty temporary.
             // The resume has to accept it although the record holds no identity for it.
             ASSERT_EQ(s.temporaries().size(), 1u);
             EXPECT_EQ(testing::read_file(s.prefix.bin(slot_temporary(s, '1'))), "");
         }},
        {"identity stored, content partly written", {{"write", ".incoming-"}},
         [&](Switch& s) {
             // The injected failure stops the write before any byte lands, so this row puts the
             // partial content there itself. A leading part of the expected text must be accepted
             // and completed on resume.
             const std::string temporary = slot_temporary(s, '1');
             ASSERT_FALSE(temporary.empty());
             EXPECT_EQ(testing::mode_of(s.prefix.bin(temporary)), 0600u);
             // What a write cut short leaves: the start of the version text.
             testing::write_file(s.prefix.bin(temporary), NEW_VERSION.substr(0, 3), 0600);
         }},
        {"content written and flushed, not sealed", {{"write", ".incoming-"}, {"fsync", ".incoming-"}, {"fsync", "."}},
         [&](Switch& s) { EXPECT_EQ(testing::read_file(s.prefix.bin(slot_temporary(s, '1'))), NEW_VERSION); }},
        {"link created, not sealed", {{"symlink", ""}, {"fsync", "."}},
         [&](Switch& s) {
             EXPECT_EQ(*sys::readlink(s.prefix.bin(slot_temporary(s, '0'))), s.prefix.executable(NEW_VERSION));
         }},
        {"sealed", {{"rename", ""}},
         [](Switch& s) {
             // All three replacements are staged before the first rename, so a stop here leaves
             // the old command in place.
             EXPECT_EQ(s.temporaries().size(), 3u);
             EXPECT_EQ(*sys::readlink(s.prefix.bin("vesk")), s.prefix.executable(OLD_VERSION));
         }},
        {"some renames done", {{"rename", ""}, {"rename", ""}},
         [](Switch& s) {
             // One rename has passed, so bin mixes the new command with the old version file. That
             // matches neither the snapshot nor the target, and the next call can finish it
             // because the record is still there.
             EXPECT_EQ(s.temporaries().size(), 2u);
             EXPECT_EQ(*sys::readlink(s.prefix.bin("vesk")), s.prefix.executable(NEW_VERSION));
             EXPECT_EQ(testing::read_file(s.prefix.bin(".vesk.version")), OLD_VERSION);
         }},
        {"all renames done, record not deleted", {{"rename", ""}, {"rename", ""}, {"rename", ""}, {"fsync", "."}},
         [](Switch& s) {
             // The renames have used up the temporaries, and the directory flush that follows them
             // fails before the record is deleted.
             EXPECT_TRUE(s.temporaries().empty());
             EXPECT_TRUE(s.record_present());
         }},
        {"record deleted", {},  // the last flush of all: the prefix's, after the deletion
         [](Switch& s) {
             EXPECT_TRUE(s.temporaries().empty());
             EXPECT_FALSE(s.record_present());
         }},
    };
    // The last row stops at the final directory flush. Its position is not written into the table
    // but counted in a run without faults.
    std::size_t directory_flushes = 0;
    {
        Switch dry(OLD_VERSION);
        testing::ScopedFaultHook hook([&](std::string_view op, std::string_view path) {
            directory_flushes += op == "fsync" && path == ".";
            return 0;
        });
        ASSERT_TRUE(dry.activate(NEW_VERSION));
    }
    for (Row row : rows) {
        SCOPED_TRACE(row.name);
        // Turns the empty list into one milestone per flush: with n flushes, n - 1 pass and the
        // last one fails. row is a copy so that it can be filled in while the table stays const.
        if (row.stop.empty()) row.stop.assign(directory_flushes, Milestone{"fsync", "."});
        Switch s(OLD_VERSION);
        std::size_t passed = 0;
        bool stopped = false;
        {
            testing::ScopedFaultHook hook([&](std::string_view op, std::string_view path) {
                // Limits a run to one fault. It also keeps the index below in range, because
                // passed equals the size of stop once the last milestone is met.
                if (stopped) return 0;
                const Milestone& next = row.stop[passed];
                const bool op_matches = next.op.empty() ? WRITING_OPS.contains(op) : op == next.op;
                // A single dot is compared whole, because as a part it would also match names such
                // as .vesk.version. An empty path is found at position 0 of any string, so it
                // matches every call.
                const bool path_matches =
                    next.path == "." ? path == "." : path.find(next.path) != std::string_view::npos;
                if (!op_matches || !path_matches) return 0;
                // With two rename milestones the first rename makes passed 1, which is below 2,
                // and goes through; the second makes it 2 and fails.
                if (++passed < row.stop.size()) return 0;
                stopped = true;
                return EIO;
            });
            auto interrupted = s.activate(NEW_VERSION);
            // Shows that the refusal comes from the planned stop and not from some earlier
            // failure.
            ASSERT_TRUE(stopped);
            expect_refused(interrupted, true);
        }
        row.check_and_adjust(s);
        s.settle_store();
        auto resumed = s.activate(NEW_VERSION);
        ASSERT_TRUE(resumed) << resumed.error().display();
        s.expect_exposed(NEW_VERSION);
    }
}

// Every call that changes `bin` or flushes a directory fails in turn (the store's own
// calls are left to the crash sweep of the built program); whatever it left, the command is
// the old or the new link whole, and the next call completes the switch.
TEST(ActivateSoftware, FailingAtEveryChangeOfBinConverges) {
    auto counted = [](std::string_view op, std::string_view path) {
        return WRITING_OPS.contains(op) && path.find("records.") == std::string_view::npos;
    };
    std::size_t calls = 0;
    {
        Switch s(OLD_VERSION);
        testing::ScopedFaultHook hook([&](std::string_view op, std::string_view path) {
            calls += counted(op, path);
            return 0;
        });
        ASSERT_TRUE(s.activate(NEW_VERSION));
    }
    // Guards the sweep against passing with few or no calls to fail, for example if the hook
    // stopped reporting them.
    ASSERT_GT(calls, 10u);
    for (std::size_t k = 1; k <= calls; ++k) {
        SCOPED_TRACE("failing call " + std::to_string(k) + " of " + std::to_string(calls));
        Switch s(OLD_VERSION);
        std::size_t seen = 0;
        {
            testing::ScopedFaultHook hook([&](std::string_view op, std::string_view path) {
                // seen starts at 0 and rises on counted calls alone, so exactly the k-th one
                // fails, and later calls of the same activation pass.
                return counted(op, path) && ++seen == k ? EIO : 0;
            });
            // A failure the store absorbs may leave nothing to resume; the next call must
            // converge either way.
            (void)s.activate(NEW_VERSION);
        }
        // The link must be readable after any failure: a rename replaces the old link in one step,
        // so there is no moment at which vesk is missing.
        const std::string command = *sys::readlink(s.prefix.bin("vesk"));
        EXPECT_TRUE(command == s.prefix.executable(OLD_VERSION) || command == s.prefix.executable(NEW_VERSION));
        s.settle_store();
        auto resumed = s.activate(NEW_VERSION);
        ASSERT_TRUE(resumed) << resumed.error().display() << " " << resumed.error().source.value_or("");
        s.expect_exposed(NEW_VERSION);
        // expect_exposed may have failed fatally in its own frame; stopping here avoids repeating
        // the same failure for the remaining values of k.
        if (HasFatalFailure()) return;
    }
}

// The record of a switch passes through the states of the one-slot-at-a-time order
// (stored; version file's identity; its seal; manifest's identity; its seal; the link's
// seal), in that order, each write taking the record as far as it can go before the
// next change of `bin` relies on it: a seal travels with the next identity, or with the
// last seal before the renames. Each record transaction is failed in turn; what the
// store then holds is the state the write before it made, and the next call completes.
TEST(ActivateSoftware, TheRecordTakesTheStatesOfTheSlotOrderInTurn) {
    // SQLite opens its rollback journal before a transaction changes the database file, so failing
    // this open stops a record write and leaves the earlier state in place.
    auto journal_open = [](std::string_view op, std::string_view path) {
        return op == "open" && path.ends_with("records.sqlite3-journal");
    };
    // The state as (version file's identity, manifest's identity, link sealed, version
    // file sealed, manifest sealed); "absent" before the first write.
    auto state_of = [](const std::optional<SoftwarePreparationRecord>& record) -> std::string {
        if (!record) return "absent";
        // Entry 0 is the command link, 1 the version file and 2 the manifest. The digits put
        // identities before seals, so 11010 reads: both files' identities stored, link not sealed,
        // version file sealed, manifest not sealed.
        const auto& e = record->entries;
        std::string state;
        for (bool set : {e[1].identity.has_value(), e[2].identity.has_value(), e[0].sealed.has_value(),
                         e[1].sealed.has_value(), e[2].sealed.has_value()}) {
            state += set ? '1' : '0';
        }
        return state;
    };
    // Counts opens of the journal, which can exceed the number of transactions, so neighbouring
    // values of k may stop the same transaction.
    std::size_t transactions = 0;
    {
        Switch dry(OLD_VERSION);
        testing::ScopedFaultHook hook([&](std::string_view op, std::string_view path) {
            transactions += journal_open(op, path);
            return 0;
        });
        ASSERT_TRUE(dry.activate(NEW_VERSION));
    }
    // Failing a write shows the state the write before it left. Stopping the first store gives
    // absent, stopping the version file's identity 00000, stopping its seal together with the
    // manifest's identity 10000, stopping the remaining seals 11010, and stopping the deletion
    // 11111. Repeats of the same state are folded, so five entries stand for five transactions.
    std::vector<std::string> states;
    for (std::size_t k = 1; k <= transactions; ++k) {
        SCOPED_TRACE("failing record transaction " + std::to_string(k));
        Switch s(OLD_VERSION);
        std::size_t seen = 0;
        {
            testing::ScopedFaultHook hook([&](std::string_view op, std::string_view path) {
                return journal_open(op, path) && ++seen == k ? EIO : 0;
            });
            expect_refused(s.activate(NEW_VERSION), true);
        }
        // Rolls back what the failed transaction left, so that the payload read next is the state
        // of the last completed write.
        s.settle_store();
        auto stored = load_record_payload(s.prefix.get(), preparation_key("vesk"));
        ASSERT_TRUE(stored) << stored.error().display();
        // A transaction opens its journal more than once.
        if (states.empty() || states.back() != state_of(*stored)) states.push_back(state_of(*stored));
        ASSERT_TRUE(s.activate(NEW_VERSION));
        s.expect_exposed(NEW_VERSION);
    }
    // The last transaction deletes the record the renames relied on.
    EXPECT_EQ(states, (std::vector<std::string>{"absent", "00000", "10000", "11010", "11111"}));
}

TEST(ActivateSoftware, StagedTemporariesAreCheckedBeforeTheyAreTrusted) {
    struct Case {
        std::string name;
        std::function<void(Switch&, const std::string& temporary)> tamper;
    };
    // A leading part of the right text can be resumed, as the interruption test shows, so these
    // cases sit just outside that: the longer file begins with the right text but goes on, and the
    // other one is short but starts differently.
    const std::vector<Case> cases = {
        {"a second hard link",
         [](Switch& s, const std::string& t) { ASSERT_EQ(::link(s.prefix.bin(t).c_str(), s.prefix.bin("x").c_str()), 0); }},
        {"replaced by a link",
         [](Switch& s, const std::string& t) {
             // The name now leads to a different object, a link whose target holds the old
             // version's text.
             ASSERT_TRUE(sys::unlink(s.prefix.bin(t)));
             testing::make_symlink(s.prefix.bin(".vesk.version"), s.prefix.bin(t));
         }},
        {"longer than its bytes",
         [](Switch& s, const std::string& t) { testing::write_file(s.prefix.bin(t), NEW_VERSION + "-and-more", 0600); }},
        {"other bytes", [](Switch& s, const std::string& t) { testing::write_file(s.prefix.bin(t), "9.9", 0600); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Switch s(OLD_VERSION);
        std::string temporary;
        {
            testing::ScopedFaultHook hook([&](std::string_view op, std::string_view path) {
                // The first write to a temporary fails, so its identity is already recorded but it
                // holds no bytes yet. Testing that temporary is empty keeps later writes from
                // failing and the name from being overwritten.
                if (op == "write" && path.find(".incoming-") != std::string_view::npos && temporary.empty()) {
                    temporary = std::string(path);
                    return EIO;
                }
                return 0;
            });
            ASSERT_FALSE(s.activate(NEW_VERSION));
        }
        ASSERT_FALSE(temporary.empty());
        c.tamper(s, temporary);
        expect_refused(s.activate(NEW_VERSION));
        EXPECT_EQ(*sys::readlink(s.prefix.bin("vesk")), s.prefix.executable(OLD_VERSION));
        // The refusal keeps the record, so the unfinished switch is not forgotten while its
        // temporary is in doubt.
        EXPECT_TRUE(s.record_present());
    }
}

TEST(ActivateSoftware, ALeftoverLinkMustNameTheExecutable) {
    // Seen from bin, the relative link reaches the same executable as the absolute one. It is
    // refused all the same, because what counts is the text of the link and not where it leads.
    for (const bool relative : {false, true}) {
        SCOPED_TRACE(relative ? "relative link" : "absolute link");
        Switch s(OLD_VERSION);
        std::string temporary;
        {
            testing::ScopedFaultHook hook([&](std::string_view op, std::string_view path) {
                // symlink is stopped before it creates anything, which leaves the name free for
                // the link made by hand below.
                if (op == "symlink" && temporary.empty()) {
                    temporary = std::string(path);
                    return EIO;
                }
                return 0;
            });
            ASSERT_FALSE(s.activate(NEW_VERSION));
        }
        ASSERT_FALSE(temporary.empty());
        testing::make_symlink(relative ? "../" + NEW_VERSION + "/vesk" : s.prefix.executable(NEW_VERSION),
                              s.prefix.bin(temporary));
        auto resumed = s.activate(NEW_VERSION);
        if (relative) {
            expect_refused(resumed, false);
            EXPECT_EQ(*sys::readlink(s.prefix.bin("vesk")), s.prefix.executable(OLD_VERSION));
        } else {
            ASSERT_TRUE(resumed) << resumed.error().display();
            s.expect_exposed(NEW_VERSION);
        }
    }
}

}  // namespace
}  // namespace vss::core::software::exposure_switch_test
