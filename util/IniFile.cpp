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

#include "util/Memory.h"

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

char* getValue(char* line, const char* key) {
    if (line == nullptr || key == nullptr) {
        return nullptr;
    }
    char* equals = std::strchr(line, '=');
    if (equals == nullptr) {
        return nullptr;
    }
    std::size_t length = static_cast<std::size_t>(equals - line);
    if (length != std::strlen(key) || strncasecmp(line, key, length) != 0) {
        return nullptr;
    }
    return equals + 1;
}

void trimQuote(char* value) {
    if (value == nullptr) {
        return;
    }
    std::size_t length = std::strlen(value);
    while (length > 0 && (value[length - 1] == '\r' || value[length - 1] == '\n')) {
        value[--length] = '\0';
    }
    std::size_t first = 0;
    while (first < length && isBlank(value[first])) {
        ++first;
    }
    if (first == length || (value[first] != '"' && value[first] != '\'')) {
        return;
    }
    const char* closing = std::strrchr(value + first + 1, value[first]);
    if (closing == nullptr) {
        return;
    }
    std::size_t inner = static_cast<std::size_t>(closing - (value + first + 1));
    std::memmove(value, value + first + 1, inner);
    value[inner] = '\0';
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
    auto line = Quillmark::make_c_unique<char>(static_cast<std::size_t>(lineSize));
    if (!line) {
        return kIniKeyMissing;
    }
    destination[0] = '\0';
    while (std::fgets(line.get(), lineSize, stream) != nullptr) {
        if (line.get()[0] == ';') {
            continue;
        }
        if (isSection(line.get(), nullptr) == 1) {
            return kIniKeyMissing;
        }
        char* value = getValue(line.get(), key);
        if (value == nullptr) {
            continue;
        }
        trimQuote(value);
        std::size_t length = std::strlen(value);
        if (length > static_cast<std::size_t>(size - 1)) {
            return kIniValueTooLong;
        }
        std::memcpy(destination, value, length + 1);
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
