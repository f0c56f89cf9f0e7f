// The exposure switch ended abruptly at every call that changes the file system: whatever
// it leaves, the exposed command is the old or the new link whole, never missing, the
// version file and the manifest each the old or the new one whole, and running the switch
// again with the same inputs completes it.

#include <gtest/gtest.h>

#include <iostream>
#include <optional>

#include "core/digest/sha256.hpp"
#include "core/software/exposure_manifest.hpp"
#include "core/software/prefix_recheck.hpp"
#include "core/sys/sys.hpp"
#include "e2e/kill_sweep.hpp"
#include "e2e/target_files.hpp"
#include "support/crash_points.hpp"
#include "support/files.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace vss::testing::exposure_crash_test {
namespace {

const std::string OLD = "1.0.49";
const std::string NEW = "1.0.52";

std::string executable_bytes(const std::string& version) { return "#!/bin/sh\necho " + version + "\n"; }

std::string manifest_of(const std::string& version) {
    return core::software::encode_exposure_manifest(
        {1, version, version + "/vesk", core::sha256_digest_text(executable_bytes(version))});
}

struct Prefix {
    TempDir tmp;
    std::string path = tmp.join("prefix");
    std::string snapshot_file = tmp.join("predecessor.json");
    RunOptions options;

    Prefix() {
        options.program = exposure_driver_path();
        for (const std::string& version : {OLD, NEW}) {
            make_dirs(path + "/" + version);
            write_file(executable(version), executable_bytes(version), 0755);
        }
        make_dirs(bin());
        make_symlink(executable(OLD), bin("vesk"));
        write_file(bin(".vesk.version"), OLD, 0600);
        write_file(bin(".vesk.manifest.json"), manifest_of(OLD), 0600);
        auto snapshot = core::software::open_or_create_bin(path, "vesk", "vesk");
        if (!snapshot) throw std::runtime_error(snapshot.error().display());
        std::string text;
        core::software::encode_snapshot(*snapshot, text);
        write_file(snapshot_file, text);
    }
    std::string executable(const std::string& version) const { return path + "/" + version + "/vesk"; }
    std::string bin(const std::string& name = "") const { return path + "/bin" + (name.empty() ? "" : "/" + name); }
    std::vector<std::string> activate() const { return {"activate", path, NEW, snapshot_file}; }

    // Each exposure name holds the old or the new exposure whole.
    void expect_whole_names() const {
        auto command = core::sys::readlink(bin("vesk"));
        ASSERT_TRUE(command) << "the exposed command is missing";
        EXPECT_TRUE(*command == executable(OLD) || *command == executable(NEW)) << *command;
        const std::string version = read_file(bin(".vesk.version"));
        EXPECT_TRUE(version == OLD || version == NEW) << version;
        const std::string manifest = read_file(bin(".vesk.manifest.json"));
        EXPECT_TRUE(manifest == manifest_of(OLD) || manifest == manifest_of(NEW)) << manifest;
    }
    void expect_new_exposed() const {
        EXPECT_EQ(*core::sys::readlink(bin("vesk")), executable(NEW));
        EXPECT_EQ(read_file(bin(".vesk.version")), NEW);
        EXPECT_EQ(read_file(bin(".vesk.manifest.json")), manifest_of(NEW));
        EXPECT_EQ(core::sys::list_directory(bin())->size(), 3u) << "a temporary was left in bin";
    }
};

// The kill points are shared among a few test cases (point k goes to case k mod
// SWEEP_PARTS), so that each stays well within its time limit on a loaded machine.
constexpr std::size_t SWEEP_PARTS = 4;

class ExposureCrash : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ExposureCrash, EveryKillPointConvergesOnTheNextRun) {
    const std::size_t part = GetParam();
    std::vector<std::string> log;
    {
        Prefix p;
        RunResult counted = run_program_logging_calls(p.activate(), log, p.options);
        ASSERT_EQ(counted.status, 0) << counted.err;
        p.expect_new_exposed();
    }
    const std::size_t calls = log.size();
    ASSERT_GT(calls, 0u);
    std::optional<Prefix> p;
    run_kill_sweep({.calls = log,
                    .share = part,
                    .shares = SWEEP_PARTS,
                    .end = SweepEnd::every_call_kills,
                    .run_at =
                            [&](std::size_t k) {
                                p.emplace();
                                return run_program_crashing_at(p->activate(), k, p->options);
                            }},
                   [&](std::size_t, const RunResult&) {
                       p->expect_whole_names();
                       RunResult again = run_program(p->activate(), p->options);
                       ASSERT_EQ(again.status, 0) << again.err;
                       p->expect_new_exposed();
                   });
}

INSTANTIATE_TEST_SUITE_P(Points, ExposureCrash, ::testing::Range<std::size_t>(0, SWEEP_PARTS));

}  // namespace
}  // namespace vss::testing::exposure_crash_test
