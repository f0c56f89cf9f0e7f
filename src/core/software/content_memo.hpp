#pragma once
// What one run has already measured of a file's content, so that a later check of the
// same file in that run asks its status instead of reading every byte again.
//
// While a ContentMemoScope is alive, a measurement that read a whole regular file
// remembers the file's device and inode with its type and permission bits, size,
// modification and change times, and the content's SHA-256. A later measurement whose
// status shows all of those unchanged takes the remembered digest. Any write to the
// file, a change of its mode or owner, a new link or a rename of it moves its change
// time, which the program cannot set back; so a file changed in place is read again.
//
// Only a file whose status core/fs/settle_rule.hpp lets stand for its content, judged
// against a time read before the measurement's first status of it, is remembered; any
// other is read again whenever it is measured.
//
// Without a scope nothing is remembered or recalled. Scopes do not nest: the first one
// made is the one in effect, and its end forgets everything.

#include <sys/stat.h>

#include <optional>

#include "core/digest/sha256.hpp"
#include "core/fs/settle_rule.hpp"

namespace vss::core::software {

class ContentMemoScope {
public:
    ContentMemoScope();
    ~ContentMemoScope();
    ContentMemoScope(const ContentMemoScope&) = delete;
    ContentMemoScope& operator=(const ContentMemoScope&) = delete;

private:
    bool owner_ = false;
};

// The digest remembered for the file whose status is `now`, when every remembered field
// is unchanged.
std::optional<Sha256Bytes> recall_content_digest(const struct stat& now);

// Remembers the digest of the regular file open at `fd`, read whole between the status
// `before` (taken through `fd` after `since` and before the first byte) and `after` (after
// the last). Nothing is remembered unless the two agree and `before` is settled against
// `since`.
void remember_content_digest(int fd, const SettleReference& since, const struct stat& before,
                             const struct stat& after, const Sha256Bytes& digest);

}  // namespace vss::core::software
