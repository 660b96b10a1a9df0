// SPDX-License-Identifier: MIT
// Load through the library while scripts/test.d/50-failover.sh kills, restarts
// and stops replicas: threads of mixed reads and writes on the example
// directory, each call timed under the phase named in a file the script
// writes. At the end every acknowledged write is looked up again, through the
// replica group and through each replica on its own.
//
//   failover_load --stop-file F [--phase-file F] [--threads N] [--replica-config F]...
//
// Exit status 0 when no read failed and every acknowledged write is present.
#include "ambrix_im.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// "张三", u1001's name, in GB2312.
const std::string ZHANG_SAN_GB = "\xd5\xc5\xc8\xfd";
constexpr const char* WRITE_USER = "u1003";
constexpr int VALUES_PER_ATTRIBUTE = 50;

struct Options {
    int threads = 8;
    std::string phaseFile, stopFile;
    std::vector<std::string> replicaConfigs;
};

// The phase names seen so far; threads read the current one's index.
class Phases {
public:
    explicit Phases(std::string file) : file_(std::move(file)) { names_.push_back("start"); }
    int current() const { return current_.load(std::memory_order_relaxed); }
    void poll() {
        if (file_.empty()) return;
        std::ifstream in(file_);
        std::string name;
        if (!std::getline(in, name) || name.empty()) return;
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = std::find(names_.begin(), names_.end(), name);
        if (found == names_.end() && names_.size() < MAX) found = names_.insert(names_.end(), name);
        if (found != names_.end()) current_ = static_cast<int>(found - names_.begin());
    }
    std::vector<std::string> names() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return names_;
    }
    static constexpr int MAX = 16;

private:
    std::string file_;
    mutable std::mutex mutex_;
    std::vector<std::string> names_;
    std::atomic<int> current_{0};
};

// One thread's counts, by phase.
struct Tally {
    long reads[Phases::MAX] = {}, failedReads[Phases::MAX] = {};
    long writes[Phases::MAX] = {}, failedWrites[Phases::MAX] = {};
    double longest[Phases::MAX] = {};  // seconds
    std::map<std::string, std::set<std::string>> acknowledged;  // attribute -> values
};

std::string taken(char* text) {
    std::string copy = text ? text : "";
    abx_FreeString(text);
    return copy;
}

bool readRound(long i) {
    switch (i % 4) {
    case 0:
        return taken(abx_GetUserNameByID("u1001")) == ZHANG_SAN_GB;
    case 1:
        return abx_IsUserExist("u1002") == 1;
    case 2: {
        _tagAbxGroup** groups = abx_GetUserGroupNew("u1001");
        const bool ok = groups && groups[0];
        abx_FreeGroupArray(groups);
        return ok;
    }
    default:
        return abx_CheckPassword("u1002", "lisi-123") == 1;
    }
}

void work(int thread, const std::atomic<bool>& stop, const Phases& phases, Tally& tally) {
    long writesMade = 0;
    for (long i = 0; !stop.load(std::memory_order_relaxed); ++i) {
        const int phase = phases.current();
        const auto started = Clock::now();
        if (i % 4 == 3) {
            // A value of its own in an attribute of its own: present
            // afterwards exactly when the service took it.
            std::string name = "failover-" + std::to_string(thread) + "-" +
                               std::to_string(writesMade / VALUES_PER_ATTRIBUTE);
            std::string value = "v" + std::to_string(writesMade++);
            char* values[] = {&value[0], nullptr};
            _tagAbxAttribute attr{&name[0], values};
            const bool acknowledged = abx_AddUserAttribute(WRITE_USER, &attr) == 1;
            ++tally.writes[phase];
            if (acknowledged) tally.acknowledged[name].insert(value);
            else ++tally.failedWrites[phase];
        } else {
            ++tally.reads[phase];
            if (!readRound(i)) ++tally.failedReads[phase];
        }
        const double took = std::chrono::duration<double>(Clock::now() - started).count();
        tally.longest[phase] = std::max(tally.longest[phase], took);
    }
}

// The values of `attribute` the service at `config` holds, or nullopt (and
// why, in `failure`) when it could not be asked.
std::optional<std::set<std::string>> valuesAt(const std::string& config, const std::string& attribute,
                                              std::string& failure) {
    setenv("AMBRIX_CONFIG", config.c_str(), 1);
    std::set<std::string> values;
    char** answer = abx_GetUserAttribute(WRITE_USER, attribute.c_str());
    const abx_Error error = abx_LastError();
    for (char** v = answer; v && *v; ++v) values.insert(*v);
    abx_FreeStringArray(answer);
    if (error != ABX_OK && error != ABX_NOT_FOUND) {
        failure = abx_LastErrorMessage();
        return std::nullopt;
    }
    return values;
}

