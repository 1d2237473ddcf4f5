// FlatJson: reads one member of a flat JSON object (no nesting) by key,
// matched without regard to case, through the jsmn tokenizer (64 tokens).
// Results are heap texts (caller frees). No state; any thread.
#pragma once

#include <cstdint>

// The member's raw text with \" turned into ", or null when the key is
// missing or the text is no object.
char* getJsonCharValue(const char* json, const char* key);
// True when the member's text is exactly "true".
bool getJsonBoolValue(const char* json, const char* key);
// The member read by charToLong (0 when missing or no number).
int64_t getJsonLongValue(const char* json, const char* key);
