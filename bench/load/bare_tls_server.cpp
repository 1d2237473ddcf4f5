// A bare HTTPS server for load comparisons: the service's daemon flags and
// options on 127.0.0.1 (epoll thread, connection limit, idle timeout; no
// accept policy), a form POST processor that consumes the body, and a fixed
// 150-byte answer. Usage: bare_tls_server CERT KEY PORT
#include <netinet/in.h>
#include <unistd.h>
#include <cstdio>
#include <cstring>
#include <string>

#include <microhttpd.h>

#include "host/Listeners.h"

namespace {

// Answers each request in steps that share one Record through *cls. The first call of handle
// creates it, calls with body bytes feed the post processor, which hands the field to collect, and
// the call with no bytes left queues kBody. MHD then runs completed, which frees the Record. The
// daemon works on its own thread while main sleeps.
struct Record {
    struct MHD_PostProcessor* processor = nullptr;
    std::string field;
};

// 12 characters before the filler, 136 of filler and 2 after it make the 150.
const std::string kBody = std::string("{\"result\": \"") + std::string(136, 'A') + "\"}";

enum MHD_Result collect(void* cls, enum MHD_ValueKind, const char* key, const char*, const char*,
                        const char*, const char* data, uint64_t, size_t size) {
    // MHD may deliver one value in several pieces, so each is appended. Other fields are dropped,
    // yet MHD_YES keeps the parsing going.
    if (std::strcmp(key, "Parameter") == 0) static_cast<Record*>(cls)->field.append(data, size);
    return MHD_YES;
}

enum MHD_Result handle(void*, struct MHD_Connection* connection, const char*, const char*,
                       const char*, const char* data, size_t* size, void** cls) {
    if (*cls == nullptr) {
        auto* record = new Record();
        // Null when the request carries no form body MHD can parse, such as a GET. The later steps
        // check for that, and the request still gets the same answer.
        record->processor = MHD_create_post_processor(connection, 8192, collect, record);
        *cls = record;
        return MHD_YES;
    }
    auto* record = static_cast<Record*>(*cls);
    // Setting the size to 0 tells MHD that the whole piece was consumed; otherwise it would offer
    // the same bytes again.
    if (*size != 0) {
        if (record->processor != nullptr) MHD_post_process(record->processor, data, *size);
        *size = 0;
        return MHD_YES;
    }
    struct MHD_Response* response = MHD_create_response_from_buffer(
        kBody.size(), const_cast<char*>(kBody.data()), MHD_RESPMEM_MUST_COPY);
    MHD_add_response_header(response, "X-XSS-Protection", "1; mode=block");
    enum MHD_Result queued = MHD_queue_response(connection, MHD_HTTP_OK, response);
    // Drops only this function's reference; the queued response keeps its own until it is sent.
    MHD_destroy_response(response);
    return queued;
}

void completed(void*, struct MHD_Connection*, void** cls, enum MHD_RequestTerminationCode) {
    auto* record = static_cast<Record*>(*cls);
    // Null if the request ended before handle stored a Record.
    if (record == nullptr) return;
    // The processor holds the Record as collect's argument, so it must go first.
    if (record->processor != nullptr) MHD_destroy_post_processor(record->processor);
    delete record;
    *cls = nullptr;
}

void quiet(void*, const char*, va_list) {}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s CERT KEY PORT\n", argv[0]);
        return 2;
    }
    std::string certificate;
    std::string key;
    if (QuillmarkReadFile(argv[1], certificate) != 0 || QuillmarkReadFile(argv[2], key) != 0) {
        std::fprintf(stderr, "cannot read certificate or key\n");
        return 2;
    }
    uint16_t port = static_cast<uint16_t>(std::stoi(argv[3]));
    struct sockaddr_in address;
    std::memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The logger option comes first so that messages about later options reach quiet too. The
    // priority string removes every TLS version, then adds back 1.2 and 1.3.
    struct MHD_Daemon* daemon = MHD_start_daemon(
        MHD_USE_ERROR_LOG | MHD_USE_TLS | MHD_USE_EPOLL_INTERNAL_THREAD | MHD_ALLOW_SUSPEND_RESUME,
        port, nullptr, nullptr, &handle, nullptr, MHD_OPTION_EXTERNAL_LOGGER, &quiet, nullptr,
        MHD_OPTION_SOCK_ADDR, &address, MHD_OPTION_HTTPS_MEM_CERT, certificate.c_str(),
        MHD_OPTION_HTTPS_MEM_KEY, key.c_str(), MHD_OPTION_HTTPS_PRIORITIES,
        "NORMAL:!VERS-TLS-ALL:!SHA1:+VERS-TLS1.2:+VERS-TLS1.3", MHD_OPTION_NOTIFY_COMPLETED,
        &completed, nullptr, MHD_OPTION_CONNECTION_LIMIT, kMaxConnectionsPerListener + 1,
        MHD_OPTION_CONNECTION_TIMEOUT, kIdleTimeoutSeconds, MHD_OPTION_END);
    if (daemon == nullptr) {
        std::fprintf(stderr, "cannot start on port %u\n", port);
        return 1;
    }
    std::printf("listening on 127.0.0.1:%u\n", port);
    // Piped output is buffered, so without the flush a waiting script would not see the line while
    // main sleeps.
    std::fflush(stdout);
    pause();
    MHD_stop_daemon(daemon);
    return 0;
}
