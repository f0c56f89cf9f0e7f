// After a power cut only what was flushed remains: data, names and modes. A record (a
// transaction of a prefix's records store, a backup slot's record, the journal, the
// provider state file) that speaks of a mode or a name the disk then lost refuses every
// later run, so each record is put in place only once what it describes is durable. Each
// operation runs once with its file-changing calls logged in order (the crash shim), and
// the log must show every mode set, name made, moved or removed, and byte written, flushed
// before the next record is touched: a file's mode and data by a flush of that file, a name
// by a flush of its directory, or all of them by one flush of the file system.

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
bool flushes_file(const std::string& function) { return function == "fsync"; }
bool flushes_everything(const std::string& function) { return function == "syncfs"; }

// Every change to a subject is flushed before the next call on a record.
::testing::AssertionResult flushed_before_each_record(const std::vector<std::string>& calls) {
    // What is not yet durable: the file (for its mode or data) or the directory (for its
    // names), and the call that changed it.
    std::map<std::string, std::size_t> unflushed;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const Call call = parse_call(calls[i]);
        if (call.failed) continue;
        const Role role = role_of(call.path);
        if (role == Role::lock) continue;
        if (role == Role::record) {
            if (unflushed.empty()) continue;
            auto failure = ::testing::AssertionFailure();
            failure << "call " << i + 1 << " (" << calls[i] << ") touches a record before";
            for (const auto& [path, k] : unflushed) failure << "\n  call " << k + 1 << " (" << calls[k] << ") is flushed";
            return failure;
        }
        if (flushes_everything(call.function)) {
            unflushed.clear();
        } else if (flushes_file(call.function)) {
            unflushed.erase(call.path);
        } else if (sets_mode(call.function) || writes_data(call.function)) {
            unflushed.try_emplace(call.path, i);
        } else {
            // Every other call the shim counts makes, moves or removes a name.
            unflushed.try_emplace(directory_of(call.path), i);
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

// One operation as a caller runs it, laid out in `dir`.
struct Operation {
    std::vector<std::string> words;
    RunOptions options;
    // The beginning of a call the log must hold, with a record after it: the step that the
    // check is for.
    std::string expected_call;
    // The file creation mask the operation runs with, when not the test's own.
    std::optional<mode_t> umask;
};

struct Case {
    const char* name;
    std::function<Operation(SoftwareWorld&)> arrange;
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

void both_versions_newer_exposed(const std::string& prefix) {
    install_version(prefix, OLD);
    install_version(prefix, NEW);
    expose_version(prefix, NEW);
}

TEST(RecordDurability, EveryRecordFollowsTheFlushOfWhatItDescribes) {
    const Case cases[] = {
        {"install into a new prefix",
         [](SoftwareWorld& w) { return software_step(w, "software_install", NEW, exposure_mode_call(w)); }},
        // Only root can work below directories the mask leaves without owner access.
        {"install into a new prefix, the umask taking owner bits",
         [](SoftwareWorld& w) {
             Operation run = software_step(w, "software_install", NEW,
                                           "fchmod " + canonical(w.dir.join("opt")) + "/.quarn-prefix-");
             run.umask = 0277;
             return run;
         }},
        {"update to a newer version",
         [](SoftwareWorld& w) {
             install_version(w.prefix, OLD);
             expose_version(w.prefix, OLD);
             return software_step(w, "software_update", NEW, exposure_mode_call(w));
         }},
        {"update in place",
         [](SoftwareWorld& w) {
             both_versions_newer_exposed(w.prefix);
             return software_step(w, "software_update", NEW,
                                  "renameat " + canonical(w.prefix) + "/.replaced-vesk-");
         }},
        {"remove",
         [](SoftwareWorld& w) {
             both_versions_newer_exposed(w.prefix);
             return software_step(w, "software_remove", NEW, "renameat " + canonical(w.prefix) + "/.removing-vesk-");
         }},
        {"rollback",
         [](SoftwareWorld& w) {
             both_versions_newer_exposed(w.prefix);
             return Operation{{"rollback", "--to", OLD, "--prefix", w.prefix}, {}, exposure_mode_call(w), std::nullopt};
         }},
        {"adopt",
         [](SoftwareWorld& w) {
             write_file(w.target + "/AGENTS.md", "# kept\n");
             write_file(w.target + "/" + std::string(core::harness_descriptor().legacy_stamp_file_name),
                        R"({"schema_version":1,"product_name":"old-provider","build_version":"7",)"
                        R"("setup_id":"baseline","canonical_target":"/elsewhere","managed_files":{}})");
             RunOptions options;
             options.env["VESK_SETUP_SYSTEM_SETUP_CATALOG"] = std::string(VSS_SOURCE_DIR) + "/data/builtin-catalog";
             return Operation{{"adopt", "--target", w.target}, options,
                              "mkdirat " + canonical(w.target) + "/.vesk-setup-system/adopted", std::nullopt};
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SoftwareWorld w;
        const Operation run = c.arrange(w);
        if (::testing::Test::HasFatalFailure()) return;
        if (run.umask && ::geteuid() != 0) {
            std::cout << "[ note     ] not root: " << c.name << " is not checked\n";
            continue;
        }
        std::vector<std::string> calls;
        const mode_t own_mask = ::umask(0);
        ::umask(run.umask.value_or(own_mask));  // the program inherits it
        const RunResult result = run_program_logging_calls(run.words, calls, sparing_flushes(run.options));
        ::umask(own_mask);
        ASSERT_EQ(result.status, 0) << result.out << result.err;
        EXPECT_TRUE(recorded_after(calls, run.expected_call));
        EXPECT_TRUE(flushed_before_each_record(calls));
    }
}

}  // namespace
}  // namespace vss::testing::record_durability_test
