// A capture that cannot be completed, and a change refused after its capture, leave no slot
// behind: on a file system that is really full the change is refused naming what it could
// not write, and once there is room the same command goes through at once; a restore
// refused part way, tried again, lays back what the first try was to lay.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/blocked_paths.hpp"
#include "support/crash_points.hpp"
#include "support/files.hpp"
#include "support/ramfs_mount.hpp"
#include "support/run_program.hpp"
#include "support/temp_dir.hpp"

namespace vss::testing::captures_taken_away_test {
namespace {

const std::string PREFIX = "vesk-setup-system: ";

std::string slot(int n) {
    std::string digits = std::to_string(n);
    return "slot-" + std::string(12 - digits.size(), '0') + digits;
}

// A target with a catalog of one setup beside it, the program run as a person would.
struct Terminal {
    explicit Terminal(const std::string& within) : target(within + "/t"), catalog(within + "/catalog") {
        make_dirs(target);
        write_file(catalog + "/base/setup.json", R"({"schema_version":1,"id":"base","description":"for tests"})");
        write_file(catalog + "/base/home/AGENTS.md", "# base\n");
        write_file(catalog + "/base/home/skills/x/SKILL.md", "x");
    }
    RunOptions options() const {
        RunOptions options;
        options.env["VESK_SETUP_SYSTEM_SETUP_CATALOG"] = catalog;
        return options;
    }
    std::vector<std::string> words(std::vector<std::string> words) const {
        words.insert(words.end(), {"--target", target});
        return words;
    }
    RunResult run(const std::vector<std::string>& command) const { return run_program(words(command), options()); }
    std::string ok(const std::vector<std::string>& words) const {
        RunResult r = run(words);
        EXPECT_EQ(r.status, 0) << words.front() << ": " << r.err;
        EXPECT_EQ(r.err, "") << words.front();
        return r.out;
    }
    // The entries of the pool: its slots and whatever else a run left there.
    std::vector<std::string> pool() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(target + "/.vesk-setup-system/backups")) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }
    bool journaled() const { return exists(target + "/.vesk-setup-system/journal.json"); }
    // Everything in the target but the lock file, which a change annotates first.
    std::map<std::string, std::string> files() const {
        auto tree = snapshot_tree(target);
        tree.erase(".vesk-setup-system/target.lock");
        return tree;
    }

    std::string target;
    std::string catalog;
};

