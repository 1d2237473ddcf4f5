// Random: bytes from the system's secure random source and the session ids
// made from them. No state; any thread.
#pragma once

#include <cstddef>

// Fills buffer with count bytes from /dev/urandom. False (buffer untouched)
// when the source cannot be read in full.
bool getSecureRandom(void* buffer, std::size_t count);
// A new session id: eight characters from 0-9 and A-Z, then "_SID". Null
// (with the Error line "genUUID: " "Random source unavailable") when there
// are no random bytes: a guessable id would guard nothing.
char* genUUID();
