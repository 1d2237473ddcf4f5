// Clock: the service's one source of the current time, replaceable by tests,
// and the local-time texts built from it. Every time-dependent rule of the
// service (console time stamps, value expiry, message freshness) reads
// currentTime(). Owns the replaceable source (an atomic pointer); any thread.
// Prints nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

// "[year-month-day hour:minute:second]", the console's time stamp.
constexpr const char* kTimeStampFormat = "[%d-%02d-%02d %02d:%02d:%02d]";

// Seconds since the epoch. Tests may replace the source; null restores the
// system clock.
std::time_t currentTime();
void setCurrentTimeSource(std::time_t (*source)());

// The current local time; false when it cannot be broken down.
bool localTimeNow(struct tm* local);

// Writes the local time of when through format, which takes year, month,
// day, hour, minute and second in that order, into buffer; "Unknow time"
// when the time cannot be broken down.
void formatLocalTime(char* buffer, std::size_t size, const char* format, std::time_t when);

// Seconds since 2015-01-01 00:00:00, counted on the local wall clock; 0
// before that day or when the time cannot be read.
uint64_t getTimeValue();
