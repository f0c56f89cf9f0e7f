#include "engine/software/software_apply.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "core/fs/canonical_target.hpp"
#include "core/json/writer.hpp"
#include "core/software/operation_scope.hpp"
#include "core/software/stage_digest.hpp"
#include "e2e/software_prefix.hpp"
#include "engine/state/target_measurement.hpp"
#include "support/fault.hpp"
#include "support/files.hpp"
#include "support/ramfs_mount.hpp"
#include "support/temp_dir.hpp"
#include "support/trusted_change_times.hpp"

namespace vss::engine::software_apply_test {
namespace {

namespace sw = core::software;
using core::json::Value;
using protocol::OperationKind;

const std::string VERSION = "1.0.52";

// A prefix as an installation of 1.0.52 leaves it: the version tree (its program and a
// library several reads long) with its receipt, `bin` exposing the program, and the
// metadata directory with its lock file; and a plan for removing that version, made from
// the prefix as it is.
// Laid out in a temporary directory of its own, or below `base` when one is given.
struct InstalledPrefix {
    testing::TempDir tmp;
    std::string base;
    std::string target = base + "/target";
    std::string prefix = base + "/prefix";
    std::string expires_at = "2999-01-01T00:00:00.000Z";
    std::string target_digest;
    SoftwarePlanFields fields;

