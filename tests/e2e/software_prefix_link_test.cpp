// A --prefix given through a link (a link to the prefix, with or without a trailing "/", a
// link to a directory above it, a relative link) names the directory it leads to, resolved
// once as a target is: every software command acts on that directory and names it by its
// real path, and the link itself is left as it was. Run through the program that pins the
// stand-in harness.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "e2e/protocol_fixture.hpp"
#include "e2e/software_prefix.hpp"
#include "e2e/software_world.hpp"
#include "support/files.hpp"

namespace vss::testing::software_prefix_link_test {
namespace {

using core::json::Value;

// The link's own text, or "" when `path` is not a link.
std::string link_text(const std::string& path) {
    std::error_code error;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, error))) return "";
    return std::filesystem::read_symlink(path, error).string();
}

struct LinkedWorld : SoftwareWorld {
    std::string real = std::filesystem::canonical(dir.path()).string() + "/opt/vesk";

    // The plan of `operation` made with --prefix `given`.
    Value plan_through(const std::string& given, const std::string& operation, std::vector<std::string> extra = {}) {
        const std::string kept = prefix;
        prefix = given;
        Value planned = fresh_plan(operation, std::move(extra));
        prefix = kept;
        return planned;
    }
    RunResult apply_through(const std::string& given, const Value& planned, std::vector<std::string> extra) {
        const std::string kept = prefix;
        prefix = given;
        RunResult result = apply(planned, std::move(extra));
        prefix = kept;
        return result;
    }
};

struct LinkCase {
    const char* name;
    std::string link;      // below the world's directory
    std::string leads_to;  // the link's text: "{d}" the world's directory
    std::string given;     // the --prefix text, below the world's directory
};

// Each command in turn through the given text, on a prefix holding 1.0.49: the plans name
// the real path; the update applied through the link changes the real directory; the
// listing, rollback and launch read it; a removal planned through the link is cancelled
// with the real path, and one planned with the real path is applied through the link; the
// link stays the link it was.
TEST(SoftwarePrefixLink, EverySoftwareCommandActsOnTheDirectoryALinkedPrefixLeadsTo) {
    const LinkCase cases[] = {
        {"a link to the prefix", "vesk-link", "{d}/opt/vesk", "vesk-link"},
        {"a link to the prefix, with a trailing /", "vesk-link", "{d}/opt/vesk", "vesk-link/"},
        {"a relative link to the prefix", "vesk-link", "opt/vesk", "vesk-link"},
        {"a link to the prefix's parent", "opt-link", "{d}/opt", "opt-link/vesk"},
    };
    for (const LinkCase& c : cases) {
        SCOPED_TRACE(c.name);
        LinkedWorld w;
        std::string leads_to = c.leads_to;
        if (leads_to.starts_with("{d}")) leads_to = w.dir.path() + leads_to.substr(3);
        make_symlink(leads_to, w.dir.join(c.link));
        const std::string given = w.dir.join(c.given);
        RunResult installed = w.apply(w.fresh_plan("software_install", {"--software-version", "1.0.49"}),
                                      {"--software-artifact", w.artifact_of("1.0.49")});
        ASSERT_EQ(text_member(answer_of(installed), "state"), "verified") << installed.out;

        const Value update = w.plan_through(given, "software_update");
        EXPECT_EQ(text_member(update, "software_prefix"), w.real);
        RunResult updated = w.apply_through(given, update, w.with_artifact());
        EXPECT_EQ(text_member(answer_of(updated), "state"), "verified") << updated.out;
        EXPECT_EQ(names_below(w.real), (std::vector<std::string>{".quarn-software", "1.0.49", "1.0.52", "bin"}));

        EXPECT_EQ(run_program({"software", "--prefix", given}, w.options).out,
                  "vesk under " + w.real + ":\n\n    1.0.49\n  * 1.0.52\n\n  " + w.real +
                      "/bin/vesk runs 1.0.52\n\n  Change it with:  rollback --to <version> --prefix " + w.real + "\n");
        RunResult rolled = run_program({"rollback", "--to", "1.0.49", "--prefix", given}, w.options);
        EXPECT_EQ(rolled.out.substr(0, rolled.out.find('\n')), w.real + "/bin/vesk now runs 1.0.49.") << rolled.err;
        EXPECT_EQ(first_line(launch_prefix(given, w.options)), "vesk 1.0.49");

        const Value removal = w.plan_through(given, "software_remove", {"--software-version", "1.0.52"});
        EXPECT_EQ(text_member(removal, "software_prefix"), w.real);
        RunResult cancelled = w.apply_through(w.real, removal, {"--cancel"});
        EXPECT_EQ(text_member(answer_of(cancelled), "state"), "cancelled") << cancelled.out;
        const Value real_removal = w.fresh_plan("software_remove", {"--software-version", "1.0.52"});
        RunResult removed = w.apply_through(given, real_removal, {});
        EXPECT_EQ(text_member(answer_of(removed), "state"), "verified") << removed.out;
        EXPECT_EQ(names_below(w.real), (std::vector<std::string>{".quarn-software", "1.0.49", "bin"}));
        EXPECT_TRUE(store_settled(w.real));

        EXPECT_EQ(link_text(w.dir.join(c.link)), leads_to);
        std::vector<std::string> world = {"downloads", c.link, "opt", "plan-0.json", "plan-1.json", "plan-2.json",
                                          "plan-3.json", "target"};
        std::sort(world.begin(), world.end());
        EXPECT_EQ(names_below(w.dir.path()), world);
    }
}

// A prefix not made yet below a linked parent is made in the directory the link leads to.
TEST(SoftwarePrefixLink, ANewPrefixBelowALinkedParentIsMadeWhereTheLinkLeads) {
    LinkedWorld w;
    make_symlink(w.dir.join("opt"), w.dir.join("opt-link"));
    const std::string given = w.dir.join("opt-link/vesk");
    const Value planned = w.plan_through(given, "software_install");
    EXPECT_EQ(text_member(planned, "software_prefix"), w.real);
    RunResult run = w.apply_through(given, planned, w.with_artifact());
    EXPECT_EQ(text_member(answer_of(run), "state"), "verified") << run.out;
    EXPECT_EQ(names_below(w.real), (std::vector<std::string>{".quarn-software", "1.0.52", "bin"}));
    EXPECT_EQ(link_text(w.dir.join("opt-link")), w.dir.join("opt"));
    EXPECT_EQ(first_line(launch_prefix(given, w.options)), "vesk 1.0.52");
}

}  // namespace
}  // namespace vss::testing::software_prefix_link_test
