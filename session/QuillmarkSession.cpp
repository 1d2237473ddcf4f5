// QuillmarkSession: the session table, the adapter path table, adapter
// loading, the version gate, release and the dispatcher (see
// QuillmarkSession.h for the thread rule).
#include "session/QuillmarkSession.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>
#include <vector>

#include "map/Json.h"
#include "platform/Platform.h"
#include "session/QuillmarkQueue.h"
#include "util/Tool.h"
#include "value/QuillmarkValue.h"

namespace {
constexpr const char* kUnit = "QuillmarkSession";
}  // namespace

// The session table. Every slot starts zero, that is free. Which thread may
// call: the table, the queue (QuillmarkQueue), the folders below and every
// loaded adapter are used only by the holder of QuillmarkSessionLock.
// QuillmarkSession_Process and QuillmarkSession_Final take it for their whole
// run, so no two dispatches, and no dispatch and the shutdown release, ever
// overlap; the lock is not recursive, so nothing that runs under it may call
// either of them again.
QuillmarkSession SessionList[kQuillmarkSessionCount] = {};
std::mutex QuillmarkSessionLock;

namespace {

// Folders set by QuillmarkSession_Init (under the lock), read by dispatches.
char CopyPath[kQuillmarkPathSize] = {};
char ExecutePath[kQuillmarkPathSize] = {};

// The adapters a page may load; every comparison ignores letter case.
struct PathTableRow {
    const char* pathId;
    const char* libDir;
    const char* comName;
};
constexpr PathTableRow PathTable[] = {
    {"A41C7E90D3B2456F8E1A0C9D7B3F6E21", "VALTHERON", "VALTHERONCardSignAdapter"},
    {"5E8D2B7A19C04F63A7D1E0B94C2F8A36", "VALTHERON", "VALTHERONChipPayAdapter"},
};

// A genUUID that keeps producing taken ids (a broken random source) must not
// hold the dispatch lock forever.
constexpr int kMaxSessionIdAttempts = 100;

using Text = Quillmark::c_unique<char>;

struct MapDeleter {
    void operator()(QuillmarkJsonMap* map) const noexcept { QuillmarkJsonFinal(map); }
};
using MapHandle = std::unique_ptr<QuillmarkJsonMap, MapDeleter>;

QuillmarkJsonMap* newMap() {
    return static_cast<QuillmarkJsonMap*>(std::calloc(1, sizeof(QuillmarkJsonMap)));
}

bool hasText(const char* text) { return text != nullptr && text[0] != '\0'; }

bool isName(const char* name, const char* builtIn) { return strcasecmp(name, builtIn) == 0; }

// Copies at most size - 1 characters and always terminates.
void copyCut(char* buffer, std::size_t size, const char* text) {
    std::size_t length = text == nullptr ? 0 : strnlen(text, size - 1);
    if (length > 0) {
        std::memcpy(buffer, text, length);
    }
    buffer[length] = '\0';
}

// Formats a library path into a 512-char buffer. False when it does not fit:
// a cut path could name another file, so the caller must not use it.
bool formLibraryPath(char (&buffer)[kQuillmarkLibraryPathSize], const std::string& path) {
    if (path.size() >= kQuillmarkLibraryPathSize) {
        buffer[0] = '\0';
        printfColorErrorLine("Adapter path too long: ", path.c_str());
        return false;
    }
    std::memcpy(buffer, path.c_str(), path.size() + 1);
    return true;
}

std::string copyPathOf(const char* adapterName, const char* sessionId) {
    return std::string(CopyPath) + "/" + adapterName + "-" + sessionId + ".dylib";
}

// Discards the answer built so far and answers "result" alone.
QuillmarkJsonMap* resetAnswer(QuillmarkJsonMap*& answer, int line, const char* result) {
    printfColorLine("reset Quillmark Json at file: ", kUnit);
    printfColorLine("reset Quillmark Json at line: ", line);
    QuillmarkJsonFinal(answer);
    answer = newMap();
    if (answer == nullptr) {
        reportMemoryFail(kUnit, __LINE__);
        return nullptr;
    }
    addQuillmarkJsonMapUnit(answer, "result", result);
    return answer;
}

QuillmarkJsonMap* resetAnswer(QuillmarkJsonMap*& answer, int line, int code) {
    char text[16];
    std::snprintf(text, sizeof text, "%d", code);
    return resetAnswer(answer, line, text);
}

// ---- session table -------------------------------------------------------------

int findSession(const char* sessionId) {
    for (int i = 0; i < kQuillmarkSessionCount; ++i) {
        if (SessionList[i].sessionId != nullptr &&
            std::strcmp(SessionList[i].sessionId, sessionId) == 0) {
            return i;
        }
    }
    return -1;
}

Text newSessionId() {
    printfColorLine("Generate new session id", "");
    for (int attempt = 0; attempt < kMaxSessionIdAttempts; ++attempt) {
        Text id = Quillmark::to_c_unique(genUUID());
        if (!id) {
            return id;
        }
        int clash = -1;
        for (int i = 0; i < kQuillmarkSessionCount && clash < 0; ++i) {
            if (hasText(SessionList[i].sessionId) &&
                std::strcmp(SessionList[i].sessionId, id.get()) == 0) {
                clash = i;
            }
        }
        if (clash < 0) {
            return id;
        }
        printfColorLine("Session id collision index: ", clash);
    }
    return Quillmark::c_nullptr<char>();
}

// Claims the lowest free slot (or the oldest one when all are taken) for the
// new id, which the slot then owns. -1 when no slot can be had.
int claimSlot(Text& newId) {
    int index = -1;
    for (int i = 0; i < kQuillmarkSessionCount && index < 0; ++i) {
        if (!hasText(SessionList[i].sessionId)) {
            index = i;
        }
    }
    if (index < 0) {
        printfColorWarningLine("", "Quillmark slot is full, release the oldest one");
        index = QuillmarkQueue_getQueue();
        if (index == -1) {
            printfColorWarningLine("", "Get the oldest SessionIndex fail");
            return -1;
        }
        QuillmarkReleaseSession(index);
    }
    if (!QuillmarkQueue_setQueue(index)) {
        return -1;
    }
    printfColorLine("Session index: ", index);
    QuillmarkSession& slot = SessionList[index];
    std::free(slot.sessionId);  // an empty id left in a free slot
    slot.sessionId = newId.release();
    slot.initTime = static_cast<int64_t>(currentTime());
    printfColorLine("Init time: ", static_cast<int>(slot.initTime));
    return index;
}

// ---- adapter calls -----------------------------------------------------------

// Calls the slot's adapter with a map: through callJsonMapMethod when it has
// one, else through callMethod with the map's JSON text (for the service's own
// maps, which have none, the map written as JSON). Null when the adapter
// answers null or has no entry point.
Text callAdapter(const QuillmarkSession& slot, QuillmarkJsonMap* map, const char* functionName) {
    if (slot.callJsonMapMethod != nullptr) {
        return Quillmark::to_c_unique(slot.callJsonMapMethod(map, functionName));
    }
    if (slot.callMethod == nullptr) {
        return Quillmark::c_nullptr<char>();
    }
    if (map->jsonText != nullptr) {
        return Quillmark::to_c_unique(slot.callMethod(map->jsonText));
    }
    Text json = Quillmark::to_c_unique(getQuillmarkMapString(map, false));
    if (!json) {
        reportMemoryFail(kUnit, __LINE__);
        return json;
    }
    return Quillmark::to_c_unique(slot.callMethod(json.get()));
}

// A map holding the three entries of one of the service's own calls.
MapHandle serviceCallMap(const char* functionName, const char* functionIndex) {
    MapHandle map(newMap());
    if (map) {
        addQuillmarkJsonMapUnit(map.get(), "functionname", functionName);
        addQuillmarkJsonMapUnit(map.get(), "AdapterJsonKeyCheck", "true");
        addQuillmarkJsonMapUnit(map.get(), "QuillmarkFunctionIndex", functionIndex);
    }
    return map;
}

// ---- loading -------------------------------------------------------------------

// Loads the library for slot index: its own copy when the copy folder is
// private and the copy succeeds, else the installed file. Null when neither
// loads (the lines say why).
void* loadLibrary(QuillmarkSession& slot, const char* installedPath, bool installedFits,
                  const char* copyPath, bool copyFits) {
    void* handle = nullptr;
    bool copied = false;
    const char* reason = nullptr;
    if (!installedFits || !copyFits) {
        // Nothing to copy from, or nowhere to copy to.
    } else if (!isPrivatePath(CopyPath, false, &reason)) {
        // Code is loaded from the copy folder: anyone else able to write there
        // could swap the library, so only a private folder is used.
        printfColorWarningLine("Copy folder is not private: ", reason);
    } else {
        copied = Quillmark_CopyFile(installedPath, copyPath);
    }
    if (copied) {
        printfColorLine("Copy adapter state: ", "Success");
        handle = dlopen(copyPath, RTLD_LAZY);
        if (handle != nullptr) {
            printfColorLine("Copied adapter: ", "Active");
            copyCut(slot.adapterPath, sizeof slot.adapterPath, copyPath);
            return handle;
        }
        printfColorWarningLine("Copied adapter: ", "Inactive");
        printfColorWarningLine("Copied adapter load error: ", dlerror());
        // The slot does not record a copy it could not load, so its release
        // would never remove it.
        showWarningState("Delete adapter state: ", deleteFile(copyPath), "Success", "Fail");
    } else {
        printfColorWarningLine("Copy adapter state: ", "Fail");
    }
    if (installedFits) {
        handle = dlopen(installedPath, RTLD_LAZY);
    }
    if (handle != nullptr) {
        printfColorLine("Origin adapter: ", "Active");
        copyCut(slot.adapterPath, sizeof slot.adapterPath, installedPath);
        return handle;
    }
    printfColorWarningLine("Origin adapter: ", "Inactive");
    const char* error = installedFits ? dlerror() : "adapter path too long";
    std::string errorText = error == nullptr ? "" : error;
    showErrorState("Origin adpater: ", installedFits && isFileExist(installedPath), "Exist",
                   "Not Exist");
    showErrorState("Copied adpater: ", copyFits && isFileExist(copyPath), "Exist", "Not Exist");
    printfColorErrorLine("Adapter load error reason: ", errorText.c_str());
    return nullptr;
}

// Looks an entry point up; a loader error means it is absent.
void* findEntryPoint(void* handle, const char* name) {
    dlerror();
    void* symbol = dlsym(handle, name);
    const char* error = dlerror();
    if (error != nullptr) {
        printfColorWarningLine("[Warning] ", error);
        return nullptr;
    }
    return symbol;
}

// Resolves the adapter of a new session, claims its slot and loads it.
// Returns the slot index, or -1 when the dispatch ends here (answer set).
int loadAdapter(QuillmarkJsonMap* request, Text& newId, QuillmarkJsonMap*& answer) {
    char libDir[kQuillmarkNameSize] = {};
    char comName[kQuillmarkNameSize] = {};
    Text pathId = Quillmark::to_c_unique(getQuillmarkJsonCharType(request, "PathID"));
    char* text = getQuillmarkJsonCharType(request, "LibDir");
    copyCut(libDir, sizeof libDir, text);
    wipeAndFree(text);
    text = getQuillmarkJsonCharType(request, "ComName");
    copyCut(comName, sizeof comName, text);
    wipeAndFree(text);
    sanitize_file_name(libDir, sizeof libDir);
    sanitize_file_name(comName, sizeof comName);
    printfColorLine("Adapter folder: ", libDir);
    printfColorLine("Adapter name: ", comName);

    if (hasText(pathId.get())) {
        printfColorLine("Path id mode: ", "Active");
        QuillmarkSession_searchPathTable(pathId.get(), libDir, comName);
    } else {
        printfColorLine("Path id check location mode: ", "Active");
        if (!QuillmarkSession_isInPathTable(libDir, comName)) {
            printfColorLine("Out of path table connection: ", "Reject");
            resetAnswer(answer, __LINE__, kQuillmarkOutOfPathTable);
            return -1;
        }
    }
    if (libDir[0] == '\0' || comName[0] == '\0') {
        printfColorLine("No path information connection: ", "Reject");
        resetAnswer(answer, __LINE__, kQuillmarkOutOfPathTable);
        return -1;
    }

    int index = claimSlot(newId);
    if (index < 0) {
        return -1;
    }
    QuillmarkSession& slot = SessionList[index];
    const std::string installed = std::string(ExecutePath) + "/" + libDir + "/" + comName + ".dylib";
    const std::string copy = copyPathOf(comName, slot.sessionId);
    printfColorLine("Original adapter: ", installed.c_str());
    printfColorLine("Copy adapter: ", copy.c_str());
    char installedPath[kQuillmarkLibraryPathSize];
    char copyPath[kQuillmarkLibraryPathSize];
    bool installedFits = formLibraryPath(installedPath, installed);
    bool copyFits = formLibraryPath(copyPath, copy);

    void* handle = loadLibrary(slot, installedPath, installedFits, copyPath, copyFits);
    if (handle == nullptr) {
        QuillmarkReleaseSession(index);
        resetAnswer(answer, __LINE__, kQuillmarkLoadFail);
        return -1;
    }
    slot.libraryHandle = handle;
    slot.adapterName = newMem(comName);
    if (slot.adapterName == nullptr) {
        reportMemoryFail(kUnit, __LINE__);
        QuillmarkReleaseSession(index);
        return -1;
    }

    slot.callMethod = reinterpret_cast<QuillmarkCallMethod>(findEntryPoint(handle, "callMethod"));
    slot.callJsonMapMethod =
        reinterpret_cast<QuillmarkCallJsonMapMethod>(findEntryPoint(handle, "callJsonMapMethod"));
    showNormalState("Json string callMethod: ", slot.callMethod != nullptr, "Active", "Inactive");
    showNormalState("Json map callMethod: ", slot.callJsonMapMethod != nullptr, "Active",
                    "Inactive");
    if (slot.callJsonMapMethod != nullptr) {
        printfColorLine("Json map init: ", "Active");
    } else if (slot.callMethod != nullptr) {
        printfColorLine("Json string init: ", "Active");
    } else {
        printfColorWarningLine("", "All callMethod load fail");
        QuillmarkReleaseSession(index);
        resetAnswer(answer, __LINE__, kQuillmarkNoEntryPoint);
        return -1;
    }
    return index;
}

// ---- version gate --------------------------------------------------------------

// A minimum passes when it is not higher than the actual version.
bool versionPasses(int result) { return result == 0 || result == -1; }

// Asks the new session's adapter for its version and checks the page's
// minimum versions. False when the dispatch ends here (slot released).
bool versionGate(int index, QuillmarkJsonMap* request, QuillmarkJsonMap*& answer) {
    QuillmarkSession& slot = SessionList[index];
    char version[512] = {};
    {
        MapHandle map = serviceCallMap("Quillmark_GetVersion", "-1");
        if (!map) {
            reportMemoryFail(kUnit, __LINE__);
            QuillmarkReleaseSession(index);
            return false;
        }
        Text reply = callAdapter(slot, map.get(), "Quillmark_GetVersion");
        copyCut(version, sizeof version, reply.get());
    }
    if (version[0] == '\0') {
        printfColorWarningLine("Init adapter: ", "Fail");
        QuillmarkReleaseSession(index);
        return false;
    }
    slot.adapterVersion = newMem(version);
    if (slot.adapterVersion == nullptr) {
        reportMemoryFail(kUnit, __LINE__);
        QuillmarkReleaseSession(index);
        return false;
    }
    const int64_t code = charToLong(version);
    if (!isCharToLongError() && code >= kQuillmarkAdapterCodeFirst &&
        code <= kQuillmarkAdapterCodeLast) {
        printfColorWarningLine("Parse component version error: ", static_cast<int>(code));
        QuillmarkReleaseSession(index);
        resetAnswer(answer, __LINE__, static_cast<int>(code));
        return false;
    }
    printfColorLine("Extract component version: ", "Success");

    Text installer = Quillmark::to_c_unique(getQuillmarkJsonCharType(request, "InstallerName"));
    Text minServer = Quillmark::to_c_unique(getQuillmarkJsonCharType(request, "minServerVersion"));
    Text minLib = Quillmark::to_c_unique(getQuillmarkJsonCharType(request, "minLibVersion"));
    if (installer) {
        sanitize_file_name(installer.get(), std::strlen(installer.get()));
    }
    const char* minLibVersion = hasText(minLib.get()) ? minLib.get() : "0.0.0.0";

    const int serverCheck = checkVersion(minServer.get(), kQuillmarkServerVersion);
    addQuillmarkJsonMapUnit(answer, "ServerVersion", kQuillmarkServerVersion);
    addQuillmarkJsonMapUnit(answer, "LibVersion", version);
    printfColorWarningLine("Mini server version: ", minServer ? minServer.get() : "");
    printfColorWarningLine("Real server version: ", kQuillmarkServerVersion);
    if (!versionPasses(serverCheck)) {
        printfColorWarningLine("Verify server version: ", "Fail");
        QuillmarkReleaseSession(index);
        resetAnswer(answer, __LINE__, kQuillmarkServerVersionFail);
        return false;
    }
    printfColorLine("Verify server version: ", "Pass");

    const int adapterCheck = checkVersion(minLibVersion, version);
    printfColorWarningLine("Mini adapter version: ", minLibVersion);
    printfColorWarningLine("Real adapter version: ", version);
    if (!versionPasses(adapterCheck)) {
        printfColorWarningLine("Verify adapter version: ", "Fail");
        QuillmarkReleaseSession(index);
        resetAnswer(answer, __LINE__, kQuillmarkAdapterVersionFail);
        return false;
    }
    printfColorLine("Verify adapter version: ", "Pass");

    if (hasText(installer.get())) {
        printfColorLine("InstallerName: ", installer.get());
        const std::string path = std::string(ExecutePath) + "/" + installer.get() + "Version.txt";
        printfColorLine("InstallerVersionFile: ", path.c_str());
        Text installerVersion = Quillmark::to_c_unique(readFile(path.c_str(), "r"));
        printfColorLine("InstallerVersion: ", installerVersion ? installerVersion.get() : "");
        addQuillmarkJsonMapUnit(answer, "InstallerVersion", installerVersion.get());
        slot.installerVersion = installerVersion.release();
    }
    return true;
}

// ---- dispatch ------------------------------------------------------------------

QuillmarkJsonMap* setValue(QuillmarkJsonMap* request, QuillmarkJsonMap*& answer) {
    Text channel = Quillmark::to_c_unique(getQuillmarkJsonCharType(request, "channel"));
    if (!channel) {
        return resetAnswer(answer, __LINE__, kQuillmarkMissingKey);
    }
    Text domainList = Quillmark::to_c_unique(getQuillmarkJsonCharType(request, "domain_list"));
    if (!domainList) {
        return resetAnswer(answer, __LINE__, kQuillmarkMissingKey);
    }
    const int timeout = getQuillmarkJsonIntType(request, "timeout");
    char* value = getQuillmarkJsonCharType(request, "value");
    if (value == nullptr) {
        return resetAnswer(answer, __LINE__, kQuillmarkMissingKey);
    }
    const int code = QuillmarkValue_set_value(channel.get(), domainList.get(), timeout, value);
    wipeAndFree(value);
    return resetAnswer(answer, __LINE__, code);
}

QuillmarkJsonMap* getValue(QuillmarkJsonMap* request, const char* origin,
                           QuillmarkJsonMap*& answer) {
    Text channel = Quillmark::to_c_unique(getQuillmarkJsonCharType(request, "channel"));
    if (!channel) {
        return resetAnswer(answer, __LINE__, kQuillmarkMissingKey);
    }
    char* value = QuillmarkValue_get_value(channel.get(), origin);
    if (value == nullptr) {
        return resetAnswer(answer, __LINE__, kQuillmarkInvalidSession);
    }
    resetAnswer(answer, __LINE__, value);
    // The stored value is kept encrypted; its plain copy does not outlive the call.
    wipeAndFree(value);
    return answer;
}

void addVersions(QuillmarkJsonMap* answer, const QuillmarkSession& slot) {
    addQuillmarkJsonMapUnit(answer, "ServerVersion", kQuillmarkServerVersion);
    addQuillmarkJsonMapUnit(answer, "LibVersion", slot.adapterVersion);
    addQuillmarkJsonMapUnit(answer, "InstallerVersion", slot.installerVersion);
}

// Forwards a page's call to the session's adapter and answers its text.
QuillmarkJsonMap* forwardToAdapter(int index, QuillmarkJsonMap* request, const char* functionName,
                                   QuillmarkJsonMap*& answer) {
    Text reply = callAdapter(SessionList[index], request, functionName);
    if (!reply) {
        printfColorWarningLine("Component result: ", "NULL");
    }
    const char* result = reply ? reply.get() : "";
    const bool hide = getQuillmarkJsonBoolType(request, "hide_result");
    const std::size_t length = std::strlen(result);
    Text mask;
    if (hide) {
        mask = Quillmark::make_c_unique<char>(length + 1);
        if (!mask) {
            reportMemoryFail(kUnit, __LINE__);
            return answer;
        }
        std::memset(mask.get(), '*', length);
        mask.get()[length] = '\0';
    }
    const char* label =
        std::strchr(result, '\n') != nullptr ? " Component result:\n" : " Component result: ";
    printfColorLine(label, 138, hide ? mask.get() : result);
    addQuillmarkJsonMapUnit(answer, "result", result);
    if (hide && reply) {
        secureWipe(reply.get(), length);
    }
    return answer;
}

QuillmarkJsonMap* existingSession(int index, QuillmarkJsonMap* request, const char* origin,
                                  const char* functionName, QuillmarkJsonMap*& answer) {
    printfColorLine("Find the loaded adapter", "");
    if (isName(functionName, "QuillmarkForceRelease")) {
        printfColorLine("Force release: ", "Active");
        QuillmarkReleaseSession(index);
        return answer;
    }
    if (isName(functionName, "QuillmarkClose") || isName(functionName, "QuillmarkRelease")) {
        if (SessionList[index].browserMode == 0) {
            QuillmarkReleaseSession(index);
        } else {
            printfColorLine("[Browser mode] Skip release process", "");
        }
        return answer;
    }
    if (isName(functionName, "setQuillmarkValue")) {
        return setValue(request, answer);
    }
    if (isName(functionName, "getQuillmarkValue")) {
        return getValue(request, origin, answer);
    }
    if (isName(functionName, "QuillmarkEcho") || isName(functionName, "Echo")) {
        printfColorLine("Browser mode: ", "Active");
        addVersions(answer, SessionList[index]);
        addQuillmarkJsonMapUnit(answer, "result", kQuillmarkResultOk);
        return answer;
    }
    return forwardToAdapter(index, request, functionName, answer);
}

QuillmarkJsonMap* newSession(Text& newId, QuillmarkJsonMap* request, const char* functionName,
                             QuillmarkJsonMap*& answer) {
    if (isName(functionName, "QuillmarkClose") || isName(functionName, "QuillmarkForceRelease") ||
        isName(functionName, "QuillmarkRelease")) {
        printfColorLine("No specific adapter to release", "");
        return answer;
    }
    const int index = loadAdapter(request, newId, answer);
    if (index < 0) {
        return answer;
    }
    if (!versionGate(index, request, answer)) {
        return answer;
    }
    if (isName(functionName, "QuillmarkEcho") || isName(functionName, "Echo")) {
        const long mode = getQuillmarkJsonLongType(request, "QuillmarkMode");
        SessionList[index].browserMode = mode == 1 ? 1 : 0;
        addQuillmarkJsonMapUnit(answer, "result", kQuillmarkResultOk);
        return answer;
    }
    return forwardToAdapter(index, request, functionName, answer);
}

QuillmarkJsonMap* dispatch(QuillmarkJsonMap* request, const char* origin) {
    QuillmarkJsonMap* answer = newMap();
    if (answer == nullptr) {
        reportMemoryFail(kUnit, __LINE__);
        return nullptr;
    }
    showQuillmarkJsonMap(request);

    Text requestId = Quillmark::to_c_unique(getQuillmarkJsonCharType(request, "SessionId"));
    Text newId;
    int index = -1;
    if (hasText(requestId.get())) {
        index = findSession(requestId.get());
        if (index < 0) {
            printfColorErrorLine("Invalid session id: ", requestId.get());
            addQuillmarkJsonMapUnit(answer, "result", kQuillmarkInvalidSession);
            return answer;
        }
    } else {
        newId = newSessionId();
        if (!newId) {
            reportMemoryFail(kUnit, __LINE__);
            return answer;
        }
        addQuillmarkJsonMapUnit(answer, "SessionID", newId.get());
    }
    printfColorLine("Session id: ", index >= 0 ? requestId.get() : newId.get());

    Text name = Quillmark::to_c_unique(getQuillmarkJsonCharType(request, "FunctionName"));
    if (!name) {
        // Every branch compares or forwards a name: a missing one is the
        // empty name, which no built-in name matches.
        printfColorWarningLine("FunctionName: ", "Missing");
    }
    const char* functionName = name ? name.get() : "";
    if (index >= 0) {
        return existingSession(index, request, origin, functionName, answer);
    }
    return newSession(newId, request, functionName, answer);
}

// Splits a version at "." (a "," counts as "."), after dropping its first
// blank; empty parts are dropped.
std::vector<std::string> versionParts(const char* version) {
    std::string text(version);
    const std::size_t blank = text.find(' ');
    if (blank != std::string::npos) {
        text.erase(blank, 1);
    }
    for (char& c : text) {
        if (c == ',') {
            c = '.';
        }
    }
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('.', start);
        if (end == std::string::npos) {
            end = text.size();
        }
        if (end > start) {
            parts.push_back(text.substr(start, end - start));
        }
        start = end + 1;
    }
    return parts;
}

