// Benchmarks, not tests: run by hand, e.g. build/normal/tests/bench/updater_bench.

#include "package/PackageBytes.h"
#include "protocol/SysExCodec.h"
#include "tests/support/SimulatedRun.h"

#include <benchmark/benchmark.h>

namespace
{
void BM_SendWriteBlock4096(benchmark::State& state)
{
    MemoryMidiBackend backend;
    backend.AddOutputDevice("sink", [](std::vector<uint8_t>) {});
    RecordingFeedback feedback;
    CUpdateContext context(backend, feedback, {});
    context.m_midiOut.Open(0);
    std::vector<uint8_t> data(4096);
    for (size_t i = 0; i < data.size(); ++i)
    {
        data[i] = static_cast<uint8_t>(i * 131);
    }
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(context.SendWriteBlock(0x6E, data.data(), 0x68000, 4096));
    }
    backend.Flush();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 4096);
}
BENCHMARK(BM_SendWriteBlock4096);

void BM_Crc32OneMiB(benchmark::State& state)
{
    std::vector<uint8_t> data(1 << 20);
    for (size_t i = 0; i < data.size(); ++i)
    {
        data[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
    }
    for (auto _ : state)
    {
        benchmark::DoNotOptimize(Crc32(data.data(), static_cast<uint32_t>(data.size())));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_Crc32OneMiB);

// A whole update of the synthetic package against a pedal that answers at once, without the
// fixed pauses: the time per acknowledged message.
void BM_CompleteUpdatePerMessage(benchmark::State& state)
{
    UpdateTimings timings;
    timings.startPause = std::chrono::milliseconds(0);
    timings.finishPause = std::chrono::milliseconds(0);
    int64_t messages = 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        auto run = std::make_unique<SimulatedRun>("", SyntheticPackage(), timings);
        state.ResumeTiming();
        run->Run();
        state.PauseTiming();
        if (run->feedback.RunEnds() != std::vector<RunEnd>{RunEnd::Completed})
        {
            state.SkipWithError("the update did not complete");
        }
        // Identity Request, Connect, Boot-stamp query, Version check, Start, Finish and every
        // Erase and Write-block command wait for one answer each.
        messages = 6 + run->Received(0x0A) + run->Received(0x02);
        run.reset();
        state.ResumeTiming();
    }
    state.counters["messages"] = static_cast<double>(messages);
    // With real time measured, this rate inverted is the wall-clock time per message.
    state.counters["seconds_per_message"] =
        benchmark::Counter(static_cast<double>(messages) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CompleteUpdatePerMessage)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
} // namespace

BENCHMARK_MAIN();
