// Clock: current time, local-time texts (contracts in util/Clock.h).
#include "util/Clock.h"

#include <atomic>
#include <cstdio>

namespace {

// Replaceable clock; null means the system clock. Atomic so a test may swap it
// while other threads read the time.
std::atomic<std::time_t (*)()> timeSource{nullptr};

}  // namespace

std::time_t currentTime() {
    std::time_t (*source)() = timeSource.load();
    return source != nullptr ? source() : std::time(nullptr);
}

void setCurrentTimeSource(std::time_t (*source)()) { timeSource.store(source); }

bool localTimeNow(struct tm* local) {
    const std::time_t now = currentTime();
    return localtime_r(&now, local) != nullptr;
}

void formatLocalTime(char* buffer, std::size_t size, const char* format, std::time_t when) {
    struct tm local;
    if (localtime_r(&when, &local) == nullptr) {
        std::snprintf(buffer, size, "%s", "Unknow time");
        return;
    }
    std::snprintf(buffer, size, format, local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                  local.tm_hour, local.tm_min, local.tm_sec);
}

uint64_t getTimeValue() {
    struct tm local;
    if (!localTimeNow(&local)) return 0;
    // The local wall-clock fields read as if they were UTC give a count that
    // grows by one each second; 1420070400 is 2015-01-01 00:00:00 read the same way.
    const std::time_t asUtc = timegm(&local);
    const std::time_t start2015 = 1420070400;
    if (asUtc == static_cast<std::time_t>(-1) || asUtc < start2015) return 0;
    return static_cast<uint64_t>(asUtc - start2015);
}
