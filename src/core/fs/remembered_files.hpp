#pragma once
// The bytes of the small regular files a digest of a directory read, with the status
// each file's descriptor gave before the read, so that a later step of the same run
// that needs those bytes again asks the file's status instead of reading it once more.
//
//   RememberedFiles remembered;
//   digest_directory_tree(directory, &remembered);           // begin(), then reads and remembers
//   ... later: stat the file without following a link ...
//   if (const std::string* bytes = remembered.recall(relative, status)) use *bytes;
//   else read the file as before
//
// A file is recalled only while its device and inode, type and permission bits, size,
// modification and change times are all as they were when it was read. Any write to the
// file, a change of its mode or owner, a new link or a rename of it moves its change
// time, which no caller can set back; so a file changed in place is read again. Only a
// file whose status settle_rule.hpp lets stand for its content, judged against the time
// the reading began, is remembered at all.
//
// What is remembered is bounded: files of at most MOST_FILE_BYTES, MOST_BYTES in all;
// past that, files are only digested and a later step reads them itself. offer() may be
// called from several reader threads at once; remember() and recall() from one thread.

#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "core/fs/settle_rule.hpp"

namespace vss::core {

class RememberedFiles {
public:
    static constexpr std::size_t MOST_FILE_BYTES = 64 * 1024;
    static constexpr std::size_t MOST_BYTES = 16u << 20;

    RememberedFiles() = default;
    RememberedFiles(const RememberedFiles&) = delete;
    RememberedFiles& operator=(const RememberedFiles&) = delete;

    // Called before the first file is opened: the time the change times are held against.
    void begin();

    // Whether the regular file open at `fd`, of the status `before` taken through that
    // descriptor before its first byte is read, is to be read whole and remembered: it is
    // small, its status is settled against begin() (settle_rule.hpp), and the bound has
    // room for it (which this then takes).
    bool offer(int fd, const struct stat& before);

    // Keeps the bytes read of the file at `relative` (the path below the digested
    // directory, as the digest names it) after offer() accepted its status.
    void remember(std::string relative, const struct stat& before, std::string content);

    // The bytes of the file at `relative` when `now` (its status, read without following a
    // link) shows it unchanged since it was read; none otherwise.
    const std::string* recall(std::string_view relative, const struct stat& now) const;

    std::size_t size() const { return files_.size(); }

private:
    struct File {
        struct stat status;
        std::string content;
    };
    std::atomic<std::size_t> room_{MOST_BYTES};
    SettleReference began_;  // zero until begin(): nothing is settled
    SettleRule settle_;
    std::map<std::string, File, std::less<>> files_;
};

}  // namespace vss::core
