/*
 * QuillmarkAdapter.h - what an adapter library exports and what the service
 * expects of it.
 *
 * An adapter is an ordinary shared library (its file name ends in ".dylib")
 * installed as <service folder>/<LibDir>/<ComName>.dylib. The service loads it
 * with dlopen(RTLD_LAZY) and looks up the two entry points below by their
 * plain C names (and an optional third, convention 12). This header compiles
 * as C (C99 or later) and as C++.
 *
 * Conventions:
 *  1. Export one or both entry points, unmangled (extern "C" in C++), with
 *     default visibility. The service prefers callJsonMapMethod whenever the
 *     library exports it; callMethod is used only when it does not. A library
 *     that exports neither is refused (result 61906).
 *  2. Who allocates: every answer an entry point returns is a NUL-terminated
 *     text allocated by the adapter with malloc (or calloc/realloc/strdup).
 *     Never return static text, a string literal or memory from another
 *     allocator.
 *  3. Who frees: the service owns the answer once the call returns; it copies
 *     it and releases it with free. The adapter must not keep or free it.
 *  4. Which pointers may be null: the map, the function name and the JSON
 *     text the service passes are never null. An answer may be null; the
 *     service then answers the page with an empty "result" (and an empty
 *     version, which refuses the session, for the version query).
 *  5. Lifetime of the arguments: the map, every text inside it and the texts
 *     passed as arguments are valid only during the call. Copy what you need
 *     to keep; never write into them or free them. The map's layout is in
 *     QuillmarkJsonMap.h; its entries are sorted by key without regard to case.
 *  6. Page calls: callJsonMapMethod(map, name) receives the request map and
 *     the request's "FunctionName" (value markers applied; the map holds the
 *     entry as the page sent it). A request without "FunctionName" arrives
 *     with the empty text as name. callMethod(json) receives the JSON text the
 *     request map was parsed from and finds the name in it.
 *  7. Who is asking: on every page call the map also holds the reserved
 *     entry QuillmarkOrigin (QUILLMARK_ORIGIN_KEY), the page's origin as the
 *     service established it from the request's Origin header (or its
 *     Referer), e.g. "https://shop.example". The service writes it into
 *     every entry of that name, so whatever a page sent under the name is
 *     replaced, and value markers never apply to it: read it with the
 *     getters (case-blind, like every key) and trust it as far as you trust
 *     the browser's Origin header. Nothing else in the map is changed; the
 *     console shows the map as the page sent it. The service's own calls
 *     (conventions 8 and 9) carry no origin, nor does callMethod's JSON text,
 *     which stays the page's own: a QuillmarkOrigin inside it came from the
 *     page. When a page fills all 128 entries the origin cannot be added: an
 *     adapter that decides by origin must treat a missing one as unknown.
 *  8. "Quillmark_GetVersion": right after loading, the service calls
 *     callJsonMapMethod(map, "Quillmark_GetVersion") with a map holding
 *     "functionname" = "Quillmark_GetVersion", "AdapterJsonKeyCheck" = "true"
 *     and "QuillmarkFunctionIndex" = "-1" (the map has no jsonText). Answer
 *     the version as four dotted numbers, e.g. "1.0.0.1", or an error code
 *     from 61000 to 61999 to refuse the session (the page receives the code).
 *     A library with only callMethod receives the same three entries as JSON
 *     text: {"AdapterJsonKeyCheck": "true", "functionname":
 *     "Quillmark_GetVersion", "QuillmarkFunctionIndex": "-1"}.
 *  9. "Quillmark_Release": before unloading, the service calls
 *     callJsonMapMethod(map, "Quillmark_Release") with "functionname" =
 *     "Quillmark_Release", "AdapterJsonKeyCheck" = "true" and
 *     "QuillmarkFunctionIndex" = "-3". The answer is freed and ignored. A
 *     library with only callMethod gets no release call.
 * 10. Threads: calls arrive on a worker thread of the service or, for
 *     requests marked for it, on the process main thread. Only one call into
 *     a session's library runs at a time, so an adapter needs no lock for its
 *     own globals; calls of different sessions (different copies, convention
 *     11) may run at the same time, so state kept outside the library's own
 *     globals (files, devices, other libraries) may see them side by side.
 *     A call must not block waiting for another request.
 * 11. Each session normally loads its own copy of the library file, so every
 *     session has its own global variables. When that copy cannot be made,
 *     sessions share the installed file and its globals.
 * 12. Optional "cancelCallMethod": a library may also export
 *     cancelCallMethod(sessionId). The service calls it when the page that
 *     asked for a main-thread call of that session has not asked for it again
 *     for two heartbeat periods (14 s) while the call still runs: the page
 *     is gone or stopped waiting. It comes from another service thread, at
 *     the same time as the running call (the one exception to convention
 *     10), so it must be thread-safe and return at once; the adapter should
 *     make the running call end soon (close the dialog it waits in) with its
 *     cancel answer, which the service then drops unless the page came back
 *     for it. It may come just after the call ended: ignore it then. The
 *     session id is the text the page's calls carry as "SessionId" (several
 *     sessions may share one library, convention 11); it is valid only
 *     during the call. A library without this entry point is not told: its
 *     call runs on until it ends by itself.
 */
#ifndef QUILLMARK_ADAPTER_H
#define QUILLMARK_ADAPTER_H

#include "QuillmarkJsonMap.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define QUILLMARK_ADAPTER_EXPORT __attribute__((visibility("default")))
#else
#define QUILLMARK_ADAPTER_EXPORT
#endif

/* The reserved entry that names the calling page's origin (convention 7). */
#define QUILLMARK_ORIGIN_KEY "QuillmarkOrigin"

/* Entry-point types as the service stores them after dlsym. */
typedef char* (*QuillmarkCallJsonMapMethod)(QuillmarkJsonMap* map, const char* functionName);
typedef char* (*QuillmarkCallMethod)(const char* jsonText);
typedef void (*QuillmarkCancelCallMethod)(const char* sessionId);

/* The parameter-map entry point (see conventions 2-9). */
QUILLMARK_ADAPTER_EXPORT char* callJsonMapMethod(QuillmarkJsonMap* map, const char* functionName);
/* The JSON-text entry point (see conventions 2-6, 8). */
QUILLMARK_ADAPTER_EXPORT char* callMethod(const char* jsonText);
/* Optional: the page stopped asking for the session's running call (12). */
QUILLMARK_ADAPTER_EXPORT void cancelCallMethod(const char* sessionId);

#ifdef __cplusplus
}
#endif

#endif /* QUILLMARK_ADAPTER_H */
