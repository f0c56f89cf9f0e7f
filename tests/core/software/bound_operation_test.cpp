/*
 * Checks how a recorded software operation is read back, tied to its request and prefix, and
 * compared with the prefix as it stood at admission. The tests share one release and one request
 * builder, and three of the four start from a fixture that observes the prefix, takes its metadata
 * lock and admits the default request. Each table case then makes at most one change and asks one
 * question through the held lock. The order matters: the digest must be observed before admission,
 * and a renamed prefix has its lock taken again under the new path.
 */
#include "core/software/bound_operation.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "core/software/operation_admission.hpp"
#include "core/software/operation_scope.hpp"
#include "core/software/operations_table.hpp"
#include "core/software/prefix_access.hpp"
#include "core/software/prefix_fixture.hpp"
#include "core/software/stage_digest.hpp"

namespace vss::core::software::bound_operation_test {
namespace {

// A digest in shape only: 64 hex digits after the prefix, the length of a SHA-256, with no plan
// behind it.
const std::string PLAN_DIGEST = "sha256:" + std::string(64, 'c');
// Stays above RELEASE, which is built from it: objects at namespace scope in one file are
// initialised in the order they are declared.
const std::array<PlatformArtifact, 1> ROWS = {
    PlatformArtifact{"linux/x86_64", "u", "sha256:eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee", "",
                     1, ArchiveKind::executable}};
const SoftwareRelease RELEASE{"1.0.52", "vesk", ROWS, std::nullopt};

// Without arguments this equals the request that Admitted admits, so a case differs from the
// admitted one only in what it passes.
SoftwareRequest request_of(std::string id = "operation_1", IntentKind kind = IntentKind::install) {
    return SoftwareRequest{{std::move(id), PLAN_DIGEST}, "vesk", "1.0.52", kind};
}

// A prefix holding one admitted request (optionally allocated), and its lock.
struct Admitted {
    // Members are destroyed in reverse order, so the lock below is released before the prefix
    // fixture goes.
    PrefixFixture prefix;
    // Optional because the lock comes from an open that can fail, and because the rename cases
    // drop it and take another.
    std::optional<PrefixMetadataLock> held;
    Intent intent;

