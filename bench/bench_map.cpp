// Parameter map timings: parsing a request body of 128 members, and
// serialising a 128-entry answer with Base64 values as the response writer does.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "map/Json.h"

namespace {

// Builds one JSON body that fills the map to QUILLMARK_JSON_MAP_CAPACITY, then times the parse
// alone, the serialising alone and the two together. Each benchmark builds the body before its
// loop, so composing it is never timed.
std::string fullBody() {
    std::string body = "{";
    for (int i = 0; i < QUILLMARK_JSON_MAP_CAPACITY; ++i) {
        // The comma goes before each member but the first, so the text ends without a trailing
        // comma.
        if (i > 0) body += ", ";
        body += "\"Parameter" + std::to_string(i) + "\": \"value of parameter " +
                std::to_string(i) + " with some text\"";
    }
    return body + "}";
}

void BM_ParseFullBody(benchmark::State& state) {
    const std::string body = fullBody();
    for (auto _ : state) {
        QuillmarkJsonMap* map = getQuillmarkJsonMap(body.c_str());
        benchmark::DoNotOptimize(map);
        // Inside the loop, so the figure covers QuillmarkJsonFinal as well as the parse.
        QuillmarkJsonFinal(map);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ParseFullBody);

void BM_SerialiseFullMapBase64(benchmark::State& state) {
    const std::string body = fullBody();
    // Parsed once ahead of the loop: one map serves all iterations, and only getQuillmarkMapString
    // and the string's release are timed.
    QuillmarkJsonMap* map = getQuillmarkJsonMap(body.c_str());
    for (auto _ : state) {
        std::string text = getQuillmarkMapString(*map, true);
        benchmark::DoNotOptimize(text);
    }
    QuillmarkJsonFinal(map);
}
BENCHMARK(BM_SerialiseFullMapBase64);

void BM_ParseAndSerialiseBase64(benchmark::State& state) {
    const std::string body = fullBody();
    for (auto _ : state) {
        QuillmarkJsonMap* map = getQuillmarkJsonMap(body.c_str());
        std::string text = getQuillmarkMapString(*map, true);
        benchmark::DoNotOptimize(text);
        QuillmarkJsonFinal(map);
    }
}
BENCHMARK(BM_ParseAndSerialiseBase64);

}  // namespace

BENCHMARK_MAIN();
