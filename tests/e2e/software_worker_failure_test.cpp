// A software apply whose second thread runs out of memory, as a caller sees it: the step
// that thread served fails with its message and the command ends with that refusal (never
// a crash or a hang), nothing past that step is changed, and the same plan applied again
// once memory is there carries the request out.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/software_world.hpp"
#include "support/files.hpp"
#include "support/out_of_memory.hpp"

namespace vss::testing::software_worker_failure_test {
namespace {

using core::json::Value;

std::string refused(const std::string& detail) {
    return R"({"state":"refused","rejected":true,"reason":"provider_unavailable","detail":")" + detail + "\"}\n";
}

// The stage is measured on a second thread while the executable's flush waits for the
// disk. That measurement running out of memory fails the installation with its text; the
// operation's records stay, and the same plan applied again finishes it.
TEST(SoftwareWorkerFailure, AnInstallWhoseStageMeasurementRunsOutOfMemoryFailsAndIsResumed) {
    if (!allocations_can_fail()) GTEST_SKIP() << "the sanitizer's runtime stands in for malloc";
    SoftwareWorld w;
    const Value plan = w.plan();
    const std::vector<std::string> words = w.apply_words_of(plan, w.with_artifact());
    OutOfMemoryRun failed = run_program_out_of_memory(words, PREFIX_WALK_BUFFER, w.dir, fixture_options());
    ASSERT_EQ(failed.run.signal, 0);
    ASSERT_EQ(failed.failed_allocations, 1);
    EXPECT_EQ(failed.run.status, 0);  // a refusal is an answer
    EXPECT_EQ(failed.run.out, refused("the step run beside the executable's flush failed: out of memory"));
    EXPECT_EQ(failed.run.err, "");
    EXPECT_FALSE(exists(w.prefix + "/bin/vesk"));

    RunResult resumed = run_fixture(words);
    EXPECT_EQ(text_member(answer_of(resumed), "state"), "verified") << resumed.out << resumed.err;
    EXPECT_EQ(read_file(w.prefix + "/1.0.52/vesk"), w.bytes);
}

// The prefix is observed on a second thread while the download is verified. That
// observation running out of memory refuses the update before anything is recorded; the
// prefix is as it was, and the same plan applied again updates it.
TEST(SoftwareWorkerFailure, AnUpdateWhosePrefixObservationRunsOutOfMemoryIsRefusedUnchanged) {
    if (!allocations_can_fail()) GTEST_SKIP() << "the sanitizer's runtime stands in for malloc";
    SoftwareWorld w;
    const Value older = w.fresh_plan("software_install", {"--software-version", "1.0.49"});
    ASSERT_EQ(text_member(answer_of(w.apply(older, {"--software-artifact", w.artifact_of("1.0.49")})), "state"),
              "verified");
    const Value update = w.fresh_plan("software_update");
    const std::vector<std::string> words = w.apply_words_of(update, w.with_artifact());
    const auto before = snapshot_tree(w.prefix);
    OutOfMemoryRun failed = run_program_out_of_memory(words, PREFIX_WALK_BUFFER, w.dir, fixture_options());
    ASSERT_EQ(failed.run.signal, 0);
    ASSERT_EQ(failed.failed_allocations, 1);
    EXPECT_EQ(failed.run.status, 0);  // a refusal is an answer
    EXPECT_EQ(failed.run.out, refused("the software prefix could not be observed: out of memory"));
    EXPECT_EQ(snapshot_tree(w.prefix), before);

    RunResult updated = run_fixture(words);
    EXPECT_EQ(text_member(answer_of(updated), "state"), "verified") << updated.out << updated.err;
    EXPECT_EQ(read_file(w.prefix + "/bin/.vesk.version"), "1.0.52");
}

}  // namespace
}  // namespace vss::testing::software_worker_failure_test
