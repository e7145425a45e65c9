// Milliseconds since the Unix epoch to a calendar date.
#include "core_string.h"

namespace {

bool is_leap(uint64_t year) { return (year % 400 == 0) || (year % 4 == 0 && year % 100 != 0); }

const uint64_t kDaysPer400Years = 146097;

}  // namespace

extern "C" int32_t core_utc2date(uint64_t utc, int8_t zone, core_date_t *date) {
    if (date == nullptr) return STATE_USER_INPUT_NULL;
    int64_t shift = 3600 * static_cast<int64_t>(zone);
    uint64_t seconds = utc / 1000;
    // A negative zone must not carry the time before 1970 (the count would wrap).
    if (shift < 0 && seconds < static_cast<uint64_t>(-shift)) return STATE_USER_INPUT_OUT_OF_RANGE;
    seconds = shift < 0 ? seconds - static_cast<uint64_t>(-shift) : seconds + static_cast<uint64_t>(shift);

    uint64_t day_seconds = seconds % 86400;
    uint64_t days = seconds / 86400;
    uint64_t year = 1970;
    // Every 400 Gregorian years have the same length: skip whole cycles so huge
    // inputs do not loop for long.
    year += 400 * (days / kDaysPer400Years);
    days %= kDaysPer400Years;
    while (days >= (is_leap(year) ? 366u : 365u)) {
        days -= is_leap(year) ? 366u : 365u;
        year++;
    }
    static const uint8_t kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    uint32_t mon = 0;
    for (; mon < 11; mon++) {
        uint64_t len = kMonthDays[mon] + ((mon == 1 && is_leap(year)) ? 1u : 0u);
        if (days < len) break;
        days -= len;
    }
    date->year = static_cast<uint32_t>(year);
    date->mon = mon + 1;
    date->day = static_cast<uint32_t>(days + 1);
    date->hour = static_cast<uint32_t>(day_seconds / 3600);
    date->min = static_cast<uint32_t>((day_seconds % 3600) / 60);
    date->sec = static_cast<uint32_t>(day_seconds % 60);
    date->msec = static_cast<uint32_t>(utc % 1000);
    return STATE_SUCCESS;
}
