// Test support for the dispatcher: a private execute folder and copy folder
// per test, the built test adapters installed into it, requests built from
// JSON text, answer access and the adapters' call records.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "map/Json.h"
#include "session/QuillmarkQueue.h"
#include "session/QuillmarkSession.h"
#include "support/temp_folder.h"

namespace sessiontest {

namespace fs = std::filesystem;

constexpr const char* kCardSignPathId = "A41C7E90D3B2456F8E1A0C9D7B3F6E21";
constexpr const char* kChipPayPathId = "5E8D2B7A19C04F63A7D1E0B94C2F8A36";
constexpr const char* kOrigin = "https://example.com";

using Params = std::vector<std::pair<std::string, std::string>>;

inline std::string adapterFile(const std::string& name) {
    const char* build = std::getenv("QUILLMARK_BUILD_DIR");
    return std::string(build != nullptr ? build : ".") + "/adapters/" + name + ".dylib";
}

// {"k": "v", ...} from plain parameters (no quotes or backslashes in them).
inline std::string jsonOf(const Params& params) {
    std::string json = "{";
    for (const auto& [key, value] : params) {
        if (json.size() > 1) json += ", ";
        json += "\"" + key + "\": \"" + value + "\"";
    }
    return json + "}";
}

// An answer map, released at the end of its scope.
struct Answer {
    QuillmarkJsonMap* map = nullptr;
    explicit Answer(QuillmarkJsonMap* answer) : map(answer) {}
    Answer(const Answer&) = delete;
    Answer& operator=(const Answer&) = delete;
    ~Answer() { QuillmarkJsonFinal(map); }

    // The entry's text; nullopt when the key is absent or has no text.
    std::optional<std::string> get(const char* key) const {
        for (uint64_t i = 0; map != nullptr && i < map->count; ++i) {
            if (strcasecmp(map->units[i].key, key) == 0 && map->units[i].value != nullptr) {
                return std::string(map->units[i].value);
            }
        }
        return std::nullopt;
    }
    // Keys that carry a text, in map order.
    std::vector<std::string> keys() const {
        std::vector<std::string> names;
        for (uint64_t i = 0; map != nullptr && i < map->count; ++i) {
            if (map->units[i].value != nullptr) names.push_back(map->units[i].key);
        }
        return names;
    }
    std::string result() const { return get("result").value_or("<no result>"); }
    std::string sessionId() const { return get("SessionID").value_or(""); }
};

// One line of an adapter's call record.
struct Call {
    std::string image;  // file name of the loaded library
    std::string kind;   // map, text, enter, leave
    std::string text;   // function name or JSON text
};

class SessionTest : public ::testing::Test {
protected:
    testsupport::TempFolder scratch{"quillmark-session"};
    std::string root;
    std::string exec;
    std::string copy;
    std::string log;

    void SetUp() override {
        ASSERT_FALSE(scratch.path().empty());
        root = scratch.path();
        exec = root + "/exec";
        copy = root + "/copy";
        log = root + "/calls.log";
        fs::create_directory(exec);
        setenv("QUILLMARK_TEST_ADAPTER_LOG", log.c_str(), 1);
        unsetenv("QUILLMARK_TEST_ADAPTER_VERSION");
        unsetenv("QUILLMARK_TEST_ADAPTER_DELAY_MS");
        install("TestAdapterBoth");
        QuillmarkSession_Init(copy.c_str(), exec.c_str());
    }

    void TearDown() override {
        QuillmarkSession_Final();
        unsetenv("QUILLMARK_TEST_ADAPTER_LOG");
    }

    // Installs a built adapter as <exec>/<folder>/<name>.dylib.
    void install(const std::string& adapter, const std::string& folder = "VALTHERON",
                 const std::string& name = "VALTHERONCardSignAdapter") {
        fs::create_directories(exec + "/" + folder);
        fs::copy_file(adapterFile(adapter), exec + "/" + folder + "/" + name + ".dylib",
                      fs::copy_options::overwrite_existing);
    }

    std::string installedPath(const std::string& name = "VALTHERONCardSignAdapter") const {
        return exec + "/VALTHERON/" + name + ".dylib";
    }

