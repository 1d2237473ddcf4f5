// TimeText: heap texts of the local time (contracts in util/TimeText.h).
#include "util/TimeText.h"

#include <cstdio>
#include <cstring>
#include <ctime>

#include "util/Clock.h"
#include "util/Console.h"
#include "util/Text.h"

char* getTime(const char* format) {
    if (format == nullptr) {
        reportToolNullParameter("format", __LINE__);
        return nullptr;
    }
    char* text = static_cast<char*>(newMemSize(64));
    if (text == nullptr) return nullptr;
    formatLocalTime(text, 64, format, currentTime());
    return text;
}

char* getTime() { return getTime(kTimeStampFormat); }

char* getTimeValueStr() {
    char* text = static_cast<char*>(newMemSize(32));
    if (text == nullptr) return nullptr;
    std::snprintf(text, 32, "%llx", static_cast<unsigned long long>(getTimeValue()));
    return text;
}

char* getDate() {
    static const char* const months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm local;
    if (!localTimeNow(&local)) std::memset(&local, 0, sizeof(local));
    const char* month = (local.tm_mon >= 0 && local.tm_mon < 12) ? months[local.tm_mon] : "???";
    char day[8];
    std::snprintf(day, sizeof(day), "%2d", local.tm_mday);
    char* text = static_cast<char*>(newMemSize(32));
    if (text == nullptr) return nullptr;
    std::snprintf(text, 32, "%s %s %d", month, day, local.tm_year + 1900);
    return text;
}
