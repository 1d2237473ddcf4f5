// Numbers: reading whole numbers from texts. A conversion leaves its outcome
// in the process-wide LastErrorCode (atomic, so concurrent conversions are no
// data race; it holds whichever conversion ended last). Any thread.
#pragma once

#include <cstdint>

// 0 after a successful conversion, kQuillmarkConvertNotNumber or
// kQuillmarkConvertNoText (session/ResultCodes.h).
int32_t getLastErrorCode();
// Decimal text to number (leading blanks and a sign allowed, what follows the
// digits ignored); 0 when it is no number.
int64_t charToLong(const char* text);
// strict: only digits after an optional leading "-".
int64_t charToLong(const char* text, bool strict);
int64_t charToLong(const char* text, int base);
bool isCharToLongError();
