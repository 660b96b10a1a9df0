// SPDX-License-Identifier: MIT
// Code-page conversion: the library's encode and decode beside the lower
// bound, one iconv call on a converter opened once, for texts of 16 B,
// 1 KiB and 64 KiB (Chinese and ASCII mixed). A third figure, a converter
// opened and closed around the call, shows what opening costs.
#include "text.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <iconv.h>
#include <string>
#include <vector>

namespace {

// A GB2312 text of exactly `bytes` bytes: "组员" (two characters, four bytes)
// repeated, ASCII to fill.
std::string gb2312Text(std::size_t bytes) {
    std::string text;
    while (text.size() + 4 <= bytes) text += "\xd7\xe9\xd4\xb1";
    while (text.size() < bytes) text += 'a';
    return text;
}

std::string utf8Of(const std::string& local) {
    char* wire = ambrix::encode(local.data(), local.size());
    std::string text = wire;
    std::free(wire);
    return text;
}

void libraryEncode(benchmark::State& state) {
    const std::string text = gb2312Text(state.range(0));
    for (auto _ : state) {
        char* out = ambrix::encode(text.data(), text.size());
        benchmark::DoNotOptimize(out);
        std::free(out);
    }
    state.SetBytesProcessed(state.iterations() * text.size());
}

void libraryDecode(benchmark::State& state) {
    const std::string text = utf8Of(gb2312Text(state.range(0)));
    for (auto _ : state) {
        char* out = ambrix::decode(text.data(), text.size());
        benchmark::DoNotOptimize(out);
        std::free(out);
    }
    state.SetBytesProcessed(state.iterations() * text.size());
}

// One iconv call into a buffer allocated once, on a converter opened once.
void openedOnce(benchmark::State& state, const char* from, const char* to, const std::string& text) {
    iconv_t cd = iconv_open(to, from);
    std::vector<char> out(2 * text.size() + 1);
    for (auto _ : state) {
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        char* in = const_cast<char*>(text.data());
        std::size_t inLeft = text.size();
        char* dst = out.data();
        std::size_t outLeft = out.size() - 1;
        if (iconv(cd, &in, &inLeft, &dst, &outLeft) == static_cast<std::size_t>(-1)) {
            state.SkipWithError("iconv failed");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    iconv_close(cd);
    state.SetBytesProcessed(state.iterations() * text.size());
}

void onceEncode(benchmark::State& state) { openedOnce(state, "GB2312", "UTF-8", gb2312Text(state.range(0))); }
void onceDecode(benchmark::State& state) {
    openedOnce(state, "UTF-8", "GB2312", utf8Of(gb2312Text(state.range(0))));
}

// iconv_open, one call, iconv_close: a converter per conversion, no buffer.
void openEachEncode(benchmark::State& state) {
    const std::string text = gb2312Text(state.range(0));
    std::vector<char> out(2 * text.size() + 1);
    for (auto _ : state) {
        iconv_t cd = iconv_open("UTF-8", "GB2312");
        char* in = const_cast<char*>(text.data());
        std::size_t inLeft = text.size();
        char* dst = out.data();
        std::size_t outLeft = out.size() - 1;
        iconv(cd, &in, &inLeft, &dst, &outLeft);
        iconv_close(cd);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * text.size());
}

}  // namespace

#define SIZES ->Arg(16)->Arg(1024)->Arg(65536)
BENCHMARK(libraryEncode) SIZES->Name("text/abx/encode");
BENCHMARK(onceEncode) SIZES->Name("text/once/encode");
BENCHMARK(openEachEncode) SIZES->Name("text/open_each/encode");
BENCHMARK(libraryDecode) SIZES->Name("text/abx/decode");
BENCHMARK(onceDecode) SIZES->Name("text/once/decode");

BENCHMARK_MAIN();
