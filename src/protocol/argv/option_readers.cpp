#include "protocol/argv/option_readers.hpp"

#include <array>
#include <charconv>

namespace vss::protocol {

namespace {

using core::ProviderErrorCode;

constexpr std::array<std::string_view, 5> BUNDLE_OPTIONS = {
    "--bundle", "--bundle-format", "--bundle-digest", "--artifact-digest", "--bundle-size",
};

}  // namespace

std::optional<std::uint64_t> parse_decimal_byte_count(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

core::WireResult<std::optional<BundleClaim>> parse_bundle_options(ProviderFlagMap& map) {
    std::size_t present = 0;
    for (std::string_view name : BUNDLE_OPTIONS) present += argv_has_flag(map, name) ? 1 : 0;
    if (present == 0) return std::optional<BundleClaim>{};
    if (present != BUNDLE_OPTIONS.size()) {
        return core::refuse(ProviderErrorCode::provider_unavailable,
                            "a bundle is named by all five of --bundle, --bundle-format, --bundle-digest, "
                            "--artifact-digest and --bundle-size");
    }
    BundleClaim claim;
    claim.bundle = *argv_take_value(map, "--bundle");
    claim.bundle_format = *argv_take_value(map, "--bundle-format");
    claim.bundle_digest = *argv_take_value(map, "--bundle-digest");
    claim.artifact_digest = *argv_take_value(map, "--artifact-digest");
    std::string size = *argv_take_value(map, "--bundle-size");
    auto count = parse_decimal_byte_count(size);
    if (!count) {
        return core::refuse(ProviderErrorCode::provider_unavailable,
                            "--bundle-size " + size + " is not a decimal byte count");
    }
    claim.bundle_size = *count;
    return std::optional<BundleClaim>(std::move(claim));
}

core::WireResult<std::optional<std::string>> parse_prefix_option(ProviderFlagMap& map) {
    auto prefix = argv_take_value(map, "--prefix");
    if (prefix && !prefix->starts_with('/')) {
        return core::refuse(ProviderErrorCode::provider_unavailable, "--prefix " + *prefix + " is not an absolute path");
    }
    return prefix;
}

core::WireResult<std::optional<core::TargetScope>> parse_target_scope_arg(ProviderFlagMap& map) {
    auto text = argv_take_value(map, "--target-scope");
    if (!text) return std::optional<core::TargetScope>{};
    auto scope = core::target_scope_from_name(*text);
    if (!scope) {
        return core::refuse(ProviderErrorCode::unsupported_operation,
                            *text + " is not a target scope this build knows; it knows project, user_root");
    }
    return std::optional<core::TargetScope>(*scope);
}

}  // namespace vss::protocol
