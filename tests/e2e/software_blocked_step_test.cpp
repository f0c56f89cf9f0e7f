// A software operation the system refuses a step of (a directory its owner made unwritable,
// an immutable directory, a read-only mount) says what it could not do, naming the path and
// the system's reason, and leaves a prefix the same request finishes once the cause is
// mended, killed beforehand or not; where the refused run changed nothing, --cancel ends
// it instead. Nothing of the user's is touched on the way. Run through the program that
// pins the stand-in harness, as the prefix's owner (for the permission blocks, which root
// passes) or as root.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "core/software/prefix_access.hpp"
#include "e2e/kill_sweep.hpp"
#include "e2e/protocol_fixture.hpp"
#include "e2e/software_prefix.hpp"
#include "e2e/software_world.hpp"
#include "support/blocked_paths.hpp"
#include "support/crash_points.hpp"
#include "support/files.hpp"
#include "support/scratch_accounts.hpp"

namespace vss::testing::software_blocked_step_test {
namespace {

using core::json::Value;

// The operations refused: an update of the exposed 1.0.49 to 1.0.52, a removal of the
// exposed 1.0.49, a reinstall of the exposed 1.0.52 over itself, an install into a prefix
// that is not there yet, an install of 1.0.52 beside the exposed 1.0.49.
enum class Operation { update, removal, reinstall, new_prefix, beside };

const char* name_of(Operation operation) {
    switch (operation) {
        case Operation::update: return "update";
        case Operation::removal: return "removal";
        case Operation::reinstall: return "reinstall";
        case Operation::new_prefix: return "new_prefix";
        case Operation::beside: return "beside";
    }
    return "";
}

// A refusal or a path with each temporary name's token written as "*".
std::string without_tokens(const std::string& text) {
    static const std::regex token(R"((\.incoming-vesk-|\.replaced-vesk-|\.removing-vesk-|\.vesk\.incoming-))"
                                  R"([0-9]+-[0-9]+-[0-9]+)");
    return std::regex_replace(text, token, "$1*");
}

// `text` with {p} as the prefix and {o} as its parent.
std::string expanded(std::string text, const std::string& prefix) {
    const std::string parent = std::filesystem::path(prefix).parent_path().string();
    for (const auto& [mark, value] : {std::pair<std::string, std::string>{"{p}", prefix}, {"{o}", parent}}) {
        for (std::size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, mark.size(), value);
    }
    return text;
}

// The world the operation runs in, as `account` (none: this process's own) runs it: the
// operation's starting prefix, a file of the user's in the prefix and in bin, the plan.
struct World : SoftwareWorld {
    Operation operation;
    std::string real_prefix;
    Value planned;

    World(Operation op, std::optional<std::pair<unsigned, unsigned>> account) : operation(op) {
        if (account) {
            for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
                EXPECT_EQ(::lchown(entry.path().c_str(), account->first, account->second), 0);
            }
            EXPECT_EQ(::chown(dir.path().c_str(), account->first, account->second), 0);
            ::chmod(dir.path().c_str(), 0755);
            options.as_user = account;
        }
        if (op != Operation::new_prefix) {
            const std::string version = op == Operation::reinstall ? "1.0.52" : "1.0.49";
            RunResult first = apply(fresh_plan("software_install", {"--software-version", version}),
                                    {"--software-artifact", artifact_of(version)});
            EXPECT_EQ(text_member(answer_of(first), "state"), "verified") << first.out << first.err;
            write_user_files();
        }
        planned = plan_of_operation();
        real_prefix = std::filesystem::weakly_canonical(prefix).string();
    }

    // The user's own files, by path below the prefix; each must stay as it is.
    void write_user_files() const {
        for (const auto& [path, content] : user_files()) write_file(prefix + "/" + path, content, 0644);
        if (options.as_user) {
            for (const auto& [path, content] : user_files()) {
                EXPECT_EQ(::chown((prefix + "/" + path).c_str(), options.as_user->first, options.as_user->second), 0);
            }
        }
    }
    static std::map<std::string, std::string> user_files() {
        return {{"notes.txt", "mine\n"}, {"bin/notes.txt", "mine too\n"}};
    }