// Acknowledged values found on none of the configurations. An attribute
// that no configuration could be asked for counts all its values missing,
// and says so: that is a service out of reach, not a write lost.
long missingWrites(const std::map<std::string, std::set<std::string>>& acknowledged,
                   const std::vector<std::string>& configs) {
    long missing = 0;
    for (const auto& [attribute, values] : acknowledged) {
        std::set<std::string> found;
        bool asked = false;
        std::string failure;
        for (const std::string& config : configs) {
            abx_Destory();
            if (auto there = valuesAt(config, attribute, failure)) {
                asked = true;
                found.insert(there->begin(), there->end());
            }
        }
        if (!asked) {
            missing += static_cast<long>(values.size());
            std::fprintf(stderr, "failover_load: %s could not be read through any configuration (%s)\n",
                         attribute.c_str(), failure.c_str());
            continue;
        }
        for (const std::string& value : values)
            if (!found.count(value)) {
                ++missing;
                std::fprintf(stderr, "failover_load: acknowledged %s=%s is on no replica\n", attribute.c_str(),
                             value.c_str());
            }
    }
    abx_Destory();
    return missing;
}

// Entries in the error log that report a failed write: the write's own, or
// that of an authentication that failed under it.
long writeFailureEntries() {
    const char* path = std::getenv("AMBRIX_ERROR_LOG");
    std::ifstream in(path ? path : "/tmp/ambrixError.txt", std::ios::binary);
    // "AddUserAttribute调用出错!", "与server端通讯出错!" in GB2312.
    const std::string own = "AddUserAttribute\xb5\xf7\xd3\xc3\xb3\xf6\xb4\xed!";
    const std::string connection = "\xd3\xeb" "server" "\xb6\xcb\xcd\xa8\xd1\xb6\xb3\xf6\xb4\xed!";
    long entries = 0;
    for (std::string line; std::getline(in, line);) entries += line == own || line == connection;
    return entries;
}

Options parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i], value = argv[i + 1];
        if (flag == "--threads") options.threads = std::max(1, std::atoi(value.c_str()));
        else if (flag == "--phase-file") options.phaseFile = value;
        else if (flag == "--stop-file") options.stopFile = value;
        else if (flag == "--replica-config") options.replicaConfigs.push_back(value);
        else {
            std::fprintf(stderr, "failover_load: unknown option %s\n", flag.c_str());
            std::exit(2);
        }
    }
    if (options.stopFile.empty()) {
        std::fprintf(stderr, "usage: failover_load --stop-file F [--phase-file F] [--threads N] [--replica-config F]...\n");
        std::exit(2);
    }
    return options;
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    const char* groupConfig = std::getenv("AMBRIX_CONFIG");
    if (!groupConfig) {
        std::fprintf(stderr, "failover_load: AMBRIX_CONFIG must name the group's configuration\n");
        return 2;
    }
    const std::string group = groupConfig;

    // Set up before the threads start, so that the figures are the faults'.
    if (taken(abx_GetUserNameByID("u1001")) != ZHANG_SAN_GB) {
        std::fprintf(stderr, "failover_load: the service does not answer\n");
        return 1;
    }
    Phases phases(options.phaseFile);
    std::atomic<bool> stop{false};
    std::vector<Tally> tallies(options.threads);
    std::vector<std::thread> threads;
    for (int t = 0; t < options.threads; ++t)
        threads.emplace_back(work, t, std::cref(stop), std::cref(phases), std::ref(tallies[t]));
    while (access(options.stopFile.c_str(), F_OK) != 0) {
        phases.poll();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop = true;
    for (auto& thread : threads) thread.join();

    Tally total;
    for (const Tally& tally : tallies)
        for (int p = 0; p < Phases::MAX; ++p) {
            total.reads[p] += tally.reads[p];
            total.failedReads[p] += tally.failedReads[p];
            total.writes[p] += tally.writes[p];
            total.failedWrites[p] += tally.failedWrites[p];
            total.longest[p] = std::max(total.longest[p], tally.longest[p]);
            for (const auto& [attribute, values] : tally.acknowledged)
                total.acknowledged[attribute].insert(values.begin(), values.end());
        }
    long failedReads = 0, failedWrites = 0, acknowledged = 0;
    const std::vector<std::string> names = phases.names();
    std::printf("%-8s %8s %12s %8s %13s %14s\n", "phase", "reads", "failed reads", "writes", "failed writes",
                "longest call");
    for (std::size_t p = 0; p < names.size(); ++p) {
        std::printf("%-8s %8ld %12ld %8ld %13ld %11.0f ms\n", names[p].c_str(), total.reads[p], total.failedReads[p],
                    total.writes[p], total.failedWrites[p], total.longest[p] * 1000);
        failedReads += total.failedReads[p];
        failedWrites += total.failedWrites[p];
    }
    for (const auto& entry : total.acknowledged) acknowledged += static_cast<long>(entry.second.size());

    std::vector<std::string> configs{group};
    configs.insert(configs.end(), options.replicaConfigs.begin(), options.replicaConfigs.end());
    const long entries = writeFailureEntries();
    const long missing = missingWrites(total.acknowledged, configs);
    std::printf("writes: %ld acknowledged (%ld of them not found afterwards), %ld reported failed "
                "(%ld error-log entries)\n",
                acknowledged, missing, failedWrites, entries);
    std::printf("reads: %ld failed\n", failedReads);
    return failedReads == 0 && missing == 0 && entries >= failedWrites ? 0 : 1;
}
