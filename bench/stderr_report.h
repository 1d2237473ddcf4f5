// Runs the registered benchmarks with their report on standard error, for
// benchmarks whose code under test writes console lines to standard output.
#pragma once

#include <benchmark/benchmark.h>

#include <iostream>

inline int runBenchmarksReportingToStandardError(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::ConsoleReporter reporter;
    reporter.SetOutputStream(&std::cerr);
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
