// FlatJson: reads one member of a flat JSON object (no nesting) by key,
// matched without regard to case, through the jsmn tokenizer (64 tokens).
// No state; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The member's raw text with \" turned into ", or nothing when the key is
// missing or the text is no object.
std::optional<std::string> getJsonCharValue(std::string_view json, std::string_view key);
// True when the member's text is exactly "true".
bool getJsonBoolValue(std::string_view json, std::string_view key);
// The member read by charToLong (0 when missing or no number).
int64_t getJsonLongValue(std::string_view json, std::string_view key);
