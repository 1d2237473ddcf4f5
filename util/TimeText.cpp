// TimeText: texts of the local time (contracts in util/TimeText.h).
#include "util/TimeText.h"

#include <cstdint>
#include <cstring>
#include <ctime>

#include "util/Clock.h"

std::string getTime(const std::string& format) {
    std::string text(64, '\0');
    formatLocalTime(&text[0], text.size(), format.c_str(), currentTime());
    text.resize(std::strlen(text.c_str()));
    return text;
}

std::string getTime() { return getTime(kTimeStampFormat); }

std::string getTimeValueStr() {
    std::string text;
    uint64_t value = getTimeValue();
    do {
        text.insert(text.begin(), "0123456789abcdef"[value & 15]);
        value >>= 4;
    } while (value != 0);
    return text;
}

std::string getDate() {
    static const char* const months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    struct tm local;
    if (!localTimeNow(&local)) std::memset(&local, 0, sizeof(local));
    const char* month = (local.tm_mon >= 0 && local.tm_mon < 12) ? months[local.tm_mon] : "???";
    const std::string day = std::to_string(local.tm_mday);
    return std::string(month) + (day.size() < 2 ? "  " : " ") + day + " " +
           std::to_string(local.tm_year + 1900);
}
