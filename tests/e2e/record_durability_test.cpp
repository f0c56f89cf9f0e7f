// After a power cut only what was flushed remains: data, names and modes. A record (a
// transaction of a prefix's records store, a backup slot's record, the journal, the
// provider state file) that speaks of a mode or a name the disk then lost refuses every
// later run, so each record is put in place only once what it describes is durable. Each
// operation runs once with its file-changing calls logged in order (the crash shim), and
// the log must show every mode set, name made, moved or removed, and byte written, flushed
// before the next record is touched: a file's mode and data by a flush of that file, a name
// by a flush of its directory, or all of them by one flush of the file system. A run that
// goes on from one killed before such a flush owes it too, before its own records.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/backup/backup_layout.hpp"
#include "core/descriptor/harness_descriptor.hpp"
#include "core/fs/durable_file.hpp"
#include "core/fs/target_lock.hpp"
#include "core/records/held_directory.hpp"
#include "core/records/software_store.hpp"
#include "core/state/journal.hpp"
#include "e2e/protocol_fixture.hpp"
#include "e2e/software_prefix.hpp"
#include "e2e/software_world.hpp"
#include "e2e/sweep_points.hpp"
#include "support/crash_points.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vss::testing::record_durability_test {
namespace {

// One line of the shim's log: "<function> <path>", and " failed <errno>" for a call that
// changed nothing.
struct Call {
    std::string function;
    std::string path;
    bool failed = false;
};

Call parse_call(const std::string& line) {
    Call call;
    const std::size_t space = line.find(' ');
    call.function = line.substr(0, space);
    call.path = space == std::string::npos ? "" : line.substr(space + 1);
    if (const std::size_t failed = call.path.rfind(" failed "); failed != std::string::npos) {
        call.path.resize(failed);
        call.failed = true;
    }
    return call;
}

std::string file_name_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }
std::string directory_of(const std::string& path) { return path.substr(0, path.rfind('/')); }

// What a file is to the check: a record, a lock that guards the records (its own durability
// is nothing a record claims), or something a record may describe.
enum class Role { record, lock, subject };

Role role_of(const std::string& path) {
    const std::string name = file_name_of(path);
    static const std::set<std::string> locks = {std::string(core::records::SOFTWARE_TARGET_LOCK_NAME),
                                                std::string(core::records::RECORDS_LOCK_NAME),
                                                std::string(core::TARGET_LOCK_FILE_NAME)};
    if (locks.contains(name)) return Role::lock;
    static const std::set<std::string> records = [] {
        std::set<std::string> names = {std::string(core::records::RECORDS_DATABASE_NAME),
                                       std::string(core::records::RECORDS_JOURNAL_NAME)};
        for (std::string_view file : {core::harness_descriptor().provider_state_file_name, core::JOURNAL_FILE_NAME,
                                      core::SLOT_RECORD_FILE_NAME}) {
            names.insert(std::string(file));
            names.insert(core::staging_file_name(file));
        }
        return names;
    }();
    return records.contains(name) ? Role::record : Role::subject;
}

bool sets_mode(const std::string& function) {
    return function == "fchmod" || function == "fchmodat" || function == "chmod";
}
bool writes_data(const std::string& function) {
    return function.starts_with("write") || function.starts_with("pwrite") || function.contains("truncate");
}
bool removes_name(const std::string& function) {
    return function.starts_with("unlink") || function.starts_with("rename") || function == "rmdir";
}
bool flushes_file(const std::string& function) { return function == "fsync"; }
bool flushes_everything(const std::string& function) { return function == "syncfs"; }

bool makes_directory(const std::string& function) { return function.starts_with("mkdir"); }

// Every change to a subject is flushed before the next call on a record. A record inside a
// directory whose making is not yet flushed needs no more: a power cut takes the record
// with the directory.
::testing::AssertionResult flushed_before_each_record(const std::vector<std::string>& calls) {
    // What is not yet durable: the file (for its mode or data) or the directory (for its
    // names), and the calls that changed it.
    std::map<std::string, std::vector<std::size_t>> unflushed;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const Call call = parse_call(calls[i]);
        if (call.failed) continue;
        const Role role = role_of(call.path);
        if (role == Role::lock) continue;
        if (role == Role::record) {
            auto failure = ::testing::AssertionFailure();
            bool failed = false;
            for (const auto& [path, changes] : unflushed) {
                for (std::size_t k : changes) {
                    const Call change = parse_call(calls[k]);
                    if (makes_directory(change.function) && call.path.starts_with(change.path + "/")) continue;
                    if (!failed) failure << "call " << i + 1 << " (" << calls[i] << ") touches a record before";
                    failure << "\n  call " << k + 1 << " (" << calls[k] << ") is flushed";
                    failed = true;
                }
            }
            if (failed) return failure;
            continue;
        }
        if (flushes_everything(call.function)) {
            unflushed.clear();
        } else if (flushes_file(call.function)) {
            unflushed.erase(call.path);
        } else if (sets_mode(call.function) || writes_data(call.function)) {
            unflushed[call.path].push_back(i);
        } else {
            // Every other call the shim counts makes, moves or removes a name. What it
            // removes or replaces no longer needs its own flush.
            if (removes_name(call.function)) unflushed.erase(call.path);
            unflushed[directory_of(call.path)].push_back(i);
        }
    }
    return ::testing::AssertionSuccess();
}

