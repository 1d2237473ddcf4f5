// AdapterLibrary: loading, calling and releasing a session's adapter
// (contracts in session/AdapterLibrary.h).
#include "session/AdapterLibrary.h"

#include <dlfcn.h>

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <string>

#include "map/TypedAccess.h"
#include "platform/Platform.h"
#include "session/Answer.h"
#include "session/PathTable.h"
#include "session/QuillmarkQueue.h"
#include "session/ResultCodes.h"
#include "util/Clock.h"
#include "util/Console.h"
#include "util/Files.h"
#include "util/Folders.h"
#include "util/Text.h"

namespace {

constexpr const char* kUnit = "QuillmarkSession";

using Text = Quillmark::c_unique<char>;

bool hasText(const char* text) { return text != nullptr && text[0] != '\0'; }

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

// The session's own copy: <copy folder>/<adapter name>-<session id>.dylib.
std::string copyPathOf(const std::string& folder, const char* adapterName, const char* sessionId) {
    return folder + "/" + adapterName + "-" + sessionId + ".dylib";
}

// Claims the lowest free slot (or, when all are taken, the one
// sessionToEvict gives up) for the new id of a session of origin; the slot
// then owns the id and a copy of the origin. -1 when no slot can be had.
int claimSlot(Text& newId, const char* origin) REQUIRES(QuillmarkSessionLock) {
    Text originCopy = Quillmark::to_c_unique(newMem(origin));
    if (!originCopy) {
        reportMemoryFail(kUnit, __LINE__);
        return -1;
    }
    int index = -1;
    for (int i = 0; i < kQuillmarkSessionCount && index < 0; ++i) {
        if (!hasText(SessionList[i].sessionId)) {
            index = i;
        }
    }
    if (index < 0) {
        printfColorWarningLine("", "Quillmark slot is full, release the oldest one");
        index = sessionToEvict(origin);
        if (index == -1) {
            printfColorWarningLine("", "Get the oldest SessionIndex fail");
            return -1;
        }
        if (index != QuillmarkQueue_getQueue()) {
            printfColorWarningLine("Oldest session of the same origin: ", origin);
        }
        QuillmarkReleaseSession(index);
    }
    if (!QuillmarkQueue_setQueue(index)) {
        return -1;
    }
    assert(index >= 0 && index < kQuillmarkSessionCount);
    printfColorLine("Session index: ", index);
    QuillmarkSession& slot = SessionList[index];
    std::free(slot.sessionId);  // an empty id left in a free slot
    slot.sessionId = newId.release();
    std::free(slot.origin);
    slot.origin = originCopy.release();
    slot.initTime = static_cast<int64_t>(currentTime());
    printfColorLine("Init time: ", static_cast<int>(slot.initTime));
    return index;
}

// Loads the library for the slot: its own copy when the copy folder is
// private and the copy succeeds, else the installed file. Null when neither
// loads (the lines say why).
void* loadLibrary(QuillmarkSession& slot, const char* installedPath, bool installedFits,
                  const char* copyPath, bool copyFits) {
    void* handle = nullptr;
    bool copied = false;
    const char* reason = nullptr;
    if (!installedFits || !copyFits) {
        // Nothing to copy from, or nowhere to copy to.
    } else if (!isPrivatePath(copyFolder().c_str(), false, &reason)) {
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
            ArrayCopy(slot.adapterPath, sizeof slot.adapterPath, copyPath);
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
        ArrayCopy(slot.adapterPath, sizeof slot.adapterPath, installedPath);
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

// The folder and name of the adapter a new session asks for, checked; false
// when the dispatch ends here (answer set to 61009).
bool resolveAdapter(QuillmarkJsonMap* request, char (&libDir)[kQuillmarkNameSize],
                    char (&comName)[kQuillmarkNameSize], QuillmarkJsonMap*& answer) {
    Text pathId = Quillmark::to_c_unique(getQuillmarkJsonCharType(request, "PathID"));
    {
        // The page's texts are wiped: only the checked copies stay.
        Quillmark::WipedText text(getQuillmarkJsonCharType(request, "LibDir"));
        ArrayCopy(libDir, sizeof libDir, text.get());
        text.reset(getQuillmarkJsonCharType(request, "ComName"));
        ArrayCopy(comName, sizeof comName, text.get());
    }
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
            return false;
        }
    }
    if (libDir[0] == '\0' || comName[0] == '\0') {
        printfColorLine("No path information connection: ", "Reject");
        resetAnswer(answer, __LINE__, kQuillmarkOutOfPathTable);
        return false;
    }
    return true;
}

}  // namespace

int loadAdapter(QuillmarkJsonMap* request, const char* origin, Text& newId,
                QuillmarkJsonMap*& answer) {
    char libDir[kQuillmarkNameSize] = {};
    char comName[kQuillmarkNameSize] = {};
    if (!resolveAdapter(request, libDir, comName, answer)) {
        return -1;
    }

    const int index = claimSlot(newId, origin);
    if (index < 0) {
        return -1;
    }
    QuillmarkSession& slot = SessionList[index];
    const std::string installed = std::string(ExecutePath) + "/" + libDir + "/" + comName + ".dylib";
    const std::string copy = copyPathOf(copyFolder(), comName, slot.sessionId);
    printfColorLine("Original adapter: ", installed.c_str());
    printfColorLine("Copy adapter: ", copy.c_str());
    char installedPath[kQuillmarkLibraryPathSize];
    char copyPath[kQuillmarkLibraryPathSize];
    const bool installedFits = formLibraryPath(installedPath, installed);
    const bool copyFits = formLibraryPath(copyPath, copy);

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

QuillmarkJsonMapHandle serviceCallMap(const char* functionName, const char* functionIndex) {
    QuillmarkJsonMapHandle map(newQuillmarkJsonMap());
    if (map) {
        addQuillmarkJsonMapUnit(map.get(), "functionname", functionName);
        addQuillmarkJsonMapUnit(map.get(), "AdapterJsonKeyCheck", "true");
        addQuillmarkJsonMapUnit(map.get(), "QuillmarkFunctionIndex", functionIndex);
    }
    return map;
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
    // This session's own copy is <copy folder>/<name>-<id>.dylib; note its
    // name before the id goes, so that no other file is ever deleted.
    const std::string ownCopyPrefix = copyFolder() + "/";
    const std::string ownCopySuffix = std::string("-") + slot.sessionId + ".dylib";

    printfColorLine("Release Session id: ", slot.sessionId);
    std::free(slot.sessionId);
    slot.sessionId = nullptr;
    std::free(slot.origin);
    slot.origin = nullptr;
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
        QuillmarkJsonMapHandle map = serviceCallMap("Quillmark_Release", "-3");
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
