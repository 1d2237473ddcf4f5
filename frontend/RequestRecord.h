// RequestRecord: the per-request record that the request callbacks build and
// the response writer reads. One record per request, created by the first
// callback and released by the completion callback; the callbacks of one
// listener run on its single polling thread. A request whose answer comes
// from a worker or the main-thread queue is suspended meanwhile: the worker
// (or whoever replies) alone writes answer_map, sets answer_ready and
// resumes the connection, and the listener reads the record again only when
// the library calls back after the resume. Header only.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include <microhttpd.h>

#include "QuillmarkJsonMap.h"

struct connection_info_struct {
    int32_t connection_type = 0;        // 1 for POST, 2 for any other method
    const char* host = nullptr;         // Host header (the library's)
    std::optional<std::string> origin;  // Origin, or derived from Referer; none without one
    const char* referer = nullptr;      // Referer header (the library's)
    struct MHD_PostProcessor* post_processor = nullptr;
    QuillmarkJsonMap* answer_map = nullptr;  // owned; becomes the response body
    std::string post_data;                   // the "Parameter" field so far
    bool post_failed = false;                // memory ran out keeping the field
    bool answer_queued = false;              // counted in pendingAnswers()
    bool suspended = false;                  // waiting for a worker or the main thread
    std::atomic<bool> answer_ready{false};   // set by the replier before the resume
};

constexpr int kPostConnection = 1;
constexpr int kOtherConnection = 2;
