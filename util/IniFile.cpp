// IniFile: reader and writer of INI profile files.
//
// The reader works on pieces: one fgets of its line buffer is examined as a
// line of its own, so a line longer than the buffer is seen as several lines.
// The writers copy the profile to "<path>.tmp" line by line, change what they
// must on the way, then replace the profile with the copy. They see pieces of
// long lines as the reader does; an entry that is replaced or removed takes
// the rest of its line with it. No state is kept between calls and there is
// no locking: two writes to the same profile at the same time are not
// supported.
#include "util/IniFile.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "util/Memory.h"

namespace {

constexpr int kSectionLineSize = 256;  // lines of up to 255 characters
constexpr int kWriteLineSize = 256;
constexpr int kTempNameSize = 512;

bool isBlank(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

bool endsWithLineFeed(const char* line) {
    std::size_t length = std::strlen(line);
    return length > 0 && line[length - 1] == '\n';
}

// "<path>.tmp", or false when it does not fit: a cut name would make the
// rename at the end replace the profile with some other file.
bool tempName(const char* path, char* buffer) {
    int written = std::snprintf(buffer, kTempNameSize, "%s.tmp", path);
    return written > 0 && written < kTempNameSize;
}

// Opens the profile for reading and its temporary copy for writing. A
// missing profile fails unless mayBeMissing (*in is then null). False
// (nothing left open) when the name does not fit or a file cannot be opened.
bool openRewrite(const char* path, char* temp, FILE** in, FILE** out, bool mayBeMissing) {
    if (!tempName(path, temp)) {
        return false;
    }
    *in = std::fopen(path, "r");
    if (*in == nullptr && !mayBeMissing) {
        return false;
    }
    *out = std::fopen(temp, "w");
    if (*out == nullptr) {
        if (*in != nullptr) {
            std::fclose(*in);
        }
        return false;
    }
    return true;
}

// Copies lines until the header of section has been copied. True when found.
bool copyToSection(FILE* in, FILE* out, const char* section, char* line, bool* lineStart) {
    while (std::fgets(line, kWriteLineSize, in) != nullptr) {
        bool header = isSection(line, section) == 1;
        std::fputs(line, out);
        *lineStart = endsWithLineFeed(line);
        if (header) {
            return true;
        }
    }
    return false;
}

// Skips what is left of a line whose first piece has just been read.
void skipRestOfLine(FILE* in, const char* firstPiece, char* line) {
    if (endsWithLineFeed(firstPiece)) {
        return;
    }
    while (std::fgets(line, kWriteLineSize, in) != nullptr) {
        if (endsWithLineFeed(line)) {
            return;
        }
    }
}

void copyRest(FILE* in, FILE* out, char* line) {
    while (std::fgets(line, kWriteLineSize, in) != nullptr) {
        std::fputs(line, out);
    }
}

// Puts the copy in the profile's place. rename replaces the old file in one
// step, so the profile is never missing; if it fails the profile stays as it
// was, the copy is removed and the write reports 101.
bool replaceProfile(const char* path, const char* temp) {
    if (std::rename(temp, path) == 0) {
        return true;
    }
    std::remove(temp);
    return false;
}

// How one of the three entry operations treats the key's line.
enum class EntryChange { Delete, Update, Rename };

// Copies the profile, changing the first line of key inside section.
// 0 when a line was changed, 103 when none, 101 when a file cannot be opened.
int changeEntry(const char* section, const char* key, const char* text, const char* path,
                EntryChange change) {
    if (path == nullptr) {
        return kIniFileMissing;
    }
    if (section == nullptr || key == nullptr || text == nullptr) {
        return kIniKeyMissing;
    }
    char temp[kTempNameSize];
    FILE* in = nullptr;
    FILE* out = nullptr;
    if (!openRewrite(path, temp, &in, &out, false)) {
        return kIniFileMissing;
    }
    char line[kWriteLineSize];
    bool lineStart = true;
    int code = kIniKeyMissing;
    if (copyToSection(in, out, section, line, &lineStart)) {
        // Pieces of long lines are examined as lines, as the reader sees them.
        while (std::fgets(line, kWriteLineSize, in) != nullptr) {
            bool pieceStartsLine = lineStart;
            lineStart = endsWithLineFeed(line);
            if (isSection(line, nullptr) == 1) {
                std::fputs(line, out);
                break;
            }
            char* value = getValue(line, key);
            if (value == nullptr) {
                std::fputs(line, out);
                continue;
            }
            code = kIniOk;
            if (change == EntryChange::Rename) {
                // The rest of a long line follows unchanged and completes the value.
                std::fprintf(out, "%s=%s", text, value);
                break;
            }
            // What is left of the old line goes with it, and a line that the
            // entry ended keeps its line end.
            skipRestOfLine(in, line, line);
            lineStart = true;
            if (change == EntryChange::Update) {
                std::fprintf(out, "%s=%s\n", key, text);
            } else if (!pieceStartsLine) {
                std::fputc('\n', out);
            }
            break;
        }
    }
    copyRest(in, out, line);
    std::fclose(in);
    std::fclose(out);
    return replaceProfile(path, temp) ? code : kIniFileMissing;
}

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

int WriteIniProfileString(const char* section, const char* key, const char* value,
                          const char* path) {
    if (path == nullptr) {
        return kIniFileMissing;
    }
    if (section == nullptr || key == nullptr || value == nullptr) {
        return kIniKeyMissing;
    }
    char temp[kTempNameSize];
    FILE* in = nullptr;
    FILE* out = nullptr;
    // A missing profile is created with the section and the entry.
    if (!openRewrite(path, temp, &in, &out, true)) {
        return kIniFileMissing;
    }
    char line[kWriteLineSize];
    bool lineStart = true;
    bool found = in != nullptr && copyToSection(in, out, section, line, &lineStart);
    if (found) {
        bool written = false;
        while (std::fgets(line, kWriteLineSize, in) != nullptr) {
            bool pieceStartsLine = lineStart;
            lineStart = endsWithLineFeed(line);
            if (pieceStartsLine && line[0] == '\n') {
                continue;  // empty lines of the section are dropped
            }
            if (isSection(line, nullptr) == 1) {
                if (!pieceStartsLine) {
                    std::fputc('\n', out);
                }
                std::fprintf(out, "%s=%s\n\n", key, value);
                std::fputs(line, out);
                written = true;
                break;
            }
            if (getValue(line, key) != nullptr) {
                std::fprintf(out, "%s=%s\n", key, value);
                skipRestOfLine(in, line, line);
                written = true;
                break;
            }
            std::fputs(line, out);
        }
        if (!written) {
            // A last line without a line end would otherwise run into the entry.
            if (!lineStart) {
                std::fputc('\n', out);
            }
            std::fprintf(out, "%s=%s\n", key, value);
        }
        copyRest(in, out, line);
    } else {
        std::fprintf(out, "\n[%s]\n", section);
        std::fprintf(out, "%s=%s\n\n", key, value);
    }
    if (in != nullptr) {
        std::fclose(in);
    }
    std::fclose(out);
    return replaceProfile(path, temp) ? kIniOk : kIniFileMissing;
}

int WriteIniProfileInt(const char* section, const char* key, int value, const char* path) {
    char text[34];
    std::snprintf(text, sizeof text, "%d", value);
    return WriteIniProfileString(section, key, text, path);
}

int DeleteIniProfileSection(const char* section, const char* path) {
    if (path == nullptr) {
        return kIniFileMissing;
    }
    char temp[kTempNameSize];
    FILE* in = nullptr;
    FILE* out = nullptr;
    if (!openRewrite(path, temp, &in, &out, false)) {
        return kIniFileMissing;
    }
    char line[kWriteLineSize];
    bool inSection = false;
    bool done = section == nullptr;
    while (std::fgets(line, kWriteLineSize, in) != nullptr) {
        if (!done) {
            if (!inSection && isSection(line, section) == 1) {
                inSection = true;
                continue;
            }
            if (inSection && isSection(line, nullptr) == 1) {
                inSection = false;
                done = true;
            }
        }
        if (!inSection) {
            std::fputs(line, out);
        }
    }
    std::fclose(in);
    std::fclose(out);
    return replaceProfile(path, temp) ? kIniOk : kIniFileMissing;
}

int DeleteIniProfileEntry(const char* section, const char* key, const char* path) {
    return changeEntry(section, key, "", path, EntryChange::Delete);
}

int UpdateIniProfileEntry(const char* section, const char* key, const char* value,
                          const char* path) {
    return changeEntry(section, key, value, path, EntryChange::Update);
}

int RenameIniProfileEntry(const char* section, const char* oldKey, const char* newKey,
                          const char* path) {
    return changeEntry(section, oldKey, newKey, path, EntryChange::Rename);
}
