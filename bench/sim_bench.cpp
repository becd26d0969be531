// Throughput of the simulated flash and of the ECC against a plain copy.
#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <vector>

#include "sim/flash.h"
#include "sim/media_format.h"

namespace {

using namespace sim;

std::array<std::uint8_t, kDataPageSize> sampleSector()
{
    std::array<std::uint8_t, kDataPageSize> s;
    Rng rng(3);
    for (auto& b : s)
        b = static_cast<std::uint8_t>(rng.next());
    return s;
}

// Programs every page of a 64 MB flash, erasing each block first.
void FlashProgram(benchmark::State& state)
{
    FlashConfig config;
    config.mediaType = 7;
    Flash flash(config);
    RawPage page;
    buildDataPage(sampleSector(), 1, page);
    const std::uint32_t pages = flash.pageCount();
    const std::uint32_t perBlock = flash.geometry().pagesPerBlock;
    std::uint32_t p = 0;
    for (auto _ : state) {
        if (p % perBlock == 0)
            (void)flash.eraseBlock(p / perBlock);
        benchmark::DoNotOptimize(flash.programPage(p, page));
        p = (p + 1) % pages;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kRawPageSize);
}
BENCHMARK(FlashProgram);

// Reads programmed pages (half the reads hit written pages, half erased ones).
void FlashRead(benchmark::State& state)
{
    FlashConfig config;
    config.mediaType = 7;
    Flash flash(config);
    RawPage page;
    buildDataPage(sampleSector(), 1, page);
    const std::uint32_t written = 4096;
    for (std::uint32_t p = 0; p < written; ++p)
        (void)flash.programPage(p, page);
    RawPage out;
    std::uint32_t p = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(flash.readPage(p, out));
        benchmark::ClobberMemory();
        p = (p + 1) % (2 * written);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kRawPageSize);
}
BENCHMARK(FlashRead);

// ECC of one 512-byte page (two 256-byte halves).
void EccPage(benchmark::State& state)
{
    const auto sector = sampleSector();
    for (auto _ : state) {
        auto low = computeEcc256(std::span<const std::uint8_t, 256>(sector.data(), 256));
        auto high = computeEcc256(std::span<const std::uint8_t, 256>(sector.data() + 256, 256));
        benchmark::DoNotOptimize(low);
        benchmark::DoNotOptimize(high);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kDataPageSize);
}
BENCHMARK(EccPage);

// memcpy of the same 512 bytes, the yardstick for the ECC.
void MemcpyPage(benchmark::State& state)
{
    const auto sector = sampleSector();
    std::array<std::uint8_t, kDataPageSize> out;
    for (auto _ : state) {
        std::memcpy(out.data(), sector.data(), sector.size());
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kDataPageSize);
}
BENCHMARK(MemcpyPage);

} // namespace

BENCHMARK_MAIN();
