// Request: the request callbacks of the HTTP server library. Creates one
// connection_info_struct per request, collects the "Parameter" form field,
// checks transport, Host, origin and console user, and hands the parsed map
// to the dispatcher or to the main-thread hand-off.
// Keeps no state between requests. The callbacks of one listener run on its
// single polling thread, so a record is never shared between threads.
#pragma once

#include <cstdint>
#include <string>

#include <microhttpd.h>

#include "QuillmarkJsonMap.h"

struct connection_info_struct {
    int32_t connection_type = 0;             // 1 for POST, 2 for any other method
    const char* host = nullptr;              // Host header (the library's)
    char* origin = nullptr;                  // owned copy of Origin, or derived
    const char* referer = nullptr;           // Referer header (the library's)
    struct MHD_PostProcessor* post_processor = nullptr;
    QuillmarkJsonMap* answer_map = nullptr;  // owned; becomes the response body
    std::string post_data;                   // the "Parameter" field so far
    bool answer_queued = false;              // counted in pendingAnswers()
};

constexpr int kPostConnection = 1;
constexpr int kOtherConnection = 2;

enum MHD_Result answer_to_connection(void* context, struct MHD_Connection* connection,
                                     const char* url, const char* method, const char* version,
                                     const char* upload_data, size_t* upload_data_size,
                                     void** con_cls);
enum MHD_Result iterate_post(void* record, enum MHD_ValueKind kind, const char* key,
                             const char* filename, const char* content_type,
                             const char* transfer_encoding, const char* data, uint64_t off,
                             size_t size);
void request_completed(void* context, struct MHD_Connection* connection, void** con_cls,
                       enum MHD_RequestTerminationCode code);

// Call answers being composed or queued and not yet delivered. Shutdown
// waits a moment for them, so the request that triggered it still gets its
// answer.
int pendingAnswers();

// Pieces of text between occurrences of separator, empty pieces included,
// ended by a null entry. The caller frees every piece and the array.
char** getSubStringList(const char* text, const char* separator);
void freeSubStringList(char** list);
