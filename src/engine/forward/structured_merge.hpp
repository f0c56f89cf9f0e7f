#pragma once
// The structured contribution merge: the new text of a configuration file that a setup
// shares with the user key by key. It withdraws the top-level keys the provider recorded
// writing there, puts the owned key's value from the setup's desired document in, and
// keeps every other byte of the user's text (see the editors' layout rules).
//
// Pure: it reads only the texts it is given and writes nothing. Every result is parsed
// again and compared with what was meant (the owned key equal to the desired one,
// everything else equal to the current document less the withdrawn keys); a mismatch is
// refused, so a fault of an editor never becomes a damaged user file.
//
// Every refusal is the binding refusal ("forward configuration requires the original
// bound plan and unchanged owned state", stale), except the content bound of the end
// content (recovery_required).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/wire_refusal.hpp"
#include "protocol/bundle/bundle_manifest.hpp"

namespace vss::engine {

struct ContributionFile {
    std::string content;
    std::uint32_t mode = 0;  // permission bits
    friend bool operator==(const ContributionFile&, const ContributionFile&) = default;
};

struct DesiredContribution {
    std::string_view text;
    std::string_view owned_key;
};

// The new text of `path` (its extension selects the format). `current` is the file's
// content, or none for a missing file (an empty TOML document, or "{}" for JSON). Without
// a desired document only the recorded keys are withdrawn.
core::WireResult<std::string> merge_structured_contribution(std::string_view path,
                                                            const std::optional<std::string_view>& current,
                                                            const std::optional<DesiredContribution>& desired,
                                                            const std::vector<std::string>& recorded_keys);

// Whether `content` is a document of the format of `path` (by its extension) that keys can
// be written into or taken out of: UTF-8 within the size bound, and TOML, or JSON (with
// comments and trailing commas for .jsonc) whose root is an object.
bool contribution_host_parses(std::string_view path, std::string_view content);

// The digest of the root item `key` of `content` (a document of the format of `path`),
// equal for two documents exactly when that item holds the same values in both, whatever
// their layout and their other items; none when the content does not parse or holds no
// such item.
std::optional<std::string> owned_item_digest(std::string_view path, std::string_view content, std::string_view key);

// How the provider state records a contribution's path: not at all; as written (owned
// whole unless the ledger records keys for it); or as written while the record of the
// keys owned in it is lost (owned_keys_record_lost), so that its owned part is unknown.
enum class RecordedAs : std::uint8_t { unrecorded, written, written_keys_lost };

// The end content of a contribution path: the contribution must name the path's parser
// and bind the current content by its digest (or its absence by null); a path recorded
// as written whole (no recorded keys) and a missing desired file are refused. The mode is
// the desired one, and-ed with the current one when the file exists; a mode outside
// 0o400 to 0o777 or a content over 32 MiB is refused with "forward configuration request,
// content or physical target changed; recovery requires the original request"
// (recovery_required). A recorded path whose owned keys are unknown is refused with
// "{path} is recorded as written by this provider, but the record of what it owns in it
// is lost; remove this setup with forward configuration, which keeps the file as it is,
// then install again" (stale).
core::WireResult<ContributionFile> apply_structured_contribution(
    std::string_view path, const std::optional<ContributionFile>& current,
    const std::optional<ContributionFile>& desired, const protocol::Contribution& contribution,
    const std::optional<std::vector<std::string>>& recorded_keys, RecordedAs recorded);

}  // namespace vss::engine
