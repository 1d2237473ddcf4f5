// Quillmark: the service host. Start-up in its fixed order, the six loopback
// HTTPS listeners, the main loop, shutdown, and the hand-off of calls that
// must run on the process main thread.
//
// Process-wide state owned here (each with its rule beside its definition in
// Quillmark.cpp): CopyPath, the execute path, ports and daemons (main thread
// only); uid (written before the listeners start, read-only afterwards);
// QuillmarkClose and isFinal with cv_lock/cv (shutdown signal); the hand-off
// slot (isCallMainThreadFinish, JsonMap, Origin, result, iHeartBeats).
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <string>
#include <sys/socket.h>

#include <microhttpd.h>

#include "QuillmarkJsonMap.h"

constexpr const char* kProcessName = "VALTHERONQuillmark";
constexpr const char* kEditionPrefix = "VALTHERON";
constexpr const char* kHostVersion = "1.3.23.1214";

// Console user id when the host came up; 0 when unavailable.
extern int32_t uid;
// True once QuillmarkFinal has run; the main loop then ends.
extern std::atomic<bool> QuillmarkClose;

// The whole process: start-up, main loop, shutdown tail. Returns the exit
// status (0, 1 or 2). The arguments are not read.
int QuillmarkMain(int argc, char** argv);

// Shuts the host down. May run on a listener thread or on the main thread,
// but never inside a dispatch (it waits for the session table).
void QuillmarkFinal();

// Interruptible sleep: returns after the duration, at shutdown, or at once
// when shutdown has already been signalled.
void cv_sleep(int milliseconds);
void cv_finalize();
bool hasFinalized();

// ---- listeners ------------------------------------------------------------------
struct MHD_Daemon* StartDaemon(unsigned int flags, const struct sockaddr* address,
                               const char* certificate, const char* key,
                               const char* priorities);
enum MHD_Result apc(void* context, const struct sockaddr* address, socklen_t length);
void MHD_Logger(void* context, const char* format, va_list arguments);
// Appends the file's content, without carriage returns, to out: 0, or -1 when
// the file cannot be opened.
int QuillmarkReadFile(const char* path, std::string& out);
// The certificate text (caller frees), or null when the file cannot be read.
char* QuillmarkParseCert(const char* path);
// The private key named by the KeyFile setting (caller wipes and frees), or
// null when there is none. KeyFile is "key.pem" in the execute path unless
// the environment variable QUILLMARK_KEY_FILE names another file.
char* QuillmarkReadKey(const char* executePath);
// The private key file at path, read into one block of its size (caller
// wipes and frees), or null when it is missing, empty or not a regular file.
char* QuillmarkReadKeyFile(const char* path);

// ---- main-thread hand-off -----------------------------------------------------
// Main side: runs the posted call. Main thread only, when
// isMainThreadCallPending() is true.
void runMainThreadCall();
bool isMainThreadCallPending();
// Front-end side, on a listener thread. Leaves in *answerMap the collected
// result, the heartbeat answer, or null; returns true when requestMap now
// belongs to the slot.
bool handOffMainThreadCall(QuillmarkJsonMap* requestMap, const char* origin,
                           QuillmarkJsonMap** answerMap);
// Heartbeats answered since the last collected result.
int32_t getHeartBeats();
