// SPDX-License-Identifier: MIT
// What a call costs through the library, side by side with the same call
// through the raw generated proxy, on one servant process over loopback:
// single calls, thread scaling and the per-entry cost of large answers.
//
//   ambrix-bench-calls [benchmark flags] [--quick] [--servant-threads=N]
//                      [--client-threads=N] [--invocation-timeout=MS]
//
// --invocation-timeout gives the raw proxy the same Ice.Default.InvocationTimeout
// as the library (whose default is 2000 ms); without it the raw proxy has none.
#include "ambrix_im.h"
#include "bench_servant.h"
#include "harness.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace c = ::com::kelvane::is::ambrix;

namespace {

std::unique_ptr<bench::RawClient> raw;
const char USER[] = "u0001";
std::vector<char*> attributeNames;  // NULL-terminated, for abx_GetUserAttributes
c::StringSeq attributeSeq;

void rawPing(benchmark::State& state) {
    for (auto _ : state) raw->proxy->ice_ping();
    state.SetItemsProcessed(state.iterations());
}

void rawUserName(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(raw->proxy->getUserNameByID(raw->clientID, USER));
    state.SetItemsProcessed(state.iterations());
}

// The same through a connection of each thread's own (a proxy with its own
// connection id): what one shared connection costs at many threads.
void rawUserNameOwnConnection(benchmark::State& state) {
    const c::IdentityManagerPrx own = raw->proxy->ice_connectionId("thread" + std::to_string(state.thread_index()));
    for (auto _ : state) benchmark::DoNotOptimize(own->getUserNameByID(raw->clientID, USER));
    state.SetItemsProcessed(state.iterations());
}

void abxUserName(benchmark::State& state) {
    for (auto _ : state) {
        char* name = abx_GetUserNameByID(USER);
        if (!name) {
            state.SkipWithError("abx_GetUserNameByID failed");
            break;
        }
        abx_FreeString(name);
    }
    state.SetItemsProcessed(state.iterations());
}

void rawAttributes(benchmark::State& state) {
    for (auto _ : state)
        benchmark::DoNotOptimize(raw->proxy->getUserAttributes(raw->clientID, USER, attributeSeq));
    state.SetItemsProcessed(state.iterations());
}

void abxAttributes(benchmark::State& state) {
    for (auto _ : state) {
        _tagAbxMap** maps = abx_GetUserAttributes(USER, attributeNames.data());
        if (!maps || !maps[19]) {
            state.SkipWithError("abx_GetUserAttributes failed");
            break;
        }
        abx_FreeMapArray(maps);
    }
    state.SetItemsProcessed(state.iterations());
}

// The library and the raw proxy in turns, one call each per iteration, each
// timed on its own: both see the same machine at the same moment, so the
// drift of a shared machine cancels out of their ratio. With several threads
// each thread takes turns, and the two latencies are compared under the
// same load. Counters: mean microseconds per call of each.
template <class Abx, class Raw>
void paired(benchmark::State& state, Abx abx, Raw rawCall) {
    using Clock = std::chrono::steady_clock;
    Clock::duration abxTime{}, rawTime{};
    bool abxFirst = true;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        if (abxFirst ? !abx() : (rawCall(), false)) {
            state.SkipWithError("library call failed");
            break;
        }
        const auto t1 = Clock::now();
        if (abxFirst ? (rawCall(), false) : !abx()) {
            state.SkipWithError("library call failed");
            break;
        }
        const auto t2 = Clock::now();
        (abxFirst ? abxTime : rawTime) += t1 - t0;
        (abxFirst ? rawTime : abxTime) += t2 - t1;
        abxFirst = !abxFirst;
    }
    const double n = double(state.iterations() ? state.iterations() : 1);
    state.counters["abx_us"] =
        benchmark::Counter(std::chrono::duration<double, std::micro>(abxTime).count() / n, benchmark::Counter::kAvgThreads);
    state.counters["raw_us"] =
        benchmark::Counter(std::chrono::duration<double, std::micro>(rawTime).count() / n, benchmark::Counter::kAvgThreads);
}

void pairedUserName(benchmark::State& state) {
    paired(
        state,
        [] {
            char* name = abx_GetUserNameByID(USER);
            abx_FreeString(name);
            return name != nullptr;
        },
        [] { benchmark::DoNotOptimize(raw->proxy->getUserNameByID(raw->clientID, USER)); });
}

void pairedAttributes(benchmark::State& state) {
    paired(
        state,
        [] {
            _tagAbxMap** maps = abx_GetUserAttributes(USER, attributeNames.data());
            abx_FreeMapArray(maps);
            return maps != nullptr;
        },
        [] { benchmark::DoNotOptimize(raw->proxy->getUserAttributes(raw->clientID, USER, attributeSeq)); });
}

// Groups of `count` entries with names of `bytes` bytes.
std::string groupsRequest(std::size_t count, std::size_t bytes) {
    return std::to_string(count) + "/" + std::to_string(bytes);
}

