/*
 * Checks how a software prefix that does not exist yet comes into being: a stage directory is made
 * beside it and locked, the request is admitted to the stage's store, and the stage is then
 * renamed to the prefix's name. The allocate helper runs these steps in the order they need, while
 * several tests call them by hand so that they can stop or interfere between two steps. The lock
 * is moved from the holding step into the promotion, so a stage handle is spent once it has been
 * promoted. Attempts share nothing but the disk: a later one with the same request carries on from
 * the stage it finds there.
 */
#include "core/software/prefix_allocation.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/records/held_connection.hpp"
#include "core/software/operations_table.hpp"
#include "core/software/prefix_access.hpp"
#include "core/software/prefix_fixture.hpp"
#include "core/software/software_records.hpp"
#include "support/crash_points.hpp"
#include "support/fault.hpp"
#include "support/files.hpp"
#include "support/scratch_accounts.hpp"
#include "support/temp_dir.hpp"

namespace vss::core::software::prefix_allocation_test {
namespace {

// These constants are initialised from top to bottom, and RELEASE is built from ROWS, so ROWS has
// to stay above it.
const std::string PLAN_DIGEST = "sha256:" + std::string(64, 'c');
const std::array<PlatformArtifact, 1> ROWS = {
    PlatformArtifact{"linux/x86_64", "u2", "sha256:eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee", "",
                     1, ArchiveKind::executable},
};
const SoftwareRelease RELEASE{"1.0.52", "vesk", ROWS, std::nullopt};

// Calls without an id give the same request, which is how a second attempt is recognised as the
// same operation. Another id with the same digest, version and intent stands for a competing
// request.
SoftwareRequest request_of(std::string id = "operation_1") {
    return SoftwareRequest{{std::move(id), PLAN_DIGEST}, "vesk", "1.0.52", IntentKind::install};
}

// The umask belongs to the whole process, so the old one is put back on any exit from the scope,
// including the early return of a failed ASSERT. A copy would restore it a second time, at the
// wrong moment, hence no copying.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(previous_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t previous_;
};

// A parent directory in which the prefix "prefix" does not exist yet.
struct NewPrefix {
    // Members are initialised in declaration order and the paths below are built from tmp and
    // parent, so this order must be kept.
    testing::TempDir tmp;
    std::string parent = tmp.join("parent");
    std::string prefix = parent + "/prefix";
    // The stage is a sibling of the prefix, so promotion is a rename within one directory.
    std::string stage = parent + "/" + prefix_stage_name("prefix");

