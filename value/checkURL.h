// checkURL: origin allow-list matching for the value store. Loads a domain
// list, checks an origin against it, and keeps the verdict.
// Owns vecDomainRegexs and bIsUnlock, guarded by the value store's lock
// (value/ValueLock.h): the caller holds it across every load-check-read-empty
// sequence.
#pragma once

#include <string>

#include "value/ValueLock.h"

// Loads a ";"-separated list of host patterns (replacing what was loaded)
// and clears the verdict.
void setUnlockURL(const char* domainList) REQUIRES(valueLock);
// Sets the verdict when origin is a well-formed origin whose host matches
// the loaded list.
void unlock(const char* origin) REQUIRES(valueLock);
bool isUrlUnlock() REQUIRES(valueLock);
// Empties the loaded list.
void freeCheckURL() REQUIRES(valueLock);
// The verdict for origin against the list loaded now.
bool checkDomain(const char* origin) REQUIRES(valueLock);
// Removes leading and trailing blanks.
void trim(std::string& text);
