/*
 * Checks the rules of a plan's lifetime: how an expiry text is read, how one is written from a
 * clock in milliseconds, when a plan is refused as expired, and how an operation id follows from
 * target and time. Reading and writing are tested against fixed tables first, then against each
 * other over dates from 1970 to 3000. The expiry check runs on JSON objects that hold at most the
 * expires_at member. Whole seconds are the common unit, so a fraction of a second changes neither
 * a parsed expiry nor an operation id.
 */
#include "protocol/plan/plan_expiry.hpp"

#include <gtest/gtest.h>

#include "core/json/writer.hpp"

#include <optional>
#include <string>
#include <vector>

namespace vss::protocol::plan_expiry_test {
namespace {

TEST(ExpiryParsing, AcceptsExactlyTheShapeAndCalendar) {
    struct Case {
        std::string text;
        // No value means that the text must be refused.
        std::optional<std::int64_t> seconds;
    };
    // Expected values are seconds since 1970, negative before it; the year 0000 case lies 719468
    // days back. 2000 has a 29 February and 2100 has none, which tells the 400-year leap rule from
    // the 100-year one.
    const std::vector<Case> cases = {
        {"1970-01-01T00:00:00.000Z", 0},
        {"1969-12-31T23:59:59.000Z", -1},
        {"0000-03-01T00:00:00.000Z", -719468LL * 86400},
        {"9999-12-31T23:59:59.999Z", 253402300799},
        // leap days
        {"2024-02-29T23:59:59.999Z", 1709251199},
        {"2000-02-29T00:00:00.000Z", 951782400},
        {"2023-02-29T00:00:00.000Z", std::nullopt},
        {"2100-02-29T00:00:00.000Z", std::nullopt},
        {"2024-06-31T00:00:00.000Z", std::nullopt},
        // a leap second counts as the next minute's first second
        {"2024-12-31T23:59:60.000Z", 1735689600},
        {"2025-01-01T00:00:00.000Z", 1735689600},
        // milliseconds never round
        {"2024-02-29T23:59:59.000Z", 1709251199},
        // ranges
        {"2024-00-10T00:00:00.000Z", std::nullopt},
        {"2024-13-10T00:00:00.000Z", std::nullopt},
        {"2024-01-00T00:00:00.000Z", std::nullopt},
        {"2024-01-32T00:00:00.000Z", std::nullopt},
        {"2024-01-10T24:00:00.000Z", std::nullopt},
        {"2024-01-10T00:60:00.000Z", std::nullopt},
        {"2024-01-10T00:00:61.000Z", std::nullopt},
        // shape
        {"2024-01-10T00:00:00Z", std::nullopt},
        {"2024-01-10T00:00:00.00Z", std::nullopt},
        {"2024-01-10t00:00:00.000Z", std::nullopt},
        {"2024-01-10T00:00:00.000z", std::nullopt},
        {"2024-01-10T00:00:00.000+00:00", std::nullopt},
        {"2024-01-10T00:00:00.000Z ", std::nullopt},
        {" 2024-01-10T00:00:00.000Z", std::nullopt},
        {"+024-01-10T00:00:00.000Z", std::nullopt},
        {"2024-1a-10T00:00:00.000Z", std::nullopt},
        {"2024-01-10T00:00:00.0a0Z", std::nullopt},
        {"2024/01/10T00:00:00.000Z", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_expires_at(c.text), c.seconds) << c.text;
    }
}

TEST(ExpiryText, IsTenMinutesLaterInWholeSeconds) {
    struct Case {
        std::int64_t now_millis;
        std::string text;
    };
    // A clock before 1970 gives 1970-01-01T00:00:00 itself, with no ten minutes added: -1 does not
    // become 00:09:59. From 0 upwards the milliseconds are dropped and 600 seconds added, so
    // 1767225300.999 gives 1767225900, five past midnight on the next day.
    const std::vector<Case> cases = {
        {0, "1970-01-01T00:10:00.000Z"},
        {-1, "1970-01-01T00:00:00.000Z"},
        {-86400000, "1970-01-01T00:00:00.000Z"},
        {1767225300LL * 1000 + 999, "2026-01-01T00:05:00.000Z"},  // 2025-12-31T23:55:00.999
        {1709250930LL * 1000 + 500, "2024-03-01T00:05:30.000Z"},  // 2024-02-29T23:55:30.5
        {1772366400LL * 1000, "2026-03-01T12:10:00.000Z"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(plan_expiry_timestamp(c.now_millis), c.text) << c.now_millis;
    }
}

TEST(ExpiryText, ReadsBackAsTheSecondItNames) {
    // Steps of a little over 97 days cover every month and leap rule up to the year 3000.
    for (std::int64_t seconds = 0; seconds < 32503680000; seconds += 8400007) {
        // The 123 milliseconds must vanish on the way. A step is 97 days and 19207 seconds, so the
        // time of day also moves on by 5:20:07 each time.
        auto parsed = parse_expires_at(plan_expiry_timestamp(seconds * 1000 + 123));
        // An empty result compares unequal to any number, so a written text that the parser
        // refuses fails here too.
        ASSERT_EQ(parsed, seconds + PLAN_LIFETIME_SECONDS) << seconds;
    }
}

TEST(ExpiryCheck, TheExpirySecondStillPassesAndTheNextDoesNot) {
    const std::int64_t expiry = 1709251199;  // 2024-02-29T23:59:59
    struct Case {
        std::optional<core::json::Value> expires_at;  // none: the member is absent
        std::int64_t now;
        std::optional<std::string> refusal;            // none: valid
    };
    const std::string expired = "this plan expired before it was applied; no effect was made";
    // The .999 plan passes at 1709251199 and is refused at 1709251200, while 23:59:60 reads as
    // 1709251200 and so still passes then. A clock of -1 is refused even where the expiry is also
    // -1 or lies decades ahead. A number in place of the text is refused in the same words as an
    // absent member.
    const std::vector<Case> cases = {
        {core::json::Value("2024-02-29T23:59:59.999Z"), expiry, std::nullopt},
        {core::json::Value("2024-02-29T23:59:59.000Z"), expiry, std::nullopt},
        {core::json::Value("2024-02-29T23:59:59.999Z"), expiry + 1, expired},
        {core::json::Value("2024-02-29T23:59:59.999Z"), 0, std::nullopt},
        {core::json::Value("2024-02-29T23:59:59.999Z"), -1, expired},
        {core::json::Value("1969-12-31T23:59:59.000Z"), -1, expired},
        {core::json::Value("2024-02-29T23:59:60.000Z"), expiry + 1, std::nullopt},
        {core::json::Value("2023-02-29T00:00:00.000Z"), 0,
         "the plan's expiry 2023-02-29T00:00:00.000Z is not the exact shape YYYY-MM-DDTHH:MM:SS.mmmZ, so no "
         "authorization could be read from it; no effect was made"},
        {core::json::Value(1709251199), 0, "the plan artifact has no expires_at"},
        {std::nullopt, 0, "the plan artifact has no expires_at"},
    };
    for (const Case& c : cases) {
        core::json::Value plan = core::json::Value::object();
        // Without a value the member is left out altogether, not set to null.
        if (c.expires_at) plan.set("expires_at", *c.expires_at);
        auto checked = check_plan_expiry(plan, c.now);
        const std::string shown = c.expires_at ? core::json::to_compact(*c.expires_at) : "absent";
        if (!c.refusal) {
            EXPECT_TRUE(checked) << shown << " at " << c.now;
            // A passing result holds no error, so the checks below must not run for it.
            continue;
        }
        ASSERT_FALSE(checked) << shown << " at " << c.now;
        EXPECT_EQ(checked.error().detail(), *c.refusal) << shown << " at " << c.now;
    }
}

TEST(OperationId, DependsOnTargetAndWholeSecond) {
    const std::string digest = "sha256:" + std::string(64, 'a');
    // The 24 digits follow from "vesk-setup-system:<digest>:<seconds>".
    EXPECT_EQ(make_operation_id(digest, 1767225300LL * 1000), "operation_6a06f7c0922e9263214b184f");
    // 999 milliseconds later is still the same second, so the id must not change.
    EXPECT_EQ(make_operation_id(digest, 1767225300LL * 1000 + 999), "operation_6a06f7c0922e9263214b184f");
    EXPECT_EQ(make_operation_id(digest, -5000), "operation_b2f849d6cdfbfb693ed80b2b");
    EXPECT_NE(make_operation_id("sha256:" + std::string(64, 'b'), 1767225300LL * 1000),
              "operation_6a06f7c0922e9263214b184f");
}

}  // namespace
}  // namespace vss::protocol::plan_expiry_test