enum class PartRead { Ok, Invalid, OutOfRange };

// Reads a part as a standard string-to-int conversion does: leading blanks,
// an optional sign, the digits; what follows them is ignored.
PartRead readVersionPart(const std::string& part, int& number) {
    const char* start = part.c_str();
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(start, &end, 10);
    if (end == start) {
        return PartRead::Invalid;
    }
    if (errno == ERANGE || value < INT_MIN || value > INT_MAX) {
        return PartRead::OutOfRange;
    }
    number = static_cast<int>(value);
    return PartRead::Ok;
}

}  // namespace

// ---- public entries ---------------------------------------------------------------

void QuillmarkSession_Init(const char* copyPath, const char* executePath) {
    setLog("VALTHERONQuillmark", "QuillmarkSession");
    if (copyPath == nullptr) {
        reportNullParameter("inputCopyPath", kUnit, __LINE__);
        return;
    }
    if (executePath == nullptr) {
        reportNullParameter("inputExecutePath", kUnit, __LINE__);
        return;
    }
    std::lock_guard<std::mutex> guard(QuillmarkSessionLock);
    copyCut(CopyPath, sizeof CopyPath, copyPath);
    // Libraries are loaded from here: only the service's user may write in it.
    // An existing folder is fine; whether it is private is checked before
    // every copy.
    mkdir(CopyPath, 0700);
    copyCut(ExecutePath, sizeof ExecutePath, executePath);
    QuillmarkValue_init();
}

