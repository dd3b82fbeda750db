// WriteLog as its callers see it, and how many lines per second the writer appends while it
// opens and closes the file for every line.
//   build/tools/bench/bench_debuglog --benchmark_repetitions=10 --benchmark_report_aggregates_only=true
#include "app/DebugLog.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace {

std::string MakeTempFolder()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "bmbench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        std::abort();
    }
    return pattern;
}

// Caller side: format, queue, wake, with the writer running on the other core.
void BM_WriteLogCaller(benchmark::State& state)
{
    std::string dir = MakeTempFolder();
    CDebugLog log;
    log.Start(dir);
    int i = 0;
    for (auto _ : state) {
        log.WriteLog("CDialogP2PIDServer::proc_camera_requst:%d serial %s type %d", i++, "SN0123456789ABCDEF", 3);
    }
    log.Stop();
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WriteLogCaller)->Iterations(200000);

// Writer side: lines queued up front, then the time until the writer has appended them all.
void BM_WriterLinesPerSecond(benchmark::State& state)
{
    const int lines = static_cast<int>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        std::string dir = MakeTempFolder();
        CDebugLog log;
        for (int i = 0; i < lines; ++i) {
            log.WriteLog("CMyDataInfBase::ExcSQL:%d line %d of the writer benchmark", 120, i);
        }
        state.ResumeTiming();
        log.Start(dir);
        log.Stop(); // returns once every queued line is in the file
        state.PauseTiming();
        std::filesystem::remove_all(dir);
        state.ResumeTiming();
    }
    state.counters["lines_per_s"] = benchmark::Counter(
        static_cast<double>(lines) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WriterLinesPerSecond)->Arg(200000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: bare open-append-close cycles of the same line.
void BM_BareOpenAppendClose(benchmark::State& state)
{
    std::string dir = MakeTempFolder();
    std::string path = dir + "/bare.txt";
    const std::string line = "2026-08-27 09:05:03 [0000ABCD]: CMyDataInfBase::ExcSQL:120 line 1\r\n";
    for (auto _ : state) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
        ::close(fd);
    }
    state.counters["cycles_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_BareOpenAppendClose)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
