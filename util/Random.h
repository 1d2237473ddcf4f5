// Random: bytes from the system's secure random source and the session ids
// made from them. No state; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

// Fills buffer with count bytes from /dev/urandom. False (buffer untouched)
// when the source cannot be read in full.
bool getSecureRandom(void* buffer, std::size_t count);
// A new session id: eight characters from 0-9 and A-Z, then "_SID", each
// character drawn uniformly. Nothing (with the Error line "genUUID: "
// "Random source unavailable") when there are no random bytes: a guessable id
// would guard nothing.
std::optional<std::string> genUUID();

// Characters a session id is drawn from.
constexpr const char kSessionIdAlphabet[] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ";
constexpr int kSessionIdAlphabetSize = sizeof(kSessionIdAlphabet) - 1;
// The id character a random byte stands for, or -1 when the byte must be
// dropped and another drawn: of the 256 byte values only the first 252 (7 x 36)
// are used, so that every character is equally likely.
int sessionIdCharacterIndex(unsigned char byte);