    Value plan_of_operation() {
        switch (operation) {
            case Operation::update: return fresh_plan("software_update");
            case Operation::removal: return fresh_plan("software_remove", {"--software-version", "1.0.49"});
            case Operation::reinstall:
            case Operation::new_prefix:
            case Operation::beside: return fresh_plan("software_install");
        }
        return Value();
    }
    std::vector<std::string> artifact_words() const {
        if (operation == Operation::removal) return {};
        return {"--software-artifact", artifact};
    }
    // The words of applying the plan: each time the same request.
    std::vector<std::string> words(std::vector<std::string> extra = {}) {
        if (extra.empty()) extra = artifact_words();
        return apply_words_of(planned, extra);
    }
    RunResult run(const std::vector<std::string>& words) const { return run_program(words, options); }
};

// What the operation leaves once done: the listing, the prefix's names and bin's, and the
// version launch starts; the records settled and the user's files as they were.
void expect_done(const World& w) {
    const std::string p = w.real_prefix;
    const bool user_files = w.operation != Operation::new_prefix;
    std::vector<std::string> top = {".quarn-software", "bin"};
    std::vector<std::string> bin = {".vesk.manifest.json", ".vesk.version", "vesk"};
    std::string listing;
    std::string launched = "vesk 1.0.52";
    switch (w.operation) {
        case Operation::update:
        case Operation::beside:
            top = {".quarn-software", "1.0.49", "1.0.52", "bin", "notes.txt"};
            listing = "vesk under " + p + ":\n\n    1.0.49\n  * 1.0.52\n\n  " + p +
                      "/bin/vesk runs 1.0.52\n\n  Change it with:  rollback --to <version> --prefix " + p + "\n";
            break;
        case Operation::removal:
            top = {".quarn-software", "bin", "notes.txt"};
            bin = {};
            listing = "No version of vesk is installed under " + p + ".\n";
            launched = refusal_line("provider_unavailable", "vesk is not installed under " + p +
                                                                ": No such file or directory (os error 2); run "
                                                                "software_install first");
            launched.pop_back();
            break;
        case Operation::reinstall:
        case Operation::new_prefix:
            top = {".quarn-software", "1.0.52", "bin"};
            if (user_files) top.push_back("notes.txt");
            listing = "vesk under " + p + ":\n\n  * 1.0.52\n\n  " + p + "/bin/vesk runs 1.0.52\n";
            break;
    }
    if (user_files) {
        bin.push_back("notes.txt");
        std::sort(bin.begin(), bin.end());
        for (const auto& [path, bytes] : World::user_files()) EXPECT_EQ(read_file(p + "/" + path), bytes) << path;
    }
    EXPECT_EQ(names_below(p), top);
    EXPECT_EQ(names_below(p + "/bin"), bin);
    EXPECT_TRUE(store_settled(p));
    EXPECT_EQ(run_program({"software", "--prefix", w.prefix}, w.options).out, listing);
    EXPECT_EQ(first_line(launch_prefix(w.prefix, w.options)), launched);
}

struct PermissionCase {
    const char* name;
    Operation operation;
    std::string unwritable;  // below the world's directory
    std::string refusal;     // {p} the prefix, {o} its parent, tokens as "*"
    bool nothing_changed;    // the refused run changed nothing: --cancel ends it too
};

// As the prefix's owner: a directory of the prefix made unwritable, the parent of a new
// prefix likewise. Each refusal names the step and its path; once the owner makes the
// directory writable again, the same request finishes, and where nothing changed,
// --cancel ends it, after which a new plan is taken.
TEST(SoftwareBlockedStep, AnUnwritableDirectoryIsNamedAndTheSameRequestFinishesOnceWritable) {
    const auto account = other_account();
    if (!account) GTEST_SKIP() << other_account_refusal();
    const std::string denied = ": Permission denied (os error 13)";
    const PermissionCase cases[] = {
        {"an update, bin unwritable", Operation::update, "opt/vesk/bin",
         "cannot create {p}/bin/.vesk.incoming-*-1" + denied, false},
        {"a removal, bin unwritable", Operation::removal, "opt/vesk/bin", "cannot remove {p}/bin/vesk" + denied, false},
        {"an update, the prefix unwritable", Operation::update, "opt/vesk",
         "cannot create {p}/.incoming-vesk-*" + denied, true},
        {"a removal, the prefix unwritable", Operation::removal, "opt/vesk",
         "cannot rename {p}/1.0.49 to {p}/.removing-vesk-*" + denied, true},
        {"an install, the parent of the new prefix unwritable", Operation::new_prefix, "opt",
         "cannot create {o}/" + core::software::prefix_stage_name("vesk") + denied, false},
    };
    for (const PermissionCase& c : cases) {
        for (const bool cancel : {false, true}) {
            if (cancel && !c.nothing_changed) continue;
            SCOPED_TRACE(std::string(c.name) + (cancel ? ", then cancelled" : ", then applied again"));
            World w(c.operation, account);
            const std::string blocked = w.dir.join(c.unwritable);
            const auto before = prefix_files(w.prefix);
            ASSERT_EQ(::chmod(blocked.c_str(), 0555), 0);
            w.planned = w.plan_of_operation();  // the request made as things are
            RunResult refused = w.run(w.words());
            ::chmod(blocked.c_str(), 0755);
            const std::string refusal = expanded(c.refusal, w.real_prefix);
            EXPECT_EQ(without_tokens(refused.out), refusal_line("recovery_required", refusal)) << refused.err;
            if (c.operation != Operation::new_prefix) {
                for (const auto& [path, bytes] : World::user_files()) {
                    EXPECT_EQ(read_file(w.prefix + "/" + path), bytes);
                }
            }
            if (!cancel) {
                RunResult again = w.run(w.words());
                EXPECT_EQ(text_member(answer_of(again), "state"), "verified") << again.out << again.err;
                expect_done(w);
                continue;
            }
            RunResult cancelled = w.run(w.words({"--cancel"}));
            EXPECT_EQ(text_member(answer_of(cancelled), "state"), "cancelled") << cancelled.out << cancelled.err;
            EXPECT_EQ(prefix_files(w.prefix), before);
            EXPECT_TRUE(store_settled(w.real_prefix));
            // Nothing is left pending: a plan made now is carried out.
            w.planned = w.plan_of_operation();
            RunResult next = w.run(w.words());
            EXPECT_EQ(text_member(answer_of(next), "state"), "verified") << next.out << next.err;
            expect_done(w);
        }
    }
}

enum class Block { immutable, read_only };

struct RootCase {
    const char* name;
    Operation operation;
    Block block;
    std::string blocked;  // below the world's directory
    std::string code;
    std::string refusal;
};

// As root: an immutable directory, a read-only mount. The refusal names the path and the
// reason; once the block is lifted, the same request finishes.
TEST(SoftwareBlockedStep, AnImmutableOrReadOnlyDirectoryIsNamedAndTheSameRequestFinishesOnceLifted) {
    if (::geteuid() != 0) GTEST_SKIP() << "immutable directories and mounts need root";
    const std::string immutable = ": Operation not permitted (os error 1)";
    const std::string read_only = ": Read-only file system (os error 30)";
    const std::string stage = core::software::prefix_stage_name("vesk");
    const RootCase cases[] = {
        {"an update, bin immutable", Operation::update, Block::immutable, "opt/vesk/bin", "recovery_required",
         "cannot create {p}/bin/.vesk.incoming-*-1" + immutable},
        {"a removal, bin immutable", Operation::removal, Block::immutable, "opt/vesk/bin", "recovery_required",
         "cannot remove {p}/bin/vesk" + immutable},
        {"an update, the prefix read-only", Operation::update, Block::read_only, "opt/vesk", "provider_unavailable",
         "cannot open lock file {p}/.quarn-software/target.lock" + read_only},
        {"a removal, the prefix read-only", Operation::removal, Block::read_only, "opt/vesk", "provider_unavailable",
         "cannot open lock file {p}/.quarn-software/target.lock" + read_only},
        {"an update, the records store's directory immutable", Operation::update, Block::immutable,
         "opt/vesk/.quarn-software", "recovery_required",
         "cannot open {p}/.quarn-software/records.sqlite3-journal" + immutable},
        {"an install, the parent of the new prefix immutable", Operation::new_prefix, Block::immutable, "opt",
         "recovery_required", "cannot create {o}/" + stage + immutable},
        {"an install, the parent of the new prefix read-only", Operation::new_prefix, Block::read_only, "opt",
         "recovery_required", "cannot create {o}/" + stage + read_only},
    };
    for (const RootCase& c : cases) {
        SCOPED_TRACE(c.name);
        World w(c.operation, std::nullopt);
        const std::string blocked = w.dir.join(c.blocked);
        {
            std::unique_ptr<PathBlock> block;
            if (c.block == Block::immutable) {
                block = std::make_unique<Immutable>(blocked);
            } else {
                block = std::make_unique<ReadOnlyBind>(blocked);
            }
            if (!block->blocked()) GTEST_SKIP() << block->refusal();
            RunResult refused = w.run(w.words());
            EXPECT_EQ(without_tokens(refused.out), refusal_line(c.code, expanded(c.refusal, w.real_prefix)))
                << refused.err;
        }
        RunResult again = w.run(w.words());
        EXPECT_EQ(text_member(answer_of(again), "state"), "verified") << again.out << again.err;
        expect_done(w);
    }
}

// The file-changing calls of a run that a block of the directory they change refuses:
// making, renaming and removing names. The records store is left out: its own failures
// are the store's.
struct Step {
    std::size_t k;             // the call's number among the run's file-changing calls
    std::string function;      // as the crash shim names it
    std::string path;          // below the world's directory, tokens as "*"
};

bool changes_a_name(const std::string& function) {
    for (const char* f : {"mkdirat", "mkdir", "openat", "open", "symlinkat", "renameat", "renameat2", "rename",
                          "unlinkat", "unlink", "rmdir", "linkat"}) {
        if (function == f) return true;
    }
    return false;
}

std::string parent_of(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

// Of each directory the run changes names in, the first and the last such call: together
// they reach every phase of the operation, from the first change of its stage or tree to
// the last of its exposure or its tidying up.
std::vector<Step> first_and_last_of_each_directory(const std::vector<std::string>& calls, const std::string& world) {
    std::vector<Step> steps;
    std::map<std::string, std::pair<std::size_t, std::size_t>> at;  // directory: first and last index in steps
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const std::string& line = calls[i];
        const std::size_t space = line.find(' ');
        // A call that failed changed nothing (the log ends its line with " failed <errno>").
        if (space == std::string::npos || line.find(" failed ") != std::string::npos) continue;
        const std::string function = line.substr(0, space);
        const std::string path = line.substr(space + 1);
        if (!changes_a_name(function) || !path.starts_with(world + "/")) continue;
        const std::string relative = without_tokens(path.substr(world.size() + 1));
        if (relative.find(".quarn-software") != std::string::npos || relative.starts_with("target")) continue;
        steps.push_back(Step{i + 1, function, relative});
        const std::string directory = parent_of(relative);
        auto found = at.find(directory);
        if (found == at.end()) {
            at.emplace(directory, std::make_pair(steps.size() - 1, steps.size() - 1));
        } else {
            found->second.second = steps.size() - 1;
        }
    }
    std::vector<Step> chosen;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const auto& bounds = at.at(parent_of(steps[i].path));
        if (i == bounds.first || i == bounds.second) chosen.push_back(steps[i]);
    }
    return chosen;
}

