// Helpers shared by the parameter map tests: owning handles for maps and heap
// texts, a dump of a map's entries, and console capture.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "map/Json.h"

namespace maptest {

using MapPtr = QuillmarkJsonMapHandle;

inline MapPtr parse(const std::string& text) { return MapPtr(getQuillmarkJsonMap(text.c_str())); }

// The empty map other units build answers in.
inline MapPtr emptyMap() { return MapPtr(newQuillmarkJsonMap()); }

// Takes a heap text; "<null>" stands for a null result.
inline std::string take(char* text) {
    if (text == nullptr) return "<null>";
    std::string copy(text);
    std::free(text);
    return copy;
}

inline std::string lookupText(QuillmarkJsonMap* map, const char* key) {
    QuillmarkJsonUnit probe{};
    probe.key = const_cast<char*>(key);
    return take(BinarySearchQuillmarkJsonMap(map, probe, 0, static_cast<int>(map->count) - 1));
}

using Entries = std::vector<std::pair<std::string, std::string>>;

// Key and text value of every entry in index order ("<null>" for no text).
inline Entries entriesOf(const QuillmarkJsonMap* map) {
    Entries entries;
    for (uint64_t i = 0; i < map->count; ++i) {
        const QuillmarkJsonUnit& unit = map->units[i];
        entries.emplace_back(unit.key, unit.value != nullptr ? unit.value : "<null>");
    }
    return entries;
}

// Console output of a piece of code.
template <class F>
std::string captureConsole(F&& run) {
    testing::internal::CaptureStdout();
    run();
    return testing::internal::GetCapturedStdout();
}

// The console line that contains needle, or "".
inline std::string lineWith(const std::string& output, const std::string& needle) {
    const std::size_t at = output.find(needle);
    if (at == std::string::npos) return "";
    const std::size_t begin = output.rfind('\n', at);
    const std::size_t end = output.find('\n', at);
    const std::size_t from = begin == std::string::npos ? 0 : begin + 1;
    return output.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

inline std::size_t occurrences(const std::string& text, const std::string& needle) {
    std::size_t n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + needle.size())) {
        ++n;
    }
    return n;
}

}  // namespace maptest
