// AdapterLibrary: loading, calling and releasing a session's adapter
// (contracts in session/AdapterLibrary.h).
#include "session/AdapterLibrary.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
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

// Signalled (under the table lock) whenever a slot's last pin goes or its
// release ends; shutdown waits on it for running calls.
Quillmark::CondVar slotsChanged;
std::atomic<void (*)(const char*)> releasedHook{nullptr};

// The release of one session's parts, on the thread that owns the release:
// the lines, the adapter's release call and the unload under the slot's call
// lock, then its own copy deleted.
void releaseAdapter(int index, const char* sessionId, const char* adapterName,
                    const char* adapterVersion, const char* installerVersion,
                    const AdapterEntryPoints& entry, void* handle, const std::string& path)
    EXCLUDES(QuillmarkSessionLock) {
    // This session's own copy is <copy folder>/<name>-<id>.dylib; only that
    // file is ever deleted.
    const std::string ownCopyPrefix = copyFolder() + "/";
    const std::string ownCopySuffix = std::string("-") + sessionId + ".dylib";
    if (auto hook = releasedHook.load()) hook(sessionId);

    printfColorLine("Release Session id: ", sessionId);
    printfColorLine("Release AdapterName: ", adapterName);
    printfColorLine("Release Adapter Version: ", adapterVersion);
    printfColorLine("Release Installer Version: ", installerVersion != nullptr ? installerVersion : "");

    bool unloaded = false;
    {
        Quillmark::MutexLock call(&SessionCallLocks[index]);
        QuillmarkJsonMapHandle map = serviceCallMap("Quillmark_Release", "-3");
        if (!map) {
            reportMemoryFail(kUnit, __LINE__);
        } else if (entry.callJsonMapMethod != nullptr) {
            // The release call exists only on the map entry point; an adapter
            // with callMethod alone is unloaded without one.
            Text reply = Quillmark::to_c_unique(entry.callJsonMapMethod(map.get(), "Quillmark_Release"));
        }
        unloaded = CP_FreeLibrary(handle);
    }
    showWarningState("Release adapter state: ", unloaded, "Success", "Fail");

    const bool ownCopy = path.size() > ownCopyPrefix.size() + ownCopySuffix.size() &&
                         path.compare(0, ownCopyPrefix.size(), ownCopyPrefix) == 0 &&
                         path.compare(path.size() - ownCopySuffix.size(), ownCopySuffix.size(),
                                      ownCopySuffix) == 0;
    const bool removed = ownCopy && deleteFile(path.c_str());
    showWarningState("Delete adapter state: ", removed, "Success", "Fail");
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

// The session's own copy: <copy folder>/<adapter name>-<session id>.dylib.
std::string copyPathOf(const std::string& folder, const char* adapterName, const char* sessionId) {
    return folder + "/" + adapterName + "-" + sessionId + ".dylib";
}

// Claims the lowest free slot (or, when all are taken, the idle one
// sessionToEvict gives up, released first) for the new id of a session of
// origin; the slot then owns the id and a copy of the origin and is pinned by
// the caller. -1 when no slot can be had (answer set to 61908 when every
// session is busy).
int claimSlot(Text& newId, const char* origin, QuillmarkJsonMap*& answer)
    EXCLUDES(QuillmarkSessionLock) {
    Text originCopy = Quillmark::to_c_unique(newMem(origin));
    if (!originCopy) {
        reportMemoryFail(kUnit, __LINE__);
        return -1;
    }
    // Each round either claims a slot or releases one; another request may
    // claim the released slot first, so a few rounds may be needed.
    for (int round = 0; round <= kQuillmarkSessionCount; ++round) {
        int evicted = -1;
        {
            Quillmark::MutexLock hold(&QuillmarkSessionLock);
            int index = -1;
            for (int i = 0; i < kQuillmarkSessionCount && index < 0; ++i) {
                if (isFreeSlot(SessionList[i])) index = i;
            }
            if (index >= 0) {
                if (!QuillmarkQueue_setQueue(index)) return -1;
                printfColorLine("Session index: ", index);
                QuillmarkSession& slot = SessionList[index];
                slot.sessionId = std::move(newId);
                slot.origin = std::move(originCopy);
                slot.initTime = static_cast<int64_t>(currentTime());
                slot.busy = 1;
                printfColorLine("Init time: ", static_cast<int>(slot.initTime));
                return index;
            }
            printfColorWarningLine("", "Quillmark slot is full, release the oldest one");
            evicted = sessionToEvict(origin);
            if (evicted == -1) {
                printfColorWarningLine("Every session is running a call, new session refused: ",
                                       origin);
                resetAnswer(answer, __LINE__, kQuillmarkSessionsBusy);
                return -1;
            }
            if (evicted != QuillmarkQueue_getQueue()) {
                printfColorWarningLine("Oldest session of the same origin: ", origin);
            }
            // An idle slot: nothing pins it, so this request owns its release.
            const bool owned = QuillmarkDetachSession(evicted);
            assert(owned);
            (void)owned;
        }
        QuillmarkRunRelease(evicted);
    }
    return -1;
}

// Loads the library for the slot: its own copy when the copy folder is
// private and the copy succeeds, else the installed file. Null when neither
// loads (the lines say why).
void* loadLibrary(std::string& loadedPath, const char* installedPath, bool installedFits,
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
            loadedPath = copyPath;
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
        loadedPath = installedPath;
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

SessionPin loadAdapter(QuillmarkJsonMap* request, const char* origin, Text& newId,
                       QuillmarkJsonMap*& answer) {
    char libDir[kQuillmarkNameSize] = {};
    char comName[kQuillmarkNameSize] = {};
    if (!resolveAdapter(request, libDir, comName, answer)) {
        return SessionPin();
    }

    SessionPin pin(claimSlot(newId, origin, answer));
    if (!pin) {
        return pin;
    }
    const int index = pin.index();
    std::string installed;
    std::string sessionId;
    {
        Quillmark::MutexLock hold(&QuillmarkSessionLock);
        installed = std::string(ExecutePath) + "/" + libDir + "/" + comName + ".dylib";
        sessionId = SessionList[index].sessionId.get();
    }
    const std::string copy = copyPathOf(copyFolder(), comName, sessionId.c_str());
    printfColorLine("Original adapter: ", installed.c_str());
    printfColorLine("Copy adapter: ", copy.c_str());
    char installedPath[kQuillmarkLibraryPathSize];
    char copyPath[kQuillmarkLibraryPathSize];
    const bool installedFits = formLibraryPath(installedPath, installed);
    const bool copyFits = formLibraryPath(copyPath, copy);

    std::string loadedPath;
    void* handle = loadLibrary(loadedPath, installedPath, installedFits, copyPath, copyFits);
    if (handle == nullptr) {
        pin.release();
        resetAnswer(answer, __LINE__, kQuillmarkLoadFail);
        return SessionPin();
    }
    AdapterEntryPoints entry;
    bool named = false;
    {
        Quillmark::MutexLock hold(&QuillmarkSessionLock);
        QuillmarkSession& slot = SessionList[index];
        slot.libraryHandle = handle;
        ArrayCopy(slot.adapterPath, sizeof slot.adapterPath, loadedPath.c_str());
        slot.adapterName = Quillmark::to_c_unique(newMem(comName));
        named = slot.adapterName != nullptr;
    }
    if (!named) {
        reportMemoryFail(kUnit, __LINE__);
        pin.release();
        return SessionPin();
    }

    entry.callMethod = reinterpret_cast<QuillmarkCallMethod>(findEntryPoint(handle, "callMethod"));
    entry.callJsonMapMethod =
        reinterpret_cast<QuillmarkCallJsonMapMethod>(findEntryPoint(handle, "callJsonMapMethod"));
    {
        Quillmark::MutexLock hold(&QuillmarkSessionLock);
        SessionList[index].callMethod = entry.callMethod;
        SessionList[index].callJsonMapMethod = entry.callJsonMapMethod;
    }
    showNormalState("Json string callMethod: ", entry.callMethod != nullptr, "Active", "Inactive");
    showNormalState("Json map callMethod: ", entry.callJsonMapMethod != nullptr, "Active",
                    "Inactive");
    if (entry.callJsonMapMethod != nullptr) {
        printfColorLine("Json map init: ", "Active");
    } else if (entry.callMethod != nullptr) {
        printfColorLine("Json string init: ", "Active");
    } else {
        printfColorWarningLine("", "All callMethod load fail");
        pin.release();
        resetAnswer(answer, __LINE__, kQuillmarkNoEntryPoint);
        return SessionPin();
    }
    return pin;
}

Text callAdapter(const AdapterEntryPoints& entry, QuillmarkJsonMap* map, const char* functionName) {
    if (entry.callJsonMapMethod != nullptr) {
        return Quillmark::to_c_unique(entry.callJsonMapMethod(map, functionName));
    }
    if (entry.callMethod == nullptr) {
        return Quillmark::c_nullptr<char>();
    }
    if (map->jsonText != nullptr) {
        return Quillmark::to_c_unique(entry.callMethod(map->jsonText));
    }
    Text json = Quillmark::to_c_unique(getQuillmarkMapString(map, false));
    if (!json) {
        reportMemoryFail(kUnit, __LINE__);
        return json;
    }
    return Quillmark::to_c_unique(entry.callMethod(json.get()));
}

Text callSessionAdapter(int index, QuillmarkJsonMap* map, const char* functionName) {
    assert(index >= 0 && index < kQuillmarkSessionCount);
    AdapterEntryPoints entry;
    {
        // The pin keeps the library loaded, so its entry points stay valid
        // after the table lock is let go.
        Quillmark::MutexLock hold(&QuillmarkSessionLock);
        assert(SessionList[index].busy > 0);
        entry.callMethod = SessionList[index].callMethod;
        entry.callJsonMapMethod = SessionList[index].callJsonMapMethod;
    }
    Quillmark::MutexLock call(&SessionCallLocks[index]);
    return callAdapter(entry, map, functionName);
}

bool cancelSessionCall(const char* sessionId) {
    int pinned = -1;
    void* handle = nullptr;
    {
        // Only a live slot: a detached one may already be in its release,
        // which unloads the library.
        Quillmark::MutexLock hold(&QuillmarkSessionLock);
        const int index = findSession(sessionId);
        if (index >= 0 && SessionList[index].libraryHandle != nullptr) {
            ++SessionList[index].busy;
            pinned = index;
            handle = SessionList[index].libraryHandle;
        }
    }
    const SessionPin pin(pinned);
    if (!pin) return false;
    // Optional, so looked up only when needed and never reported missing.
    auto cancel = reinterpret_cast<QuillmarkCancelCallMethod>(dlsym(handle, "cancelCallMethod"));
    if (cancel != nullptr) cancel(sessionId);
    return cancel != nullptr;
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

SessionPin& SessionPin::operator=(SessionPin&& other) noexcept {
    if (this != &other) {
        drop();
        index_ = other.index_;
        other.index_ = -1;
    }
    return *this;
}

void SessionPin::drop() {
    if (index_ < 0) return;
    const int index = index_;
    index_ = -1;
    bool releaseNow = false;
    {
        Quillmark::MutexLock hold(&QuillmarkSessionLock);
        QuillmarkSession& slot = SessionList[index];
        assert(slot.busy > 0);
        --slot.busy;
        // The last pin of a detached slot owns its release.
        if (slot.busy == 0 && slot.detached && !slot.abandoned) {
            slot.busy = 1;
            releaseNow = true;
        }
        if (slot.busy == 0) slotsChanged.notifyAll();
    }
    if (releaseNow) QuillmarkRunRelease(index);
}

void SessionPin::release() {
    if (index_ < 0) return;
    {
        Quillmark::MutexLock hold(&QuillmarkSessionLock);
        if (!SessionList[index_].detached) {
            // This pin keeps the slot busy: its drop below runs the release.
            QuillmarkDetachSession(index_);
        }
    }
    drop();
}

bool QuillmarkDetachSession(int index) {
    assert(index >= 0 && index < kQuillmarkSessionCount);
    QuillmarkSession& slot = SessionList[index];
    assert(!slot.detached);
    slot.detached = true;
    QuillmarkQueue_removeQueue(index);
    if (slot.busy > 0) return false;
    slot.busy = 1;
    return true;
}

void QuillmarkReleaseSession(const char* sessionId, bool evenInBrowserMode) {
    int index = -1;
    bool owned = false;
    {
        Quillmark::MutexLock hold(&QuillmarkSessionLock);
        index = findSession(sessionId);
        if (index < 0) return;  // released meanwhile by another request
        if (!evenInBrowserMode && SessionList[index].browserMode != 0) {
            printfColorLine("[Browser mode] Skip release process", "");
            return;
        }
        owned = QuillmarkDetachSession(index);
    }
    if (owned) {
        QuillmarkRunRelease(index);
    } else {
        printfColorLine("Release after the running call: ", sessionId);
    }
}

void setSessionReleasedHook(void (*hook)(const char* sessionId)) { releasedHook.store(hook); }

void QuillmarkRunRelease(int index) {
    printfColorLine("Release session index: ", index);
    if (index < 0 || index >= kQuillmarkSessionCount) {
        return;
    }
    Text sessionId;
    Text adapterName;
    Text adapterVersion;
    Text installerVersion;
    AdapterEntryPoints entry;
    void* handle = nullptr;
    std::string path;
    {
        Quillmark::MutexLock hold(&QuillmarkSessionLock);
        QuillmarkSession& slot = SessionList[index];
        assert(slot.detached && slot.busy == 1);
        sessionId = std::move(slot.sessionId);
        slot.origin.reset();
        adapterName = std::move(slot.adapterName);
        adapterVersion = std::move(slot.adapterVersion);
        installerVersion = std::move(slot.installerVersion);
        slot.browserMode = 0;
        entry.callMethod = slot.callMethod;
        entry.callJsonMapMethod = slot.callJsonMapMethod;
        handle = slot.libraryHandle;
        path = slot.adapterPath;
    }
    if (sessionId && sessionId.get()[0] != '\0') {
        releaseAdapter(index, sessionId.get(), adapterName.get(), adapterVersion.get(),
                       installerVersion.get(), entry, handle, path);
    }
    Quillmark::MutexLock hold(&QuillmarkSessionLock);
    QuillmarkSession& slot = SessionList[index];
    slot.callMethod = nullptr;
    slot.callJsonMapMethod = nullptr;
    slot.libraryHandle = nullptr;
    slot.adapterPath[0] = '\0';
    slot.initTime = 0;
    slot.busy = 0;
    slot.detached = false;
    slotsChanged.notifyAll();
}

std::string QuillmarkAwaitReleases(int milliseconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    Quillmark::MutexLock hold(&QuillmarkSessionLock);
    for (;;) {
        bool running = false;
        for (const QuillmarkSession& slot : SessionList) {
            if (slot.detached && slot.busy > 0 && !slot.abandoned) running = true;
        }
        if (!running) return "";
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) break;
        slotsChanged.waitFor(&QuillmarkSessionLock,
                             std::min(std::chrono::duration_cast<std::chrono::milliseconds>(left),
                                      std::chrono::milliseconds(100)) +
                                 std::chrono::milliseconds(1));
    }
    std::string names;
    for (QuillmarkSession& slot : SessionList) {
        if (!(slot.detached && slot.busy > 0 && !slot.abandoned)) continue;
        slot.abandoned = true;
        if (!names.empty()) names += ", ";
        names += hasText(slot.sessionId.get()) ? slot.sessionId.get() : "(opening)";
    }
    return names;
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