    // Only the parent is made; a test that wants something at the stage or prefix name has to put
    // it there itself.
    NewPrefix() { testing::make_dirs(parent); }
};

// Throws where a test would use ASSERT, because the ASSERT macros work only in functions that
// return void.
PendingAllocation pending_of(const std::string& prefix) {
    auto pending = pending_allocation_of(prefix);
    if (!pending) throw std::runtime_error(pending.error().display());
    return std::move(*pending);
}

// "<id> <active>" of each row of the directory's store; empty without a store.
std::vector<std::string> operation_rows(const std::string& directory) {
    // Failures come back as a one-row list instead of an error, so a comparison with the expected
    // rows fails and prints the reason.
    auto fd = open_prefix_directory(directory);
    if (!fd) return {"no directory"};
    auto store = open_software_records(fd->get(), false);
    if (!store) return {"store refused"};
    if (!*store) return {};
    // In SQL, joining text with null gives null, so ifnull keeps the row readable: an active
    // operation_1 reads "operation_1 1", one with a null active column "operation_1 -".
    auto texts = records::query_texts((*store)->db(), "SELECT id||' '||ifnull(active,'-') FROM operations ORDER BY id");
    return texts ? *texts : std::vector<std::string>{"query failed"};
}

// What an apply does with a prefix path that did not exist when it began, up to the held
// prefix under its final name; a prefix already promoted is only locked again.
Result<PrefixMetadataLock> allocate(const std::string& prefix, const SoftwareRequest& request) {
    // This makes a retry work when an earlier attempt stopped after the rename: the stage is gone
    // by then, and the unclaimed check below would refuse the existing prefix.
    if (testing::exists(prefix)) return open_software_metadata(prefix);
    VSS_TRY(PendingAllocation pending, pending_allocation_of(prefix));
    VSS_TRY_VOID(check_allocation_unclaimed(pending));
    // The state this check returns is dropped. It is read again below once the stage is held, and
    // that reading decides whether to admit.
    VSS_TRY_VOID(check_allocation_stage(pending, request));
    VSS_TRY(PrefixMetadataLock stage, hold_allocation_stage(pending));
    // Comes before the admission here and in the tests that call the steps by hand; keep that
    // order when adding a case.
    VSS_TRY(RecordedOperation state, recorded_operation_state(stage, request));
    // A stage left by an attempt that had already admitted this request skips the admission and
    // goes straight to the rename.
    if (state.state == RecordedState::not_recorded) {
        VSS_TRY_VOID(admit_allocated_prefix(pending, stage, request, RELEASE));
    }
    return promote_allocated_prefix(pending, std::move(stage), request);
}

// The promoted prefix records the request as its active operation, under the allocation
// of its leaf, and no stage is left beside it.
void expect_promoted(const NewPrefix& p, const PrefixMetadataLock& held) {
    // An ASSERT that fails in here returns from this helper only; the calling test runs on, though
    // it is marked as failed.
    EXPECT_EQ(held.prefix_path, p.prefix);
    EXPECT_FALSE(testing::exists(p.stage));
    EXPECT_EQ(testing::mode_of(p.prefix), 0700u);
    auto bound = load_bound_operation(held, request_of());
    ASSERT_TRUE(bound) << bound.error().display();
    // Two layers: the result says whether the store could be read, the optional inside it whether
    // the request is recorded there.
    ASSERT_TRUE(bound->has_value());
    // No outcome yet: promotion gives the operation its final place but does not finish it.
    EXPECT_FALSE((*bound)->outcome);
    ASSERT_TRUE((*bound)->intent.allocation);
    EXPECT_EQ((*bound)->intent.allocation->leaf, "prefix");
    EXPECT_EQ((*bound)->intent.allocation->stage, prefix_stage_name("prefix"));
    auto parent = sys::open(p.parent, O_PATH | O_DIRECTORY);
    ASSERT_TRUE(parent);
    // The recorded parent is compared by directory identity, not by path, which is what lets a
    // swapped parent be noticed. O_PATH is enough, since the descriptor serves only to identify
    // the directory.
    EXPECT_EQ((*bound)->intent.allocation->parent, *read_fd_identity(parent->get()));
    EXPECT_EQ(operation_rows(p.prefix), std::vector<std::string>{"operation_1 1"});
}

TEST(PrefixAllocation, PendingAllocationOfThePath) {
    NewPrefix p;
    PendingAllocation pending = pending_of(p.prefix);
    EXPECT_EQ(pending.stage_path, p.stage);
    EXPECT_EQ(pending.allocation.leaf, "prefix");
    EXPECT_EQ(pending.allocation.stage, prefix_stage_name("prefix"));
    EXPECT_TRUE(check_allocation_unclaimed(pending));

    testing::make_dirs(p.tmp.join("real"));
    testing::make_symlink(p.tmp.join("real"), p.tmp.join("through"));
    // Links in the parent path are followed as given; the leaf must be a plain name.
    EXPECT_TRUE(pending_allocation_of(p.tmp.join("through/prefix")));
    // These are refused for their form: a path that is not absolute, one with no leaf, and leaves
    // that are not plain names. expect_refused without a second argument demands the fixed
    // message.
    for (const std::string& refused :
         {std::string("relative/prefix"), std::string("/"), p.parent + "/..", p.parent + "/bad:name",
          p.parent + "/trailing.", p.parent + "/\xff"}) {
        expect_refused(pending_allocation_of(refused));
    }
    auto absent = pending_allocation_of(p.tmp.join("absent/prefix"));
    // A missing parent is a failed system call rather than a failed check, so the error must carry
    // the system's reason as its source.
    expect_refused(absent, true);
    EXPECT_EQ(absent.error().message, "cannot open " + p.tmp.join("absent") + ": No such file or directory (os error 2)");
}

TEST(PrefixAllocation, AdmitThenPromoteUnderAnyUmask) {
    std::vector<mode_t> masks = {022, 077};
    // A mask that takes the owner's own bits leaves the stage 0700 all the same; only root
    // can then go on to write inside the metadata directory that mask makes.
    if (::geteuid() == 0) masks.push_back(0277);
    for (mode_t mask : masks) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        NewPrefix p;
        // Set after NewPrefix has made the parent, so the mask affects only the allocation.
        // Destruction runs in reverse, so the old mask is back before the temporary directory
        // goes.
        ScopedUmask umask(mask);
        PendingAllocation pending = pending_of(p.prefix);
        // No stage exists yet, and that is a valid start: the check answers not_recorded instead
        // of refusing.
        ASSERT_EQ(*check_allocation_stage(pending, request_of()), RecordedState::not_recorded);
        auto stage = hold_allocation_stage(pending);
        ASSERT_TRUE(stage) << stage.error().display();
        EXPECT_EQ(testing::mode_of(p.stage), 0700u);
        ASSERT_EQ(recorded_operation_state(*stage, request_of())->state, RecordedState::not_recorded);
        auto admitted = admit_allocated_prefix(pending, *stage, request_of(), RELEASE);
        ASSERT_TRUE(admitted) << admitted.error().display();
        // The same check now finds the request through the stage's path, while the prefix name
        // stays free until the promotion.
        EXPECT_EQ(*check_allocation_stage(pending, request_of()), RecordedState::active);
        EXPECT_FALSE(testing::exists(p.prefix));

        auto held = promote_allocated_prefix(pending, std::move(*stage), request_of());
        ASSERT_TRUE(held) << held.error().display();
        expect_promoted(p, *held);
        // The leaf is taken now: this allocation is spent.
        expect_refused(check_allocation_unclaimed(pending));
    }
}

