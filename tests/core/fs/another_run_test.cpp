// The holder of a lock file as the system's list of locks names it, and the text that names
// it to another run.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <optional>
#include <string>
#include <vector>

#include "core/fs/another_run.hpp"

namespace vss::core::another_run_test {
namespace {

struct stat lock_file() {
    struct stat st {};
    st.st_dev = makedev(0x08, 0x21);
    st.st_ino = 131077;
    return st;
}

struct Case {
    std::string name;
    std::string locks;
    std::optional<int> holder;
};

TEST(FlockHolder, IsTheOneProcessHoldingTheFilesWholeFileLock) {
    const std::string flock = "1: FLOCK  ADVISORY  WRITE 4242 08:21:131077 0 EOF\n";
    const std::vector<Case> cases = {
        {"the flock among others", "1: POSIX  ADVISORY  WRITE 17 08:21:99 0 EOF\n" + flock, 4242},
        // An open-file-description lock shows no process; a waiter holds nothing.
        {"ofd only", "2: OFDLCK ADVISORY  WRITE -1 08:21:131077 0 EOF\n", std::nullopt},
        {"a waiter", "1: -> FLOCK  ADVISORY  WRITE 77 08:21:131077 0 EOF\n" + flock, 4242},
        {"another inode", "1: FLOCK  ADVISORY  WRITE 4242 08:21:131078 0 EOF\n", std::nullopt},
        {"another device", "1: FLOCK  ADVISORY  WRITE 4242 08:22:131077 0 EOF\n", std::nullopt},
        {"a read lock", "1: FLOCK  ADVISORY  READ 4242 08:21:131077 0 EOF\n", std::nullopt},
        // A holder in another process namespace shows as 0: nothing is named.
        {"another namespace", "1: FLOCK  ADVISORY  WRITE 0 08:21:131077 0 EOF\n", std::nullopt},
        {"two processes", flock + "3: FLOCK  ADVISORY  WRITE 4343 08:21:131077 0 EOF\n", std::nullopt},
        {"a line cut short", "1: FLOCK  ADVISORY  WRITE 4242", std::nullopt},
        {"nothing", "", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(flock_holder_in(c.locks, lock_file()), c.holder) << c.name;
    }
}

TEST(FlockHolder, ANamedHolderIsInTheAnotherRunText) {
    EXPECT_EQ(another_run_changing_text("/t", 4242),
              "another vesk-setup-system run (process 4242) is changing /t right now; run this again when it ends");
    EXPECT_EQ(another_run_changing_text("/t"),
              "another vesk-setup-system run is changing /t right now; run this again when it ends");
}

}  // namespace
}  // namespace vss::core::another_run_test
