// Two runs on one prefix at once, as a second terminal, an editor asking for the listing
// while a person updates, or a script beside a person meet them: the first run stopped at a
// chosen file-changing call, the second run to its end, then the first let go on. What the
// two answer and the prefix they leave are what one of the two serial orders gives, each
// order run in a fresh world; or the second is refused at once because the first is
// changing the prefix, and the end is the first's alone.

#include <gtest/gtest.h>

#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <iostream>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/software/prefix_access.hpp"
#include "core/sys/sys.hpp"
#include "e2e/protocol_fixture.hpp"
#include "e2e/software_prefix.hpp"
#include "e2e/software_world.hpp"
#include "e2e/sweep_points.hpp"
#include "support/crash_points.hpp"
#include "support/files.hpp"

namespace vss::testing::software_two_runs_test {
namespace {

// A request of one of the two runs: its words, made once the world is arranged and before
// either run starts, so that a plan is made from the prefix as both runs find it.
using Request = std::function<std::vector<std::string>(SoftwareWorld&)>;

Request apply_of(const std::string& operation, const std::string& version = "1.0.52") {
    return [operation, version](SoftwareWorld& w) {
        const core::json::Value plan = w.fresh_plan(operation, {"--software-version", version});
        return w.apply_words_of(plan, operation == "software_remove"
                                          ? std::vector<std::string>{}
                                          : std::vector<std::string>{"--software-artifact", w.artifact_of(version)});
    };
}

Request listing() {
    return [](SoftwareWorld& w) { return std::vector<std::string>{"software", "--prefix", w.prefix}; };
}

Request rollback_to(const std::string& version) {
    return [version](SoftwareWorld& w) {
        return std::vector<std::string>{"rollback", "--to", version, "--prefix", w.prefix};
    };
}

Request launch() {
    return [](SoftwareWorld& w) {
        return std::vector<std::string>{"launch", "--target", w.target, "--prefix", w.prefix, "--json", "--"};
    };
}

// 1.0.49 installed and exposed.
void one_installed(SoftwareWorld& w) { one_version_exposed(w.prefix); }

// Both installed, 1.0.49 exposed.
void two_installed(SoftwareWorld& w) {
    install_version(w.prefix, "1.0.49");
    install_version(w.prefix, "1.0.52");
    expose_version(w.prefix, "1.0.49");
}

// The world's own directory as "{w}" and every digest text as "sha256:*": plans made in two
// worlds differ by their paths, and so by their digests.
std::string normalized(std::string text, const SoftwareWorld& w) {
    for (std::size_t at; (at = text.find(w.dir.path())) != std::string::npos;) text.replace(at, w.dir.path().size(), "{w}");
    static const std::regex digest("sha256:[0-9a-f]{64}");
    return std::regex_replace(text, digest, "sha256:*");
}

std::string told(const RunResult& r, const SoftwareWorld& w) {
    return normalized("status " + std::to_string(r.status) + "\n" + r.out + r.err, w);
}

// Every entry beside and below the prefix (the store's bytes left out: its rows are told by
// the listing), then the listing.
std::string world_state(SoftwareWorld& w) {
    std::string text;
    for (const auto& [name, entry] : snapshot_tree(w.dir.join("opt"))) {
        const bool store = name.ends_with("/" + PREFIX_METADATA_DIR + "/records.sqlite3");
        // A program's bytes by a short digest of them.
        const std::string shown = entry.size() > 200 ? entry.substr(0, 10) + core::sha256_digest_text(entry).substr(7, 12)
                                                     : entry;
        text += name + ": " + (store ? std::string("the store") : shown) + "\n";
    }
    return normalized(text + run_fixture(listing()(w)).out, w);
}

struct Ended {
    std::string first;
    std::string second;
    std::string state;
    bool operator==(const Ended&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Ended& e) {
    return out << "--- first:\n" << e.first << "--- second:\n" << e.second << "--- state:\n" << e.state;
}

struct Pair {
    const char* name;
    std::function<void(SoftwareWorld&)> arrange;
    Request first;  // the run that is stopped
    // A run that changes the prefix, run to its end meanwhile, or none.
    std::optional<Request> second;
    // Runs that only read, run to their end meanwhile (before the second).
    std::vector<Request> readers;
    // What a run that ran meanwhile says when it is refused because the first is changing
    // the prefix ("{p}" the prefix); the first then ends as alone.
    std::vector<std::string> held;
    // Stopped at each of its calls, not only at the phases' (pause_points); in a sanitizer
    // build, which starts each process many times slower, at the phases' as every row.
    bool every_call = false;
};

void PrintTo(const Pair& pair, std::ostream* out) { *out << pair.name; }

// What the first gives alone (and what each reader answers before it and after it), and
// each serial order of the first and the second.
struct Serial {
    Ended alone;
    std::vector<std::string> read_before;
    std::vector<std::string> read_after;
    std::optional<Ended> first_then_second;
    std::optional<Ended> second_then_first;
};

struct Made {
    std::vector<std::string> first;
    std::vector<std::string> second;
};

// The world of a row, arranged, and the words of its two runs.
Made arranged(const Pair& pair, SoftwareWorld& w) {
    pair.arrange(w);
    Made made;
    made.first = pair.first(w);
    if (pair.second) made.second = (*pair.second)(w);
    return made;
}

Serial serial_orders(const Pair& pair) {
    Serial s;
    {
        SoftwareWorld w;
        const Made made = arranged(pair, w);
        for (const Request& reader : pair.readers) s.read_before.push_back(told(run_fixture(reader(w)), w));
        s.alone = {told(run_fixture(made.first), w), "", world_state(w)};
        for (const Request& reader : pair.readers) s.read_after.push_back(told(run_fixture(reader(w)), w));
    }
    if (!pair.second) return s;
    for (bool first_first : {true, false}) {
        SoftwareWorld w;
        const Made made = arranged(pair, w);
        Ended e;
        if (first_first) {
            e.first = told(run_fixture(made.first), w);
            e.second = told(run_fixture(made.second), w);
        } else {
            e.second = told(run_fixture(made.second), w);
            e.first = told(run_fixture(made.first), w);
        }
        e.state = world_state(w);
        (first_first ? s.first_then_second : s.second_then_first) = e;
    }
    return s;
}

// Which part of the world a file-changing call acts on, for the phases of a run.
std::string part_of(const std::string& call) {
    const std::string path = call.substr(call.find(' ') + 1);
    if (path.find("/" + PREFIX_METADATA_DIR + "/target.lock") != std::string::npos) return "lock";
    if (path.find("/" + PREFIX_METADATA_DIR) != std::string::npos) return "records";
    if (path.find("/bin/") != std::string::npos || path.ends_with("/bin")) return "bin";
    if (path.find("/.incoming-") != std::string::npos || path.find("/.replaced-") != std::string::npos ||
        path.find("/.removing-") != std::string::npos) {
        return "tree";
    }
    if (path.find("/.quarn-prefix-") != std::string::npos) return "stage";
    return "other";
}

// The first run's stopping points: its first and last file-changing calls, the calls
// around the opening of its lock, and the phases (a run of calls on one part of the world):
// the first call of each, and the last of each that changes the prefix's own entries (a
// records phase ends in a flush of what it wrote, which the next phase's first call sees),
// and the call after each rename in bin.
std::vector<std::size_t> pause_points(const std::vector<std::string>& calls) {
    std::set<std::size_t> points = {1, calls.size()};
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const std::string part = part_of(calls[i]);
        if (part == "other") continue;
        if (part == "lock") points.insert({i + 1, i + 2});
        if (i == 0 || part_of(calls[i - 1]) != part) points.insert(i + 1);
        const bool last = i + 1 == calls.size() || part_of(calls[i + 1]) != part;
        if (last && part != "records") points.insert(i + 1);
        // A switch of bin moves its three names one by one: the calls between are its steps.
        if (part == "bin" && calls[i].starts_with("renameat")) points.insert(i + 2);
    }
    points.erase(0);
    std::erase_if(points, [&](std::size_t k) { return k > calls.size(); });
    return {points.begin(), points.end()};
}

// "{p}" the prefix, "{pid}" the process of the stopped run, which holds it.
bool says_held(const std::string& answer, const Pair& pair, const SoftwareWorld& w, int holder) {
    for (std::string text : pair.held) {
        for (std::size_t at; (at = text.find("{p}")) != std::string::npos;) text.replace(at, 3, w.prefix);
        for (std::size_t at; (at = text.find("{pid}")) != std::string::npos;) text.replace(at, 5, std::to_string(holder));
        if (answer.find(normalized(text, w)) != std::string::npos) return true;
    }
    return false;
}

void run_pair(const Pair& pair) {
    const Serial serial = serial_orders(pair);
    std::vector<std::string> calls;
    {
        SoftwareWorld w;
        const Made made = arranged(pair, w);
        RunResult r = run_program_logging_calls(made.first, calls, fixture_options());
        ASSERT_EQ(told(r, w), serial.alone.first);
    }
    std::vector<std::size_t> points = pause_points(calls);
#ifdef __SANITIZE_ADDRESS__
    constexpr bool EVERY_CALL_HERE = false;
#else
    constexpr bool EVERY_CALL_HERE = true;
#endif
    if (pair.every_call && EVERY_CALL_HERE) {
        points.clear();
        for (std::size_t k = 1; k <= calls.size(); ++k) points.push_back(k);
    }
    for (std::size_t k : points) {
        SoftwareWorld w;
        const Made made = arranged(pair, w);
        PausedRun stopped(made.first, k, fixture_options());
        ASSERT_TRUE(stopped.paused()) << "call " << k << " of " << calls.size();
        const int holder = stopped.pid();
        const std::string where = "first stopped at call " + std::to_string(k) + " (" + calls[k - 1] + ") of " +
                                  std::to_string(calls.size()) + "\n";
        for (std::size_t i = 0; i < pair.readers.size(); ++i) {
            const std::string read = told(run_fixture(pair.readers[i](w)), w);
            const bool held = says_held(read, pair, w, holder);
            EXPECT_TRUE(read == serial.read_before[i] || read == serial.read_after[i] || held)
                << where << "--- read:\n" << read << "=== before:\n" << serial.read_before[i] << "=== after:\n"
                << serial.read_after[i];
        }
        Ended e;
        if (pair.second) e.second = told(run_fixture(made.second), w);
        e.first = told(stopped.resume(), w);
        e.state = world_state(w);
        const bool held = e.first == serial.alone.first && e.state == serial.alone.state &&
                          (!pair.second || says_held(e.second, pair, w, holder));
        EXPECT_TRUE(e == serial.first_then_second || e == serial.second_then_first || held)
            << where << e << "=== alone:\n" << serial.alone << "=== first, then second:\n"
            << serial.first_then_second.value_or(Ended{}) << "=== second, then first:\n"
            << serial.second_then_first.value_or(Ended{});
    }
    std::cout << "[ note     ] " << pair.name << ": stopped at " << points.size() << " of " << calls.size()
              << " calls\n";
}

const std::string ANOTHER_RUN =
    "another vesk-setup-system run (process {pid}) is changing {p} right now; run this again when it ends";
const std::string CHANGING_NOW = "An operation is changing this prefix right now";
const std::string SWITCHING = "{p}/bin/vesk does not name one whole installation while another vesk-setup-system run is "
                              "changing {p}; nothing has been started; run this again when it ends";

class SoftwareTwoRuns : public ::testing::TestWithParam<Pair> {};

TEST_P(SoftwareTwoRuns, EndAsOneSerialOrderOrTheSecondIsToldToRunAgain) { run_pair(GetParam()); }

const Pair PAIRS[] = {
    {"two_first_installs_into_one_new_prefix", [](SoftwareWorld&) {}, apply_of("software_install"),
     apply_of("software_install"), {listing(), launch()}, {ANOTHER_RUN, CHANGING_NOW, SWITCHING}},
    {"an_update_and_another_plan", one_installed, apply_of("software_update"), apply_of("software_install"),
     {listing(), launch()}, {ANOTHER_RUN, CHANGING_NOW, SWITCHING}},
    // Two removals of one version, each from its own plan: never "inconsistent" from the overlap.
    {"two_removals_of_one_version", [](SoftwareWorld& w) { both_versions_newer_exposed(w.prefix); },
     apply_of("software_remove", "1.0.49"), apply_of("software_remove", "1.0.49"), {}, {ANOTHER_RUN}, true},
    {"an_update_and_a_rollback", two_installed, apply_of("software_update"), rollback_to("1.0.52"), {},
     {ANOTHER_RUN}},
    {"an_install_and_what_reads_the_prefix", [](SoftwareWorld& w) { make_dirs(w.prefix); },
     apply_of("software_install"), std::nullopt, {listing(), launch()},
     {ANOTHER_RUN, CHANGING_NOW, SWITCHING}},
    {"a_rollback_and_what_reads_the_prefix", two_installed, rollback_to("1.0.52"), std::nullopt,
     {listing(), launch()}, {ANOTHER_RUN, CHANGING_NOW, SWITCHING}},
};

// The sanitizer build's pairs, one of each kind: two writers on a new prefix, two on an
// installed one, and a writer with what reads the prefix meanwhile (the rollback, the
// cheaper of the two such pairs).
INSTANTIATE_TEST_SUITE_P(Pairs, SoftwareTwoRuns,
                         ::testing::ValuesIn(rows_of_this_build(std::vector<Pair>(std::begin(PAIRS), std::end(PAIRS)),
                                                                {"two_first_installs_into_one_new_prefix",
                                                                 "an_update_and_a_rollback",
                                                                 "a_rollback_and_what_reads_the_prefix"})),
                         [](const ::testing::TestParamInfo<Pair>& p) { return std::string(p.param.name); });

// A reader holds the records store for the few statements of its reading. An update that
// meets such a hold part way through (stopped where it is about to write its records,
// once bin names the new version) waits for it and finishes; one that meets a hold that
// is never let go (a reader stopped in the middle of its reading) gives up, saying that it
// is pending and how it is finished, and the listing names the pending work as such once
// no run holds the prefix.
TEST(SoftwareTwoRunsOnTheRecords, AWriterWaitsForAReaderAndOtherwiseSaysItIsPending) {
    std::size_t at = 0;
    {
        SoftwareWorld w;
        one_installed(w);
        std::vector<std::string> calls;
        RunResult r = run_program_logging_calls(apply_of("software_update")(w), calls, fixture_options());
        ASSERT_EQ(text_member(answer_of(r), "state"), "verified") << r.out;
        bool switched = false;
        for (std::size_t i = 0; i < calls.size() && at == 0; ++i) {
            if (calls[i].starts_with("renameat " + w.prefix + "/bin/vesk")) switched = true;
            if (switched && calls[i].starts_with("mkdirat " + w.prefix + "/" + PREFIX_METADATA_DIR)) at = i + 1;
        }
        ASSERT_GT(at, 0u);
    }
    for (bool lets_go : {true, false}) {
        SCOPED_TRACE(lets_go ? "a reader that lets go" : "a reader that never lets go");
        SoftwareWorld w;
        one_installed(w);
        const std::vector<std::string> update = apply_of("software_update")(w);
        RunOptions options = fixture_options();
        // A reading that lets go does so once the writer, stopped again at its first wait,
        // has met it.
        if (lets_go) options.env["VSS_PAUSE_AT_WAIT"] = "1";
        PausedRun writer(update, at, options);
        ASSERT_TRUE(writer.paused());
        auto lock = core::sys::open(w.prefix + "/" + PREFIX_METADATA_DIR + "/records.lock", O_RDONLY);
        ASSERT_TRUE(lock);
        ASSERT_EQ(::flock(lock->get(), LOCK_SH | LOCK_NB), 0);
        const bool met = !lets_go || writer.pause_again();
        if (lets_go) lock->reset();
        RunResult ended = writer.resume();
        lock->reset();
        EXPECT_TRUE(met) << ended.out << ended.err;
        const std::string installed = "status 0\n{\"state\":\"verified\",\"recovered\":[],\"operation\":\"software_update\","
                                      "\"command\":\"vesk\",\"version\":\"1.0.52\",\"entry_point\":\"bin/vesk\","
                                      "\"executable\":\"{w}/opt/vesk/bin/vesk\",\"files\":1,\"plan_digest\":\"sha256:*\"}\n";
        if (!lets_go) {
            EXPECT_EQ(told(ended, w),
                      normalized("status 0\n" + refusal_line("provider_unavailable",
                                                             "the records of " + w.prefix +
                                                                 " stayed held by another run for longer than this run "
                                                                 "waits, so software_update of vesk 1.0.52 (operation_id "
                                                                 "operation_1) stopped part way and is pending under " +
                                                                 w.prefix + ": apply its plan again to finish it (or, where that plan file is lost, a plan of the same operation and version made again with --operation-id operation_1)"),
                                 w));
            EXPECT_NE(run_fixture(listing()(w)).out.find(
                          "Pending: software_update of vesk 1.0.52 (operation_id operation_1); apply its plan again to "
                          "finish it"),
                      std::string::npos);
            ended = run_fixture(update);
        }
        EXPECT_EQ(told(ended, w), installed);
        EXPECT_EQ(run_fixture(launch()(w)).out.substr(0, 12), "vesk 1.0.52\n");
        EXPECT_EQ(names_below(w.prefix + "/bin"), (std::vector<std::string>{".vesk.manifest.json", ".vesk.version", "vesk"}));
        EXPECT_TRUE(store_settled(w.prefix));
    }
}

}  // namespace
}  // namespace vss::testing::software_two_runs_test
