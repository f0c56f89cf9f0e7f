#include "core/software/content_memo.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "core/software/stage_digest.hpp"
#include "core/software/tree_removal.hpp"
#include "core/sys/sys.hpp"
#include "support/fault.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace vss::core::software::content_memo_test {
namespace {

using testing::make_dirs;
using testing::write_file;

// A status whose change time lies `age_nanos` before the clock file times are taken from.
struct stat status_aged(std::int64_t age_nanos, long nanos_of_second = -1) {
    struct stat st{};
    st.st_dev = 7;
    st.st_ino = 42;
    st.st_mode = S_IFREG | 0644;
    st.st_size = 3;
    struct timespec now = sys::realtime_coarse_now();
    std::int64_t at = static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec - age_nanos;
    st.st_ctim = {static_cast<time_t>(at / 1'000'000'000), static_cast<long>(at % 1'000'000'000)};
    if (nanos_of_second >= 0) st.st_ctim.tv_nsec = nanos_of_second;
    st.st_mtim = st.st_ctim;
    return st;
}

TEST(ContentMemo, RemembersOnlyWithinAScopeAndOnlySettledUnchangedFiles) {
    const Sha256Bytes digest{1, 2, 3};
    const struct stat settled = status_aged(5'000'000'000);
    remember_content_digest(settled, settled, digest);
    EXPECT_FALSE(recall_content_digest(settled)) << "remembered without a scope";
    {
        ContentMemoScope scope;
        remember_content_digest(settled, settled, digest);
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
        remember_content_digest(settled, during, digest);
        EXPECT_FALSE(recall_content_digest(settled));

        // A change time the clock has not passed by a granule could be given again to a
        // write right after; a whole second may be one granule of two seconds.
        const struct stat fresh = status_aged(0);
        remember_content_digest(fresh, fresh, digest);
        EXPECT_FALSE(recall_content_digest(fresh));
        const struct stat whole_second = status_aged(500'000'000, 0);
        remember_content_digest(whole_second, whole_second, digest);
        EXPECT_FALSE(recall_content_digest(whole_second));
        const struct stat old_whole_second = status_aged(3'500'000'000, 0);
        remember_content_digest(old_whole_second, old_whole_second, digest);
        EXPECT_EQ(recall_content_digest(old_whole_second), digest);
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