void perEntry(benchmark::State& state, std::size_t count) {
    state.counters["per_entry"] =
        benchmark::Counter(double(count), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.SetItemsProcessed(state.iterations() * count);
}

void rawGroups(benchmark::State& state, std::size_t count, std::size_t bytes) {
    const std::string request = groupsRequest(count, bytes);
    for (auto _ : state) {
        c::GroupSeq groups = raw->proxy->getUserGroup(raw->clientID, request);
        if (groups.size() != count) {
            state.SkipWithError("wrong answer size");
            break;
        }
    }
    perEntry(state, count);
}

void abxGroups(benchmark::State& state, std::size_t count, std::size_t bytes) {
    const std::string request = groupsRequest(count, bytes);
    for (auto _ : state) {
        _tagAbxGroup** groups = abx_GetUserGroup(request.c_str());
        if (!groups || (count && !groups[count - 1]) || groups[count]) {
            state.SkipWithError("abx_GetUserGroup failed");
            abx_FreeGroupArray(groups);
            break;
        }
        abx_FreeGroupArray(groups);
    }
    perEntry(state, count);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const bench::Options options = bench::Options::parse(argc, argv);
    const bool quick = options.flag("quick");
    // A full run gives every call benchmark a second per repetition: calls
    // are slow and noisy on a shared machine.
    const double minTime = quick ? 0.0 : 1.0;
    auto timed = [&](benchmark::internal::Benchmark* b) {
        if (minTime > 0) b->MinTime(minTime);
        return b->UseRealTime();
    };

    bench::Child servant({AMBRIX_BENCH_SERVANT, "--threads=" + options.get("servant-threads", "16")});
    const std::string port = servant.readLine().substr(5);
    const std::string proxy = "IdentityManager:tcp -h 127.0.0.1 -p " + port;
    const std::string properties = bench::clientProperties(options);

    bench::TempDir dir;
    // The library on one connection, as the raw proxy is: these figures are
    // its own cost per call (ambrix-bench-service times its spread).
    bench::configureLibrary(dir, proxy, "abx.UserName=bench\nabx.Password=bench\nabx.Connections=1\n" + properties);
    raw = std::make_unique<bench::RawClient>(proxy, properties, "bench", "bench");

    attributeSeq = bench::attributeNames();
    for (std::string& name : attributeSeq) attributeNames.push_back(&name[0]);
    attributeNames.push_back(nullptr);

    // The first operation sets the connection up; it finishes before any
    // benchmark (and any second thread) starts.
    if (char* name = abx_GetUserNameByID(USER)) {
        abx_FreeString(name);
    } else {
        std::fprintf(stderr, "the library found no servant at %s\n", proxy.c_str());
        return 1;
    }

    // Calls wait for the network most of the time: iterations are timed and
    // sized by the wall clock.
    timed(benchmark::RegisterBenchmark("call/raw/ice_ping", rawPing));
    timed(benchmark::RegisterBenchmark("call/raw/getUserNameByID", rawUserName));
    timed(benchmark::RegisterBenchmark("call/abx/GetUserNameByID", abxUserName));
    timed(benchmark::RegisterBenchmark("call/raw/getUserAttributes/20", rawAttributes));
    timed(benchmark::RegisterBenchmark("call/abx/GetUserAttributes/20", abxAttributes));
    timed(benchmark::RegisterBenchmark("call/raw/getUserGroup/1000", rawGroups, 1000, 16));
    timed(benchmark::RegisterBenchmark("call/abx/GetUserGroup/1000", abxGroups, 1000, 16));

    timed(benchmark::RegisterBenchmark("pair/GetUserNameByID", pairedUserName));
    timed(benchmark::RegisterBenchmark("pair/GetUserAttributes/20", pairedAttributes));

    for (int threads : {1, 2, 4, 8, 16}) {
        timed(benchmark::RegisterBenchmark("pair/threads/GetUserNameByID", pairedUserName)->Threads(threads));
        timed(benchmark::RegisterBenchmark("threads/raw/getUserNameByID", rawUserName)->Threads(threads));
        timed(benchmark::RegisterBenchmark("threads/abx/GetUserNameByID", abxUserName)->Threads(threads));
        timed(benchmark::RegisterBenchmark("threads/raw_own_connection/getUserNameByID", rawUserNameOwnConnection)
                  ->Threads(threads));
    }

    const std::vector<std::size_t> counts = quick ? std::vector<std::size_t>{10, 1000, 10000}
                                                  : std::vector<std::size_t>{10, 1000, 100000};
    for (std::size_t bytes : {16, 4096})
        for (std::size_t count : counts) {
            const std::string size = std::to_string(count) + "x" + std::to_string(bytes);
            benchmark::RegisterBenchmark(("marker/raw/getUserGroup/" + size).c_str(), rawGroups, count, bytes)
                ->Unit(benchmark::kMicrosecond)
                ->UseRealTime();
            benchmark::RegisterBenchmark(("marker/abx/GetUserGroup/" + size).c_str(), abxGroups, count, bytes)
                ->Unit(benchmark::kMicrosecond)
                ->UseRealTime();
        }

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    abx_Destory();
    raw.reset();
    servant.stop();
    return 0;
}
