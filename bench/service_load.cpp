// SPDX-License-Identifier: MIT
#include "service_load.h"

#include "ambrix_im.h"
#include "directory_gen.h"
#include "harness.h"

#include <ldap.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <stdexcept>
#include <thread>

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

// Seconds from `start` to now on the steady clock, which adjustments of the system time don't
// move.
double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// `clients` threads, each with its own state made by `open` before the clock
// starts, calling `call(state, round)` until `seconds` have passed. Answers
// the calls per second of them all; a failed call stops the run with an error.
template <class Open, class Call>
double callsPerSecond(int clients, double seconds, Open open, Call call) {
    // `ready` and `go` form a starting gate: clients report in once their state exists, then spin
    // until the clock has started. Slow connection setup thus stays out of the rate, and the
    // clients begin together.
    std::atomic<int> ready{0};
    std::atomic<bool> go{false}, stop{false}, failed{false};
    std::atomic<long> calls{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&, c] {
            auto state = open(c);
            ++ready;
            while (!go) std::this_thread::yield();
            // Counted locally and added to `calls` once at the end, so the clients don't contend
            // for a shared counter while they are measured. The same number is passed to `call` as
            // its round, starting at 0.
            long mine = 0;
            try {
                while (!stop) call(*state, mine++);
            } catch (const std::exception&) {
                // An exception must not leave the thread function, as that would end the process.
                // The flag carries the failure to the calling thread, while the other clients go
                // on until `stop`.
                failed = true;
            }
            calls += mine;
        });
    while (ready < clients) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto start = Clock::now();
    go = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    // `stop` is read between calls, so joining waits for those still under way. The threads also
    // use this function's locals by reference and must end before it returns.
    for (auto& t : threads) t.join();
    // Taken after the joins, because calls that finish late are counted too. With a 2 s run whose
    // last call ends 0.1 s late, the total is divided by 2.1, not 2.
    const double elapsed = since(start);
    if (failed) throw std::runtime_error("a call failed during the run");
    return double(calls) / elapsed;
}

// Microseconds of each `lookup` on this thread for `seconds`.
std::vector<double> latencies(const std::function<void()>& lookup, double seconds) {
    std::vector<double> samples;
    const auto start = Clock::now();
    // Time is checked before a lookup, not during it, so the last one may end after `seconds`.
    // Samples stay in the order they were taken, and an exception from `lookup` passes to the
    // caller.
    while (since(start) < seconds) {
        const auto before = Clock::now();
        lookup();
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - before).count());
    }
    return samples;
}

// Makes a new client that the caller owns. Used as the `open` step of callsPerSecond, it runs
// before the clock starts, so its cost is not part of the rate.
std::unique_ptr<RawClient> connect(const LoadTarget& target) {
    return std::make_unique<RawClient>(target.proxy, target.properties, target.account, target.accountPassword);
}

// Steps through user numbers in long jumps instead of neighbour by neighbour. 7919 is prime, so
// all `size` users come up before one repeats unless `size` is a multiple of it. With size 1000
// from 0, the numbers are 919, 838, 757 and so on; the start itself comes last. `n` must not be 0,
// since it is a divisor. `at` changes on each call, so a Walk belongs to one thread at a time.
struct Walk {
    std::size_t at, size;
    explicit Walk(std::size_t n, std::size_t from = 0) : at(from % n), size(n) {}
    std::string next() { return DirectoryShape::userId(at = (at + 7919) % size); }
};

// An empty name counts as a failure, so quick answers without a result can't pass for fast
// lookups.
void lookupOrFail(RawClient& client, Walk& walk) {
    if (client.proxy->getUserNameByID(client.clientID, walk.next()).empty()) throw std::runtime_error("no user");
}

}  // namespace

// Sorts the caller's vector in place, then picks the sample at the nearest rank without
// interpolating. For 10 samples and p = 99 the index is 0.99 * 9 + 0.5 = 9.41, cut to 9, the
// largest. No samples give 0.
double percentile(std::vector<double>& samples, double p) {
    if (samples.empty()) return 0;
    std::sort(samples.begin(), samples.end());
    std::size_t at = std::size_t(p / 100.0 * double(samples.size() - 1) + 0.5);
    return samples[std::min(at, samples.size() - 1)];
}

