// A prefix put back from a copy (cp -a, rsync -a, a home restored from a backup): its
// directories are others than the ones its records name, its content what they describe.
// It is the same prefix: listed as installed before any writing request, and its next
// writing request records the new identities and goes on. What differs from the records
// after the copy is named by its first path, with the install that makes it anew; a link
// put where a version tree stood is not a copy of it. A prefix moved whole keeps its
// records, and its command, an absolute link, leads into the path it had: the listing and
// launch say so, and a rollback (or the install) points it again. Run through the program that pins the stand-in
// harness.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "e2e/protocol_fixture.hpp"
#include "e2e/software_prefix.hpp"
#include "e2e/software_world.hpp"
#include "support/files.hpp"

namespace vss::testing::software_copied_prefix_test {
namespace {

using core::json::Value;

// 1.0.49 and 1.0.52 installed by the program, 1.0.52 exposed; the original directories of
// what a case copies stay where the case moves them, so every copy is a new directory.
struct World : SoftwareWorld {
    const std::string aside = dir.join("aside");

    World() {
        install("1.0.49");
        install("1.0.52");
        make_dirs(aside);
    }

    RunResult run(const std::vector<std::string>& words) const { return run_program(words, options); }
    RunResult listing(const std::string& at) const { return run({"software", "--prefix", at}); }
    RunResult rollback(const std::string& to) const { return run({"rollback", "--to", to, "--prefix", prefix}); }
    RunResult remove(const std::string& version) {
        return apply(fresh_plan("software_remove", {"--software-version", version}), {});
    }