// Makes empty files in `directory` until the file system has no inode left; the number made.
std::size_t take_every_inode(const std::string& directory) {
    make_dirs(directory);
    for (std::size_t n = 0;; ++n) {
        const int fd = ::open((directory + "/" + std::to_string(n)).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (fd < 0) {
            EXPECT_EQ(errno, ENOSPC);
            return n;
        }
        ::close(fd);
    }
}

// Writes `file` until the file system has no block left; the bytes written.
std::size_t take_every_block(const std::string& file) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    EXPECT_GE(fd, 0);
    const std::string chunk(4096, 'f');
    std::size_t written = 0;
    for (;;) {
        const ssize_t n = ::write(fd, chunk.data(), chunk.size());
        if (n <= 0) {
            EXPECT_EQ(errno, ENOSPC);
            break;
        }
        written += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return written;
}

// The capture of a reinstall over an edited file fails for want of room: with one inode
// left, the slot's directory is made and its payload cannot be; with a few blocks left, the
// payload cannot hold the edited file. Each time the slot goes again, the refusal names what
// could not be written and why, and once there is room the same reinstall goes through at
// once, its slot keeping the edit.
TEST(CapturesTakenAway, AFullFileSystemLeavesNoSlotAndTheSameCommandGoesThroughOnceThereIsRoom) {
    struct Case {
        const char* name;
        std::string limits;
        std::string edit;
        // Fills the file system; undo() makes room again.
        std::function<void(const std::string& filler)> fill;
        // The refusal, given the target and the slot's directory.
        std::function<std::string(const std::string& target, const std::string& slot)> refusal;
    };
    const std::string big_edit(64 * 1024, 'e');  // sixteen pages
    const std::vector<Case> cases = {
        {"no inode for the payload", "size=4m,nr_inodes=64", "# edited\n",
         [](const std::string& filler) {
             ASSERT_GT(take_every_inode(filler), 0u);
             ASSERT_EQ(::unlink((filler + "/0").c_str()), 0);  // one left, for the slot's directory
         },
         [](const std::string&, const std::string& slot) { return "cannot create backup slot " + slot; }},
        {"no block for the payload's file", "size=512k,nr_inodes=1024", big_edit,
         [](const std::string& filler) {
             const std::size_t written = take_every_block(filler + "/blocks");
             // Eight pages free: room for the lock's annotation, not for the edited file.
             ASSERT_EQ(::truncate((filler + "/blocks").c_str(), static_cast<off_t>(written - 8 * 4096)), 0);
         },
         [](const std::string& target, const std::string& slot) {
             return "cannot copy " + target + "/AGENTS.md to " + slot + "/payload/AGENTS.md";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TmpfsMount disk(c.limits);
        if (!disk.mounted()) GTEST_SKIP() << disk.refusal();
        Terminal f(disk.path());
        f.ok({"install", "base"});
        write_file(f.target + "/AGENTS.md", c.edit);
        const std::string filler = disk.join("filler");
        make_dirs(filler);
        c.fill(filler);
        const auto before = f.files();

        RunResult full = f.run({"reinstall"});
        EXPECT_EQ(full.status, 1);
        EXPECT_EQ(full.out, "");
        EXPECT_EQ(full.err, PREFIX + "provider_unavailable: " +
                                c.refusal(f.target, f.target + "/.vesk-setup-system/backups/" + slot(2)) +
                                ": No space left on device (os error 28)\n");
        EXPECT_EQ(f.pool(), std::vector<std::string>{slot(1)});
        EXPECT_FALSE(f.journaled());
        EXPECT_EQ(f.files(), before);

        remove_tree(filler);
        const std::string report = f.ok({"reinstall"});
        EXPECT_NE(report.find("  previous state captured as " + slot(2) + "\n"), std::string::npos) << report;
        EXPECT_EQ(f.pool(), (std::vector<std::string>{slot(1), slot(2)}));
        EXPECT_EQ(read_file(f.target + "/.vesk-setup-system/backups/" + slot(2) + "/payload/AGENTS.md"), c.edit);
        EXPECT_EQ(read_file(f.target + "/AGENTS.md"), "# base\n");
    }
}

// A restore refused after its capture (here: a directory it must write into is immutable)
// takes its capture away with the target laid back, so that the same restore tried again
// lays back the slot the first try read, not the first try's own capture.
TEST(CapturesTakenAway, ARestoreTriedAgainLaysBackWhatTheFirstTryWasTo) {
    TempDir dir;
    Terminal f(dir.path());
    f.ok({"install", "base"});
    write_file(f.target + "/skills/x/SKILL.md", "edited");
    f.ok({"reinstall"});  // slot 2 keeps the edit
    ASSERT_EQ(read_file(f.target + "/skills/x/SKILL.md"), "x");

    Immutable block(f.target + "/skills/x");
    if (!block.blocked()) GTEST_SKIP() << block.refusal();
    const auto before = f.files();
    RunResult refused = f.run({"restore"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(refused.err.starts_with(PREFIX)) << refused.err;
    EXPECT_EQ(f.pool(), (std::vector<std::string>{slot(1), slot(2)}));
    EXPECT_FALSE(f.journaled());
    EXPECT_EQ(f.files(), before);

    block.mend();
    EXPECT_EQ(f.ok({"restore"}), "Restored the most recent backup, " + slot(2) + ", into " + f.target +
                                     ".\n  state before this restore captured as " + slot(3) + "\n");
    EXPECT_EQ(read_file(f.target + "/skills/x/SKILL.md"), "edited");
}

// A target where a reinstall's slot 2 keeps an edit, and a restore is refused after its
// capture, slot 3, because a directory it must write into is immutable.
struct RefusedRestore {
    explicit RefusedRestore(const std::string& within) : f(within) {
        f.ok({"install", "base"});
        write_file(f.target + "/skills/x/SKILL.md", "edited");
        f.ok({"reinstall"});
        block.emplace(f.target + "/skills/x");
    }
    Terminal f;
    std::optional<Immutable> block;
};

// A refused restore whose own capture cannot be taken away again (its slot, or the payload
// below it, made immutable once its record is in place) never lets a restore tried again
// lay that capture back as a success: the refusal names the slot, and the slot is either
// no backup any more (its record went) or said to be left and the newest.
TEST(CapturesTakenAway, ACaptureThatCannotBeTakenAwayIsNamedAndNeverLaidBackUnasked) {
    struct Case {
        const char* name;
        const char* blocked;  // below the slot; empty: the slot directory itself
        const char* told;
        bool still_a_backup;
    };
    const Case cases[] = {
        {"record stays", "", " and is left in ", true},
        {"record goes", "/payload", ", so it is marked as left by a refused change", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // The same steps on a twin tell which call puts slot 3's record in place.
        RefusedRestore twin(dir.join("twin"));
        if (!twin.block->blocked()) GTEST_SKIP() << twin.block->refusal();
        std::vector<std::string> calls;
        run_program_logging_calls(twin.f.words({"restore"}), calls, twin.f.options());
        std::size_t recorded = 0;
        for (std::size_t i = 0; i < calls.size(); ++i) {
            if (calls[i].starts_with("rename") && calls[i].ends_with("/backups/" + slot(3) + "/slot.json")) {
                recorded = i + 1;
                break;
            }
        }
        ASSERT_GT(recorded, 0u);

        RefusedRestore t(dir.join("t"));
        const std::string slot_dir = t.f.target + "/.vesk-setup-system/backups/" + slot(3);
        PausedRun restore(t.f.words({"restore"}), recorded, t.f.options(), PauseAt::after);
        ASSERT_TRUE(restore.paused());
        ASSERT_TRUE(exists(slot_dir + "/slot.json"));
        Immutable stuck(slot_dir + c.blocked);
        ASSERT_TRUE(stuck.blocked()) << stuck.refusal();
        RunResult refused = restore.resume();
        EXPECT_EQ(refused.status, 1);
        EXPECT_NE(refused.err.find("; the capture " + slot(3) + " made for it could not be taken away ("),
                  std::string::npos)
            << refused.err;
        EXPECT_NE(refused.err.find(c.told), std::string::npos) << refused.err;
        EXPECT_EQ(exists(slot_dir + "/slot.json"), c.still_a_backup);

        stuck.mend();
        t.block->mend();
        if (c.still_a_backup) {
            // The refusal's way: name the slot the first try was to lay back.
            t.f.ok({"restore", "--backup", slot(2)});
        } else {
            // No backup any more: recovery takes it away, and the plain restore reads slot 2.
            RunResult recovered = run_program(t.f.words({"recover-operation", "--json"}), t.f.options());
            EXPECT_EQ(recovered.status, 0) << recovered.err;
            EXPECT_FALSE(exists(slot_dir));
            EXPECT_EQ(t.f.ok({"restore"}), "Restored the most recent backup, " + slot(2) + ", into " + t.f.target +
                                               ".\n  state before this restore captured as " + slot(3) + "\n");
        }
        EXPECT_EQ(read_file(t.f.target + "/skills/x/SKILL.md"), "edited");
    }
}

// The bytes of the regular files below `root`.
std::uintmax_t bytes_below(const std::string& root) {
    std::uintmax_t bytes = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (entry.is_regular_file() && !entry.is_symlink()) bytes += entry.file_size();
    }
    return bytes;
}

// An install killed at the first or the last call of its capture leaves an incomplete
// slot; the recovery that settles it takes it away, since the change never began, and the
// target is as it was. A capture recovery cannot take away is kept in the quarantine, and
// `backups` names it with its size.
TEST(CapturesTakenAway, AnInterruptedCaptureIsTakenAwayByRecoveryOrListedWhereItIsKept) {
    struct Case {
        const char* name;
        bool last;  // killed at the capture's last call, else at its first
        bool stuck;  // the slot's payload cannot be taken away
    };
    const Case cases[] = {{"first call", false, false}, {"last call", true, false}, {"last call, kept", true, true}};
    const std::string capture = "/.vesk-setup-system/backups/" + slot(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Terminal twin(dir.join("twin"));
        write_file(twin.target + "/AGENTS.md", "# the user's own\n");
        std::vector<std::string> calls;
        run_program_logging_calls(twin.words({"install", "base"}), calls, twin.options());
        std::size_t first = 0;
        std::size_t last = 0;
        for (std::size_t i = 0; i < calls.size(); ++i) {
            if (calls[i].find(capture) == std::string::npos) continue;
            if (first == 0) first = i + 1;
            last = i + 1;
            // Its record put in place completes it: the call before is the capture's last.
            if (calls[i].starts_with("rename") && calls[i].ends_with(capture + "/slot.json")) break;
        }
        ASSERT_GT(first, 0u);

        Terminal f(dir.join("t"));
        write_file(f.target + "/AGENTS.md", "# the user's own\n");
        const auto before = f.files();
        // Killed right after the capture's first call (which makes the slot), or right before
        // its last (which puts the record in place).
        RunResult killed = run_program_crashing_at(f.words({"install", "base"}), c.last ? last : first + 1,
                                                   f.options());
        ASSERT_TRUE(crashed(killed)) << killed.err;
        const std::string slot_dir = f.target + capture;
        ASSERT_TRUE(exists(slot_dir));
        ASSERT_FALSE(exists(slot_dir + "/slot.json"));
        std::optional<Immutable> stuck;
        if (c.stuck) {
            stuck.emplace(slot_dir + "/payload");
            if (!stuck->blocked()) GTEST_SKIP() << stuck->refusal();
        }

        RunResult recovered = run_program(f.words({"recover-operation", "--json"}), f.options());
        EXPECT_EQ(recovered.status, 0) << recovered.err;
        EXPECT_FALSE(exists(slot_dir));
        EXPECT_EQ(f.files().erase(".vesk-setup-system/backups/incomplete"), c.stuck ? 1u : 0u);
        const std::string kept = f.target + "/.vesk-setup-system/backups/incomplete/" + slot(1) + "-0";
        if (!c.stuck) {
            EXPECT_NE(recovered.out.find("incomplete captures of a change that never began were removed"),
                      std::string::npos)
                << recovered.out;
            auto after = f.files();
            after.erase(".vesk-setup-system");
            after.erase(".vesk-setup-system/backups");
            EXPECT_EQ(after, before);
        } else {
            EXPECT_NE(recovered.out.find("incomplete captures were retained in the backup archive at " + kept),
                      std::string::npos)
                << recovered.out;
            EXPECT_EQ(f.ok({"backups"}), "No backups. One is captured before every change.\n\nIncomplete captures "
                                         "kept: 1 (no restore lays them back; remove one by hand once you no longer "
                                         "need it)\n  " + kept + "  " + std::to_string(bytes_below(kept)) +
                                         " bytes\n");
            // The block went with the capture into the quarantine: it is taken away there.
            stuck.reset();
            Immutable moved(kept + "/payload");
            moved.mend();
        }
        // The change goes through, its slot taking the number the interrupted one had.
        EXPECT_NE(f.ok({"install", "base"}).find("previous state captured as " + slot(1) + "\n"), std::string::npos);
        EXPECT_EQ(read_file(f.target + "/.vesk-setup-system/backups/" + slot(1) + "/payload/AGENTS.md"),
                  "# the user's own\n");
    }
}

}  // namespace
}  // namespace vss::testing::captures_taken_away_test
