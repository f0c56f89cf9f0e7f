/*
 * Checks that the maintenance command line is parsed into a MaintenanceCommand holding the
 * arguments as typed. A table pairs word lists with complete expected commands, and one loop
 * parses and compares them.
 */
#include "protocol/argv/maintenance_command.hpp"

#include <gtest/gtest.h>

namespace vss::protocol::maintenance_command_test {
namespace {

using W = MaintenanceWord;
using std::nullopt;

struct Case {
    std::vector<std::string> words;
    MaintenanceCommand expected;
};

TEST(MaintenanceCommandLine, CarriesTheTextsAsTyped) {
    // Expected fields run: word, target, name, backup, reason, prefix, version. Options may come
    // in either order, and "-r" after --reason is its value, not another option. For list and
    // software the given target is accepted but left empty in the result.
    const std::vector<Case> cases = {
        {{"list", "--target", "/t"}, {W::list, "", "", nullopt, nullopt, "", nullopt}},
        {{"install", "base", "--target", "/t"}, {W::install, "/t", "base", nullopt, nullopt, "", nullopt}},
        {{"select", "--target", "rel", ""}, {W::select, "rel", "", nullopt, nullopt, "", nullopt}},
        {{"restore", "--target", "/t"}, {W::restore, "/t", "", nullopt, nullopt, "", nullopt}},
        {{"restore", "--backup", "slot-000000000003", "--target", "/t"},
         {W::restore, "/t", "", "slot-000000000003", nullopt, "", nullopt}},
        {{"hold", "--backup", "b", "--reason", "-r", "--target", "/t"}, {W::hold, "/t", "", "b", "-r", "", nullopt}},
        {{"release", "--target", "/t", "--backup", "-"}, {W::release, "/t", "", "-", nullopt, "", nullopt}},
        {{"status", "--target", ""}, {W::status, "", "", nullopt, nullopt, "", nullopt}},
        {{"software", "--prefix", "/p", "--target", "/t"}, {W::software, "", "", nullopt, nullopt, "/p", nullopt}},
        {{"rollback", "--to", "1.0.49", "--prefix", "/p"}, {W::rollback, "", "", nullopt, nullopt, "/p", "1.0.49"}},
        {{"rollback", "--prefix", "/p"}, {W::rollback, "", "", nullopt, nullopt, "/p", nullopt}},
    };
    for (const Case& c : cases) {
        auto parsed = parse_maintenance_command_line(c.words);
        ASSERT_TRUE(parsed) << c.words.front() << ": " << parsed.error().display();
        // Compares the whole command, so a value landing in the wrong field fails as well.
        EXPECT_EQ(*parsed, c.expected) << c.words.front();
    }
}

}  // namespace
}  // namespace vss::protocol::maintenance_command_test
