// Helpers shared by the Tool tests: a fixed clock, captured standard output,
// private scratch folders and the lines of a log folder.
#pragma once

#include "util/Tool.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tooltest {

// 2024-03-09 08:05:07 UTC.
constexpr std::time_t kFixedNow = 1709971507;
inline std::time_t fixedClock() { return kFixedNow; }
// The same instant as kFixedNow, so change both together; it matches only with the zone set to
// UTC.
constexpr const char* kFixedStamp = "[2024-03-09 08:05:07]";

// Runs the clock-dependent code in UTC at kFixedNow.
inline void useFixedUtcClock() {
    // tzset makes the new zone take effect. Neither the zone nor the time source is put back
    // afterwards.
    setenv("TZ", "UTC", 1);
    tzset();
    setCurrentTimeSource(fixedClock);
}

// The first flush keeps earlier buffered text out of the capture, the second brings the action's
// own text into it. Calls cannot be nested, as googletest allows one stdout capture at a time.
template <class F>
std::string captureStdout(F&& action) {
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    action();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// A file that cannot be opened gives an empty string, just like an empty file.
inline std::string readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A fresh folder under /tmp, removed with its files (one level) at the end.
struct ScratchDir {
    std::string path;
    ScratchDir() {
        // A writable array, because mkdtemp replaces the X characters in place.
        char name[] = "/tmp/quillmark-tool-XXXXXX";
        const char* made = mkdtemp(name);
        // After a failure the path is empty, which removeTree ignores.
        path = made ? made : "";
    }
    ~ScratchDir() { removeTree(path); }
    std::string file(const std::string& name) const { return path + "/" + name; }
    std::vector<std::string> names() const {
        std::vector<std::string> result;
        DIR* dir = opendir(path.c_str());
        if (dir == nullptr) return result;
        for (dirent* e = readdir(dir); e != nullptr; e = readdir(dir)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") result.push_back(n);
        }
        closedir(dir);
        return result;
    }
    // Goes down through subfolders first, since rmdir removes only empty folders.
    static void removeTree(const std::string& root) {
        if (root.empty()) return;
        struct stat st;
        // lstat does not follow links, so a symbolic link is itself unlinked and its target stays
        // untouched.
        if (lstat(root.c_str(), &st) != 0) return;
        if (S_ISDIR(st.st_mode)) {
            // Restores the owner's rights, without which a folder could be neither listed nor
            // emptied.
            chmod(root.c_str(), 0700);
            DIR* dir = opendir(root.c_str());
            if (dir != nullptr) {
                for (dirent* e = readdir(dir); e != nullptr; e = readdir(dir)) {
                    std::string n = e->d_name;
                    if (n != "." && n != "..") removeTree(root + "/" + n);
                }
                closedir(dir);
            }
            rmdir(root.c_str());
        } else {
            unlink(root.c_str());
        }
    }
};

// A final newline adds no empty line: "a\nb" and "a\nb\n" both give two.
inline std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Overlapping matches count, as the search resumes one character on: "aa" occurs twice in "aaa".
inline std::size_t countOf(const std::string& text, const std::string& piece) {
    std::size_t count = 0;
    for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) {
        ++count;
    }
    return count;
}

}  // namespace tooltest
