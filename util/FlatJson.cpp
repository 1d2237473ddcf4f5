// FlatJson: the flat-object member reader (contracts in util/FlatJson.h).
#include "util/FlatJson.h"

#include <cstring>
#include <string_view>

#define JSMN_STATIC
#include <jsmn.h>

#include "util/Console.h"
#include "util/Numbers.h"
#include "util/Text.h"

char* getJsonCharValue(const char* json, const char* key) {
    if (json == nullptr) {
        reportToolNullParameter("inputJSONObj", __LINE__);
        return nullptr;
    }
    if (key == nullptr) {
        reportToolNullParameter("inputKey", __LINE__);
        return nullptr;
    }
    auto lowerKey = Quillmark::to_c_unique(UpToLow(key));
    if (!lowerKey) {
        reportToolMemoryFail(__LINE__);
        return nullptr;
    }
    std::size_t keyLength = std::strlen(lowerKey.get());
    jsmn_parser parser;
    jsmn_init(&parser);
    jsmntok_t tokens[64];
    int count = jsmn_parse(&parser, json, std::strlen(json), tokens, 64);
    if (count < 2) return nullptr;
    // Pairs at 1/2, 3/4, ...; a key without a value token ends the walk.
    for (int i = 1; i + 1 < count; i += 2) {
        const jsmntok_t& name = tokens[i];
        const jsmntok_t& value = tokens[i + 1];
        if (name.start < 0 || name.end <= name.start) continue;
        std::size_t nameLength = static_cast<std::size_t>(name.end - name.start);
        if (nameLength != keyLength) continue;
        bool same = true;
        for (std::size_t k = 0; k < nameLength && same; ++k) {
            char c = json[static_cast<std::size_t>(name.start) + k];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            same = c == lowerKey.get()[k];
        }
        if (!same) continue;
        if (value.start < 0 || value.end < value.start) return nullptr;
        auto raw = getRangeValue(std::string_view(json), static_cast<uint64_t>(value.start),
                                 static_cast<uint64_t>(value.end));
        if (!raw) return nullptr;
        return replace(raw.get(), "\\\"", "\"");
    }
    return nullptr;
}

bool getJsonBoolValue(const char* json, const char* key) {
    auto value = Quillmark::to_c_unique(getJsonCharValue(json, key));
    return value && std::strcmp(value.get(), "true") == 0;
}

int64_t getJsonLongValue(const char* json, const char* key) {
    auto value = Quillmark::to_c_unique(getJsonCharValue(json, key));
    return charToLong(value.get());
}