void loginStorm(benchmark::State& state, LoadTarget target, std::string user, std::string password, int clients,
                double seconds) {
    // Each pass is a complete timed run of its own, and its results go into the counters, where a
    // later pass overwrites an earlier one.
    for (auto _ : state) {
        auto looker = connect(target);
        Walk walk(1000);
        // Shared by the idle and the storm measurement, which run one after the other, so `looker`
        // and `walk` are never used by two threads at once.
        auto lookup = [&] { lookupOrFail(*looker, walk); };
        // One login's time on an idle service.
        std::vector<double> logins = latencies([&] { looker->proxy->checkPassword(looker->clientID, user, password); },
                                               seconds / 4);
        std::vector<double> idle = latencies(lookup, seconds);

        // Filled by the `measure` thread and read after that thread is joined.
        std::vector<double> storm;
        std::thread measure;
        std::atomic<bool> started{false};
        const double rate = callsPerSecond(
            clients, seconds, [&](int) { return connect(target); },
            [&](RawClient& client, long) {
                // `exchange` returns the old value, so exactly one client sees false and starts
                // the thread, however many arrive together. The lookups last 0.8 of the run, so
                // that they end while logins are still going: 4 s of a 5 s storm.
                if (!started.exchange(true))  // the first login of the storm starts the lookups beside it
                    measure = std::thread([&] { storm = latencies(lookup, seconds * 0.8); });
                if (!client.proxy->createStoken(client.clientID, user, password)) throw std::runtime_error("no token");
            });
        // callsPerSecond has joined its clients by now, so `measure` is no longer being assigned.
        // It is not joinable if no client got to make a call.
        if (measure.joinable()) measure.join();
        // Samples are in microseconds; dividing by 1e3 gives milliseconds.
        state.counters["login_ms"] = percentile(logins, 50) / 1e3;
        state.counters["idle_p50_us"] = percentile(idle, 50);
        state.counters["idle_p99_us"] = percentile(idle, 99);
        state.counters["storm_p50_us"] = percentile(storm, 50);
        state.counters["storm_p99_us"] = percentile(storm, 99);
        // The last element is the maximum because the percentile calls above sorted `storm` in
        // place. This line has to stay after them.
        state.counters["storm_max_us"] = storm.empty() ? 0 : storm.back();
        state.counters["logins_per_s"] = rate;
        state.counters["cores"] = double(std::thread::hardware_concurrency());
        state.counters["clients"] = clients;
    }
}

void parallelWrites(benchmark::State& state, LoadTarget target, std::string operation, std::string password,
                    std::size_t users, int clients, double seconds) {
    for (auto _ : state) {
        // callsPerSecond hands `call` one state object per thread, so the connection and the
        // position in the walk are kept together.
        struct Writer {
            std::unique_ptr<RawClient> client;
            Walk walk;  // each client its own run of users, so clients rarely change the same row
        };
        // Clients start 131 users apart and take equal steps: with 1000 users, client 0 begins
        // with 919 and client 1 with 50.
        const double rate = callsPerSecond(
            clients, seconds,
            [&](int c) { return std::make_unique<Writer>(Writer{connect(target), Walk(users, std::size_t(c) * 131)}); },
            [&](Writer& writer, long round) {
                RawClient& client = *writer.client;
                const std::string id = writer.walk.next();
                // Any `operation` other than "createStoken" runs the attribute update. The round
                // number in the value makes a client write a different text when it comes back to
                // the same user.
                if (operation == "createStoken") {
                    if (!client.proxy->createStoken(client.clientID, id, password)) throw std::runtime_error("no token");
                } else if (!client.proxy->updateUserAttribute(client.clientID, id, "description", "",
                                                              "value " + std::to_string(round))) {
                    throw std::runtime_error("update refused");
                }
            });
        state.counters["calls_per_s"] = rate;
        state.counters["clients"] = clients;
    }
}

