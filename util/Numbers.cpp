// Numbers: text to number conversions (contracts in util/Numbers.h).
#include "util/Numbers.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>

#include "session/ResultCodes.h"

namespace {

// Result of the last conversion; one value for the whole process.
std::atomic<int32_t> LastErrorCode{0};

int64_t convert(const char* text, int base) {
    LastErrorCode.store(0);
    if (text == nullptr) {
        LastErrorCode.store(kQuillmarkConvertNoText);
        return 0;
    }
    char* end = nullptr;
    errno = 0;
    long long value = std::strtoll(text, &end, base);
    if (end == text || errno != 0) {
        LastErrorCode.store(kQuillmarkConvertNotNumber);
        return 0;
    }
    return static_cast<int64_t>(value);
}

}  // namespace

int32_t getLastErrorCode() { return LastErrorCode.load(); }

int64_t charToLong(const char* text) { return convert(text, 10); }

int64_t charToLong(const char* text, bool strict) {
    if (strict && text != nullptr) {
        for (const char* at = text; *at != '\0'; ++at) {
            bool digit = *at >= '0' && *at <= '9';
            if (!digit && !(at == text && *at == '-')) {
                LastErrorCode.store(kQuillmarkConvertNotNumber);
                return 0;
            }
        }
    }
    return convert(text, 10);
}

int64_t charToLong(const char* text, int base) { return convert(text, base); }

bool isCharToLongError() {
    int32_t code = LastErrorCode.load();
    return code == kQuillmarkConvertNotNumber || code == kQuillmarkConvertNoText;
}
