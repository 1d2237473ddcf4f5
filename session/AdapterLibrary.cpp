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
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

constexpr const char* kUnit = "AdapterLibrary";

using Text = Quillmark::c_unique<char>;

// Signalled (under the table lock) whenever a slot's last pin goes or its
// release ends; shutdown waits on it for running calls.
Quillmark::CondVar slotsChanged;
std::atomic<void (*)(const char*)> releasedHook{nullptr};

// Holds InstalledFileCallLock for a call into a library that sessions may
// share (session/SessionLock.h); does nothing for a session's own copy. The
// lock is taken and given back on condition, which the analysis cannot follow.
class SharedFileCall {
public:
    explicit SharedFileCall(bool shared) NO_THREAD_SAFETY_ANALYSIS : shared_(shared) {
        if (shared_) InstalledFileCallLock.lock();
    }
    ~SharedFileCall() NO_THREAD_SAFETY_ANALYSIS {
        if (shared_) InstalledFileCallLock.unlock();
    }
    SharedFileCall(const SharedFileCall&) = delete;
    SharedFileCall& operator=(const SharedFileCall&) = delete;

private:
    const bool shared_;
};

// The release of one session's parts, on the thread that owns the release:
// the lines, the adapter's release call and the unload under the slot's call
// lock, then its own copy deleted.
void releaseAdapter(QuillmarkSession& slot, const std::string& sessionId,
                    const std::string& adapterName, const std::string& adapterVersion,
                    const std::optional<std::string>& installerVersion, SessionCopy& copy)
    EXCLUDES(QuillmarkSessionLock, slot.callLock) {
    if (auto hook = releasedHook.load()) hook(sessionId.c_str());

    printfColorLine("Release Session id: ", sessionId.c_str());
    printfColorLine("Release AdapterName: ", adapterName.c_str());
    printfColorLine("Release Adapter Version: ", adapterVersion.c_str());
    printfColorLine("Release Installer Version: ",
                    installerVersion ? installerVersion->c_str() : "");

    bool unloaded = false;
    {
        Quillmark::MutexLock call(&slot.callLock);
        SharedFileCall shared(slot.adapter.sharesInstalledFile);
        QuillmarkJsonMapHandle map = serviceCallMap("Quillmark_Release", "-3");
        if (!map) {
            reportMemoryFail(kUnit, __LINE__);
        } else if (slot.adapter.entry.callJsonMapMethod != nullptr) {
            // The release call exists only on the map entry point; an adapter
            // with callMethod alone is unloaded without one. Its answer is
            // the adapter's heap text, freed unread.
            std::free(slot.adapter.entry.callJsonMapMethod(map.get(), "Quillmark_Release"));
        }
        unloaded = slot.adapter.reset();
    }
    showWarningState("Release adapter state: ", unloaded, "Success", "Fail");
    showWarningState("Delete adapter state: ", copy.reset(), "Success", "Fail");
}

// False (with its line) for a library path longer than the service loads
// from: such a path is not used at all.
bool libraryPathFits(const std::string& path) {
    if (path.size() <= kQuillmarkLibraryPathMax) return true;
    printfColorErrorLine("Adapter path too long: ", path.c_str());
    return false;
}

// The session's own copy: <copy folder>/<adapter name>-<session id>.dylib.
std::string copyPathOf(const std::string& folder, const std::string& adapterName,
                       const std::string& sessionId) {
    return folder + "/" + adapterName + "-" + sessionId + ".dylib";
}

