/*
 * Makes operation ids, writes plan expiry texts, reads them back and compares them with a clock.
 * plan_expiry_timestamp turns milliseconds into seconds, adds the plan lifetime and splits the
 * result into a date and a time of day; parse_expires_at reverses this through days_from_civil.
 * check_plan_expiry takes the text out of a plan artifact, parses it and leaves the comparison to
 * check_expiry_passed. The writer takes milliseconds, the checks take seconds, and no state is
 * kept between calls.
 */
#include "protocol/plan/plan_expiry.hpp"

#include <cinttypes>
#include <cstdio>

#include "core/descriptor/harness_descriptor.hpp"
#include "core/digest/sha256.hpp"
#include "protocol/plan/plan_artifact.hpp"

namespace vss::protocol {

namespace {

constexpr std::int64_t SECONDS_PER_DAY = 86400;
// Ten characters of date, the T, eight of time, the point, three of milliseconds and the Z: 10 + 1
// + 8 + 1 + 3 + 1 = 24.
constexpr std::size_t EXPIRY_LENGTH = 24;
constexpr std::size_t OPERATION_ID_DIGITS = 24;

struct CivilDate {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// The inverse of days_from_civil, for days on or after the epoch.
CivilDate civil_from_days(std::int64_t days) {
    // Counts from 0000-03-01, so that a leap day is the last day of its counted year. Day 59 gives
    // z = 719527, era 4, doe 135139, yoe 370, doy 0 and mp 0, which is 1970-03-01.
    const std::int64_t z = days + 719468;
    const std::int64_t era = z / 146097;
    const std::int64_t doe = z - era * 146097;
    // The corrections take out the leap days before dividing by 365; without them the last days of
    // a long era would spill into the next year.
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    // Months January and February end the March-based year, so they belong to the following
    // calendar year.
    return CivilDate{yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

bool is_leap_year(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The default covers the 31-day months and would also accept a month out of range, so the caller
// checks for 1 to 12 first.
unsigned days_in_month(std::int64_t year, unsigned month) {
    switch (month) {
        case 4: case 6: case 9: case 11: return 30;
        case 2: return is_leap_year(year) ? 29 : 28;
        default: return 31;
    }
}

// Division truncates toward zero, which rounds down only for non-negative input; both callers
// handle a negative clock before calling.
std::int64_t whole_seconds(std::int64_t millis) { return millis / 1000; }

}  // namespace

std::string make_operation_id(std::string_view target_digest, std::int64_t now_millis) {
    const std::int64_t seconds = now_millis < 0 ? 0 : whole_seconds(now_millis);
    std::string seed(core::harness_descriptor().program_name);
    seed += ':';
    seed += target_digest;
    seed += ':';
    seed += std::to_string(seconds);
    const std::string digest = core::sha256_digest_text(seed);
    // The prefix is stripped so that the id holds digits only; fewer than 24 characters left would
    // give "operation_unknown".
    std::string_view hex = digest;
    while (hex.starts_with(core::DIGEST_PREFIX)) hex.remove_prefix(core::DIGEST_PREFIX.size());
    std::string id = "operation_";
    id += hex.size() < OPERATION_ID_DIGITS ? std::string_view("unknown") : hex.substr(0, OPERATION_ID_DIGITS);
    return id;
}

std::string plan_expiry_timestamp(std::int64_t now_millis) {
    // The lifetime is added only to a clock at or after the epoch. For 1999 milliseconds this is 1
    // + 600 = 601 seconds, written as 1970-01-01T00:10:01.000Z.
    const std::int64_t seconds = now_millis < 0 ? 0 : whole_seconds(now_millis) + PLAN_LIFETIME_SECONDS;
    const CivilDate date = civil_from_days(seconds / SECONDS_PER_DAY);
    const std::int64_t in_day = seconds % SECONDS_PER_DAY;
    char text[64];
    std::snprintf(text, sizeof text, "%04" PRId64 "-%02u-%02uT%02" PRId64 ":%02" PRId64 ":%02" PRId64 ".000Z",
                  date.year, date.month, date.day, in_day / 3600, in_day / 60 % 60, in_day % 60);
    return text;
}

// Characters after the first `width` are ignored, which lets the caller pass the rest of the text
// from a field's start. Signs and spaces are refused because only digits pass.
std::optional<std::int64_t> parse_timestamp_field(std::string_view text, std::size_t width) {
    if (text.size() < width) return std::nullopt;
    std::int64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return value;
}

std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
    const std::int64_t y = month <= 2 ? year - 1 : year;
    const std::int64_t m = month <= 2 ? month + 9 : month - 3;
    // Rounds the era down for negative years too: y = -1 gives -400 / 400 = -1 and yoe 399, where
    // plain division would give era 0 and a negative yoe.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * m + 2) / 5 + day - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

std::optional<std::int64_t> parse_expires_at(std::string_view text) {
    if (text.size() != EXPIRY_LENGTH) return std::nullopt;
    if (text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':' ||
        text[19] != '.' || text[23] != 'Z') {
        return std::nullopt;
    }
    // The length check above keeps these offsets inside the text; substr would throw past its end.
    auto field = [text](std::size_t at, std::size_t width) { return parse_timestamp_field(text.substr(at), width); };
    const auto year = field(0, 4);
    const auto month = field(5, 2);
    const auto day = field(8, 2);
    const auto hour = field(11, 2);
    const auto minute = field(14, 2);
    const auto second = field(17, 2);
    const auto millis = field(20, 3);
    if (!year || !month || !day || !hour || !minute || !second || !millis) return std::nullopt;
    // The month range must be settled before days_in_month is asked. Second 60 simply adds up, so
    // 23:59:60 equals midnight of the next day.
    if (*month < 1 || *month > 12 || *day < 1 || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
    if (*day > days_in_month(*year, static_cast<unsigned>(*month))) return std::nullopt;
    return days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day)) * SECONDS_PER_DAY +
           *hour * 3600 + *minute * 60 + *second;
}

core::WireResult<void> check_plan_expiry(const core::json::Value& plan, std::int64_t now_seconds) {
    VSS_TRY(std::string text, json_string_field(plan, "expires_at"));
    const std::optional<std::int64_t> expiry = parse_expires_at(text);
    if (!expiry) {
        return core::refuse(core::ProviderErrorCode::stale,
                            "the plan's expiry " + text + " is not the exact shape YYYY-MM-DDTHH:MM:SS.mmmZ, so no "
                                                          "authorization could be read from it; no effect was made");
    }
    return check_expiry_passed(*expiry, now_seconds);
}

core::WireResult<void> check_expiry_passed(std::int64_t expiry_seconds, std::int64_t now_seconds) {
    // With an expiry of 601, a clock of 601 passes and 602 is refused. A negative clock is refused
    // whatever the expiry.
    if (now_seconds < 0 || now_seconds > expiry_seconds) {
        return core::refuse(core::ProviderErrorCode::stale, "this plan expired before it was applied; no effect was made");
    }
    return {};
}

}  // namespace vss::protocol
