// QuillmarkSession: sessions and adapters. The session table, the adapter path
// table, loading and calling adapter libraries, the version gate, release and
// the dispatcher that ties them together.
//
// Owns SessionList (32 slots), the folders CopyPath and ExecutePath, and
// QuillmarkSessionLock; the creation order of the slots lives in
// QuillmarkQueue.
//
// Thread rule: QuillmarkSession_Process and QuillmarkSession_Final may be
// called from any thread (listener threads, the main thread); each takes
// QuillmarkSessionLock for its whole run, so one dispatch or shutdown release
// uses the table and calls into adapters at a time. QuillmarkSession_Init
// takes it too. QuillmarkReleaseSession and QuillmarkSession_freeSession
// expect their caller to hold it; the path table, sanitize_file_name,
// checkVersion and CP_FreeLibrary touch no shared state. Nothing called while
// the lock is held (an adapter included) may call QuillmarkSession_Process or
// QuillmarkSession_Final: the lock is not recursive.
#pragma once

#include <cstdint>
#include <ctime>
#include <mutex>

#include "QuillmarkAdapter.h"
#include "QuillmarkJsonMap.h"

constexpr int kQuillmarkSessionCount = 32;
constexpr std::size_t kQuillmarkPathSize = 4096;
// Adapter folder and adapter name buffers (at most 63 characters kept).
constexpr std::size_t kQuillmarkNameSize = 64;
// Installed library path and per-session copy path.
constexpr std::size_t kQuillmarkLibraryPathSize = 512;
constexpr const char* kQuillmarkServerVersion = "1.3.23.1214";

// Result codes of the dispatcher.
constexpr int kQuillmarkResultOk = 0;
constexpr int kQuillmarkInvalidSession = 61001;
constexpr int kQuillmarkMissingKey = 61005;
constexpr int kQuillmarkOutOfPathTable = 61009;
constexpr int kQuillmarkServerVersionFail = 61203;
constexpr int kQuillmarkAdapterVersionFail = 61204;
constexpr int kQuillmarkLoadFail = 61902;
constexpr int kQuillmarkNoEntryPoint = 61906;
// Range of the error codes an adapter may answer to the version query.
constexpr int kQuillmarkAdapterCodeFirst = 61000;
constexpr int kQuillmarkAdapterCodeLast = 61999;

// One slot of the session table. A null or empty sessionId marks a free slot.
struct QuillmarkSession {
    char* sessionId;
    char* adapterName;
    char* adapterVersion;
    char* installerVersion;  // may be null
    char adapterPath[kQuillmarkPathSize];
    void* libraryHandle;
    QuillmarkCallMethod callMethod;                // may be null
    QuillmarkCallJsonMapMethod callJsonMapMethod;  // may be null
    uint32_t browserMode;
    int64_t initTime;
};

// The session table and its lock (see the thread rule above). Slots are read
// or written only by the holder of QuillmarkSessionLock.
extern QuillmarkSession SessionList[kQuillmarkSessionCount];
extern std::mutex QuillmarkSessionLock;

// Start-up: names the log, stores the copy folder (created private, 0700)
// and the executable's folder, and starts the value store.
void QuillmarkSession_Init(const char* copyPath, const char* executePath);

// Answers a page's request map; the caller frees the answer with
// QuillmarkJsonFinal. Null for a null request or origin or when no answer
// map can be allocated. processId is not used. Any thread; takes the lock.
QuillmarkJsonMap* QuillmarkSession_Process(uint32_t processId, QuillmarkJsonMap* request,
                                           const char* origin);

// Releases every session, oldest first. Any thread, but never from inside a
// dispatch or an adapter call; takes the lock.
void QuillmarkSession_Final();

// Releases slot index (0..31) and removes its queue entry. Lock held.
void QuillmarkReleaseSession(int index);
// Releases what slot index holds: texts, release call, unload, copy file.
// Nothing for -1 or a free slot. Lock held.
void QuillmarkSession_freeSession(int index);
// Unloads a library; true also for a null handle.
bool CP_FreeLibrary(void* handle);

// Path table. libDir and comName are buffers of kQuillmarkNameSize chars.
void QuillmarkSession_searchPathTable(const char* pathId, char* libDir, char* comName);
bool QuillmarkSession_isInPathTable(const char* libDir, const char* comName);
// Row index of the path table (0 is the first), for the installer and the
// doctor; false past the last row. Touches no shared state.
bool QuillmarkSession_pathTableRow(std::size_t index, const char** pathId, const char** libDir,
                                   const char** comName);
// Drops the characters < > : " / \ | ? * ; & $ ` ' from the first capacity
// characters in place and fills the rest up to capacity with NUL; ".."
// becomes empty.
void sanitize_file_name(char* text, std::size_t capacity);

// Compares dotted versions: -1 a lower, 0 equal, 1 a higher, 3 not
// comparable, 61001 when a or b is null.
int checkVersion(const char* a, const char* b);
