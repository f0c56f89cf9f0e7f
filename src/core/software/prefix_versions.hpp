#pragma once
// A best-effort, read-only view of a software prefix: which version trees it holds and
// which of them the exposed command belongs to. No lock is taken, no records store is
// opened, and nothing fails: whatever cannot be read counts as absent.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vss::core::software {

struct PrefixVersions {
    // Names of the prefix's entries that are directories (links followed), valid UTF-8 and
    // of a version's form (is_version_form); ascending by bytes (1.0.10 before 1.0.9).
    std::vector<std::string> versions;
    // One of `versions`: the trimmed content of `bin/.<command>.version` (a regular file of
    // at most 1024 bytes, reached from the prefix without following a link) when the exposed
    // command `bin/<command>` exists and the file names a listed version; otherwise the
    // version tree the exposed command resolves into; otherwise none.
    std::optional<std::string> exposed;
    // The names an installation kept for the command directly below the prefix because
    // they differed from the records (kept_paths.hpp); ascending by bytes.
    std::vector<std::string> kept;
    // Where `bin/<command>` leads when it is a link that leads out of the prefix (as the
    // links of a prefix moved whole lead into the path it had), and the version it names
    // (the version file's, else the directory above its target), when that is listed. The
    // command then exposes nothing here.
    struct OutsideLink {
        std::string target;
        std::optional<std::string> version;
        friend bool operator==(const OutsideLink&, const OutsideLink&) = default;
    };
    std::optional<OutsideLink> outside = std::nullopt;
    // Entries of the prefix and of its bin/ (reached without following a link) whose names
    // are not UTF-8, which stop every software plan here: "<name>" or "bin/<name>",
    // ascending by bytes.
    std::vector<std::string> unrecordable = {};

    friend bool operator==(const PrefixVersions&, const PrefixVersions&) = default;
};

// Whether an entry's name has a version's form: an ASCII digit first, then ASCII letters,
// digits and ".-+_~". Only such a name can be a version tree; a prefix shared with other
// programs (lib, share, ...) holds the rest, which is none of the command's.
bool is_version_form(std::string_view name);

PrefixVersions list_prefix_versions(const std::string& prefix, std::string_view command);

}  // namespace vss::core::software
