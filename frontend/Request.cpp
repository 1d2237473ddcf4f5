// Request: first, body and final callbacks of every request on every
// listener, and the completion callback that releases the request's record
// (contracts in frontend/Request.h).
#include "frontend/Request.h"

#include <gnutls/gnutls.h>
#include <atomic>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "frontend/Response.h"
#include "frontend/WebOrigin.h"
#include "host/MainThread.h"
#include "host/Workers.h"
#include "map/Json.h"
#include "platform/Platform.h"
#include "session/QuillmarkSession.h"
#include "util/Console.h"
#include "util/Encoding.h"
#include "util/Memory.h"
#include "util/Text.h"

int32_t uid = 0;

namespace {

constexpr const char* kUnit = "Request";
constexpr size_t kPostBufferSize = 8192;
// Largest "Parameter" field accepted. A body this large is far beyond any
// page call; refusing it keeps one request from exhausting the heap.
constexpr size_t kMaxPostData = 32u << 20;

const char* const kMainThreadMarkers[] = {
    "\"QuillmarkMainThread\":true",
    "\"MainThread\":true",
    "\"KeepAlive\":true",
};

void putResult(connection_info_struct* record, int code) {
    addQuillmarkJsonMapUnit(record->answer_map, "result", code);
}

// Call answers being composed or queued and not yet delivered.
std::atomic<int> queuedAnswers{0};

void destroyRecord(connection_info_struct* record) {
    if (record == nullptr) return;
    if (record->answer_queued) queuedAnswers.fetch_sub(1);
    if (record->connection_type == kPostConnection && record->post_processor != nullptr) {
        MHD_destroy_post_processor(record->post_processor);
    }
    QuillmarkJsonFinal(record->answer_map);
    if (!record->post_data.empty()) secureWipe(&record->post_data[0], record->post_data.size());
    delete record;
}

// First callback: create the record. MHD_NO closes the connection.
enum MHD_Result createRecord(struct MHD_Connection* connection, const char* method,
                             void** con_cls) {
    auto record = std::make_unique<connection_info_struct>();
    record->host = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Host");
    if (const char* origin = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Origin")) {
        record->origin = origin;
    }
    record->referer = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, "Referer");
    record->answer_map = newQuillmarkJsonMap();
    if (record->answer_map == nullptr) {
        reportMemoryFail(kUnit, __LINE__);
        destroyRecord(record.release());
        return MHD_NO;
    }
    if (std::strcmp(method, MHD_HTTP_METHOD_POST) == 0) {
        record->post_processor =
            MHD_create_post_processor(connection, kPostBufferSize, &iterate_post, record.get());
        if (record->post_processor == nullptr) {
            destroyRecord(record.release());
            return MHD_NO;
        }
        record->connection_type = kPostConnection;
    } else {
        record->connection_type = kOtherConnection;
    }
    *con_cls = record.release();
    return MHD_YES;
}

// The TLS protocol check. True to go on; false to answer as the map stands.
bool checkTransport(int protocol, connection_info_struct* record) {
    if (protocol == kNoProtocolInformation) {
        printfColorWarningLine("", "Get connection information error");
        putResult(record, kQuillmarkInvalidSession);
        return false;
    }
    switch (protocol) {
        case GNUTLS_TLS1_0:
            printfColorWarningLine("Insecure connection: ", "TLS 1.0");
            return false;
        case GNUTLS_TLS1_1:
            printfColorWarningLine("Insecure connection: ", "TLS 1.1");
            return false;
        case GNUTLS_TLS1_2:
            printfColorLine("TLS version: ", "TLS 1.2");
            return true;
        case GNUTLS_TLS1_3:
            printfColorLine("TLS version: ", "TLS 1.3");
            return true;
        case GNUTLS_DTLS0_9:
            printfColorLine("TLS version: ", "DTLS 0.9");
            return true;
        case GNUTLS_DTLS1_0:
            printfColorLine("TLS version: ", "DTLS 1.0");
            return true;
        case GNUTLS_DTLS1_2:
            printfColorLine("TLS version: ", "DTLS 1.2");
            return true;
        default:
            printfColorWarningLine("Insecure connection: ", "Unknow connection protocol");
            printfColorWarningLine("", protocol);
            return false;
    }
}

