// Counts, durations and ages as a message writes them.
#include "common/human_text.h"

#include <cstdio>

void group_thousands(long long count, char* buffer, std::size_t size) {
    char digits[24];
    int length = std::snprintf(digits, sizeof digits, "%lld", count);
    char grouped[32];
    int out = 0;
    // With a minus sign the first digit is at 1, so -123456 gets no comma right after the sign.
    int first = digits[0] == '-' ? 1 : 0;
    for (int at = 0; at < length; ++at) {
        int left = length - at;
        // `left` counts this digit and those after it: in 3647 it is 3 at the 6, so the comma goes
        // there.
        if (at > first && left % 3 == 0) grouped[out++] = ',';
        grouped[out++] = digits[at];
    }
    grouped[out] = '\0';
    std::snprintf(buffer, size, "%s", grouped);
}

void write_seconds(long long milliseconds, char* buffer, std::size_t size) {
    // Adding 5 rounds to the nearest: 75 gives 80 / 10 = 8, written 0.08.
    long long hundredths = (milliseconds + 5) / 10;
    std::snprintf(buffer, size, "%lld.%02lld", hundredths / 100, hundredths % 100);
}

void describe_age(long long seconds, char* buffer, std::size_t size) {
    struct Unit {
        const char* name;
        long long seconds;
    };
    static constexpr Unit units[] = {{"day", 86400}, {"hour", 3600}, {"minute", 60}, {"second", 1}};
    if (seconds < 0) seconds = 0;
    for (const Unit& unit : units) {
        long long count = seconds / unit.seconds;
        // Seconds are never skipped, so an age of 0 still gives "0 seconds".
        if (count == 0 && unit.seconds != 1) continue;
        std::snprintf(buffer, size, "%lld %s%s", count, unit.name, count == 1 ? "" : "s");
        return;
    }
}