// The directory a relative path with "*" for tokens names in `world` now: each such
// component is the one entry of its parent that begins as it does.
std::string actual_directory(const std::string& world, const std::string& relative) {
    std::filesystem::path at(world);
    for (const auto& component : std::filesystem::path(relative)) {
        const std::string name = component.string();
        const std::size_t star = name.find('*');
        if (star == std::string::npos) {
            at /= name;
            continue;
        }
        std::string found;
        for (const std::string& entry : names_below(at.string())) {
            if (entry.starts_with(name.substr(0, star))) found = entry;
        }
        at /= found;
    }
    return at.string();
}

// What a step the system refused is called in the refusal: the path it names, at its end.
std::string refused_step(const Step& step, const std::string& world, const std::string& reason) {
    const std::string path = world + "/" + step.path;
    if (step.function.starts_with("rename")) return " to " + path + reason;
    if (step.function.starts_with("unlink") || step.function == "rmdir") return "cannot remove " + path + reason;
    return "cannot create " + path + reason;
}

class SoftwareBlockedStepOf : public ::testing::TestWithParam<Operation> {};

// At the first and the last name-changing call of each directory the operation changes,
// the directory is made immutable while the run waits before that call: the run is refused
// there, naming the path, and once the block is lifted the same request leaves the prefix
// as an uninterrupted run does.
TEST_P(SoftwareBlockedStepOf, EachPhaseRefusedAtItsFirstAndLastChangeIsFinishedOnceLifted) {
    if (::geteuid() != 0) GTEST_SKIP() << "immutable directories need root";
    std::vector<std::string> calls;
    std::map<std::size_t, Step> steps;  // by kill point
    {
        World reference(GetParam(), std::nullopt);
        RunResult whole = run_program_logging_calls(reference.words(), calls, reference.options);
        ASSERT_EQ(text_member(answer_of(whole), "state"), "verified") << whole.out << whole.err;
        expect_done(reference);
        const std::string world = std::filesystem::canonical(reference.dir.path()).string();
        for (const Step& step : first_and_last_of_each_directory(calls, world)) steps.emplace(step.k, step);
    }
    ASSERT_FALSE(steps.empty());
    std::vector<std::size_t> points;
    for (const auto& [k, step] : steps) points.push_back(k);
    const auto blocked_at = [&](const Step& step) {
        SCOPED_TRACE("blocked before " + step.function + " " + step.path);
        World w(GetParam(), std::nullopt);
        const std::string world = std::filesystem::canonical(w.dir.path()).string();
        const std::vector<std::string> words = w.words();
        {
            PausedRun run(words, step.k, w.options);
            ASSERT_TRUE(run.paused());
            Immutable frozen(actual_directory(world, parent_of(step.path)));
            if (!frozen.blocked()) GTEST_SKIP() << frozen.refusal();
            RunResult refused = run.resume();
            const Value answer = answer_of(refused);
            // Writing the artifact's files into the stage is the extraction's step, whose
            // failures are the artifact's (provider_unavailable); every other is recovery_required.
            const bool extraction = step.path.find("/.incoming-vesk-*/") != std::string::npos;
            EXPECT_EQ(text_member(answer, "reason"), extraction ? "provider_unavailable" : "recovery_required")
                << refused.out;
            const std::string detail = without_tokens(text_member(answer, "detail"));
            EXPECT_TRUE(detail.starts_with("cannot ")) << detail;
            const std::string reason = ": Operation not permitted (os error 1)";
            EXPECT_TRUE(detail.ends_with(refused_step(step, world, reason))) << detail;
        }
        RunResult again = w.run(words);
        EXPECT_EQ(text_member(answer_of(again), "state"), "verified") << again.out << again.err;
        expect_done(w);
    };
    for_each_sweep_point({.calls = calls, .points = points, .sampled = false, .end = SweepEnd::every_call, .what = "pause"},
                         [&](std::size_t k) {
                             blocked_at(steps.at(k));
                             return true;
                         });
}