    explicit InstalledPrefix(const std::string& in = "") : base(in.empty() ? tmp.path() : in) {
        testing::make_dirs(target);
        testing::write_file(prefix + "/" + VERSION + "/lib/a.txt", std::string(100'000, 'a'));
        testing::install_version(prefix, VERSION);
        testing::expose_version(prefix, VERSION);
        testing::write_file(prefix + "/.quarn-software/target.lock", "");
        make_plan();
        // Change times behind the clock, as a later run finds them.
        ::usleep(30'000);
    }

    void make_plan() {
        auto canonical = core::canonicalize_target(target, ".vesk-setup-system");
        ASSERT_TRUE(canonical);
        auto measured = measure_target_digest(*canonical, {});
        ASSERT_TRUE(measured);
        target_digest = *measured;
        auto planned = sw::observe_software_prefix(prefix, sw::SOFTWARE_CONTROL_NAME);
        ASSERT_TRUE(planned);
        fields.operation = OperationKind::software_remove;
        fields.prefix = prefix;
        fields.version = VERSION;
        fields.operation_id = "operation_1";
        fields.expected_software_digest = planned->digest;
        fields.plan_digest = "sha256:" + std::string(64, 'c');
    }

    core::WireResult<Value> apply() const {
        Value plan = Value::object();
        plan.insert("expires_at", expires_at);
        plan.insert("expected_target_digest", target_digest);
        auto canonical = core::canonicalize_target(target, ".vesk-setup-system");
        EXPECT_TRUE(canonical);
        return apply_software_operation(*canonical, plan, fields, {});
    }
};

bool reads_file(std::string_view op, std::string_view path, std::string_view name) {
    return op == "read" && (path == name || path.ends_with("/" + std::string(name)));
}

// The calls through the system call layer of one uninterrupted removal.
struct CallLog {
    std::vector<std::pair<std::string, std::string>> calls;
    std::size_t count_reads(std::string_view name) const {
        std::size_t n = 0;
        for (const auto& [op, path] : calls) n += reads_file(op, path, name) ? 1 : 0;
        return n;
    }
};

CallLog log_removal(const InstalledPrefix& w) {
    CallLog log;
    testing::ScopedFaultHook hook([&](std::string_view op, std::string_view path) {
        log.calls.emplace_back(op, path);
        return 0;
    });
    auto answer = w.apply();
    EXPECT_TRUE(answer) << answer.error().detail();
    if (answer) {
        EXPECT_NE(core::json::to_compact(*answer).find("\"removed\":true"), std::string::npos);
    }
    return log;
}

// How many reads one measurement of the file takes.
std::size_t reads_of_one_measurement(const InstalledPrefix& w, std::string_view name) {
    std::size_t reads = 0;
    testing::ScopedFaultHook hook([&](std::string_view op, std::string_view path) {
        reads += reads_file(op, path, name) ? 1 : 0;
        return 0;
    });
    EXPECT_TRUE(sw::observe_software_prefix(w.prefix, sw::SOFTWARE_CONTROL_NAME));
    return reads;
}

TEST(SoftwareApplyChecks, AnUnchangedPrefixIsReadOnceInARemoval) {
    InstalledPrefix w;
    if (auto untrusted = testing::untrusted_change_times(w.prefix)) GTEST_SKIP() << *untrusted;
    const std::size_t library_pass = reads_of_one_measurement(w, "lib/a.txt");
    const std::size_t executable_pass = reads_of_one_measurement(w, "vesk");
    ASSERT_GT(library_pass, 2u);
    const CallLog log = log_removal(w);
    // The plan's checks, their repetition under the lock, admission, the scope digests,
    // the exposure's capture and the removal's comparisons: one pass over the bytes.
    EXPECT_EQ(log.count_reads("lib/a.txt"), library_pass);
    EXPECT_EQ(log.count_reads("vesk"), executable_pass);
    EXPECT_FALSE(testing::exists(w.prefix + "/" + VERSION));
    EXPECT_FALSE(testing::exists(w.prefix + "/bin/vesk"));
}

// A refused plan changes nothing, whether the lock file is there or taking the lock would
// make it.
TEST(SoftwareApplyChecks, ARefusedPlanLeavesThePrefixAsItWas) {
    for (const bool lock_file : {true, false}) {
        SCOPED_TRACE(lock_file ? "with the lock file" : "without the lock file");
        InstalledPrefix w;
        if (!lock_file) std::filesystem::remove(w.prefix + "/.quarn-software/target.lock");
        w.expires_at = "2000-01-01T00:00:00.000Z";
        const auto before = testing::snapshot_tree(w.prefix);
        auto answer = w.apply();
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error().detail(), "this plan expired before it was applied; no effect was made");
        EXPECT_EQ(testing::snapshot_tree(w.prefix), before);
    }
}

std::string_view base_name(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Where changes are stamped at the clock's tick (ramfs): a user saves a file of the version
// tree, unchanged, just as the removal's first look at the prefix opens it, and edits it
// (as many bytes) in that same tick once the look has read its last byte. The look's
// statuses before and after its read agree. The removal refuses the prefix as changed, and
// the edited file stays with the user's bytes.
TEST(SoftwareApplyChecks, AnEditInTheTickOfTheFirstReadIsRefusedAsAChangeAndKept) {
    testing::RamfsMount ramfs;
    if (!ramfs.mounted()) GTEST_SKIP() << ramfs.refusal();
    const std::string name = "lib/a.txt";
    const std::string original(100'000, 'a');
    const std::string edited(100'000, 'e');
    // Attempts whose edit kept the change time: those whose save and edit fell in one tick.
    int telling = 0;
    for (int attempt = 0; attempt < 20 && telling < 2; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        InstalledPrefix w(ramfs.join("attempt-" + std::to_string(attempt)));
        const std::size_t pass = reads_of_one_measurement(w, name);
        const std::string file = w.prefix + "/" + VERSION + "/" + name;
        bool saved = false;
        std::size_t reads = 0;
        struct timespec saved_at {};
        bool kept_time = false;
        auto answer = [&] {
            testing::ScopedFaultHook hook([&](std::string_view op, std::string_view path) {
                if (base_name(path) != base_name(name) || reads == pass) return 0;
                if (!saved && op == "open") {
                    saved = true;
                    testing::write_in_place(file, original);
                    saved_at = testing::change_time_of(file);
                } else if (saved && reads_file(op, path, name) && ++reads == pass) {
                    testing::write_in_place(file, edited);
                    kept_time = core::sys::same_time(testing::change_time_of(file), saved_at);
                    ::usleep(10'000);  // the clock is well past the tick by the status after the read
                }
                return 0;
            });
            return w.apply();
        }();
        ASSERT_EQ(reads, pass);
        ASSERT_FALSE(answer) << core::json::to_compact(*answer);
        // An edit the tick has passed moves the file's times, and the look it falls in
        // refuses the prefix as changing: also sound, but it tells nothing. One in the tick
        // is caught by the next look: as a change since the plan, or as a file that no
        // longer holds what the version's receipt says.
        if (kept_time) {
            const std::string detail = answer.error().detail();
            EXPECT_TRUE(detail == "the software prefix changed before operation admission; no software effect was made" ||
                        detail == file + " differs from what this provider installed as " + VERSION +
                                      "; software_install of " + VERSION +
                                      " puts the pinned bytes back and keeps what differs, after which "
                                      "software_remove takes it off; no software effect was made")
                << detail;
        }
        ASSERT_TRUE(testing::exists(file)) << "the edited file was removed";
        EXPECT_EQ(testing::read_file(file), edited);
        telling += kept_time ? 1 : 0;
    }
    // Every attempt was checked; one that fell in the tick is what makes the test tell. A
    // machine too slow or too busy to fit one in it, or a file system that stamps finer,
    // does not make the code wrong.
    if (telling == 0) GTEST_SKIP() << "no edit fell in the tick of its read: this machine or file system could not show the case";
}

// The file `name` of the version tree, wherever the removal has moved the tree by now.
std::string tree_file(const InstalledPrefix& w, const std::string& name) {
    for (const auto& entry : std::filesystem::directory_iterator(w.prefix)) {
        const std::string candidate = entry.path().string() + "/" + name;
        if (entry.path().filename() != "bin" && testing::exists(candidate)) return candidate;
    }
    return "";
}

// A file of the version tree rewritten in place (size and modification time kept) right
// before any look at it, from the end of the run's first reading of it up to the removal's
// unlink of it: the apply refuses, and the rewritten file is still in the prefix with its
// new bytes.
TEST(SoftwareApplyChecks, AFileChangedInPlaceAfterItsFirstMeasurementIsStillCaught) {
    for (const std::string name : {"lib/a.txt", "vesk"}) {
        SCOPED_TRACE(name);
        std::vector<std::size_t> points;
        {
            InstalledPrefix w;
            const std::size_t pass = reads_of_one_measurement(w, name);
            const CallLog log = log_removal(w);
            std::size_t reads = 0;
            bool measured = false;
            for (std::size_t i = 0; i < log.calls.size(); ++i) {
                const auto& [op, path] = log.calls[i];
                if (base_name(path) != base_name(name)) continue;
                if (op == "unlink") break;
                if (measured) points.push_back(i);
                if (reads_file(op, path, name) && ++reads == pass) measured = true;
            }
            ASSERT_GT(points.size(), 10u);
        }
        for (const std::size_t at : points) {
            SCOPED_TRACE("rewritten before call " + std::to_string(at));
            InstalledPrefix w;
            std::size_t call = 0;
            bool rewritten = false;
            auto answer = [&] {
                testing::ScopedFaultHook hook([&](std::string_view, std::string_view) {
                    if (call++ == at) {
                        const std::string file = tree_file(w, name);
                        testing::overwrite_keeping_times(file, std::string(8, 'z'));
                        rewritten = true;
                    }
                    return 0;
                });
                return w.apply();
            }();
            ASSERT_TRUE(rewritten);
            ASSERT_FALSE(answer) << core::json::to_compact(*answer);
            const std::string kept = tree_file(w, name);
            ASSERT_FALSE(kept.empty()) << "the rewritten file was lost; refused with " << answer.error().detail();
            EXPECT_EQ(testing::read_file(kept).substr(0, 8), std::string(8, 'z'));
        }
    }
}

}  // namespace
}  // namespace vss::engine::software_apply_test