// The pieces of text between occurrences of separator, empty pieces
// included: a text that ends with the separator gives a last empty piece.
// None for an empty text or separator.
std::vector<std::string> splitPieces(std::string_view text, std::string_view separator) {
    std::vector<std::string> pieces;
    if (text.empty() || separator.empty()) return pieces;
    std::size_t at;
    while ((at = text.find(separator)) != std::string_view::npos) {
        pieces.emplace_back(text.substr(0, at));
        text.remove_prefix(at + separator.size());
    }
    pieces.emplace_back(text);
    return pieces;
}

// The origin of the call, refused with 61012 when there is none: a request
// without an Origin header comes from no page (browsers send one with every
// POST), and one derived from the Referer must be a page's origin. An empty or
// "null" Origin is taken from the Referer.
bool deriveOrigin(connection_info_struct* record) {
    if (!record->origin) {
        printfColorWarningLine("Origin refused: ", "no Origin header");
        putResult(record, kQuillmarkOriginRefused);
        return false;
    }
    if (!(record->origin->empty() || *record->origin == "null")) return true;
    printfColorWarningLine("Empty origin: ", record->origin->c_str());
    printfColorWarningLine("Extract origin from referer: ", "Start");
    if (checkNoValue(record->referer) || std::strcmp(record->referer, "null") == 0) {
        printfColorWarningLine("Empty Referer: ", record->referer);
        printfColorWarningLine("Extract origin from referer: ", "Fail");
        putResult(record, kQuillmarkOriginRefused);
        return false;
    }
    const std::vector<std::string> pieces = splitPieces(record->referer, "/");
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const std::string label = "UrlList[" + std::to_string(i) + "]: ";
        printfColorLine(label.c_str(), pieces[i].c_str());
    }
    if (pieces.size() < 3) {
        printfColorWarningLine("", "UrlList error: ");
        printfColorWarningLine("Extract origin from referer: ", "Fail");
        putResult(record, kQuillmarkOriginRefused);
        return false;
    }
    std::string derived = pieces[0] + "/" + pieces[1] + "/" + pieces[2];
    if (!isWebOrigin(derived.c_str())) {
        printfColorWarningLine("Origin refused: ", derived.c_str());
        printfColorWarningLine("Extract origin from referer: ", "Fail");
        putResult(record, kQuillmarkOriginRefused);
        return false;
    }
    record->origin = std::move(derived);
    printfColorLine("New Origin: ", record->origin->c_str());
    return true;
}

bool isMainThreadCall(const char* jsonText) {
    for (const char* marker : kMainThreadMarkers) {
        if (std::strstr(jsonText, marker) != nullptr) return true;
    }
    return false;
}

// checkRequest without its memory-failure handling.
bool runChecks(connection_info_struct* record, int protocol, QuillmarkJsonMap** requestMapOut,
               bool* mainThreadCall);

}  // namespace

bool checkRequest(connection_info_struct* record, int protocol, QuillmarkJsonMap** requestMapOut,
                  bool* mainThreadCall) {
    // Memory running out in a check ends the request as any failed check does:
    // with the answer as it stands.
    try {
        return runChecks(record, protocol, requestMapOut, mainThreadCall);
    } catch (const std::bad_alloc&) {
        reportMemoryFail(kUnit, __LINE__);
        *requestMapOut = nullptr;
        *mainThreadCall = false;
        return false;
    }
}