INSTANTIATE_TEST_SUITE_P(Operations, SoftwareBlockedStepOf,
                         ::testing::Values(Operation::update, Operation::removal, Operation::reinstall,
                                           Operation::new_prefix),
                         [](const ::testing::TestParamInfo<Operation>& param) { return name_of(param.param); });

// The first and the last call of each phase an installation goes through before it records
// the preparation of its exposure (the transaction just before its first stage in bin).
// Before the first commit the request is not yet admitted, and a bin changed then is a
// prefix the plan no longer describes: the run's first call is left out.
std::vector<std::size_t> phase_bounds_before_the_exposure(const std::vector<std::string>& calls) {
    const auto staged = std::find_if(calls.begin(), calls.end(), [](const std::string& call) {
        return call.find("/bin/.vesk.incoming-") != std::string::npos;
    });
    auto phases = phases_of(calls, static_cast<std::size_t>(staged - calls.begin()) + 1);
    if (!phases.empty()) phases.pop_back();  // the preparation's own transaction
    std::vector<std::size_t> points = bounds_of(phases);
    std::erase(points, 1);
    return points;
}

// As the prefix's owner: an installation killed in any phase before it prepares its
// exposure, then run again with bin unwritable, is refused naming the stage it could not
// make there; once bin is writable again, the same request finishes.
TEST(SoftwareBlockedStep, AnInstallKilledBeforeItsExposureThenBlockedFinishesOnceWritable) {
    const auto account = other_account();
    if (!account) GTEST_SKIP() << other_account_refusal();
    for (const Operation operation : {Operation::new_prefix, Operation::beside, Operation::update}) {
        // A sanitizer build, where every run is many times slower, checks the update alone.
        if (SWEEP_POINT_STRIDE > 1 && operation != Operation::update) {
            std::cout << "[ note     ] sanitizer build: the " << name_of(operation) << " is not checked\n";
            continue;
        }
        std::vector<std::string> calls;
        {
            World reference(operation, account);
            RunResult whole = run_program_logging_calls(reference.words(), calls, reference.options);
            ASSERT_EQ(text_member(answer_of(whole), "state"), "verified") << whole.out << whole.err;
        }
        const std::vector<std::size_t> points = phase_bounds_before_the_exposure(calls);
        ASSERT_GE(points.size(), 12u);
        SCOPED_TRACE(name_of(operation));
        std::optional<World> w;
        std::vector<std::string> words;
        run_kill_sweep({.calls = calls,
                        .points = points,
                        .sampled = false,
                        .end = SweepEnd::every_call_kills,
                        .run_at =
                                [&](std::size_t k) {
                                    w.emplace(operation, account);
                                    words = w->words();
                                    return run_program_crashing_at(words, k, w->options);
                                }},
                       [&](std::size_t, const RunResult&) {
                           const std::string bin = w->prefix + "/bin";
                           if (std::filesystem::is_directory(std::filesystem::symlink_status(bin))) {
                               ASSERT_EQ(::chmod(bin.c_str(), 0555), 0);
                               RunResult refused = w->run(words);
                               ::chmod(bin.c_str(), 0755);
                               EXPECT_EQ(without_tokens(refused.out),
                                         refusal_line("recovery_required",
                                                      "cannot create " + w->real_prefix +
                                                              "/bin/.vesk.incoming-*-1: Permission denied (os error 13)"))
                                       << refused.err;
                           }
                           RunResult again = w->run(words);
                           EXPECT_EQ(text_member(answer_of(again), "state"), "verified") << again.out << again.err;
                           expect_done(*w);
                       });
    }
}

