// Timing of one page request below TLS, as a listener thread runs it for an
// echo on an open session: the request record, the form field, the front
// end's checks (origin, console user, Base64, map), the dispatcher into the
// sample adapter and the answer text. The console goes to /dev/null (the
// timings to standard error), so the figure includes composing and writing
// every console line but not a terminal's speed.
// Compared with the load run's service/bare ratio, this is the service's own
// share of a request.
#include <benchmark/benchmark.h>

#include <gnutls/gnutls.h>
#include <sys/stat.h>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "frontend/Request.h"
#include "map/Json.h"
#include "platform/Platform.h"
#include "session/QuillmarkQueue.h"
#include "session/QuillmarkSession.h"
#include "stderr_report.h"
#include "support/temp_folder.h"
#include "util/Console.h"
#include "util/Encoding.h"
#include "util/Files.h"
#include "util/Memory.h"
#include "util/Text.h"

namespace {

const char* const kOrigin = "https://bench.example";

// One request as the listener hands it over; returns the answer text.
std::string request(const std::string& json) {
    auto encoded = Base64Encode(json);
    const std::string body = encoded ? encoded.get() : "";
    auto* record = new connection_info_struct();
    record->connection_type = kPostConnection;
    record->host = "127.0.0.1:54722";
    record->origin = kOrigin;
    record->referer = nullptr;
    record->answer_map = newQuillmarkJsonMap();
    holdConsoleLog();
    iterate_post(record, MHD_POSTDATA_KIND, "Parameter", nullptr, nullptr, nullptr, body.data(), 0,
                 body.size());
    QuillmarkJsonMap* requestMap = nullptr;
    bool mainThreadCall = false;
    if (checkRequest(record, GNUTLS_TLS1_3, &requestMap, &mainThreadCall)) {
        QuillmarkJsonFinal(record->answer_map);
        record->answer_map = QuillmarkSession_Process(0, requestMap, *record->origin);
        QuillmarkJsonFinal(requestMap);
    }
    std::string answer;
    if (record->answer_map != nullptr) {
        answer = getQuillmarkMapString(*record->answer_map, true);
    }
    printSeparatorLine();
    flushConsole();
    void* done = record;
    request_completed(nullptr, nullptr, &done, MHD_REQUEST_TERMINATED_COMPLETED_OK);
    return answer;
}

void BM_EchoOnOpenSession(benchmark::State& state) {
    if (std::freopen("/dev/null", "w", stdout) == nullptr) {
        state.SkipWithError("no /dev/null");
        return;
    }
    testsupport::TempFolder install("quillmark-bench-install");
    testsupport::TempFolder copies("quillmark-bench-copies");
    const std::string adapters = install.file("VALTHERON");
    mkdir(adapters.c_str(), 0700);
    Quillmark_CopyFile(QUILLMARK_BENCH_ADAPTER_DIR "/SampleAdapter.dylib",
                       (adapters + "/VALTHERONCardSignAdapter.dylib").c_str());
    QuillmarkSession_Init(copies.path().c_str(), install.path().c_str());
    {
        Quillmark::MutexLock hold(&QuillmarkSessionLock);
        QuillmarkQueue_initQueue();
    }
    int32_t consoleUser = 0;
    if (getConsoleUserId(&consoleUser)) uid = consoleUser;

    const std::string opened = request(
        R"({"FunctionName":"QuillmarkEcho","PathID":"A41C7E90D3B2456F8E1A0C9D7B3F6E21","minServerVersion":"1.0.0.0"})");
    const std::string marker = "\"SessionID\": \"";
    const std::size_t at = opened.find(marker);
    if (at == std::string::npos) {
        state.SkipWithError(("no session: " + opened).c_str());
        return;
    }
    const std::string encodedId = opened.substr(
        at + marker.size(), opened.find('"', at + marker.size()) - at - marker.size());
    const auto id = Quillmark::to_c_unique(Base64Decode(encodedId.c_str()));
    const std::string echo = std::string(R"({"SessionId":")") + (id ? id.get() : "") +
                             R"(","FunctionName":"QuillmarkEcho"})";
    for (auto _ : state) {
        benchmark::DoNotOptimize(request(echo));
    }
}
BENCHMARK(BM_EchoOnOpenSession);

}  // namespace

// The service's console goes to /dev/null; the timings to standard error.
int main(int argc, char** argv) { return runBenchmarksReportingToStandardError(argc, argv); }