    // Failures are thrown because gtest's fatal assertions return from a void function and cannot
    // be used in a constructor.
    explicit Admitted(bool allocated = false) {
        // Made before the prefix is observed, so that it belongs to the admitted state and is not
        // a later change to it.
        testing::make_dirs(prefix.path + "/1.0.49");
        auto observed = observe_software_prefix(prefix.path, SOFTWARE_CONTROL_NAME);
        auto lock = open_software_metadata(prefix.path);
        if (!observed || !lock) throw std::runtime_error("admission fixture");
        held.emplace(std::move(*lock));
        std::optional<PrefixAllocation> allocation;
        if (allocated) {
            auto parent = sys::open(prefix.tmp.path(), O_RDONLY | O_DIRECTORY);
            if (!parent) throw std::runtime_error("parent");
            // Holds the parent directory's identity with two names, the leaf and the stage name
            // derived from it. The load cases below accept the prefix under either.
            allocation = PrefixAllocation{*read_fd_identity(parent->get()), "prefix", prefix_stage_name("prefix")};
        }
        auto admitted = admit_software_operation(*held, request_of(), RELEASE, observed->digest, allocation);
        if (!admitted) throw std::runtime_error(admitted.error().display());
        intent = *admitted;
    }
};

TEST(BoundOperation, RecordedStateFollowsTheRow) {
    PrefixFixture prefix;
    auto held = open_software_metadata(prefix.path);
    ASSERT_TRUE(held);
    // A request without a row is a state of its own and not an error, so the call must succeed.
    auto none = recorded_operation_state(*held, request_of());
    ASSERT_TRUE(none) << none.error().display();
    EXPECT_EQ(none->state, RecordedState::not_recorded);
    // The store now exists, empty.
    EXPECT_TRUE(testing::exists(prefix.metadata("records.sqlite3")));

    auto observed = observe_software_prefix(prefix.path, SOFTWARE_CONTROL_NAME);
    ASSERT_TRUE(observed);
    ASSERT_TRUE(admit_software_operation(*held, request_of(), RELEASE, observed->digest, std::nullopt));
    auto active = recorded_operation_state(*held, request_of());
    ASSERT_TRUE(active);
    EXPECT_EQ(active->state, RecordedState::active);
    // Completion is given the prefix and the binding rather than the lock, and the next read
    // through the same held lock must still see it.
    ASSERT_TRUE(complete_software_operation(prefix.get(), request_of().binding, std::nullopt, OutcomeInstalled{2}));
    auto finished = recorded_operation_state(*held, request_of());
    ASSERT_TRUE(finished);
    EXPECT_EQ(finished->state, RecordedState::finished);
    EXPECT_EQ(finished->outcome, Outcome(OutcomeInstalled{2}));
}

TEST(BoundOperation, ARowOfAnotherRequestPrefixOrAllocationIsRefused) {
    // A null change leaves the prefix as the fixture built it. Where loads is false an error is
    // expected, not an empty result.
    struct Case {
        std::string what;
        bool allocated;
        std::function<void(Admitted&)> change;
        SoftwareRequest request;
        bool loads;
    };
    // The unallocated cases vary the request, the allocated ones the name the prefix lies under. A
    // matching id is not enough: operation_1 asking for 1.0.49 meets the row recorded for 1.0.52
    // and is refused.
    const std::vector<Case> cases = {
        {"the same request", false, nullptr, request_of(), true},
        {"another kind", false, nullptr, request_of("operation_1", IntentKind::update), false},
        {"another version", false, nullptr, SoftwareRequest{{"operation_1", PLAN_DIGEST}, "vesk", "1.0.49",
                                                            IntentKind::install},
         false},
        {"an allocated prefix under its leaf", true, nullptr, request_of(), true},
        {"an allocated prefix under its stage name", true,
         [](Admitted& a) {
             // The rename stays within the same parent, so the parent identity in the allocation
             // still holds and only the name differs.
             const std::string stage = a.prefix.tmp.join(prefix_stage_name("prefix"));
             ASSERT_EQ(std::rename(a.prefix.path.c_str(), stage.c_str()), 0);
             // The lock is taken again under the new name, as a promotion does.
             a.held.reset();
             auto again = open_software_metadata(stage);
             ASSERT_TRUE(again);
             a.held.emplace(std::move(*again));
         },
         request_of(), true},
        {"an allocated prefix under another name", true,
         [](Admitted& a) {
             // This is neither the leaf nor the stage name, so the name alone has to cause the
             // refusal.
             const std::string other = a.prefix.tmp.join("other");
             ASSERT_EQ(std::rename(a.prefix.path.c_str(), other.c_str()), 0);
             // The lock is taken again under the new name, as a promotion does.
             a.held.reset();
             auto again = open_software_metadata(other);
             ASSERT_TRUE(again);
             a.held.emplace(std::move(*again));
         },
         request_of(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Admitted admitted(c.allocated);
        if (c.change) c.change(admitted);
        // Three results are told apart: an error for a row that does not fit, an empty optional
        // for no row, and the operation itself.
        auto bound = load_bound_operation(*admitted.held, c.request);
        if (c.loads) {
            ASSERT_TRUE(bound) << bound.error().display();
            ASSERT_TRUE(*bound);
            EXPECT_EQ((*bound)->intent, admitted.intent);
            EXPECT_FALSE((*bound)->outcome);
        } else {
            expect_refused(bound);
        }
    }
    // A request that was never admitted has no row.
    Admitted admitted;
    auto none = load_bound_operation(*admitted.held, request_of("operation_2"));
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

TEST(BoundOperation, ScopeUnchangedOnlyWhileThePrefixIsAsAdmitted) {
    struct Case {
        std::string what;
        std::function<void(Admitted&)> change;
        bool unchanged;
    };
    const std::vector<Case> cases = {
        {"nothing", nullptr, true},
        {"an empty bin made", [](Admitted& a) { testing::make_dirs(a.prefix.path + "/bin"); }, true},
        {"a new top-level directory", [](Admitted& a) { testing::make_dirs(a.prefix.path + "/other"); }, false},
        {"inside the operation's own version", [](Admitted& a) { testing::make_dirs(a.prefix.path + "/1.0.52"); },
         false},
        {"the control directory", [](Admitted& a) { testing::make_dirs(a.prefix.path + "/.vesk-setup-system"); },
         true},
        {"work of the command recorded",
         [](Admitted& a) {
             // This case adds a record and makes no version directory, so the check has to take in
             // recorded work as well as the prefix's entries.
             ASSERT_TRUE(put_software_record(a.prefix.get(), {SoftwareRecordKind::preparation, "vesk", ""}, "{}"));
         },
         false},
        {"the operation finished",
         [](Admitted& a) {
             ASSERT_TRUE(
                 complete_software_operation(a.prefix.get(), request_of().binding, std::nullopt, OutcomeInstalled{1}));
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Admitted admitted;
        if (c.change) c.change(admitted);
        // The intent is the copy kept from admission, so it still describes the prefix before the
        // change.
        auto checked = check_scope_unchanged(admitted.intent, *admitted.held);
        if (c.unchanged) {
            EXPECT_TRUE(checked) << checked.error().display();
        } else {
            expect_refused(checked);
        }
    }
}

TEST(BoundOperation, APrefixReplacedAtItsPathIsNotTheOperations) {
    Admitted admitted;
    // The unaltered intent must open first, so that each refusal below can be put down to the one
    // field changed.
    auto fd = open_operation_prefix(admitted.intent, *admitted.held);
    ASSERT_TRUE(fd) << fd.error().display();
    Intent other = admitted.intent;
    // Nothing on disk is replaced: an inode one higher in the intent gives the same mismatch as
    // another directory at the path.
    other.root_identity.inode += 1;
    expect_refused(open_operation_prefix(other, *admitted.held));
    Intent foreign = admitted.intent;
    // The root identity still matches here, but no operation of this id was admitted, so the right
    // directory alone is not enough.
    foreign.intent.binding.id = "operation_2";
    expect_refused(open_operation_prefix(foreign, *admitted.held));
}

}  // namespace
}  // namespace vss::core::software::bound_operation_test