void tokensAtScale(benchmark::State& state, LoadTarget target, std::string storePath, std::string password,
                   std::size_t users, std::size_t live, double seconds) {
    for (auto _ : state) {
        // Both measurements use one client on a fresh connection, and the round restarts at 0, so
        // they go through the same users in the same order.
        auto rate = [&] {
            return callsPerSecond(
                1, seconds, [&](int) { return connect(target); },
                [&](RawClient& client, long round) {
                    if (!client.proxy->createStoken(client.clientID, DirectoryShape::userId(std::size_t(round) % users),
                                                    password))
                        throw std::runtime_error("no token");
                });
        };
        const double before = rate();
        sqlite3* db = nullptr;
        if (sqlite3_open(storePath.c_str(), &db) != SQLITE_OK) throw std::runtime_error("cannot open the store");
        // Waits up to 10 seconds for a lock held by another connection instead of failing at once.
        sqlite3_busy_timeout(db, 10000);
        // Takes the write lock up front and puts all the inserts into one transaction, which
        // avoids a commit per row.
        sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO tokens (id, \"user\", expires) VALUES (?1, ?2, ?3)", -1, &insert, nullptr);
        // A day ahead, so the rows don't expire during the second measurement.
        const sqlite3_int64 expires = sqlite3_int64(std::time(nullptr)) + 86400;
        for (std::size_t i = 0; i < live; ++i) {
            // Tokens are dealt out in turn: with 1000 users and 2500 tokens, the first 500 users
            // get three and the rest two.
            const std::string id = "bench-live-" + std::to_string(i), user = DirectoryShape::userId(i % users);
            // SQLITE_TRANSIENT makes SQLite take its own copy, so the binding doesn't depend on
            // these loop-local strings.
            sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(insert, 2, user.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int64(insert, 3, expires);
            sqlite3_step(insert);
            // A statement that has been stepped must be reset before new values can be bound to
            // it.
            sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        // COMMIT returns an error when no transaction is open, so a refused BEGIN shows up here.
        // The handle is closed before the throw.
        const bool committed = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
        sqlite3_close(db);
        if (!committed) throw std::runtime_error("the live tokens were not stored");
        const double after = rate();
        state.counters["empty_per_s"] = before;
        state.counters["live_per_s"] = after;
        state.counters["live_tokens"] = double(live);
    }
}

void lookupBesideWriter(benchmark::State& state, LoadTarget target, std::size_t users, double seconds) {
    for (auto _ : state) {
        auto looker = connect(target);
        Walk walk(users);
        auto lookup = [&] { lookupOrFail(*looker, walk); };
        std::vector<double> alone = latencies(lookup, seconds), beside;
        // The writer has its own client, so its updates don't share a connection with the timed
        // lookups. It keeps changing one user, while the lookups walk over all of them.
        auto writer = connect(target);
        std::atomic<bool> stop{false};
        std::thread writes([&] {
            for (long round = 0; !stop; ++round)
                writer->proxy->updateUserAttribute(writer->clientID, DirectoryShape::userId(1), "description", "",
                                                   "value " + std::to_string(round));
        });
        beside = latencies(lookup, seconds);
        stop = true;
        writes.join();
        state.counters["alone_p50_us"] = percentile(alone, 50);
        state.counters["alone_p99_us"] = percentile(alone, 99);
        state.counters["writer_p50_us"] = percentile(beside, 50);
        state.counters["writer_p99_us"] = percentile(beside, 99);
    }
}

void libraryReads(benchmark::State& state, std::size_t users, int threads, double seconds) {
    for (auto _ : state) {
        struct Reader {
            Walk walk;
        };
        // Held by pointer because callsPerSecond dereferences what `open` returns. No connection
        // is made here; the library is called within this process.
        const double rate = callsPerSecond(
            threads, seconds, [&](int c) { return std::make_unique<Reader>(Reader{Walk(users, std::size_t(c) * 131)}); },
            [](Reader& reader, long) {
                // The returned string belongs to the caller and goes back through abx_FreeString,
                // so the rate covers the lookup and the release together.
                char* name = abx_GetUserNameByID(reader.walk.next().c_str());
                if (!name) throw std::runtime_error("abx_GetUserNameByID failed");
                abx_FreeString(name);
            });
        state.counters["calls_per_s"] = rate;
        state.counters["threads"] = threads;
    }
}

void ldapModifies(benchmark::State& state, std::string uri, std::string base, std::string adminDn,
                  std::string adminSecret, std::size_t users, int clients, double seconds) {
    struct Connection {
        LDAP* ld = nullptr;
        std::size_t first;
        // `ld` stays null until ldap_initialize has set it, so a connection that was never set up
        // is not unbound.
        ~Connection() {
            if (ld) ldap_unbind_ext_s(ld, nullptr, nullptr);
        }
    };
    for (auto _ : state) {
        const double rate = callsPerSecond(
            clients, seconds,
            [&](int c) {
                auto connection = std::make_unique<Connection>();
                connection->first = std::size_t(c) * 131;
                if (ldap_initialize(&connection->ld, uri.c_str()) != LDAP_SUCCESS) throw std::runtime_error("ldap");
                // Set before the bind, since libldap otherwise speaks protocol version 2.
                int version = LDAP_VERSION3;
                ldap_set_option(connection->ld, LDAP_OPT_PROTOCOL_VERSION, &version);
                berval secret{static_cast<ber_len_t>(adminSecret.size()), adminSecret.data()};
                if (ldap_sasl_bind_s(connection->ld, adminDn.c_str(), LDAP_SASL_SIMPLE, &secret, nullptr, nullptr,
                                     nullptr) != LDAP_SUCCESS)
                    throw std::runtime_error("ldap bind");
                return connection;
            },
            [&](Connection& connection, long round) {
                // The same stride as Walk, computed from the round, except that round 0 uses the
                // start itself: with 1000 users, client 1 takes 131, then 50.
                const std::string dn =
                    "uid=" + DirectoryShape::userId((connection.first + std::size_t(round) * 7919) % users) + ",ou=people," + base;
                // The LDAP structures take non-const char pointers, hence the local buffers, and
                // both arrays end with a null pointer. The modify call is synchronous, so these
                // locals live long enough.
                std::string value = "value " + std::to_string(round);
                char attribute[] = "description";
                char* values[] = {value.data(), nullptr};
                LDAPMod mod{};
                // Replace sets the attribute whether or not it already exists, so repeated rounds
                // don't pile up values.
                mod.mod_op = LDAP_MOD_REPLACE;
                mod.mod_type = attribute;
                mod.mod_values = values;
                LDAPMod* mods[] = {&mod, nullptr};
                if (ldap_modify_ext_s(connection.ld, dn.c_str(), mods, nullptr, nullptr) != LDAP_SUCCESS)
                    throw std::runtime_error("ldap modify");
            });
        state.counters["calls_per_s"] = rate;
        state.counters["clients"] = clients;
    }
}

}  // namespace bench
