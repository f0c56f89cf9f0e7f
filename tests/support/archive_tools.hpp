#pragma once
// Fixture makers for archive tests: the archive tools of the machine (Python's zipfile
// and tarfile, GNU tar, Info-ZIP) run as child processes, and in-process DEFLATE and gzip
// compression for hand-made and patched fixtures. A test that needs a missing tool skips
// with a message naming it.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/archive/verified_artifact_reader.hpp"
#include "core/sys/sys.hpp"
#include "support/fault.hpp"
#include "support/temp_dir.hpp"

namespace vss::testing {

// The executable of that name on PATH, or none.
std::optional<std::string> find_tool(std::string_view name);

#define VSS_REQUIRE_TOOL(name)                                                            \
    do {                                                                                  \
        if (!::vss::testing::find_tool(name)) {                                           \
            GTEST_SKIP() << (name) << " is not installed on this machine; skipping";      \
        }                                                                                 \
    } while (false)

// Runs the tool with the arguments in `cwd` and gives its standard output; throws with
// its standard error when it fails.
std::string run_tool(std::string_view name, const std::vector<std::string>& args, const std::string& cwd);

// Runs a Python 3 program with the arguments in `cwd` (see run_tool).
void run_python(const std::string& program, const std::vector<std::string>& args, const std::string& cwd);

// A raw DEFLATE stream of the bytes (no framing).
std::string raw_deflate(std::string_view bytes);
// A raw DEFLATE stream of `count` zero bytes, made without holding them.
std::string raw_deflate_zeros(std::uint64_t count);
// One gzip member of the bytes.
std::string gzip_member(std::string_view bytes);

// A reader of the file as it is now (its blocks hashed afresh); throws when it cannot. Its
// read budget runs on a clock that stands still, so that no test is bound to the speed of
// the machine; a test of the budget gives the reader a clock of its own (set_clock).
core::archive::VerifiedArtifactReader verified_reader_of(const std::string& path);

// A monotonic clock that stands still, for a reader whose budget a test does not measure.
std::int64_t standing_clock();

// An artifact written to a new file beneath `dir` and read back through a fresh reader,
// with a new, empty stage directory beside it (names numbered per process).
struct ArtifactStage {
    ArtifactStage(const TempDir& dir, const std::string& artifact);

    std::string artifact_path;
    std::string stage_path;
    core::sys::UniqueFd stage;
    core::archive::VerifiedArtifactReader reader;
};

// Overwrites one byte of a file in place (a change after verification).
void change_byte(const std::string& path, std::uint64_t offset);

// One system call made to fail with EIO: the operation, the path it names, and the
// message the step must then give.
struct InjectedFault {
    std::string op;
    std::string shown;
    std::string message;
};

// Runs `attempt` once per fault; each run must fail state_unavailable with the message.
template <class Attempt>
void expect_each_fault_fails(const std::vector<InjectedFault>& faults, Attempt attempt) {
    for (const InjectedFault& fault : faults) {
        SCOPED_TRACE(fault.op + " " + fault.shown);
        ScopedFaultHook hook([&](std::string_view op, std::string_view path) {
            return op == fault.op && path == fault.shown ? EIO : 0;
        });
        auto r = attempt();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, core::ProviderErrorKind::state_unavailable);
        EXPECT_EQ(r.error().message, fault.message);
    }
}

// Replaces the bytes at `offset` (a fixture patch).
void patch_bytes(std::string& bytes, std::size_t offset, std::string_view with);
void patch_le16(std::string& bytes, std::size_t offset, std::uint16_t value);
void patch_le32(std::string& bytes, std::size_t offset, std::uint32_t value);

}  // namespace vss::testing
