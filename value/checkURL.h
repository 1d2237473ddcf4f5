// checkURL: origin allow-list matching for the value store. Loads a domain
// list, checks an origin against it, and keeps the verdict.
// Owns vecDomainRegexs and bIsUnlock; they are not locked here: the value
// store's mutex covers every load-check-read-empty sequence.
#pragma once

#include <string>

void setUnlockURL(const char* domainList);
void unlock(const char* origin);
bool isUrlUnlock();
void freeCheckURL();
bool checkDomain(const char* origin);
void trim(std::string& text);
