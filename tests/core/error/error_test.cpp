/*
 * Fixes the numbers, names and texts by which errors leave the program. A ProviderError has a
 * kind; the kind maps to a wire code, and refusal_from_provider_error carries that code and the
 * message into a WireRefusal, which refusal_object turns into JSON. The tables check the
 * enumerators by position as well as by name, so reordering either enum fails even when the names
 * still agree.
 */
#include <gtest/gtest.h>

#include "core/error/provider_error.hpp"
#include "core/error/refusal_object.hpp"
#include "core/error/wire_refusal.hpp"
#include "core/json/writer.hpp"

namespace vss::core::error_test {
namespace {

// Kinds 0 to 10 keep their own name as the wire code. The last four do not: invalid_target,
// lock_unavailable and state_unavailable merge into provider_unavailable, and integrity_mismatch
// becomes digest_mismatch, so the kind cannot be recovered from the code.
TEST(ProviderErrorKinds, NamesAndCodesInOrder) {
    using K = ProviderErrorKind;
    using C = ProviderErrorCode;
    // Every kind with its stable number, name and wire code.
    struct Row {
        K kind;
        int number;
        const char* name;
        C code;
    } rows[] = {
        {K::unsupported_operation, 0, "unsupported_operation", C::unsupported_operation},
        {K::unsupported_component_kind, 1, "unsupported_component_kind", C::unsupported_component_kind},
        {K::unsupported_native_surface, 2, "unsupported_native_surface", C::unsupported_native_surface},
        {K::unsupported_bundle_format, 3, "unsupported_bundle_format", C::unsupported_bundle_format},
        {K::unsupported_protocol_version, 4, "unsupported_protocol_version", C::unsupported_protocol_version},
        {K::projection_profile_mismatch, 5, "projection_profile_mismatch", C::projection_profile_mismatch},
        {K::unsupported_permission_profile, 6, "unsupported_permission_profile", C::unsupported_permission_profile},
        {K::unsupported_platform, 7, "unsupported_platform", C::unsupported_platform},
        {K::unsupported_architecture, 8, "unsupported_architecture", C::unsupported_architecture},
        {K::recovery_required, 9, "recovery_required", C::recovery_required},
        {K::stale, 10, "stale", C::stale},
        {K::invalid_target, 11, "invalid_target", C::provider_unavailable},
        {K::lock_unavailable, 12, "lock_unavailable", C::provider_unavailable},
        {K::state_unavailable, 13, "state_unavailable", C::provider_unavailable},
        {K::integrity_mismatch, 14, "integrity_mismatch", C::digest_mismatch},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(static_cast<int>(r.kind), r.number);
        EXPECT_EQ(provider_error_kind_name(r.kind), r.name);
        EXPECT_EQ(code_for_kind(r.kind), r.code) << r.name;
    }
}

// The array index is the enumerator's value: digest_mismatch must be 2 and provider_unavailable
// 20. The loop covers just the names listed, so a code added to the enum needs a row here too.
TEST(ProviderErrorCodes, NamesInOrder) {
    const char* names[] = {
        "adaptation_binding_missing", "adaptation_binding_mismatch", "digest_mismatch", "limit_exceeded",
        "link_not_allowed", "path_duplicate", "path_escapes_target", "path_not_relative", "special_file_not_allowed",
        "unsupported_bundle_format", "unsupported_component_kind", "unsupported_native_surface",
        "unsupported_protocol_version", "unsupported_operation", "projection_profile_mismatch",
        "unsupported_permission_profile", "unsupported_platform", "unsupported_architecture", "recovery_required",
        "stale", "provider_unavailable",
    };
    for (std::size_t i = 0; i < std::size(names); ++i) {
        EXPECT_EQ(provider_error_code_name(static_cast<ProviderErrorCode>(i)), names[i]);
    }
}

TEST(WireRefusal, DisplayAndConversion) {
    EXPECT_EQ(make_error(ProviderErrorKind::stale, "m").display(), "stale: m");

    // The third argument is detail for local use: neither the display text nor the JSON below
    // contains "EAGAIN details".
    WireRefusal r = refusal_from_provider_error(
        make_error(ProviderErrorKind::lock_unavailable, "another process holds /t/x", "EAGAIN details"));
    EXPECT_EQ(r.display(), "provider_unavailable: another process holds /t/x");
    // The comparison is on the exact text, so the order of the members counts as well as their
    // values.
    EXPECT_EQ(json::to_compact(refusal_object(r)),
              R"({"state":"refused","rejected":true,"reason":"provider_unavailable","detail":"another process holds /t/x"})");

    WireRefusal integrity = refusal_from_provider_error(make_error(ProviderErrorKind::integrity_mismatch, "x"));
    EXPECT_EQ(integrity.code(), ProviderErrorCode::digest_mismatch);

    // An empty detail is still written as a member, so a reader can rely on finding it.
    EXPECT_EQ(json::to_compact(refusal_object(WireRefusal::refusal(ProviderErrorCode::stale, ""))),
              R"({"state":"refused","rejected":true,"reason":"stale","detail":""})");
    // A declaration refusal shows a fixed sentence where the others show their code.
    EXPECT_EQ(WireRefusal::declaration("bad kit").display(), "provider declaration is invalid: bad kit");
}

}  // namespace
}  // namespace vss::core::error_test
