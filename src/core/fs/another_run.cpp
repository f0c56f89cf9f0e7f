/*
 * Words the notice about a competing run and looks up which process it is. flock_holder reads the
 * system's lock table and hands the text to flock_holder_in, which goes through it line by line,
 * keeps the exclusive flock entries for one file and returns their process id. The id is optional
 * throughout: without it the sentence is still complete, so a failed lookup costs only that
 * detail.
 */
#include "core/fs/another_run.hpp"

#include <sys/sysmacros.h>

#include <charconv>
#include <vector>

#include "core/descriptor/harness_descriptor.hpp"
#include "core/sys/sys.hpp"

namespace vss::core {

std::string another_run_changing_text(std::string_view place, std::optional<int> holder) {
    // The leading space belongs to the optional part: 812 gives " (process 812)", and no holder
    // leaves the sentence with single spaces.
    const std::string who = holder ? " (process " + std::to_string(*holder) + ")" : "";
    return "another " + std::string(PROGRAM_NAME) + " run" + who + " is changing " + std::string(place) +
           " right now; run this again when it ends";
}

ProviderError another_run_changing(std::string_view place, std::optional<int> holder) {
    return make_error(ProviderErrorKind::lock_unavailable, another_run_changing_text(place, holder));
}

namespace {

std::vector<std::string_view> words_of(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (at < line.size()) {
        const std::size_t begin = line.find_first_not_of(' ', at);
        if (begin == std::string_view::npos) break;
        // The last word has no space after it; find then gives npos, which is cut back to the end
        // of the line.
        const std::size_t end = std::min(line.find(' ', begin), line.size());
        words.push_back(line.substr(begin, end - begin));
        at = end;
    }
    return words;
}

template <class Number>
bool parse_number(std::string_view text, Number& value, int base = 10) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // The whole text must be consumed, so "12a" is refused in base 10, as is an empty text.
    return error == std::errc() && end == text.data() + text.size();
}

// "MAJOR:MINOR:INODE", the first two in hexadecimal, against the file's device and inode.
bool names_file(std::string_view text, const struct stat& file) {
    const std::size_t first = text.find(':');
    const std::size_t second = first == std::string_view::npos ? first : text.find(':', first + 1);
    if (second == std::string_view::npos) return false;
    unsigned major_number = 0;
    unsigned minor_number = 0;
    unsigned long long inode = 0;
    // "08:01:1234" matches a file with device major 8, minor 1 and inode 1234. All three must
    // agree, since an inode number is unique only within its device.
    return parse_number(text.substr(0, first), major_number, 16) &&
           parse_number(text.substr(first + 1, second - first - 1), minor_number, 16) &&
           parse_number(text.substr(second + 1), inode) && major_number == major(file.st_dev) &&
           minor_number == minor(file.st_dev) && inode == file.st_ino;
}

}  // namespace

std::optional<int> flock_holder_in(std::string_view locks, const struct stat& lock_file) {
    std::optional<int> found;
    while (!locks.empty()) {
        const std::size_t end = std::min(locks.find('\n'), locks.size());
        const std::vector<std::string_view> words = words_of(locks.substr(0, end));
        // A last line without a newline has end equal to the size; the clamp keeps remove_prefix
        // from going past the end.
        locks.remove_prefix(std::min(end + 1, locks.size()));
        // "N: FLOCK  ADVISORY  WRITE PID MAJ:MIN:INODE 0 EOF"; a waiter's line has "->"
        // after the number and holds nothing.
        if (words.size() < 6 || words[1] != "FLOCK" || words[3] != "WRITE" || !names_file(words[5], lock_file)) {
            continue;
        }
        int pid = 0;
        // An unusable id on a matching line discards the whole answer, even an id found on an
        // earlier line.
        if (!parse_number(words[4], pid) || pid <= 0) return std::nullopt;
        // Repeated lines for one process agree: 41 and 41 give 41, while 41 and 57 give none.
        if (found && *found != pid) return std::nullopt;
        found = pid;
    }
    return found;
}

std::optional<int> flock_holder(const struct stat& lock_file) {
    auto locks = sys::read_file_locks();
    if (!locks) return std::nullopt;
    return flock_holder_in(*locks, lock_file);
}

}  // namespace vss::core