// Whether the log holds a call beginning with `expected`, and a record touched after it:
// the step the check is for was made, and something relied on it.
::testing::AssertionResult recorded_after(const std::vector<std::string>& calls, const std::string& expected) {
    auto made = std::find_if(calls.begin(), calls.end(), [&](const std::string& c) { return c.starts_with(expected); });
    if (made == calls.end()) return ::testing::AssertionFailure() << "no call " << expected;
    const bool recorded = std::any_of(made, calls.end(), [](const std::string& c) {
        const Call call = parse_call(c);
        return !call.failed && role_of(call.path) == Role::record;
    });
    if (!recorded) return ::testing::AssertionFailure() << "no record after " << *made;
    return ::testing::AssertionSuccess();
}

std::string canonical(const std::string& path) { return std::filesystem::weakly_canonical(path).string(); }

// One operation as a caller runs it.
struct Operation {
    std::vector<std::string> words;
    RunOptions options;
    // The beginning of a call the log must hold, with a record after it: the step that the
    // check is for.
    std::string expected_call;
    // The file creation mask the operation runs with, when not the test's own.
    std::optional<mode_t> umask;
};

const std::string OLD = "1.0.49";
const std::string NEW = "1.0.52";

// The plan of `operation` for `version` against the prefix as it is, approved, and the
// words that apply it.
Operation software_step(SoftwareWorld& w, const std::string& operation, const std::string& version,
                        const std::string& expected_call) {
    const core::json::Value plan = w.plan(operation, {"--software-version", version, "--operation-id", "durable"});
    std::vector<std::string> extra;
    if (operation != "software_remove") extra = {"--software-artifact", w.artifact_of(version)};
    return {w.apply_words_of(plan, extra), fixture_options(), expected_call, std::nullopt};
}

// The first call that sets the mode of a temporary of the exposure in bin.
std::string exposure_mode_call(const SoftwareWorld& w) {
    return "fchmod " + canonical(w.dir.join("opt")) + "/vesk/bin/.vesk.incoming-";
}

struct Case {
    const char* name;
    // Lays out the prefix the operation starts from (none: no prefix).
    std::function<void(const std::string& prefix)> layout;
    std::function<Operation(SoftwareWorld&)> operation;
};

const Case SOFTWARE_CASES[] = {
    {"install into a new prefix", nullptr,
     [](SoftwareWorld& w) { return software_step(w, "software_install", NEW, exposure_mode_call(w)); }},
    {"update to a newer version", one_version_exposed,
     [](SoftwareWorld& w) { return software_step(w, "software_update", NEW, exposure_mode_call(w)); }},
    {"update in place", both_versions_newer_exposed,
     [](SoftwareWorld& w) {
         return software_step(w, "software_update", NEW, "renameat " + canonical(w.prefix) + "/.replaced-vesk-");
     }},
    {"remove", both_versions_newer_exposed,
     [](SoftwareWorld& w) {
         return software_step(w, "software_remove", NEW, "renameat " + canonical(w.prefix) + "/.removing-vesk-");
     }},
    {"repair of a version changed by hand", both_versions_newer_damaged,
     [](SoftwareWorld& w) {
         return software_step(w, "software_install", NEW, "renameat2 " + canonical(w.prefix) + "/.kept-vesk-");
     }},
    {"rollback", both_versions_newer_exposed,
     [](SoftwareWorld& w) {
         return Operation{{"rollback", "--to", OLD, "--prefix", w.prefix}, {}, exposure_mode_call(w), std::nullopt};
     }},
};

// The operation run once, its calls logged (with the file creation mask it asks for).
std::vector<std::string> logged_run(const Operation& run) {
    std::vector<std::string> calls;
    const mode_t own_mask = ::umask(0);
    ::umask(run.umask.value_or(own_mask));  // the program inherits it
    const RunResult result = run_program_logging_calls(run.words, calls, sparing_flushes(run.options));
    ::umask(own_mask);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
    return calls;
}

