// TimeText: the current local time as heap texts (caller frees). Reads the
// service clock (util/Clock.h); no state; any thread.
#pragma once

// Local time as "[%d-%02d-%02d %02d:%02d:%02d]", or "Unknow time".
char* getTime();
// Local time put into a format taking year, month, day, hour, minute, second.
char* getTime(const char* format);
// getTimeValue() as lower-case hex digits.
char* getTimeValueStr();
// "Mon dd yyyy", the day right-aligned in two characters.
char* getDate();
