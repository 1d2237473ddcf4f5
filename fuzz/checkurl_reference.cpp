// The regular-expression reference that fuzz_checkurl compares the allow-list
// check with, built without coverage instrumentation: the fuzzer is guided by
// the check under test, and the expression engine's own branches would only
// swamp its feature table and slow every run down.
#include <string>

#include "value/regex_reference.h"

bool referenceVerdict(const std::string& list, const std::string& origin) {
    return regexreference::verdict(list, origin);
}

bool referencePatternMatches(const std::string& pattern, const std::string& host) {
    return regexreference::patternMatches(pattern, host);
}