    // The prefix's directory, or one of its version trees, moved aside and copied back.
    void copy_back(const std::string& relative) const {
        const std::string path = relative.empty() ? prefix : prefix + "/" + relative;
        const std::string original = aside + "/" + (relative.empty() ? "prefix" : relative);
        std::filesystem::rename(path, original);
        copy_tree(original, path);
    }
};

std::string both_listed(const std::string& prefix, const std::string& exposed) {
    const std::string other = exposed == "1.0.52" ? "1.0.49" : "1.0.52";
    const std::string older = exposed == "1.0.49" ? "  * 1.0.49\n" : "    1.0.49\n";
    const std::string newer = exposed == "1.0.52" ? "  * 1.0.52\n" : "    1.0.52\n";
    return "vesk under " + prefix + ":\n\n" + older + newer + "\n  " + prefix + "/bin/vesk runs " + exposed +
           "\n\n  Change it with:  rollback --to <version> --prefix " + prefix + "\n";
}

std::string rolled_back(const std::string& prefix, const std::string& to, const std::string& from) {
    return prefix + "/bin/vesk now runs " + to + ".\n  it ran " + from + " before this, and that tree is still here\n";
}

// The names below the prefix that a repair kept.
std::vector<std::string> kept_names(const std::string& prefix) {
    std::vector<std::string> kept;
    for (const auto& entry : std::filesystem::directory_iterator(prefix)) {
        if (const std::string name = entry.path().filename().string(); name.starts_with(".kept-")) kept.push_back(name);
    }
    return kept;
}

struct Copy {
    const char* name;
    const char* copied;  // relative to the prefix; empty: the whole prefix
};

// Copied whole or a version tree at a time, the prefix is listed as it was, and its
// requests are carried out: a rollback each way, then a removal; its records are then
// bound to the copy (the store opens as the prefix's own and is settled).
TEST(SoftwareCopiedPrefix, ACopyHoldingWhatItsRecordsDescribeIsTheSamePrefix) {
    const Copy copies[] = {
        {"the whole prefix", ""},
        {"the exposed version's tree", "1.0.52"},
        {"the other version's tree", "1.0.49"},
    };
    for (const Copy& c : copies) {
        SCOPED_TRACE(c.name);
        World w;
        const std::string listed = both_listed(w.prefix, "1.0.52");
        ASSERT_EQ(w.listing(w.prefix).out, listed);
        w.copy_back(c.copied);
        RunResult before = w.listing(w.prefix);
        EXPECT_EQ(before.out, listed) << before.err;
        EXPECT_EQ(before.status, 0);
        RunResult back = w.rollback("1.0.49");
        EXPECT_EQ(back.out, rolled_back(w.prefix, "1.0.49", "1.0.52")) << back.err;
        EXPECT_EQ(w.rollback("1.0.52").out, rolled_back(w.prefix, "1.0.52", "1.0.49"));
        EXPECT_TRUE(store_settled(w.prefix));
        RunResult removed = w.remove("1.0.49");
        EXPECT_EQ(text_member(answer_of(removed), "state"), "verified") << removed.out << removed.err;
        EXPECT_EQ(names_below(w.prefix), (std::vector<std::string>{".quarn-software", "1.0.52", "bin"}));
        EXPECT_EQ(first_line(launch_prefix(w.prefix, w.options)), "vesk 1.0.52");
        EXPECT_TRUE(store_settled(w.prefix));
    }
}

struct Edit {
    const char* name;
    const char* copied;                                   // as in Copy
    std::function<void(const std::string& prefix)> edit;  // after the copy
    const char* named;                                    // the path the refusal names, below the prefix
    const char* repaired;                                 // the version whose install makes it anew
};

// What differs from the records after the copy is named by its first path and the way
// out, the install of its version, which makes it anew and keeps what differed; the
// request is then carried out. A link put where a tree stood is no copy of it.
TEST(SoftwareCopiedPrefix, WhatDiffersAfterTheCopyIsNamedAndItsInstallMakesItAnew) {
    const Edit edits[] = {
        {"the whole prefix, a file of the exposed tree edited", "",
         [](const std::string& p) { write_file(p + "/1.0.52/vesk", "edited\n", 0755); }, "1.0.52/vesk", "1.0.52"},
        {"the whole prefix, the other tree given a file", "",
         [](const std::string& p) { write_file(p + "/1.0.49/notes", "mine\n"); }, "1.0.49/notes", "1.0.49"},
        {"a version tree, a file of it edited", "1.0.49",
         [](const std::string& p) { write_file(p + "/1.0.49/vesk", "edited\n", 0755); }, "1.0.49/vesk", "1.0.49"},
        {"a link to the copy put where the tree stood", "",
         [](const std::string& p) {
             std::filesystem::rename(p + "/1.0.49", p + "/../copy-of-1.0.49");
             make_symlink(p + "/../copy-of-1.0.49", p + "/1.0.49");
         },
         "1.0.49", "1.0.49"},
    };
    for (const Edit& e : edits) {
        SCOPED_TRACE(e.name);
        World w;
        w.copy_back(e.copied);
        e.edit(w.prefix);
        const std::string named = w.prefix + "/" + e.named;
        RunResult refused = w.rollback("1.0.49");
        EXPECT_EQ(refused.err, "vesk-setup-system: recovery_required: " + named +
                                   " differs from what this provider installed as " + e.repaired +
                                   "; software_install of " + e.repaired +
                                   " puts the pinned bytes back and keeps what differs, after which rollback --to "
                                   "1.0.49 --prefix " + w.prefix + " exposes 1.0.49; no software effect was made\n");
        EXPECT_EQ(refused.status, 1);
        const auto before = prefix_files(w.prefix);
        w.install(e.repaired);
        RunResult back = w.rollback("1.0.49");
        EXPECT_TRUE(back.out.starts_with(w.prefix + "/bin/vesk now runs 1.0.49.\n")) << back.out << back.err;
        EXPECT_EQ(first_line(launch_prefix(w.prefix, w.options)), "vesk 1.0.49");
        EXPECT_TRUE(store_settled(w.prefix));
        // What differed is kept whole beside the tree made anew.
        EXPECT_TRUE(holds_entries(without_kept_tokens(prefix_files(w.prefix)), kept_entries(before, {e.repaired})));
    }
}

// Moved whole, the prefix keeps its records; its command leads into the old path, which the
// listing says, with the rollback that points it again. Moved back, it is as it was.
TEST(SoftwareCopiedPrefix, APrefixMovedWholeIsToldByItsCommandLeadingOutside) {
    World w;
    const std::string old_path = w.prefix;
    const std::string moved = w.dir.join("opt/moved");
    std::filesystem::rename(old_path, moved);
    const std::string outside = "vesk under " + moved + ":\n\n    1.0.49\n    1.0.52\n\n  Nothing is exposed: " + moved +
                                "/bin/vesk leads outside the prefix, to " + old_path +
                                "/1.0.52/vesk; rollback --to 1.0.52 --prefix " + moved + " points it here.\n";
    EXPECT_EQ(w.listing(moved).out, outside);

    std::filesystem::rename(moved, old_path);
    EXPECT_EQ(w.listing(old_path).out, both_listed(old_path, "1.0.52"));
    EXPECT_EQ(w.rollback("1.0.49").out, rolled_back(old_path, "1.0.49", "1.0.52"));

    std::filesystem::rename(old_path, moved);
    w.prefix = moved;
    w.install("1.0.52");
    // The link that led outside is the program's own: replaced, not kept as the user's.
    EXPECT_EQ(w.listing(moved).out, both_listed(moved, "1.0.52"));
    EXPECT_EQ(kept_names(moved), std::vector<std::string>());
    EXPECT_EQ(first_line(launch_prefix(moved, w.options)), "vesk 1.0.52");
    EXPECT_EQ(w.rollback("1.0.49").out, rolled_back(moved, "1.0.49", "1.0.52"));
    EXPECT_TRUE(store_settled(moved));
}

struct WayOut {
    const char* name;
    bool copied;   // cp -a, else mv
    bool install;  // software_install of the exposed version, else the rollback to it
};

// Moved (mv) or copied (cp -a) to a new path, the prefix's command still leads into the old
// one. A rollback to a version whose tree here matches its receipt points it here, with no
// download; the install of that version does too. The program's own old link is not kept
// as the user's.
TEST(SoftwareCopiedPrefix, ARollbackPointsTheCommandOfAPrefixMovedOrCopiedIntoIt) {
    const WayOut rows[] = {
        {"mv, rollback", false, false},
        {"cp -a, rollback", true, false},
        {"cp -a, install", true, true},
    };
    for (const WayOut& row : rows) {
        SCOPED_TRACE(row.name);
        World w;
        const std::string old_path = w.prefix;
        const std::string moved = w.dir.join("opt/moved");
        if (row.copied) {
            copy_tree(old_path, moved);
        } else {
            std::filesystem::rename(old_path, moved);
        }
        w.prefix = moved;
        const std::string outside = moved + "/bin/vesk leads outside the prefix, to " + old_path +
                                    "/1.0.52/vesk; rollback --to 1.0.52 --prefix " + moved + " points it here";
        EXPECT_EQ(w.listing(moved).out,
                  "vesk under " + moved + ":\n\n    1.0.49\n    1.0.52\n\n  Nothing is exposed: " + outside + ".\n");
        // Not the original's program, where the copy's link still reaches it.
        const RunResult launched = launch_prefix(moved, w.options);
        EXPECT_TRUE((launched.out + launched.err).contains(outside + "; nothing has been started"))
            << launched.out << launched.err;

        if (row.install) {
            w.install("1.0.52");
        } else {
            const RunResult back = w.rollback("1.0.52");
            EXPECT_EQ(back.out, moved + "/bin/vesk now runs 1.0.52.\n") << back.err;
        }
        EXPECT_EQ(w.listing(moved).out, both_listed(moved, "1.0.52"));
        EXPECT_EQ(first_line(launch_prefix(moved, w.options)), "vesk 1.0.52");
        EXPECT_EQ(w.rollback("1.0.49").out, rolled_back(moved, "1.0.49", "1.0.52"));
        // An install after it finds the command its own, and keeps nothing.
        w.install("1.0.52");
        EXPECT_EQ(w.listing(moved).out, both_listed(moved, "1.0.52"));
        EXPECT_EQ(kept_names(moved), std::vector<std::string>());
        EXPECT_TRUE(store_settled(moved));
    }
}

}  // namespace
}  // namespace vss::testing::software_copied_prefix_test
