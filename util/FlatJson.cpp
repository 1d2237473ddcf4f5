// FlatJson: the flat-object member reader (contracts in util/FlatJson.h).
#include "util/FlatJson.h"

#include <string_view>

#define JSMN_STATIC
#include <jsmn.h>

#include "util/Console.h"
#include "util/Numbers.h"
#include "util/Text.h"

std::optional<std::string> getJsonCharValue(std::string_view json, std::string_view key) {
    const std::string lowerKey = UpToLow(key);
    jsmn_parser parser;
    jsmn_init(&parser);
    jsmntok_t tokens[64];
    int count = jsmn_parse(&parser, json.data(), json.size(), tokens, 64);
    if (count < 2) return std::nullopt;
    // Pairs at 1/2, 3/4, ...; a key without a value token ends the walk.
    for (int i = 1; i + 1 < count; i += 2) {
        const jsmntok_t& name = tokens[i];
        const jsmntok_t& value = tokens[i + 1];
        if (name.start < 0 || name.end <= name.start) continue;
        std::size_t nameLength = static_cast<std::size_t>(name.end - name.start);
        if (nameLength != lowerKey.size()) continue;
        if (UpToLow(json.substr(static_cast<std::size_t>(name.start), nameLength)) != lowerKey) {
            continue;
        }
        if (value.start < 0 || value.end < value.start) return std::nullopt;
        return replace(getRangeValue(json, static_cast<uint64_t>(value.start),
                                     static_cast<uint64_t>(value.end)),
                       "\\\"", "\"");
    }
    return std::nullopt;
}

bool getJsonBoolValue(std::string_view json, std::string_view key) {
    return getJsonCharValue(json, key) == std::string("true");
}

int64_t getJsonLongValue(std::string_view json, std::string_view key) {
    const auto value = getJsonCharValue(json, key);
    return value ? charToLong(value->c_str()) : charToLong(nullptr);
}
