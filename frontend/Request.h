// Request: the request callbacks of the HTTP server library. Creates one
// connection_info_struct per request (frontend/RequestRecord.h), collects the
// "Parameter" form field, checks transport, Host, origin and console user,
// and hands the parsed map to the dispatcher: on the listener's thread when
// the dispatcher answers it without any adapter (echo on a session, value
// store), else on a worker (host/Workers.h) or through the main-thread queue
// (host/MainThread.h) with the connection suspended until the answer is
// there. So no listener thread ever runs an adapter call or waits for one.
//
// State: uid (written once by start-up before any listener starts, read by
// every request), the count of answers not yet delivered and the count of
// requests on workers (atomics). The callbacks run on the listeners' polling
// threads; a suspended request's answer is set by its worker or replier.
#pragma once

#include <cstdint>

#include <microhttpd.h>

#include "frontend/RequestRecord.h"

// Console user id when the host came up; 0 when unavailable. Start-up sets
// it before the listeners start; a request from another console user shuts
// the service down.
extern int32_t uid;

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

// The checks of one POST below TLS, as its final callback runs them once the
// "Parameter" field is collected, in their order with their lines and codes:
// the TLS protocol (a gnutls_protocol_t, or kNoProtocolInformation when the
// library gives none), Host, Base64 body, JSON, origin (from the Referer when
// needed), main-thread marker and console user. True when the request is to
// be answered by the dispatcher: *requestMap (the caller frees it) is the
// parsed request and *mainThreadCall tells whether it asks for the main
// thread. False: the record's answer map is the answer as it stands.
constexpr int kNoProtocolInformation = -1;
bool checkRequest(connection_info_struct* record, int protocol, QuillmarkJsonMap** requestMap,
                  bool* mainThreadCall);

// Call answers being composed or queued and not yet delivered. Shutdown
// waits a moment for them, so the request that triggered it still gets its
// answer.
int pendingAnswers();
// Requests whose call runs on a worker now (among pendingAnswers()).
int requestsOnWorkers();