// An attempt that stopped at any stage is carried on by the next one.
TEST(PrefixAllocation, ALeftoverStageIsReused) {
    struct Case {
        std::string what;
        std::function<void(const NewPrefix&)> leave;
    };
    // The cases go from the least to the most progress an attempt can leave before the rename.
    const std::vector<Case> cases = {
        {"an empty stage", [](const NewPrefix& p) { testing::make_dirs(p.stage, 0700); }},
        {"a stage with its metadata directory",
         [](const NewPrefix& p) {
             testing::make_dirs(p.stage, 0700);
             // The lock is a temporary that ends with this statement, so only the directory it
             // made stays behind.
             ASSERT_TRUE(open_software_metadata(p.stage));
         }},
        {"a stage with an empty store",
         [](const NewPrefix& p) {
             PendingAllocation pending = pending_of(p.prefix);
             auto stage = hold_allocation_stage(pending);
             ASSERT_TRUE(stage);
             ASSERT_TRUE(recorded_operation_state(*stage, request_of()));
         }},
        {"an admitted stage",
         [](const NewPrefix& p) {
             PendingAllocation pending = pending_of(p.prefix);
             auto stage = hold_allocation_stage(pending);
             ASSERT_TRUE(stage && recorded_operation_state(*stage, request_of()));
             ASSERT_TRUE(admit_allocated_prefix(pending, *stage, request_of(), RELEASE));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NewPrefix p;
        // The lambda's locals, a held stage lock among them, are gone when it returns, so allocate
        // below can take the lock itself.
        c.leave(p);
        struct stat before {};
        ASSERT_EQ(::lstat(p.stage.c_str(), &before), 0);
        auto held = allocate(p.prefix, request_of());
        ASSERT_TRUE(held) << held.error().display();
        expect_promoted(p, *held);
        struct stat after {};
        ASSERT_EQ(::lstat(p.prefix.c_str(), &after), 0);
        // The same inode under the new name shows that the leftover directory itself was moved,
        // not replaced by a fresh one.
        EXPECT_EQ(after.st_ino, before.st_ino);
    }
}

TEST(PrefixAllocation, AnInvalidStageIsRefusedAndLeftAsItIs) {
    struct Case {
        std::string what;
        std::function<void(const NewPrefix&)> plant;
    };
    // Builds a stage that would pass on its own, at mode 0700, and adds a single entry, so that
    // entry is the only ground for refusal.
    auto stage_with = [](const std::string& name, bool directory) {
        return [name, directory](const NewPrefix& p) {
            testing::make_dirs(p.stage, 0700);
            if (directory) {
                testing::make_dirs(p.stage + "/" + name);
            } else {
                testing::write_file(p.stage + "/" + name, "stray");
            }
        };
    };
    std::vector<Case> cases = {
        {"a stray file", stage_with("notes.txt", false)},
        {"a stray version tree", stage_with("1.0.52", true)},
        {"a stray file in its metadata directory", stage_with(".quarn-software/extra", false)},
        {"mode 0755", [](const NewPrefix& p) { testing::make_dirs(p.stage, 0755); }},
        {"mode 0711", [](const NewPrefix& p) { testing::make_dirs(p.stage, 0711); }},
        {"a file at the stage name", [](const NewPrefix& p) { testing::write_file(p.stage, "x", 0600); }},
        {"a link to a valid stage",
         [](const NewPrefix& p) {
             // The link's target is an empty 0700 directory, which would be accepted at the
             // stage's own name; only the link is wrong here.
             testing::make_dirs(p.tmp.join("elsewhere"), 0700);
             testing::make_symlink(p.tmp.join("elsewhere"), p.stage);
         }},
    };
    // Giving a directory to another owner takes root, so this case joins the list only for root
    // and when the scratch account is available.
    if (const auto other = ::geteuid() == 0 ? testing::scratch_account("alice") : std::nullopt) {
        cases.push_back({"another owner", [other](const NewPrefix& p) {
                             testing::make_dirs(p.stage, 0700);
                             ASSERT_EQ(::chown(p.stage.c_str(), other->uid, other->gid), 0);
                         }});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NewPrefix p;
        c.plant(p);
        // Covers the whole temporary directory, not just the parent, so a change made through the
        // link to "elsewhere" would show too.
        const auto before = testing::snapshot_tree(p.tmp.path());
        PendingAllocation pending = pending_of(p.prefix);
        expect_refused(check_allocation_stage(pending, request_of()));
        // Holding must refuse by itself, without leaning on the check before it, since the stage
        // can change between the two calls.
        expect_refused(hold_allocation_stage(pending));
        expect_refused(allocate(p.prefix, request_of()));
        EXPECT_EQ(testing::snapshot_tree(p.tmp.path()), before);
    }
}

TEST(PrefixAllocation, AStageStoreThatRecordsAnythingIsNotAdmitted) {
    struct Case {
        std::string what;
        std::function<void(const NewPrefix&)> record;
    };
    const std::vector<Case> cases = {
        {"a receipt",
         [](const NewPrefix& p) {
             auto fd = open_prefix_directory(p.stage);
             ASSERT_TRUE(fd);
             // A receipt is not an operation, so the operations list stays empty in this case; the
             // admission has to look at more than that table.
             ASSERT_TRUE(put_software_record(fd->get(), SoftwareRecordKey{SoftwareRecordKind::receipt, "vesk", "1.0.49"},
                                             "{}"));
         }},
        {"another request admitted",
         [](const NewPrefix& p) {
             PendingAllocation pending = pending_of(p.prefix);
             auto stage = hold_allocation_stage(pending);
             ASSERT_TRUE(stage && recorded_operation_state(*stage, request_of("operation_0")));
             ASSERT_TRUE(admit_allocated_prefix(pending, *stage, request_of("operation_0"), RELEASE));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NewPrefix p;
        testing::make_dirs(p.stage, 0700);
        c.record(p);
        // Empty for the receipt case and "operation_0 1" for the other request; the refusals below
        // must leave it so.
        const std::vector<std::string> rows = operation_rows(p.stage);
        PendingAllocation pending = pending_of(p.prefix);
        auto stage = hold_allocation_stage(pending);
        ASSERT_TRUE(stage) << stage.error().display();
        // The state speaks only of this request, so not_recorded does not mean that the store is
        // empty. The admission has to find the other record itself.
        ASSERT_EQ(recorded_operation_state(*stage, request_of())->state, RecordedState::not_recorded);
        expect_refused(admit_allocated_prefix(pending, *stage, request_of(), RELEASE));
        // Promotion is tried even though the admission failed: a stage that does not record this
        // request must not reach the prefix's name.
        expect_refused(promote_allocated_prefix(pending, std::move(*stage), request_of()));
        EXPECT_EQ(operation_rows(p.stage), rows);
        EXPECT_FALSE(testing::exists(p.prefix));
    }
}

// Someone else's directory (or link) at the prefix's name is never replaced: whether it
// appears before the promotion or in the instant before the rename itself.
TEST(PrefixAllocation, ALeafThatAppearedIsNeverReplaced) {
    struct Case {
        std::string what;
        bool at_the_rename;
        std::function<void(const NewPrefix&)> claim;
    };
    auto directory = [](const NewPrefix& p) { testing::write_file(p.prefix + "/theirs", "keep"); };
    // The link's target is never made, so following the link would find nothing; the name itself
    // has to count as taken.
    auto dangling = [](const NewPrefix& p) { testing::make_symlink(p.tmp.join("nowhere"), p.prefix); };
    const std::vector<Case> cases = {
        {"a directory before the promotion", false, directory},
        {"a dangling link before the promotion", false, dangling},
        {"a directory right before the rename", true, directory},
        {"an empty directory right before the rename", true, [](const NewPrefix& p) { testing::make_dirs(p.prefix); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NewPrefix p;
        PendingAllocation pending = pending_of(p.prefix);
        auto stage = hold_allocation_stage(pending);
        ASSERT_TRUE(stage && recorded_operation_state(*stage, request_of()));
        ASSERT_TRUE(admit_allocated_prefix(pending, *stage, request_of(), RELEASE));

        bool claimed = false;
        std::optional<testing::ScopedFaultHook> hook;
        if (c.at_the_rename) {
            // Runs as the rename is about to happen, after the promotion's earlier checks have
            // passed. Returning 0 lets the real call go on, so the refusal must come from the
            // system finding the name taken. The flag is set before the claim so that the claim is
            // made once.
            hook.emplace([&](std::string_view op, std::string_view) {
                if (op == "rename" && !claimed) {
                    claimed = true;
                    c.claim(p);
                }
                return 0;
            });
        } else {
            c.claim(p);
        }
        auto promoted = promote_allocated_prefix(pending, std::move(*stage), request_of());
        hook.reset();
        // Shows that the hook really fired in the rename cases; without this, a promotion refused
        // earlier could pass for the late refusal.
        EXPECT_EQ(claimed, c.at_the_rename);
        // A claim seen by a check gives the fixed message and no source; one met by the rename
        // itself carries the system's reason.
        expect_refused(promoted, c.at_the_rename);
        const auto theirs = testing::snapshot_tree(p.parent);
        EXPECT_EQ(operation_rows(p.stage), std::vector<std::string>{"operation_1 1"});
        // Selects by the case's text: "an empty directory" and "a dangling link" do not match, as
        // they have no file to read. Rewording a case can silently drop this check.
        if (c.what.starts_with("a directory")) {
            EXPECT_EQ(testing::read_file(p.prefix + "/theirs"), "keep");
        }
        // The stage's lock was given back: the stage can be locked again.
        EXPECT_TRUE(open_software_metadata(p.stage));
        // Taking the lock again must change nothing under the parent, neither the stage nor the
        // other party's entry.
        EXPECT_EQ(testing::snapshot_tree(p.parent), theirs);
    }
}

TEST(PrefixAllocation, AReplacedParentIsRefused) {
    struct Case {
        std::string what;
        bool admitted_first;
    };
    for (const Case& c : {Case{"before the stage is made", false}, Case{"between admission and promotion", true}}) {
        SCOPED_TRACE(c.what);
        NewPrefix p;
        PendingAllocation pending = pending_of(p.prefix);
        // Kept outside the block below so that the lock is still held while the parent is swapped.
        std::optional<PrefixMetadataLock> stage;
        if (c.admitted_first) {
            auto held = hold_allocation_stage(pending);
            ASSERT_TRUE(held && recorded_operation_state(*held, request_of()));
            ASSERT_TRUE(admit_allocated_prefix(pending, *held, request_of(), RELEASE));
            stage.emplace(std::move(*held));
        }
        // Afterwards the same path names a different directory. The pending allocation was made
        // for the old one, so a check by path alone would be fooled.
        ASSERT_EQ(::rename(p.parent.c_str(), p.tmp.join("moved").c_str()), 0);
        testing::make_dirs(p.parent);
        expect_refused(check_allocation_unclaimed(pending));
        if (c.admitted_first) {
            expect_refused(promote_allocated_prefix(pending, std::move(*stage), request_of()));
            // The admitted stage travelled with the old parent and still records its operation as
            // active.
            EXPECT_EQ(operation_rows(p.tmp.join("moved/" + prefix_stage_name("prefix"))),
                      std::vector<std::string>{"operation_1 1"});
        } else {
            expect_refused(hold_allocation_stage(pending));
            // Nor was a stage made in the old parent, so the refusal came before the creation.
            EXPECT_FALSE(testing::exists(p.tmp.join("moved/" + prefix_stage_name("prefix"))));
        }
        EXPECT_TRUE(testing::snapshot_tree(p.parent).empty());
    }
}

TEST(PrefixAllocation, RenameNoReplace) {
    struct Case {
        std::string what;
        std::function<void(const std::string&)> plant_target;  // none: the new name is free
        std::string to = "to";
        bool renamed;
    };
    // The empty directory is the telling case, since a plain rename would replace it with the
    // directory "from". The NUL name is built with length 3 to keep its last two characters; cut
    // at the NUL it would be "t", a free name, and the rename would wrongly succeed.
    const std::vector<Case> cases = {
        {"a free name", nullptr, "to", true},
        {"an empty directory there", [](const std::string& d) { testing::make_dirs(d + "/to"); }, "to", false},
        {"a file there", [](const std::string& d) { testing::write_file(d + "/to", "theirs"); }, "to", false},
        {"a link there", [](const std::string& d) { testing::make_symlink(d + "/from", d + "/to"); }, "to", false},
        {"a NUL in the new name", nullptr, std::string("t\0o", 3), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::TempDir tmp;
        // The source holds an entry, so that a successful rename can be seen to carry its contents
        // along.
        testing::make_dirs(tmp.join("from/inside"));
        if (c.plant_target) c.plant_target(tmp.path());
        const auto before = testing::snapshot_tree(tmp.path());
        auto dir = sys::open(tmp.path(), O_RDONLY | O_DIRECTORY);
        ASSERT_TRUE(dir);
        auto renamed = rename_no_replace(dir->get(), "from", c.to);
        if (c.renamed) {
            ASSERT_TRUE(renamed) << renamed.error().display();
            EXPECT_TRUE(testing::exists(tmp.join("to/inside")));
            EXPECT_FALSE(testing::exists(tmp.join("from")));
        } else {
            // With true, the refusal must carry a source, even for the name with a NUL.
            expect_refused(renamed, true);
            EXPECT_EQ(testing::snapshot_tree(tmp.path()), before);
        }
    }
}

// Killed at any file-changing call of an allocation, the next attempt with the same
// request finishes it, and the prefix then records the request as active.
TEST(PrefixAllocation, ACrashAtEveryWriteIsCarriedOnByTheNextAttempt) {
    // If an allocation makes N such calls, rounds 1 to N are killed and round N+1 runs through,
    // which ends the loop. The limit of 400 stops the test if a round that is not killed never
    // comes.
    for (std::size_t k = 1;; ++k) {
        ASSERT_LT(k, 400u);
        SCOPED_TRACE("killed at call " + std::to_string(k));
        NewPrefix p;
        // The attempt runs in a child process, so the kill leaves only what had reached the disk,
        // and this process goes on.
        const bool killed = testing::killed_in_child_at(k, [&] { return allocate(p.prefix, request_of()).has_value(); });
        // Once the child got past the rename, this call finds the prefix in place and only locks
        // it.
        auto held = allocate(p.prefix, request_of());
        ASSERT_TRUE(held) << held.error().display();
        expect_promoted(p, *held);
        // Placed after the checks, so the round without a kill is verified as well.
        if (!killed) break;
    }
}

}  // namespace
}  // namespace vss::core::software::prefix_allocation_test
