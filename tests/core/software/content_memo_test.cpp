#include "core/software/content_memo.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/software/stage_digest.hpp"
#include "core/software/tree_removal.hpp"
#include "core/sys/sys.hpp"
#include "support/fault.hpp"
#include "support/files.hpp"
#include "support/ramfs_mount.hpp"
#include "support/temp_dir.hpp"
#include "support/trusted_change_times.hpp"

namespace vss::core::software::content_memo_test {
namespace {

using testing::make_dirs;
using testing::write_file;

struct stat status_of(const std::string& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path);
    return st;
}

// A file's status as measured against `since`: its change time (and modification time)
// `age_nanos` before that reference, or where `whole` is given, the last whole multiple of
// `whole` nanoseconds at or before that.
struct stat status_aged(const SettleReference& since, std::int64_t age_nanos, std::int64_t whole = 1) {
    struct stat st{};
    st.st_dev = 7;
    st.st_ino = 42;
    st.st_mode = S_IFREG | 0644;
    st.st_size = 3;
    std::int64_t at = static_cast<std::int64_t>(since.at.tv_sec) * 1'000'000'000 + since.at.tv_nsec - age_nanos;
    at -= at % whole;
    st.st_ctim = {static_cast<time_t>(at / 1'000'000'000), static_cast<long>(at % 1'000'000'000)};
    st.st_mtim = st.st_ctim;
    return st;
}

// The reference the statuses are measured against, fed rather than read from the clock.
const SettleReference SINCE{{1'700'000'000, 617'509'872}};

TEST(ContentMemo, RemembersOnlyWithinAScopeAndOnlySettledUnchangedFiles) {
    testing::TempDir tmp;
    if (auto untrusted = testing::untrusted_change_times(tmp.path())) GTEST_SKIP() << *untrusted;
    const sys::UniqueFd local = *sys::open(tmp.path(), O_RDONLY | O_DIRECTORY);
    const Sha256Bytes digest{1, 2, 3};
    const struct stat settled = status_aged(SINCE, 5'000'000'000);
    remember_content_digest(local.get(), SINCE, settled, settled, digest);
    EXPECT_FALSE(recall_content_digest(settled)) << "remembered without a scope";
    {
        ContentMemoScope scope;
        remember_content_digest(local.get(), SINCE, settled, settled, digest);
        EXPECT_EQ(recall_content_digest(settled), digest);
        for (auto changed : std::initializer_list<std::function<void(struct stat&)>>{
                 [](struct stat& st) { st.st_ctim.tv_nsec ^= 1; },
                 [](struct stat& st) { st.st_mtim.tv_sec -= 1; },
                 [](struct stat& st) { st.st_size += 1; },
                 [](struct stat& st) { st.st_mode = S_IFREG | 0755; },
                 [](struct stat& st) { st.st_ino += 1; },
             }) {
            struct stat other = settled;
            changed(other);
            EXPECT_FALSE(recall_content_digest(other));
        }
        // Changed while it was read: nothing is kept, and what was kept is forgotten.
        struct stat during = settled;
        during.st_ctim.tv_sec += 1;
        remember_content_digest(local.get(), SINCE, settled, during, digest);
        EXPECT_FALSE(recall_content_digest(settled));

        // A change time that does not lie a whole granule before the reference could be
        // given again to a change made after it. The granule is read from the time: a stamp
        // of the clock's tick (any nanoseconds) needs only to lie before the reference, a
        // whole ten milliseconds may be a granule of twenty, a whole second one of two.
        struct Case {
            std::string name;
            std::int64_t age_nanos;
            std::int64_t whole;
            bool remembered;
        };
        const std::vector<Case> cases = {
            {"stamped in the reference's tick", 0, 1, false},
            {"stamped after the reference", -4'000'000, 1, false},
            {"stamped a tick before the reference", 4'000'000, 1, true},
            {"a whole 10 ms, 17.5 ms before", 15'000'000, 10'000'000, false},
            {"a whole 10 ms, 27.5 ms before", 25'000'000, 10'000'000, true},
            {"a whole second, 0.6 s before", 500'000'000, 1'000'000'000, false},
            {"a whole second, 1.6 s before", 1'500'000'000, 1'000'000'000, false},
            {"a whole second, 3.6 s before", 3'500'000'000, 1'000'000'000, true},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            struct stat st = status_aged(SINCE, c.age_nanos, c.whole);
            st.st_ino = 100 + static_cast<ino_t>(&c - cases.data());
            remember_content_digest(local.get(), SINCE, st, st, digest);
            EXPECT_EQ(recall_content_digest(st).has_value(), c.remembered);
        }
        // A file system that cannot say what it is is not trusted.
        struct stat unasked = settled;
        unasked.st_dev = 8;
        {
            testing::ScopedFaultHook hook([](std::string_view op, std::string_view) { return op == "statfs" ? EIO : 0; });
            remember_content_digest(local.get(), SINCE, unasked, unasked, digest);
        }
        EXPECT_FALSE(recall_content_digest(unasked));
    }
    EXPECT_FALSE(recall_content_digest(settled)) << "kept past the end of its scope";
}

struct MeasuredTree {
    testing::TempDir tmp;
    std::string root = tmp.join("1.0.52");

    MeasuredTree() {
        make_dirs(root + "/lib");
        write_file(root + "/vesk", "#!/bin/sh\nexit 0\n", 0755);
        write_file(root + "/lib/a.txt", "aaaa");
        // The files' change times must lie behind the clock for them to be remembered.
        ::usleep(30'000);
    }
    sys::UniqueFd open_root() const {
        auto opened = sys::open(root, O_RDONLY | O_DIRECTORY);
        if (!opened) throw std::runtime_error("open root");
        return std::move(*opened);
    }
    std::string digest() const {
        auto d = stage_digest(open_root().get());
        if (!d) throw std::runtime_error(d.error().message);
        return *d;
    }
};

// Same size, same modification time put back: only the change time tells.
void overwrite_in_place(const std::string& path, const std::string& bytes) {
    testing::overwrite_keeping_times(path, bytes);
}

int reads_while(const std::function<void()>& run) {
    int reads = 0;
    testing::ScopedFaultHook hook([&](std::string_view op, std::string_view path) {
        if (op == "read" && (path == "vesk" || path == "lib/a.txt")) ++reads;
        return 0;
    });
    run();
    return reads;
}

TEST(ContentMemo, ARemeasuredTreeIsReadOnceAndAFileChangedInPlaceIsStillCaught) {
    MeasuredTree tree;
    if (auto untrusted = testing::untrusted_change_times(tree.root)) GTEST_SKIP() << *untrusted;
    ContentMemoScope scope;
    std::string first;
    EXPECT_GT(reads_while([&] { first = tree.digest(); }), 0);
    std::string again;
    EXPECT_EQ(reads_while([&] { again = tree.digest(); }), 0) << "an unchanged tree was read again";
    EXPECT_EQ(again, first);

    overwrite_in_place(tree.root + "/lib/a.txt", "bbbb");
    ::usleep(30'000);  // so that the new measurement is remembered in its turn
    std::string changed;
    EXPECT_GT(reads_while([&] { changed = tree.digest(); }), 0);
    EXPECT_NE(changed, first);
    {
        ContentMemoScope inner;  // not in effect: the outer one is
        EXPECT_EQ(tree.digest(), changed);
    }
    EXPECT_EQ(reads_while([&] { (void)tree.digest(); }), 0) << "an inner scope's end forgot the outer one's";
}

// Waits for the clock's next tick, so that what follows has a tick to itself.
void wait_for_tick() {
    const struct timespec begun = sys::realtime_coarse_now();
    while (sys::same_time(sys::realtime_coarse_now(), begun)) sys::yield_processor();
}

// Where changes are stamped at the clock's tick: a file made, measured and then, after the
// measurement read its last byte, rewritten with as many bytes, all in one tick, shows the
// measurement the same status before and after the read. What was read then is never taken
// for what the file holds now.
TEST(ContentMemo, ASameSizeRewriteInTheReadsTickIsNeverRecalled) {
    testing::RamfsMount ramfs;
    if (!ramfs.mounted()) GTEST_SKIP() << ramfs.refusal();
    const std::string root = ramfs.join("1.0.52");
    make_dirs(root);
    const sys::UniqueFd tree = *sys::open(root, O_RDONLY | O_DIRECTORY);
    auto digest = [&] {
        auto d = stage_digest(tree.get());
        if (!d) throw std::runtime_error(d.error().message);
        return *d;
    };
    // A rewrite the tick has passed moves the file's times, and the measurement it falls in
    // refuses the file as changing: also sound, but it tells nothing.
    auto measured_through_rewrite = [&](const std::function<int(std::string_view, std::string_view)>& rewrite) {
        testing::ScopedFaultHook hook(rewrite);
        return stage_digest(tree.get()).has_value();
    };
    // Attempts whose rewrite kept the change time: those whose steps all fell in one tick.
    int telling = 0;
    for (int attempt = 0; attempt < 40 && telling < 3; ++attempt) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        std::optional<ContentMemoScope> scope;
        scope.emplace();
        wait_for_tick();
        write_file(root + "/vesk", "aaaa");
        // Both times: the write's mode change may fall in a later tick than its data, and a
        // rewrite in that tick then moves only the modification time.
        const struct stat made = status_of(root + "/vesk");
        bool kept_time = false;
        int reads = 0;
        const bool measured = measured_through_rewrite([&](std::string_view op, std::string_view path) {
            if (op == "read" && path == "vesk" && ++reads == 2) {  // the read that finds the end
                testing::write_in_place(root + "/vesk", "bbbb");
                const struct stat now = status_of(root + "/vesk");
                kept_time = sys::same_time(now.st_ctim, made.st_ctim) && sys::same_time(now.st_mtim, made.st_mtim);
                ::usleep(10'000);  // the clock is well past the tick by the status after the read
            }
            return 0;
        });
        ASSERT_EQ(reads, 2);
        EXPECT_TRUE(measured || !kept_time) << "refused though nothing in its status changed";
        const std::string again = digest();
        scope.reset();
        EXPECT_EQ(again, digest()) << "the bytes read before the rewrite were recalled";
        telling += kept_time ? 1 : 0;
    }
    // Every attempt was checked; one that fell in the tick is what makes the test tell. A
    // machine too slow or too busy to fit one in it, or a file system that stamps finer,
    // does not make the code wrong.
    if (telling == 0) GTEST_SKIP() << "no rewrite fell in the tick of its read: this machine or file system could not show the case";
}

TEST(ContentMemo, RemovalStillRefusesAFileChangedInPlaceAfterTheTreeWasCompared) {
    MeasuredTree tree;
    ContentMemoScope scope;
    const sys::UniqueFd root = tree.open_root();
    auto observed = observe_stage_digest(root.get());
    ASSERT_TRUE(observed);
    // The removal compares the tree (recalling what was measured), then takes entries from
    // the last: the first unlink changes a file that comes later, without its size or time.
    bool changed = false;
    testing::ScopedFaultHook hook([&](std::string_view op, std::string_view) {
        if (op == "unlink" && !changed) {
            changed = true;
            overwrite_in_place(tree.root + "/lib/a.txt", "cccc");
        }
        return 0;
    });
    auto removed = remove_prefix_entries(root.get(), observed->entries);
    ASSERT_TRUE(changed);
    ASSERT_FALSE(removed);
    EXPECT_TRUE(testing::exists(tree.root + "/lib/a.txt"));
}

}  // namespace
}  // namespace vss::core::software::content_memo_test
