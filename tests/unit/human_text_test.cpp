// Counts, durations and ages as the messages write them, at each boundary
// of a unit or a group.
#include "common/human_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The value is in the unit of the function under test: a plain count, milliseconds for
// write_seconds, seconds for describe_age.
struct Case {
    long long value;
    const char* text;
};

// The function is a template argument, so one helper serves all three. The 40 bytes hold every
// text expected through it uncut.
template <void (*write)(long long, char*, std::size_t)>
std::string written(long long value) {
    char buffer[40];
    write(value, buffer, sizeof buffer);
    return buffer;
}

// The sign does not count towards a group: -123 gets no comma.
TEST(GroupThousands, GroupsOfThreeFromTheRight) {
    for (Case c : {Case{0, "0"},
                   {7, "7"},
                   {999, "999"},
                   {1000, "1,000"},
                   {3647, "3,647"},
                   {99999, "99,999"},
                   {100000, "100,000"},
                   {999999, "999,999"},
                   {1000000, "1,000,000"},
                   {1234567890, "1,234,567,890"},
                   {-1234, "-1,234"},
                   {-123, "-123"}})
        EXPECT_EQ(written<group_thousands>(c.value), c.text) << c.value;
}

// Halves go up and may carry: 995 is 99.5 hundredths and becomes 1.00, while 994 stays 0.99.
// Seconds never turn into minutes, as 61000 shows.
TEST(WriteSeconds, HundredthsRoundedToTheNearest) {
    for (Case c : {Case{0, "0.00"},
                   {4, "0.00"},
                   {5, "0.01"},
                   {75, "0.08"},
                   {84, "0.08"},
                   {994, "0.99"},
                   {995, "1.00"},
                   {1000, "1.00"},
                   {12345, "12.35"},
                   {61000, "61.00"}})
        EXPECT_EQ(written<write_seconds>(c.value), c.text) << c.value;
}

// The rest below the chosen unit is dropped, not rounded: 3 hours 59 minutes is "3 hours". A
// negative age counts as 0, and days are the largest unit, so 400 of them stay days.
TEST(DescribeAge, LargestWholeUnitSingularForOne) {
    for (Case c : {Case{-5, "0 seconds"},
                   {0, "0 seconds"},
                   {1, "1 second"},
                   {2, "2 seconds"},
                   {59, "59 seconds"},
                   {60, "1 minute"},
                   {119, "1 minute"},
                   {120, "2 minutes"},
                   {3599, "59 minutes"},
                   {3600, "1 hour"},
                   {3 * 3600 + 59 * 60, "3 hours"},
                   {86399, "23 hours"},
                   {86400, "1 day"},
                   {172799, "1 day"},
                   {172800, "2 days"},
                   {400 * 86400, "400 days"}})
        EXPECT_EQ(written<describe_age>(c.value), c.text) << c.value;
}

// Four bytes leave room for three characters and the NUL, so "1,234,567" ends in the middle of a
// group and "2 hours" in the middle of its word.
TEST(HumanText, CutShortToTheBuffer) {
    char buffer[4];
    group_thousands(1234567, buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "1,2");
    describe_age(7200, buffer, sizeof buffer);
    EXPECT_STREQ(buffer, "2 h");
}

}  // namespace
