// A report that cannot reach its reader (standard output a full device, or closed): the
// command ends with status 1 and says so on standard error with the system's reason, and
// a change that was made names the slot that keeps what it replaced, which the lost
// report would have said.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/files.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace vss::testing::lost_report_test {
namespace {

const std::string PREFIX = "vesk-setup-system: ";
const std::string FULL = "No space left on device (os error 28)";
const std::string CLOSED = "Bad file descriptor (os error 9)";

struct Row {
    std::string name;
    std::vector<std::string> words;
    bool installed_first;  // baseline already applied over the user's AGENTS.md
    bool changes;          // the command makes a change, captured in slot 1 or 2
};

TEST(LostReport, IsSaidOnStandardErrorWithTheReasonAndTheSlotOfTheChange) {
    if (!exists("/dev/full")) GTEST_SKIP() << "this system has no /dev/full";
    const std::vector<Row> rows = {
        {"status", {"status"}, true, false},
        {"status_json", {"status", "--json"}, true, false},
        {"diff", {"diff"}, true, false},
        {"install_over_the_users_file", {"install", "baseline"}, false, true},
        {"restore", {"restore"}, true, true},
    };
    for (const Row& row : rows) {
        for (const auto& [kind, reason] : std::map<StandardOutput, std::string>{
                 {StandardOutput::full_device, FULL}, {StandardOutput::closed, CLOSED}}) {
            SCOPED_TRACE(row.name + (kind == StandardOutput::closed ? ", closed" : ", full device"));
            TempDir dir;
            const std::string t = dir.join("t");
            make_dirs(t);
            write_file(t + "/AGENTS.md", "mine\n");
            RunOptions options;
            options.env["VESK_SETUP_SYSTEM_SETUP_CATALOG"] = std::string(VSS_SOURCE_DIR) + "/data/builtin-catalog";
            if (row.installed_first) {
                ASSERT_EQ(run_program({"install", "baseline", "--target", t}, options).status, 0);
            }
            std::vector<std::string> words = row.words;
            words.insert(words.end(), {"--target", t});
            options.standard_output = kind;
            const RunResult r = run_program(words, options);
            EXPECT_EQ(r.status, 1);
            std::string said = PREFIX + "the report could not be written to standard output: " + reason + "\n";
            const std::string slot = row.installed_first ? "slot-000000000002" : "slot-000000000001";
            if (row.changes) {
                said += PREFIX + "the change to " + t + " was made; the state before it is kept in " + slot + "\n";
                EXPECT_TRUE(exists(t + "/.vesk-setup-system/backups/" + slot + "/slot.json"));
            }
            EXPECT_EQ(r.err, said);
            // With standard output closed, nothing the program opens takes its place: no
            // file it writes receives the report.
            for (const auto& [path, content] : snapshot_tree(t)) {
                EXPECT_EQ(content.find("captured as"), std::string::npos) << path;
                EXPECT_EQ(content.find("Identity "), std::string::npos) << path;
            }
        }
    }
}

}  // namespace
}  // namespace vss::testing::lost_report_test
