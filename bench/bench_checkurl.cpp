// Allow-list timings: the worst read a page can set up. A value whose domain
// list holds 64 entries of the form "*a*aaaa...b" (253 characters, two
// wildcards: the most an entry may have) is checked against a 263-character
// origin whose host is four labels of 63 "a". The whole check (load, match,
// empty) runs as a read runs it, under the value store's lock.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "stderr_report.h"
#include "value/checkURL.h"

namespace {

std::string worstList() {
    const std::string entry = "*a*" + std::string(249, 'a') + "b";
    std::string list;
    for (int i = 0; i < 64; ++i) {
        if (i > 0) list += ';';
        list += entry;
    }
    return list;
}

std::string worstOrigin() {
    const std::string label(63, 'a');
    return "https://" + label + "." + label + "." + label + "." + label;
}

void BM_WorstAllowListRead(benchmark::State& state) {
    const std::string list = worstList();
    const std::string origin = worstOrigin();
    bool allowed = true;
    for (auto _ : state) {
        Quillmark::MutexLock hold(&valueLock);
        setUnlockURL(list.c_str());
        unlock(origin.c_str());
        allowed = isUrlUnlock();
        freeCheckURL();
    }
    if (allowed) state.SkipWithError("the worst list must refuse the origin");
    state.counters["origin_length"] = static_cast<double>(origin.size());
}
BENCHMARK(BM_WorstAllowListRead)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // The check prints its console lines; they are not what is measured. The
    // report goes to standard error instead.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) return 1;
    return runBenchmarksReportingToStandardError(argc, argv);
}
