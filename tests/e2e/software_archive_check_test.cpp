// An artifact that can never be installed is refused before its request is recorded: the
// verified archive is read once whole, read-only, before admission, and what extraction
// would refuse is refused then, in extraction's words, so the prefix takes the next plan.
// And a stage that a failed or interrupted extraction left is removed by the next run of
// the same plan whatever it holds, even what no walk of a version tree could
// measure.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/software/pending_operation.hpp"
#include "e2e/protocol_fixture.hpp"
#include "e2e/software_prefix.hpp"
#include "e2e/software_world.hpp"
#include "support/crash_points.hpp"
#include "support/files.hpp"

namespace vss::testing::software_archive_check_test {
namespace {

using core::json::Value;
namespace sw = core::software;

RunOptions archive_options() {
    RunOptions options;
    options.program = archive_fixture_program_path();
    options.unset_env = {"VESK_SETUP_SYSTEM_SETUP_CATALOG"};
    return options;
}

// deep, then 64 levels of d: a directory 65 levels below the version tree.
std::string deep_directory() {
    std::string path = "deep";
    for (int i = 0; i < 64; ++i) path += "/d";
    return path;
}

// Plans and applies an install of `version` with the archive fixture program.
RunResult apply_archive(SoftwareWorld& w, const std::string& version) {
    RunResult planned = run_program(
        with_options(plan_words(w.target, "software_install"),
                     {"--prefix", w.prefix, "--software-version", version, "--operation-id", "archive_" + version}),
        archive_options());
    const Value answer = answer_of(planned);
    const Value* plan = answer.find("plan");
    EXPECT_TRUE(plan) << planned.out << planned.err;
    if (!plan) return planned;
    return run_program(w.apply_words_of(*plan, {"--software-artifact", archive_fixture_path(version)}), archive_options());
}

TEST(SoftwareArchiveCheck, AnArchiveThatCanNeverBeInstalledIsRefusedBeforeAdmission) {
    const std::string refusal =
        refusal_line("digest_mismatch", "archive entry " + deep_directory() +
                                            " nests directories 65 deep, past the 64 levels a version tree may have");
    struct Case {
        std::string name;
        std::string version;
        bool existing_prefix;
    };
    const std::vector<Case> cases = {
        {"a gzip-compressed tar, into a new prefix", "1.0.52", false},
        {"a zip, into a new prefix", "1.0.49", false},
        {"a gzip-compressed tar, into a prefix in use", "1.0.52", true},
        {"a zip, into a prefix in use", "1.0.49", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SoftwareWorld w;
        if (c.existing_prefix) {
            RunResult first = w.apply(w.plan("software_install", {"--software-version", "1.0.49"}),
                                      {"--software-artifact", w.artifact_of("1.0.49")});
            ASSERT_EQ(text_member(answer_of(first), "state"), "verified") << first.out;
        }
        const auto before = snapshot_tree(w.dir.join("opt"));
        const auto prefix_before = prefix_files(w.prefix);

        RunResult refused = apply_archive(w, c.version);
        EXPECT_EQ(refused.out, refusal) << refused.err;
        // Nothing recorded, nothing made: no prefix or stage for a new one, and the prefix
        // in use holds what it held.
        if (c.existing_prefix) {
            EXPECT_EQ(prefix_files(w.prefix), prefix_before);
            EXPECT_EQ(names_below(w.dir.join("opt")), std::vector<std::string>{"vesk"});
            auto root = sw::open_prefix_directory(w.prefix);
            ASSERT_TRUE(root);
            auto pending = sw::software_operation_pending(root->get(), std::nullopt);
            ASSERT_TRUE(pending);
            EXPECT_FALSE(*pending);
            EXPECT_TRUE(store_settled(w.prefix));
        } else {
            EXPECT_EQ(snapshot_tree(w.dir.join("opt")), before);
        }
        // The same plan is refused the same way again, and the prefix takes another plan.
        EXPECT_EQ(apply_archive(w, c.version).out, refusal);
        RunResult next = w.apply(w.fresh_plan(c.existing_prefix ? "software_update" : "software_install"),
                                 w.with_artifact());
        EXPECT_EQ(text_member(answer_of(next), "state"), "verified") << next.out << next.err;
        EXPECT_EQ(first_line(launch_prefix(w.prefix, fixture_options())), "vesk 1.0.52");
        EXPECT_TRUE(store_settled(w.prefix));
    }
}

// A first apply killed midway through its extraction leaves the stage with a partly
// written file; whatever it then holds, the next run removes it and installs.
TEST(SoftwareArchiveCheck, AStageLeftByAnExtractionKilledMidwayIsRemovedByTheNextRun) {
    // The kill point: right before the first write of the program into the stage.
    std::size_t write_into_stage = 0;
    {
        SoftwareWorld probe;
        std::vector<std::string> calls;
        RunResult logged =
            run_program_logging_calls(probe.apply_words_of(probe.plan(), probe.with_artifact()), calls, fixture_options());
        ASSERT_EQ(text_member(answer_of(logged), "state"), "verified") << logged.out;
        for (std::size_t i = 0; i < calls.size() && write_into_stage == 0; ++i) {
            if (calls[i].starts_with("write") && calls[i].find("/.incoming-vesk-") != std::string::npos) {
                write_into_stage = i + 1;
            }
        }
        ASSERT_GT(write_into_stage, 0u) << "no write into a stage";
    }
    SoftwareWorld w;
    const Value plan = w.plan();
    const std::vector<std::string> words = w.apply_words_of(plan, w.with_artifact());
    ASSERT_TRUE(crashed(run_program_crashing_at(words, write_into_stage, fixture_options())));
    std::string stage;
    for (const std::string& name : names_below(w.prefix)) {
        if (name.starts_with(".incoming-vesk-")) stage = w.prefix + "/" + name;
    }
    ASSERT_FALSE(stage.empty()) << "the kill left no stage";
    ASSERT_TRUE(exists(stage + "/vesk"));

    // What no observation of a version tree takes: 70 levels of directories, a FIFO, a
    // name that is not UTF-8, links out of the prefix.
    const std::string outside = w.dir.join("outside");
    make_dirs(outside);
    write_file(outside + "/kept", "mine");
    std::string deep = stage;
    for (int i = 0; i < 70; ++i) deep += "/d";
    make_dirs(deep);
    write_file(deep + "/bottom", "x");
    ASSERT_EQ(::mkfifo((stage + "/fifo").c_str(), 0600), 0);
    write_file(stage + "/\xff\xfe", "x");
    make_symlink(outside, stage + "/outside");
    make_symlink(outside + "/kept", stage + "/d/kept");

    RunResult again = run_fixture(words);
    const Value answer = answer_of(again);
    EXPECT_EQ(text_member(answer, "state"), "verified") << again.out << again.err;
    EXPECT_FALSE(exists(stage));
    for (const std::string& name : names_below(w.prefix)) EXPECT_FALSE(name.starts_with(".incoming-")) << name;
    EXPECT_EQ(read_file(outside + "/kept"), "mine");
    EXPECT_EQ(first_line(launch_prefix(w.prefix, fixture_options())), "vesk 1.0.52");
    EXPECT_TRUE(store_settled(w.prefix));
}

}  // namespace
}  // namespace vss::testing::software_archive_check_test