    static QuillmarkJsonMap* call(const Params& params, const char* origin = kOrigin) {
        QuillmarkJsonMap* request = getQuillmarkJsonMap(jsonOf(params).c_str());
        EXPECT_NE(request, nullptr);
        QuillmarkJsonMap* answer = QuillmarkSession_Process(0, request, origin);
        QuillmarkJsonFinal(request);
        return answer;
    }

    // A new session on the card-sign row through an echo; its id.
    static std::string openSession(const Params& extra = {}, const char* origin = kOrigin) {
        Params params = {
            {"FunctionName", "Echo"}, {"PathID", kCardSignPathId}, {"minServerVersion", "1.0.0.0"}};
        params.insert(params.end(), extra.begin(), extra.end());
        Answer answer(call(params, origin));
        EXPECT_EQ(answer.result(), "0");
        return answer.sessionId();
    }

    static int slotOf(const std::string& sessionId) {
        Quillmark::MutexLock hold(&QuillmarkSessionLock);
        for (int i = 0; i < kQuillmarkSessionCount; ++i) {
            if (!SessionList[i].sessionId.empty() && sessionId == SessionList[i].sessionId) {
                return i;
            }
        }
        return -1;
    }

    static int occupiedSlots() {
        Quillmark::MutexLock hold(&QuillmarkSessionLock);
        int count = 0;
        for (const QuillmarkSession& slot : SessionList) {
            if (!slot.sessionId.empty()) ++count;
        }
        return count;
    }

    // What slot index holds, read under the dispatch lock.
    static std::string adapterPathOf(int index) {
        Quillmark::MutexLock hold(&QuillmarkSessionLock);
        return SessionList[index].adapterPath;
    }
    static uint32_t browserModeOf(int index) {
        Quillmark::MutexLock hold(&QuillmarkSessionLock);
        return SessionList[index].browserMode;
    }
    // The creation queue, read under the dispatch lock.
    static int oldestSlot() {
        Quillmark::MutexLock hold(&QuillmarkSessionLock);
        return QuillmarkQueue_getQueue();
    }
    static uint64_t stampOf(int index) {
        Quillmark::MutexLock hold(&QuillmarkSessionLock);
        return QuillmarkQueue_getStamp(index);
    }

    std::vector<std::string> copyFolderFiles() const {
        std::vector<std::string> names;
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(copy, ignored)) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }

    // The adapters' calls (without the logged maps of the service's calls).
    std::vector<Call> calls() const { return records(false); }
    // The entries of the maps of the service's own calls, in call order.
    std::vector<std::string> serviceMaps() const {
        std::vector<std::string> maps;
        for (const Call& record : records(true)) maps.push_back(record.text);
        return maps;
    }

    std::vector<Call> records(bool serviceMapsOnly) const {
        std::vector<Call> records;
        std::ifstream in(log);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            Call record;
            std::getline(fields, record.image, '\t');
            std::getline(fields, record.kind, '\t');
            std::getline(fields, record.text);
            if ((record.kind == "entries") == serviceMapsOnly) records.push_back(record);
        }
        return records;
    }

    void clearCalls() const { std::remove(log.c_str()); }
};

// Console output written while a test step ran.
inline std::string captureEnd() { return testing::internal::GetCapturedStdout(); }

// The console line that carries label (empty when there is none).
inline std::string lineWith(const std::string& out, const std::string& label) {
    std::size_t at = out.find(label);
    if (at == std::string::npos) return "";
    std::size_t start = out.rfind('\n', at);
    start = start == std::string::npos ? 0 : start + 1;
    std::size_t end = out.find('\n', at);
    return out.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

inline std::vector<std::string> keysOf(std::initializer_list<const char*> names) {
    return std::vector<std::string>(names.begin(), names.end());
}

// An echo that opens a session on the card-sign row.
inline Params echoOnCardSign(const Params& extra = {}) {
    Params params = {
        {"FunctionName", "Echo"}, {"PathID", kCardSignPathId}, {"minServerVersion", "1.0.0.0"}};
    params.insert(params.end(), extra.begin(), extra.end());
    return params;
}

}  // namespace sessiontest