// Claims the lowest free slot (or, when all are taken, the idle one
// sessionToEvict gives up, released first) for the new id of a session of
// origin; the slot then owns the id and a copy of the origin and is pinned by
// the caller. -1 when no slot can be had (answer set to 61908 when every
// session is busy).
int claimSlot(std::string& newId, const char* origin, QuillmarkJsonMap*& answer)
    EXCLUDES(QuillmarkSessionLock) {
    std::string originCopy = origin;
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
                resetAnswer(answer, kUnit, __LINE__, kQuillmarkSessionsBusy);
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
void* loadLibrary(std::string& loadedPath, const std::string& installed, bool installedFits,
                  const std::string& copy, bool copyFits) {
    const char* const installedPath = installed.c_str();
    const char* const copyPath = copy.c_str();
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

// Takes over an adapter's answer, a heap text of its own (null for none):
// the copy is the service's, the adapter's block is wiped and freed, since an
// answer may carry what the page asked to keep hidden.
std::optional<std::string> adapterAnswer(char* reply) {
    if (reply == nullptr) return std::nullopt;
    const Quillmark::WipedText owned(reply);
    return std::string(owned.get());
}

// A folder or adapter name as the page sent it, cut to the longest name the
// path table holds room for; empty when the page sent none.
std::string_view pageName(const char* text) {
    if (text == nullptr) return std::string_view();
    return std::string_view(text, strnlen(text, kQuillmarkNameMax));
}

// The folder and name of the adapter a new session asks for, checked; false
// when the dispatch ends here (answer set to 61009).
bool resolveAdapter(QuillmarkJsonMap* request, std::string& libDir, std::string& comName,
                    QuillmarkJsonMap*& answer) {
    const std::string pathId = getQuillmarkJsonText(request, "PathID").value_or("");
    {
        // The page's texts are wiped: only the checked copies stay.
        Quillmark::WipedText text(getQuillmarkJsonCharType(request, "LibDir"));
        libDir = sanitizedFileName(pageName(text.get()));
        text.reset(getQuillmarkJsonCharType(request, "ComName"));
        comName = sanitizedFileName(pageName(text.get()));
    }
    printfColorLine("Adapter folder: ", libDir.c_str());
    printfColorLine("Adapter name: ", comName.c_str());

    if (!pathId.empty()) {
        printfColorLine("Path id mode: ", "Active");
        const PathTableNames names = QuillmarkSession_searchPathTable(pathId);
        libDir = names.libDir;
        comName = names.comName;
    } else {
        printfColorLine("Path id check location mode: ", "Active");
        if (!QuillmarkSession_isInPathTable(libDir, comName)) {
            printfColorLine("Out of path table connection: ", "Reject");
            resetAnswer(answer, kUnit, __LINE__, kQuillmarkOutOfPathTable);
            return false;
        }
    }
    if (libDir.empty() || comName.empty()) {
        printfColorLine("No path information connection: ", "Reject");
        resetAnswer(answer, kUnit, __LINE__, kQuillmarkOutOfPathTable);
        return false;
    }
    return true;
}

}  // namespace

SessionPin loadAdapter(QuillmarkJsonMap* request, const char* origin, std::string& newId,
                       QuillmarkJsonMap*& answer) {
    std::string libDir;
    std::string comName;
    if (!resolveAdapter(request, libDir, comName, answer)) {
        return SessionPin();
    }

    SessionPin pin(claimSlot(newId, origin, answer));
    if (!pin) {
        return pin;
    }
    const ReleaseOnThrow opening(pin);
    const int index = pin.index();
    std::string installed;
    std::string sessionId;
    {
        Quillmark::MutexLock hold(&QuillmarkSessionLock);
        installed = ExecutePath + "/" + libDir + "/" + comName + ".dylib";
        sessionId = SessionList[index].sessionId;
    }
    const std::string copy = copyPathOf(copyFolder(), comName, sessionId);
    printfColorLine("Original adapter: ", installed.c_str());
    printfColorLine("Copy adapter: ", copy.c_str());
    const bool installedFits = libraryPathFits(installed);
    const bool copyFits = libraryPathFits(copy);

    std::string loadedPath;
    void* handle = loadLibrary(loadedPath, installed, installedFits, copy, copyFits);
    if (handle == nullptr) {
        pin.release();
        resetAnswer(answer, kUnit, __LINE__, kQuillmarkLoadFail);
        return SessionPin();
    }
    QuillmarkSession& slot = SessionList[index];
    {
        // The opener's pin keeps the record this session's; the library is
        // the slot's from here on and goes by its release.
        Quillmark::MutexLock call(&slot.callLock);
        slot.adapter.library = LibraryHandle(handle);
        slot.adapter.sharesInstalledFile = loadedPath != copy;
    }
    {
        Quillmark::MutexLock hold(&QuillmarkSessionLock);
        slot.adapterPath = loadedPath;
        // Only the session's own copy is ever deleted by its release.
        if (loadedPath == copy) slot.copy = SessionCopy(loadedPath);
        // Optional, so never reported missing.
        slot.cancelMethod =
            reinterpret_cast<QuillmarkCancelCallMethod>(dlsym(handle, "cancelCallMethod"));
        slot.adapterName = comName;
    }

    AdapterEntryPoints entry;
    {
        Quillmark::MutexLock call(&slot.callLock);
        entry.callMethod =
            reinterpret_cast<QuillmarkCallMethod>(findEntryPoint(handle, "callMethod"));
        entry.callJsonMapMethod = reinterpret_cast<QuillmarkCallJsonMapMethod>(
            findEntryPoint(handle, "callJsonMapMethod"));
        slot.adapter.entry = entry;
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
        resetAnswer(answer, kUnit, __LINE__, kQuillmarkNoEntryPoint);
        return SessionPin();
    }
    return pin;
}

std::optional<std::string> callAdapter(const AdapterEntryPoints& entry, QuillmarkJsonMap* map,
                                       const char* functionName) {
    if (entry.callJsonMapMethod != nullptr) {
        return adapterAnswer(entry.callJsonMapMethod(map, functionName));
    }
    if (entry.callMethod == nullptr) {
        return std::nullopt;
    }
    if (map->jsonText != nullptr) {
        return adapterAnswer(entry.callMethod(map->jsonText));
    }
    // The request's values may be secrets: the text is wiped after the call.
    std::string json = getQuillmarkMapString(*map, false);
    std::optional<std::string> reply = adapterAnswer(entry.callMethod(json.c_str()));
    secureWipe(&json[0], json.size());
    return reply;
}

std::optional<std::string> callSessionAdapter(int index, QuillmarkJsonMap* map,
                                              const char* functionName) {
    assert(index >= 0 && index < kQuillmarkSessionCount);
    QuillmarkSession& slot = SessionList[index];
    Quillmark::MutexLock call(&slot.callLock);
    SharedFileCall shared(slot.adapter.sharesInstalledFile);
    return callAdapter(slot.adapter.entry, map, functionName);
}

bool cancelSessionCall(const char* sessionId) {
    int pinned = -1;
    QuillmarkCancelCallMethod cancel = nullptr;
    {
        // Only a live slot: a detached one may already be in its release,
        // which unloads the library.
        Quillmark::MutexLock hold(&QuillmarkSessionLock);
        const int index = findSession(sessionId);
        if (index >= 0 && SessionList[index].cancelMethod != nullptr) {
            ++SessionList[index].busy;
            pinned = index;
            cancel = SessionList[index].cancelMethod;
        }
    }
    // The pin keeps the library loaded while its cancel entry point runs,
    // beside the call it cancels (which holds the call lock).
    const SessionPin pin(pinned);
    if (!pin) return false;
    cancel(sessionId);
    return true;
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
    QuillmarkSession& slot = SessionList[index];
    std::string sessionId;
    std::string adapterName;
    std::string adapterVersion;
    std::optional<std::string> installerVersion;
    SessionCopy copy;
    {
        Quillmark::MutexLock hold(&QuillmarkSessionLock);
        assert(slot.detached && slot.busy == 1);
        // Moved out and the slot's fields emptied: an emptied slot is free.
        sessionId = std::exchange(slot.sessionId, std::string());
        slot.origin.clear();
        adapterName = std::exchange(slot.adapterName, std::string());
        adapterVersion = std::exchange(slot.adapterVersion, std::string());
        installerVersion = std::exchange(slot.installerVersion, std::nullopt);
        copy = std::move(slot.copy);
        slot.cancelMethod = nullptr;
        slot.browserMode = 0;
    }
    if (!sessionId.empty()) {
        releaseAdapter(slot, sessionId, adapterName, adapterVersion, installerVersion, copy);
    }
    Quillmark::MutexLock hold(&QuillmarkSessionLock);
    slot.adapterPath.clear();
    slot.initTime = 0;
    slot.busy = 0;
    slot.detached = false;
    slotsChanged.notifyAll();
}

std::string QuillmarkAwaitReleases(int milliseconds) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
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
        names += slot.sessionId.empty() ? "(opening)" : slot.sessionId;
    }
    return names;
}

LibraryHandle& LibraryHandle::operator=(LibraryHandle&& other) noexcept {
    if (this != &other) {
        if (handle_ != nullptr) reset();
        handle_ = other.handle_;
        other.handle_ = nullptr;
    }
    return *this;
}

bool LibraryHandle::reset() {
    void* const handle = handle_;
    handle_ = nullptr;
    return CP_FreeLibrary(handle);
}

bool SessionAdapter::reset() {
    entry = AdapterEntryPoints();
    sharesInstalledFile = false;
    return library.reset();
}

SessionCopy& SessionCopy::operator=(SessionCopy&& other) noexcept {
    if (this != &other) {
        reset();
        path_ = std::move(other.path_);
        other.path_.clear();
    }
    return *this;
}

bool SessionCopy::reset() {
    if (path_.empty()) return false;
    const bool removed = deleteFile(path_.c_str());
    path_.clear();
    return removed;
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
