// IniFile: reader of INI profile files.
//
// The reader works on pieces: one fgets of its line buffer is examined as a
// line of its own, so a line longer than the buffer is seen as several lines.
// No state is kept between calls. The service only reads profiles (the log
// settings); nothing in it writes one.
#include "util/IniFile.h"

#include <strings.h>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int kSectionLineSize = 256;  // lines of up to 255 characters

bool isBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

}  // namespace

int isSection(const char* line, const char* name) {
    if (line == nullptr) {
        return 0;
    }
    const char* start = line;
    while (*start != '\0' && isBlank(*start)) {
        ++start;
    }
    if (*start != '[') {
        return 0;
    }
    const char* end = start + std::strlen(start);
    while (end > start && isBlank(end[-1])) {
        --end;
    }
    // end now points just past the last character that is not white space.
    if (end - start < 2 || end[-1] != ']') {
        return 0;
    }
    if (name == nullptr) {
        return 1;
    }
    const char* first = start + 1;
    const char* last = end - 1;
    while (first < last && isBlank(*first)) {
        ++first;
    }
    while (last > first && isBlank(last[-1])) {
        --last;
    }
    std::size_t length = static_cast<std::size_t>(last - first);
    if (length == 0 || length != std::strlen(name)) {
        return 0;
    }
    return strncasecmp(first, name, length) == 0 ? 1 : 0;
}

std::optional<std::string_view> getValue(std::string_view line, std::string_view key) {
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos || equals != key.size() ||
        strncasecmp(line.data(), key.data(), equals) != 0) {
        return std::nullopt;
    }
    return line.substr(equals + 1);
}

std::string_view trimQuote(std::string_view value) {
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) {
        value.remove_suffix(1);
    }
    std::size_t first = 0;
    while (first < value.size() && isBlank(value[first])) {
        ++first;
    }
    if (first == value.size() || (value[first] != '"' && value[first] != '\'')) {
        return value;
    }
    const std::size_t closing = value.rfind(value[first]);
    if (closing == first) {
        return value;
    }
    return value.substr(first + 1, closing - first - 1);
}

int gotoSection(FILE* stream, const char* section) {
    if (stream == nullptr) {
        return 0;
    }
    char line[kSectionLineSize];
    while (std::fgets(line, sizeof line, stream) != nullptr) {
        if (isSection(line, section) == 1) {
            return 1;
        }
    }
    return 0;
}

int getEntry(FILE* stream, const char* key, char* destination, int size) {
    if (stream == nullptr || key == nullptr || destination == nullptr || size < 1) {
        return kIniKeyMissing;
    }
    // fgets with a one-byte buffer reads nothing and never reaches the end of
    // the file, so the line buffer has room for at least one character.
    int lineSize = size < 2 ? 2 : size;
    std::string line(static_cast<std::size_t>(lineSize), '\0');
    destination[0] = '\0';
    while (std::fgets(&line[0], lineSize, stream) != nullptr) {
        if (line[0] == ';') {
            continue;
        }
        if (isSection(line.c_str(), nullptr) == 1) {
            return kIniKeyMissing;
        }
        const std::optional<std::string_view> value = getValue(line.c_str(), key);
        if (!value) {
            continue;
        }
        const std::string_view text = trimQuote(*value);
        std::size_t length = text.size();
        if (length > static_cast<std::size_t>(size - 1)) {
            return kIniValueTooLong;
        }
        std::memcpy(destination, text.data(), length);
        destination[length] = '\0';
        if (length > 0 && destination[length - 1] == '\n') {
            destination[length - 1] = '\0';
        }
        return kIniOk;
    }
    return kIniKeyMissing;
}

int GetIniProfileString(const char* section, const char* key, char* destination, int size,
                        const char* path) {
    if (path == nullptr) {
        return kIniFileMissing;
    }
    FILE* stream = std::fopen(path, "r");
    if (stream == nullptr) {
        return kIniFileMissing;
    }
    int code = kIniSectionMissing;
    // A null section would match the first header of any name.
    if (section != nullptr && gotoSection(stream, section) == 1) {
        code = getEntry(stream, key, destination, size);
    }
    std::fclose(stream);
    return code;
}

int GetIniProfileInt(const char* section, const char* key, const char* path) {
    char value[256];
    if (GetIniProfileString(section, key, value, sizeof value, path) != kIniOk) {
        return 0;
    }
    return std::atoi(value);
}
