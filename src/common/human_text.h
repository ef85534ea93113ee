// Numbers in the words of a message that a person reads: a count with its
// thousands grouped, a duration in seconds to the hundredth, the age of a
// file in its largest whole unit. Each writes a NUL-terminated text into
// `buffer`, cut short where `size` is too small.
#pragma once

#include <cstddef>

// "3,647" for 3647: groups of three digits, "," between them.
void group_thousands(long long count, char* buffer, std::size_t size);

// "0.08" for 75 milliseconds: seconds with two decimals, rounded to the
// nearest hundredth; a "." whatever the locale.
void write_seconds(long long milliseconds, char* buffer, std::size_t size);

// "3 hours" for 3 * 3600 + 59 * 60 seconds: the largest unit of seconds,
// minutes, hours and days that the age fills at least once, in whole units
// rounded down, singular for one; a negative age counts as 0 seconds.
void describe_age(long long seconds, char* buffer, std::size_t size);
