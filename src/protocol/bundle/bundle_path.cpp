#include "protocol/bundle/bundle_path.hpp"

#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

#include "core/digest/sha256.hpp"
#include "core/text/lower_case.hpp"
#include "protocol/bundle/quoted_text.hpp"

namespace vss::protocol {

namespace {

using core::ProviderErrorCode;

constexpr std::array<std::string_view, 28> RESERVED_DEVICE_NAMES = {
    "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4", "com5", "com6",
    "com7", "com8", "com9", "com¹", "com²", "com³", "lpt1", "lpt2", "lpt3", "lpt4",
    "lpt5", "lpt6", "lpt7", "lpt8", "lpt9", "lpt¹", "lpt²", "lpt³",
};

constexpr std::string_view RESERVED_CHARACTERS = "\"*<>?|";

constexpr std::array<std::string_view, 7> CREDENTIAL_NAMES = {
    ".env", ".netrc", ".npmrc", "id_rsa", ".pgpass", "id_ed25519", "credentials",
};
constexpr std::array<std::string_view, 1> SENSITIVE_PREFIXES = {".env."};
constexpr std::array<std::string_view, 5> SENSITIVE_SUFFIXES = {".pem", ".key", ".p12", ".pfx", ".keystore"};

std::unexpected<core::WireRefusal> path_refusal(ProviderErrorCode code, std::string_view path,
                                                std::string_view rest) {
    std::string detail = quoted_form(path);
    detail += rest;
    return core::refuse(code, std::move(detail));
}

std::unexpected<core::WireRefusal> segment_refusal(std::string_view path, std::string_view segment,
                                                   std::string_view rest) {
    std::string detail = " has the segment ";
    detail += quoted_form(segment);
    detail += rest;
    return path_refusal(ProviderErrorCode::path_not_relative, path, detail);
}

bool is_lower_hex(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool has_control_character(std::string_view path) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(path.data());
    const auto length = static_cast<std::int64_t>(path.size());
    std::int64_t i = 0;
    while (i < length) {
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        if ((c >= 0 && c <= 0x1F) || (c >= 0x7F && c <= 0x9F)) return true;
    }
    return false;
}

core::WireResult<void> check_segment(std::string_view path, std::string_view segment) {
    if (segment == "..") return path_refusal(ProviderErrorCode::path_escapes_target, path, " climbs out of the target");
    if (segment.empty() || segment == ".") {
        return path_refusal(ProviderErrorCode::path_not_relative, path, " has an empty or bare-dot segment");
    }
    if (segment.size() > MAX_BUNDLE_SEGMENT_BYTES) {
        return path_refusal(ProviderErrorCode::limit_exceeded, path, " has a segment longer than 255 bytes");
    }
    const std::string stem = core::unicode_lower(segment.substr(0, segment.find('.')));
    for (std::string_view device : RESERVED_DEVICE_NAMES) {
        if (stem != device) continue;
        std::string rest = ", which names the reserved device ";
        rest += device;
        rest += " on Windows -- with or without an extension, and in any case";
        return segment_refusal(path, segment, rest);
    }
    if (std::size_t at = segment.find_first_of(RESERVED_CHARACTERS); at != std::string_view::npos) {
        return segment_refusal(path, segment,
                               ", which carries " + quoted_char_form(segment.substr(at, 1)) +
                                   ", one of the characters Windows reserves inside a name");
    }
    if (segment.find(':') != std::string_view::npos) {
        return segment_refusal(path, segment,
                               ", which carries a colon; on Windows that opens an alternate data stream rather than "
                               "naming a file, wherever in the segment it appears");
    }
    if (segment.back() == ' ' || segment.back() == '.') {
        return segment_refusal(path, segment,
                               ", which ends in a space or a period; Windows does not give a file or directory such "
                               "a name");
    }
    return {};
}

bool credential_like(std::string_view name) {
    return std::find(CREDENTIAL_NAMES.begin(), CREDENTIAL_NAMES.end(), name) != CREDENTIAL_NAMES.end() ||
           starts_with_any(name, SENSITIVE_PREFIXES) || ends_with_any(name, SENSITIVE_SUFFIXES);
}

}  // namespace

core::WireResult<void> check_bundle_path(std::string_view path) {
    if (path.empty()) return core::refuse(ProviderErrorCode::path_not_relative, "a bundle path is not empty");
    if (path.size() > MAX_BUNDLE_PATH_BYTES) {
        return path_refusal(ProviderErrorCode::limit_exceeded, path, " is longer than 1024 bytes");
    }
    if (path.front() == '/' || path.front() == '\\' || path.front() == '~') {
        return path_refusal(ProviderErrorCode::path_not_relative, path, " is not relative");
    }
    if (path.size() >= 2 && path[1] == ':') {
        return path_refusal(ProviderErrorCode::path_not_relative, path, " carries a drive letter");
    }
    std::size_t start = 0;
    while (true) {
        std::size_t slash = path.find('/', start);
        std::string_view segment = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
        VSS_TRY_VOID(check_segment(path, segment));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    if (has_control_character(path)) {
        return path_refusal(ProviderErrorCode::path_not_relative, path, " contains a control character");
    }
    if (path.find('\\') != std::string_view::npos) {
        return path_refusal(ProviderErrorCode::path_not_relative, path, " uses a backslash separator");
    }
    std::string_view name = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
    if (credential_like(name)) {
        return path_refusal(ProviderErrorCode::special_file_not_allowed, path,
                            " is named like a credential and is refused by name");
    }
    return {};
}

bool is_sha256_digest(std::string_view text) { return core::is_digest_text(text); }

bool is_adaptation_id(std::string_view text) {
    constexpr std::string_view prefix = "adaptation_";
    return text.size() == prefix.size() + 64 && text.starts_with(prefix) && is_lower_hex(text.substr(prefix.size()));
}

bool starts_with_any(std::string_view text, std::span<const std::string_view> prefixes) {
    return std::any_of(prefixes.begin(), prefixes.end(), [&](std::string_view p) { return text.starts_with(p); });
}

bool ends_with_any(std::string_view text, std::span<const std::string_view> suffixes) {
    return std::any_of(suffixes.begin(), suffixes.end(), [&](std::string_view s) { return text.ends_with(s); });
}

}  // namespace vss::protocol
