// Fuzz target for a page's request below TLS: the request record a listener
// builds (Host, Origin and Referer headers), the form body handed to the
// front end in pieces as the library's form reader hands it, the front end's
// checks, the parameter map, the dispatcher with real adapters loaded from
// a private install folder, and the answer written as the response would
// carry it. Sessions and stored values live on from input to input, as in
// the service. No sockets: the TLS protocol comes from the input.
//
// Input: byte 0 chooses the TLS protocol (bit 7: the body below is JSON to
// be Base64-encoded first, so that the fuzzer can work on the JSON itself;
// "$SESSION" in it then stands for the session id the last answer opened,
// which the fuzzer could never guess); byte 1 the size of the body pieces;
// then the Host, Origin and Referer lines (a line "-" stands for a missing
// header), then the "Parameter" field's value.
#include <gnutls/gnutls.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "frontend/Request.h"
#include "map/Json.h"
#include "platform/Platform.h"
#include "session/QuillmarkQueue.h"
#include "session/QuillmarkSession.h"
#include "support/temp_folder.h"
#include "util/Encoding.h"
#include "util/Files.h"
#include "util/Memory.h"
#include "util/Text.h"

namespace {

const int kProtocols[8] = {GNUTLS_TLS1_3,          GNUTLS_TLS1_2,         GNUTLS_TLS1_3,
                           GNUTLS_TLS1_2,          GNUTLS_TLS1_1,         GNUTLS_DTLS1_2,
                           GNUTLS_VERSION_UNKNOWN, kNoProtocolInformation};

// The install folder (adapters under both path-table names) and the copy
// folder; removed when the fuzzer exits.
testsupport::TempFolder* installFolder = nullptr;
testsupport::TempFolder* copyFolder = nullptr;

// The session id of the last answer that opened a session.
std::string lastSession = "NOSESSION_SID";

void removeFolders() {
    delete installFolder;
    delete copyFolder;
}

// Takes the next line off text; "-" is a missing header.
bool nextLine(std::string& text, std::string& line, bool& present) {
    const size_t end = text.find('\n');
    if (end == std::string::npos) return false;
    line = text.substr(0, end);
    text.erase(0, end + 1);
    present = line != "-";
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The service reports on the console; the fuzzer has no use for it.
    FILE* quiet = std::freopen("/dev/null", "w", stdout);
    (void)quiet;
    installFolder = new testsupport::TempFolder("quillmark-fuzz-install");
    copyFolder = new testsupport::TempFolder("quillmark-fuzz-copies");
    std::atexit(removeFolders);
    const std::string adapters = installFolder->file("VALTHERON");
    mkdir(adapters.c_str(), 0700);
    // The card signing row loads the test adapter with both entry points,
    // the other row the sample adapter.
    Quillmark_CopyFile(QUILLMARK_FUZZ_ADAPTER_DIR "/TestAdapterBoth.dylib",
                       (adapters + "/VALTHERONCardSignAdapter.dylib").c_str());
    Quillmark_CopyFile(QUILLMARK_FUZZ_ADAPTER_DIR "/SampleAdapter.dylib",
                       (adapters + "/VALTHERONChipPayAdapter.dylib").c_str());
    QuillmarkSession_Init(copyFolder->path().c_str(), installFolder->path().c_str());
    {
        Quillmark::MutexLock hold(&QuillmarkSessionLock);
        QuillmarkQueue_initQueue();
    }
    // As start-up does: a request is checked against the console user.
    int32_t consoleUser = 0;
    if (getConsoleUserId(&consoleUser)) uid = consoleUser;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const int protocol = kProtocols[data[0] & 7];
    const bool encodeBody = (data[0] & 0x80) != 0;
    const size_t piece = static_cast<size_t>(data[1]) + 1;
    std::string text(reinterpret_cast<const char*>(data) + 2, size - 2);
    std::string host;
    std::string origin;
    std::string referer;
    bool hasHost = false;
    bool hasOrigin = false;
    bool hasReferer = false;
    if (!nextLine(text, host, hasHost) || !nextLine(text, origin, hasOrigin) ||
        !nextLine(text, referer, hasReferer)) {
        return 0;
    }
    if (encodeBody) {
        for (size_t at = text.find("$SESSION"); at != std::string::npos;
             at = text.find("$SESSION", at + lastSession.size())) {
            text.replace(at, 8, lastSession);
        }
        auto encoded = Base64Encode(text);
        if (!encoded) return 0;
        text = encoded.get();
    }

    // The record as the first callback builds it for a POST.
    auto* record = new connection_info_struct();
    record->connection_type = kPostConnection;
    record->host = hasHost ? host.c_str() : nullptr;
    record->origin = hasOrigin ? origin : "(null)";
    record->referer = hasReferer ? referer.c_str() : nullptr;
    record->answer_map = newQuillmarkJsonMap();

    // The body in pieces, as the form reader hands the field over.
    for (size_t at = 0; at < text.size(); at += piece) {
        const size_t length = std::min(piece, text.size() - at);
        iterate_post(record, MHD_POSTDATA_KIND, "Parameter", nullptr, nullptr, nullptr,
                     text.data() + at, at, length);
    }

    QuillmarkJsonMap* requestMap = nullptr;
    bool mainThreadCall = false;
    if (record->answer_map != nullptr &&
        checkRequest(record, protocol, &requestMap, &mainThreadCall)) {
        // A main-thread call runs the same dispatch on the main thread; here
        // it runs at once.
        QuillmarkJsonFinal(record->answer_map);
        record->answer_map = QuillmarkSession_Process(0, requestMap, *record->origin);
        QuillmarkJsonFinal(requestMap);
    }
    if (record->answer_map != nullptr) {
        (void)getQuillmarkMapString(*record->answer_map, true);
        char* opened = getQuillmarkJsonCharType(record->answer_map, "SessionID");
        if (opened != nullptr && opened[0] != '\0') lastSession = opened;
        std::free(opened);
    }

    void* done = record;
    request_completed(nullptr, nullptr, &done, MHD_REQUEST_TERMINATED_COMPLETED_OK);
    return 0;
}