TEST(RecordDurability, EveryRecordFollowsTheFlushOfWhatItDescribes) {
    std::vector<Case> cases(std::begin(SOFTWARE_CASES), std::end(SOFTWARE_CASES));
    // Only root can work below directories the mask leaves without owner access.
    cases.push_back({"install into a new prefix, the umask taking owner bits", nullptr, [](SoftwareWorld& w) {
                         Operation run = software_step(w, "software_install", NEW,
                                                       "fchmod " + canonical(w.dir.join("opt")) + "/.quarn-prefix-");
                         run.umask = 0277;
                         return run;
                     }});
    cases.push_back({"adopt", nullptr, [](SoftwareWorld& w) {
                         write_file(w.target + "/AGENTS.md", "# kept\n");
                         write_file(w.target + "/" + std::string(core::harness_descriptor().legacy_stamp_file_name),
                                    R"({"schema_version":1,"product_name":"old-provider","build_version":"7",)"
                                    R"("setup_id":"baseline","canonical_target":"/elsewhere","managed_files":{}})");
                         RunOptions options;
                         options.env["VESK_SETUP_SYSTEM_SETUP_CATALOG"] =
                             std::string(VSS_SOURCE_DIR) + "/data/builtin-catalog";
                         return Operation{{"adopt", "--target", w.target}, options,
                                          "mkdirat " + canonical(w.target) + "/.vesk-setup-system/adopted",
                                          std::nullopt};
                     }});
    std::string unchecked;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SoftwareWorld w;
        if (c.layout) c.layout(w.prefix);
        const Operation run = c.operation(w);
        if (::testing::Test::HasFatalFailure()) return;
        if (run.umask && ::geteuid() != 0) {
            unchecked += std::string(unchecked.empty() ? "" : ", ") + c.name;
            continue;
        }
        const std::vector<std::string> calls = logged_run(run);
        EXPECT_TRUE(recorded_after(calls, run.expected_call));
        EXPECT_TRUE(flushed_before_each_record(calls));
    }
    if (!unchecked.empty()) GTEST_SKIP() << "not root: " << unchecked << " not checked";
}

// A run ended abruptly leaves in the kernel what it had not flushed, and a power cut may
// still take it. The next run, going on from what it finds, must flush that too before its
// own records rely on it: each operation is killed right before each flush of something a
// record may describe, and the killed run's calls followed by the next run's must pass the
// same check.
TEST(RecordDurability, ARunGoingOnFromAKilledOneFlushesWhatThatOneLeftUnflushed) {
    for (const Case& c : SOFTWARE_CASES) {
        SCOPED_TRACE(c.name);
        SoftwareWorld w;
        const auto layout = [&] {
            for (const std::string& name : names_below(w.dir.join("opt"))) remove_tree(w.dir.join("opt/" + name));
            if (c.layout) c.layout(w.prefix);
        };
        layout();
        const Operation run = c.operation(w);
        if (::testing::Test::HasFatalFailure()) return;
        const std::vector<std::string> whole = logged_run(run);
        std::vector<std::size_t> points;  // k: killed right before call k
        for (std::size_t k = 1; k <= whole.size(); ++k) {
            const Call call = parse_call(whole[k - 1]);
            const bool flush = flushes_file(call.function) || flushes_everything(call.function);
            if (flush && role_of(call.path) == Role::subject) points.push_back(k);
        }
        ASSERT_FALSE(points.empty());
        if (SWEEP_POINT_STRIDE > 1) {
            std::cout << "[ note     ] sanitizer build: of " << points.size() << " kill points of " << c.name
                      << ", every " << SWEEP_POINT_STRIDE << "th is checked\n";
        }
        for (std::size_t n = sweep_offset(c.name); n < points.size(); n += SWEEP_POINT_STRIDE) {
            const std::size_t k = points[n];
            SCOPED_TRACE("killed right before call " + std::to_string(k) + " (" + whole[k - 1] + ")");
            layout();
            RunOptions killing = run.options;
            killing.env["VSS_CRASH_AT"] = std::to_string(k);
            std::vector<std::string> calls;
            ASSERT_TRUE(crashed(run_program_logging_calls(run.words, calls, sparing_flushes(killing))));
            const std::vector<std::string> next = logged_run(run);
            calls.insert(calls.end(), next.begin(), next.end());
            const ::testing::AssertionResult flushed = flushed_before_each_record(calls);
            EXPECT_TRUE(flushed);
            if (!flushed) break;
        }
    }
}

}  // namespace
}  // namespace vss::testing::record_durability_test