QuillmarkJsonMap* QuillmarkSession_Process(uint32_t processId, QuillmarkJsonMap* request,
                                           const char* origin) {
    (void)processId;
    if (request == nullptr) {
        reportNullParameter("JsonMap", kUnit, __LINE__);
        return nullptr;
    }
    if (origin == nullptr) {
        reportNullParameter("Origin", kUnit, __LINE__);
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(QuillmarkSessionLock);
    return dispatch(request, origin);
}

void QuillmarkSession_Final() {
    std::lock_guard<std::mutex> guard(QuillmarkSessionLock);
    printfColorLine("[QuillmarkFinal] ", "Start release all adapters");
    for (int index = QuillmarkQueue_getQueue(); index != -1; index = QuillmarkQueue_getQueue()) {
        QuillmarkReleaseSession(index);
    }
}

void QuillmarkReleaseSession(int index) {
    printfColorLine("Release session index: ", index);
    if (index < 0 || index >= kQuillmarkSessionCount) {
        return;
    }
    QuillmarkSession_freeSession(index);
    QuillmarkQueue_removeQueue(index);
}

void QuillmarkSession_freeSession(int index) {
    if (index < 0 || index >= kQuillmarkSessionCount) {
        return;
    }
    QuillmarkSession& slot = SessionList[index];
    if (slot.sessionId == nullptr) {
        return;
    }
    slot.browserMode = 0;
    // This session's own copy is CopyPath/<name>-<id>.dylib; note its name
    // before the id goes, so that no other file is ever deleted.
    const std::string ownCopyPrefix = std::string(CopyPath) + "/";
    const std::string ownCopySuffix = std::string("-") + slot.sessionId + ".dylib";

    printfColorLine("Release Session id: ", slot.sessionId);
    std::free(slot.sessionId);
    slot.sessionId = nullptr;
    printfColorLine("Release AdapterName: ", slot.adapterName);
    std::free(slot.adapterName);
    slot.adapterName = nullptr;
    printfColorLine("Release Adapter Version: ", slot.adapterVersion);
    std::free(slot.adapterVersion);
    slot.adapterVersion = nullptr;
    printfColorLine("Release Installer Version: ",
                    slot.installerVersion != nullptr ? slot.installerVersion : "");
    std::free(slot.installerVersion);
    slot.installerVersion = nullptr;

    {
        MapHandle map = serviceCallMap("Quillmark_Release", "-3");
        if (!map) {
            reportMemoryFail(kUnit, __LINE__);
            return;
        }
        // The release call exists only on the map entry point; an adapter with
        // callMethod alone is unloaded without one.
        if (slot.callJsonMapMethod != nullptr) {
            Text reply = Quillmark::to_c_unique(slot.callJsonMapMethod(map.get(), "Quillmark_Release"));
        }
    }
    slot.callMethod = nullptr;
    slot.callJsonMapMethod = nullptr;
    slot.initTime = 0;

    showWarningState("Release adapter state: ", CP_FreeLibrary(slot.libraryHandle), "Success",
                     "Fail");
    slot.libraryHandle = nullptr;

    const std::string path = slot.adapterPath;
    const bool ownCopy = path.size() > ownCopyPrefix.size() + ownCopySuffix.size() &&
                         path.compare(0, ownCopyPrefix.size(), ownCopyPrefix) == 0 &&
                         path.compare(path.size() - ownCopySuffix.size(), ownCopySuffix.size(),
                                      ownCopySuffix) == 0;
    const bool removed = ownCopy && deleteFile(slot.adapterPath);
    showWarningState("Delete adapter state: ", removed, "Success", "Fail");
    slot.adapterPath[0] = '\0';
}

bool CP_FreeLibrary(void* handle) {
    if (handle == nullptr) {
        printfColorWarningLine("FreeLibrary: ", "NULL");
        return true;
    }
    if (dlclose(handle) != 0) {
        const char* error = dlerror();
        if (error != nullptr) {
            printfColorWarningLine("Free library error code: ", error);
            return false;
        }
    }
    return true;
}

bool QuillmarkSession_pathTableRow(std::size_t index, const char** pathId, const char** libDir,
                                   const char** comName) {
    if (index >= sizeof PathTable / sizeof PathTable[0]) return false;
    *pathId = PathTable[index].pathId;
    *libDir = PathTable[index].libDir;
    *comName = PathTable[index].comName;
    return true;
}

void QuillmarkSession_searchPathTable(const char* pathId, char* libDir, char* comName) {
    if (pathId == nullptr) {
        reportNullParameter("PathID", kUnit, __LINE__);
        return;
    }
    if (libDir == nullptr) {
        reportNullParameter("LibDir", kUnit, __LINE__);
        return;
    }
    if (comName == nullptr) {
        reportNullParameter("ComName", kUnit, __LINE__);
        return;
    }
    libDir[0] = '\0';
    comName[0] = '\0';
    for (const PathTableRow& row : PathTable) {
        if (strcasecmp(row.pathId, pathId) == 0) {
            copyCut(libDir, kQuillmarkNameSize, row.libDir);
            copyCut(comName, kQuillmarkNameSize, row.comName);
        }
    }
}

bool QuillmarkSession_isInPathTable(const char* libDir, const char* comName) {
    if (libDir == nullptr) {
        reportNullParameter("LibDir", kUnit, __LINE__);
        return false;
    }
    if (comName == nullptr) {
        reportNullParameter("ComName", kUnit, __LINE__);
        return false;
    }
    for (const PathTableRow& row : PathTable) {
        const bool match = strcasecmp(libDir, row.libDir) == 0 && strcasecmp(comName, row.comName) == 0;
        printfColorWarningLine("Path table compare: ", match ? "Success" : "Fail");
        printfColorWarningLine("Lib: ", row.libDir);
        printfColorWarningLine("Component: ", row.comName);
        if (match) {
            return true;
        }
    }
    return false;
}

void sanitize_file_name(char* text, std::size_t capacity) {
    if (text == nullptr) {
        return;
    }
    static constexpr char kForbidden[] = "<>:\"/\\|?*;&$`'";
    std::size_t write = 0;
    for (std::size_t read = 0; read < capacity && text[read] != '\0'; ++read) {
        if (std::strchr(kForbidden, text[read]) == nullptr) {
            text[write++] = text[read];
        }
    }
    for (std::size_t i = write; i < capacity; ++i) {
        text[i] = '\0';
    }
    if (write == 2 && text[0] == '.' && text[1] == '.') {
        text[0] = '\0';
        text[1] = '\0';
    }
}

int checkVersion(const char* a, const char* b) {
    if (a == nullptr || b == nullptr) {
        return kQuillmarkInvalidSession;
    }
    const std::vector<std::string> partsA = versionParts(a);
    const std::vector<std::string> partsB = versionParts(b);
    if (partsA.size() != partsB.size()) {
        printfColorErrorLine("both versions have different formats", "");
        return 3;
    }
    std::vector<int> numbers;
    numbers.reserve(partsA.size() * 2);
    for (const std::vector<std::string>* parts : {&partsA, &partsB}) {
        for (const std::string& part : *parts) {
            int number = 0;
            const PartRead read = readVersionPart(part, number);
            if (read == PartRead::Invalid) {
                printfColorErrorLine("invalid version format", "");
                return 3;
            }
            if (read == PartRead::OutOfRange) {
                printfColorErrorLine("version out of range", "");
                return 3;
            }
            numbers.push_back(number);
        }
    }
    const std::size_t count = partsA.size();
    for (std::size_t i = 0; i < count; ++i) {
        if (numbers[i] < numbers[count + i]) {
            return -1;
        }
        if (numbers[i] > numbers[count + i]) {
            return 1;
        }
    }
    return 0;
}