namespace {

bool runChecks(connection_info_struct* record, int protocol, QuillmarkJsonMap** requestMapOut,
               bool* mainThreadCall) {
    // The decoded body may carry secrets: wiped however the checks end.
    Quillmark::WipedText jsonText;
    QuillmarkJsonMapHandle requestMap;
    bool passed = false;
    *requestMapOut = nullptr;
    *mainThreadCall = false;

    printfColorLine("", "Release Mode");
    do {
        if (!checkTransport(protocol, record)) break;

        printfColorLine("Host: ", record->host != nullptr ? record->host : "(null)");
        if (!startsWith("localhost:", record->host) && !startsWith("127.0.0.1:", record->host)) {
            printfColorWarningLine("", "This connection is NOT from localhost");
            putResult(record, kQuillmarkHostRefused);
            break;
        }

        jsonText.reset(Base64Decode(record->post_data.c_str()));
        if (!record->post_data.empty()) secureWipe(&record->post_data[0], record->post_data.size());
        record->post_data.clear();
        if (!jsonText) {
            reportMemoryFail(kUnit, __LINE__);
            break;
        }
        requestMap.reset(getQuillmarkJsonMap(jsonText.get()));
        if (!requestMap) {
            reportMemoryFail(kUnit, __LINE__);
            break;
        }

        printfColorLine("Referer: ", record->referer);
        printfColorLine("Origin: ", record->origin ? record->origin->c_str() : "(null)");
        if (!deriveOrigin(record)) break;

        *mainThreadCall = isMainThreadCall(jsonText.get());

        int32_t consoleUser = 0;
        if (getConsoleUserId(&consoleUser)) {
            printfColorLine("Org_User: ", uid);
            printfColorLine("Check_User: ", consoleUser);
            if (consoleUser != uid) {
                printfColorWarningLine("", "Not Same User!!Quillmark will turn off");
                putResult(record, kQuillmarkOriginRefused);
                // The main loop shuts down; this request is answered meanwhile.
                requestFinal();
                break;
            }
        }
        passed = true;
    } while (false);

    if (passed) {
        *requestMapOut = requestMap.release();
    } else {
        *mainThreadCall = false;
    }
    return passed;
}

// Requests suspended while a worker runs their call.
std::atomic<int> onWorkers{0};

// Queues the answer as the record holds it and ends the request's lines.
enum MHD_Result deliver(struct MHD_Connection* connection, connection_info_struct* record) {
    enum MHD_Result answered = set_response(connection, record, false);
    if (answered != MHD_YES) {
        record->answer_queued = false;
        queuedAnswers.fetch_sub(1);
    }
    printSeparatorLine();
    flushConsole();
    return answered;
}

// The answer of a suspended request arrives (on the replying thread): the
// record takes it and the listener is asked to carry on with the request.
void replyTo(struct MHD_Connection* connection, connection_info_struct* record,
             QuillmarkJsonMap* answer) {
    QuillmarkJsonFinal(record->answer_map);
    record->answer_map = answer;
    record->answer_ready.store(true);
    MHD_resume_connection(connection);
}

// Runs the dispatch of a request that may call an adapter on a worker, the
// connection suspended meanwhile; the listener goes on with other
// connections. False when no worker is free: the request is then answered
// 61909 at once.
bool dispatchOnWorker(struct MHD_Connection* connection, connection_info_struct* record,
                      QuillmarkJsonMap* requestMap) {
    // Suspended before the job can reply: a resume needs a suspended connection.
    MHD_suspend_connection(connection);
    record->suspended = true;
    onWorkers.fetch_add(1);
    // The listener's lines of this request reach the log before the worker's.
    flushConsole();
    bool queued = false;
    try {
        queued = runOnWorker([connection, record, requestMap]() mutable {
            holdConsoleLog();
            QuillmarkJsonMap* answer = QuillmarkSession_Process(0, requestMap, *record->origin);
            QuillmarkJsonFinal(requestMap);
            flushConsole();
            onWorkers.fetch_sub(1);
            replyTo(connection, record, answer);
        });
    } catch (const std::bad_alloc&) {
        // The job could not be queued: the suspended request ends without an
        // answer, as when its answer map cannot be allocated.
        reportMemoryFail(kUnit, __LINE__);
        onWorkers.fetch_sub(1);
        QuillmarkJsonFinal(requestMap);
        replyTo(connection, record, nullptr);
        return true;
    }
    if (queued) return true;
    onWorkers.fetch_sub(1);
    QuillmarkJsonFinal(requestMap);
    printfColorWarningLine("Every worker is busy, request refused: ", kMaxWorkers);
    QuillmarkJsonMap* refusal = newQuillmarkJsonMap();
    if (refusal != nullptr) addQuillmarkJsonMapUnit(refusal, "result", kQuillmarkWorkersBusy);
    replyTo(connection, record, refusal);
    return true;
}

// Final callback of a POST: the checks in their order, then the answer: at
// once for what the dispatcher answers without an adapter, else from a
// worker or the main-thread queue, the connection suspended meanwhile.
enum MHD_Result finishPost(struct MHD_Connection* connection, connection_info_struct* record) {
    if (record->suspended) {
        // Called again after the resume: the answer is in the record.
        assert(record->answer_ready.load());
        record->suspended = false;
        holdConsoleLog();
        return deliver(connection, record);
    }
    QuillmarkJsonMap* requestMap = nullptr;
    bool mainThreadCall = false;

    // Counted from here, not from queueing: a shutdown this request starts
    // must already see it while it is still composing its answer.
    record->answer_queued = true;
    queuedAnswers.fetch_add(1);