// bin mounted read-only while an update waits before its last rename there: the rename is
// refused with the system's reason; once bin is writable again the same request finishes.
TEST(SoftwareBlockedStep, AReadOnlyMountMidRunIsNamedAndTheSameRequestFinishesOnceWritable) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounts need root";
    std::size_t last_rename = 0;
    {
        World reference(Operation::update, std::nullopt);
        std::vector<std::string> calls;
        ASSERT_EQ(run_program_logging_calls(reference.words(), calls, reference.options).status, 0);
        const std::string bin = std::filesystem::canonical(reference.prefix + "/bin").string();
        for (std::size_t i = 0; i < calls.size(); ++i) {
            if (calls[i].starts_with("renameat " + bin + "/")) last_rename = i + 1;
        }
    }
    ASSERT_GT(last_rename, 0u);
    World w(Operation::update, std::nullopt);
    const std::vector<std::string> words = w.words();
    {
        ReadOnlyBind mounted(w.prefix + "/bin", ReadOnlyBind::From::later);
        if (!mounted.bound()) GTEST_SKIP() << mounted.refusal();
        PausedRun run(words, last_rename, w.options);
        ASSERT_TRUE(run.paused());
        ASSERT_TRUE(mounted.make_read_only()) << mounted.refusal();
        RunResult refused = run.resume();
        const std::string bin = w.real_prefix + "/bin/";
        EXPECT_EQ(without_tokens(refused.out),
                  refusal_line("recovery_required", "cannot rename " + bin + ".vesk.incoming-*-2 to " + bin +
                                                        ".vesk.manifest.json: Read-only file system (os error 30)"))
            << refused.err;
    }
    RunResult again = w.run(words);
    EXPECT_EQ(text_member(answer_of(again), "state"), "verified") << again.out << again.err;
    expect_done(w);
}

}  // namespace
}  // namespace vss::testing::software_blocked_step_test