    // The request's log lines reach the file together at its end.
    holdConsoleLog();
    const union MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_PROTOCOL);
    const int protocol =
        info != nullptr ? static_cast<int>(info->protocol) : kNoProtocolInformation;
    if (checkRequest(record, protocol, &requestMap, &mainThreadCall)) {
        if (mainThreadCall) {
            MHD_suspend_connection(connection);
            record->suspended = true;
            try {
                handOffMainThreadCall(requestMap, record->origin->c_str(),
                                      [connection, record](QuillmarkJsonMap* answer) {
                                          replyTo(connection, record, answer);
                                      });
            } catch (const std::bad_alloc&) {
                // Not posted (the hand-off took the map and let it go): the
                // suspended request ends without an answer.
                reportMemoryFail(kUnit, __LINE__);
                replyTo(connection, record, nullptr);
            }
            // The main thread's lines of the call follow this request's lines so far.
            flushConsole();
            return MHD_YES;
        }
        if (!QuillmarkSession_canAnswerAtOnce(requestMap)) {
            return dispatchOnWorker(connection, record, requestMap) ? MHD_YES : MHD_NO;
        }
        QuillmarkJsonFinal(record->answer_map);
        record->answer_map = QuillmarkSession_Process(0, requestMap, *record->origin);
        QuillmarkJsonFinal(requestMap);
    }
    return deliver(connection, record);
}

}  // namespace

namespace {

enum MHD_Result answerRequest(struct MHD_Connection* connection, const char* method,
                              const char* upload_data, size_t* upload_data_size, void** con_cls) {
    if (*con_cls == nullptr) return createRecord(connection, method, con_cls);
    auto* record = static_cast<connection_info_struct*>(*con_cls);

    if (std::strcmp(method, MHD_HTTP_METHOD_POST) != 0) {
        const char* requested = MHD_lookup_connection_value(connection, MHD_HEADER_KIND,
                                                            "Access-Control-Request-Method");
        const char* privateNetwork = MHD_lookup_connection_value(
            connection, MHD_HEADER_KIND, "Access-Control-Request-Private-Network");
        if (std::strcmp(method, MHD_HTTP_METHOD_OPTIONS) == 0 && requested != nullptr &&
            std::strcmp(requested, "POST") == 0 && privateNetwork != nullptr &&
            std::strcmp(privateNetwork, "true") == 0) {
            return set_response(connection, record, true);
        }
        printfColorErrorLine("Request method error: ", method);
        std::fflush(stdout);
        return MHD_NO;
    }

    if (*upload_data_size != 0) {
        MHD_post_process(record->post_processor, upload_data, *upload_data_size);
        *upload_data_size = 0;
        // A field larger than any page call, or one that could not be kept,
        // closes the connection.
        if (record->post_failed || record->post_data.size() > kMaxPostData) return MHD_NO;
        return MHD_YES;
    }
    return finishPost(connection, record);
}

}  // namespace

enum MHD_Result answer_to_connection(void* /*context*/, struct MHD_Connection* connection,
                                     const char* /*url*/, const char* method,
                                     const char* /*version*/, const char* upload_data,
                                     size_t* upload_data_size, void** con_cls) {
    // No exception may leave into the server library: memory running out
    // here closes the connection, as a record that cannot be made does.
    try {
        return answerRequest(connection, method, upload_data, upload_data_size, con_cls);
    } catch (const std::bad_alloc&) {
        reportMemoryFail(kUnit, __LINE__);
        return MHD_NO;
    }
}

enum MHD_Result iterate_post(void* record, enum MHD_ValueKind /*kind*/, const char* key,
                             const char* /*filename*/, const char* /*content_type*/,
                             const char* /*transfer_encoding*/, const char* data, uint64_t /*off*/,
                             size_t size) {
    auto* info = static_cast<connection_info_struct*>(record);
    if (key != nullptr && std::strcmp(key, "Parameter") == 0 && data != nullptr &&
        info->post_data.size() <= kMaxPostData) {
        try {
            info->post_data.append(data, size);
        } catch (const std::bad_alloc&) {
            // The field cannot be kept: the request's connection is closed.
            reportMemoryFail(kUnit, __LINE__);
            info->post_failed = true;
            return MHD_NO;
        }
    }
    return MHD_YES;
}

void request_completed(void* /*context*/, struct MHD_Connection* /*connection*/, void** con_cls,
                       enum MHD_RequestTerminationCode /*code*/) {
    if (con_cls == nullptr || *con_cls == nullptr) return;
    destroyRecord(static_cast<connection_info_struct*>(*con_cls));
    *con_cls = nullptr;
}

int pendingAnswers() { return queuedAnswers.load(); }

int requestsOnWorkers() { return onWorkers.load(); }
