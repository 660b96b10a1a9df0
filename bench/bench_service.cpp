// SPDX-License-Identifier: MIT
// The reference service at scale: a generated directory of --users=N users
// imported through ambrix-server's own seed import, then the latency of its
// indexed lookups, tokens and password checks, the import rate, store size
// and server memory per user. With --ldap-uri the same user lookup through a
// directory server holding the same users (see scripts/bench).
//
//   ambrix-bench-service --users=N [--server=PATH] [--server-threads=N]
//                        [--ldap-uri=URI --ldap-base=DN [--ldap-secret-file=F]]
//                        [--load [--load-seconds=S] [--storm-clients=N]] [--abx-connections=N]
//                        [--postgres-uri-file=F] [--plain-users=N]
//                        [benchmark flags]
// --load adds the figures under load (service_load.h); with the directory
// server's administrator secret in F, its modifications are timed beside.
// --postgres-uri-file names a file holding a PostgreSQL URI: the lookup and
// token creation are timed on a second server storing there, beside, and
// the same import. With --load, a seed of N users (default 2000) with plain
// passwords is imported too, hashed at the default cost.
//   ambrix-bench-service --users=N --write-ldif=FILE --ldap-base=DN
//   ambrix-bench-service --users=N --write-seed=FILE
#include "ambrix_im.h"
#include "directory_gen.h"
#include "harness.h"
#include "service_load.h"

#include <benchmark/benchmark.h>
#include <ldap.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>

namespace c = ::com::kelvane::is::ambrix;

namespace {

const char PASSWORD[] = "bench-password";
bench::DirectoryShape shape{1000};
std::unique_ptr<bench::RawClient> raw;
std::string prefix;  // "service/<N>/"

// A walk over the users that defeats caching of one row: a full-period
// step through the ids (the step is coprime with the size).
struct Walk {
    std::size_t at = 0, size, step;
    explicit Walk(std::size_t n) : size(n), step(n > 7919 ? 7919 : 1) {
        while (std::__gcd(step, size) != 1) ++step;
    }
    std::size_t next() { return at = (at + step) % size; }
};

void userName(benchmark::State& state, bench::RawClient* raw) {
    Walk walk(shape.users);
    for (auto _ : state) {
        if (raw->proxy->getUserNameByID(raw->clientID, bench::DirectoryShape::userId(walk.next())).empty()) {
            state.SkipWithError("unknown user");
            break;
        }
    }
}

void abxUserName(benchmark::State& state) {
    Walk walk(shape.users);
    for (auto _ : state) {
        char* name = abx_GetUserNameByID(bench::DirectoryShape::userId(walk.next()).c_str());
        if (!name) {
            state.SkipWithError("abx_GetUserNameByID failed");
            break;
        }
        abx_FreeString(name);
    }
}

// A read and a bare ice_ping on the raw client's connection, in turns, each
// timed on its own (the order alternates): what the service adds to a round
// trip for one read, with the machine's drift cancelled out of the ratio.
// Counters: mean microseconds of each.
template <class Read>
void readBesidePing(benchmark::State& state, Read read) {
    using Clock = std::chrono::steady_clock;
    Clock::duration readTime{}, pingTime{};
    Walk walk(shape.users);
    bool readFirst = true;
    for (auto _ : state) {
        const std::string id = bench::DirectoryShape::userId(walk.next());
        for (int half = 0; half < 2; ++half) {
            const bool reading = (half == 0) == readFirst;
            const auto start = Clock::now();
            if (reading ? !read(id) : (raw->proxy->ice_ping(), false)) {
                state.SkipWithError("read failed");
                return;
            }
            (reading ? readTime : pingTime) += Clock::now() - start;
        }
        readFirst = !readFirst;
    }
    const double n = double(state.iterations() ? state.iterations() : 1);
    state.counters["read_us"] = std::chrono::duration<double, std::micro>(readTime).count() / n;
    state.counters["ping_us"] = std::chrono::duration<double, std::micro>(pingTime).count() / n;
}

void rawNameBesidePing(benchmark::State& state) {
    readBesidePing(state, [](const std::string& id) { return !raw->proxy->getUserNameByID(raw->clientID, id).empty(); });
}

void abxNameBesidePing(benchmark::State& state) {
    readBesidePing(state, [](const std::string& id) {
        char* name = abx_GetUserNameByID(id.c_str());
        abx_FreeString(name);
        return name != nullptr;
    });
}

void userGroup(benchmark::State& state) {
    Walk walk(shape.users);
    for (auto _ : state) {
        if (raw->proxy->getUserGroup(raw->clientID, bench::DirectoryShape::userId(walk.next())).size() != 3) {
            state.SkipWithError("wrong group count");
            break;
        }
    }
}

// A listing of a group's members, groups visited at random; `list` answers
// how many members it got.
void groupListing(benchmark::State& state, std::size_t (*list)(const std::string& group)) {
    Walk walk(shape.groups());
    std::size_t members = 0;
    for (auto _ : state) members += list(bench::DirectoryShape::groupId(1 + walk.next()));
    state.counters["members"] = benchmark::Counter(double(members) / double(state.iterations() ? state.iterations() : 1));
}

std::size_t memberIds(const std::string& group) { return raw->proxy->getUserByGroup(raw->clientID, group).size(); }
std::size_t memberNames(const std::string& group) { return raw->proxy->getUserNameByGroup(raw->clientID, group).size(); }

// Every attribute of a user (an empty list asks for all of them).
void userAttributes(benchmark::State& state) {
    Walk walk(shape.users);
    for (auto _ : state) {
        if (raw->proxy->getUserAttributes(raw->clientID, bench::DirectoryShape::userId(walk.next()), {}).empty()) {
            state.SkipWithError("no attributes");
            break;
        }
    }
}

void createToken(benchmark::State& state, bench::RawClient* raw) {
    Walk walk(shape.users);
    for (auto _ : state) {
        c::SSOTokenPtr token =
            raw->proxy->createStoken(raw->clientID, bench::DirectoryShape::userId(walk.next()), PASSWORD);
        if (!token) {
            state.SkipWithError("no token");
            break;
        }
    }
}

void validateToken(benchmark::State& state) {
    c::SSOTokenPtr token = raw->proxy->createStoken(raw->clientID, bench::DirectoryShape::userId(1), PASSWORD);
    for (auto _ : state) {
        if (!raw->proxy->validateToken(raw->clientID, token->tokenId)) {
            state.SkipWithError("token not valid");
            break;
        }
    }
}

void checkPassword(benchmark::State& state, std::string user) {
    for (auto _ : state) {
        if (!raw->proxy->checkPassword(raw->clientID, user, PASSWORD)) {
            state.SkipWithError("password refused");
            break;
        }
    }
}

// What an import took: its time, and the importing server's peak memory.
struct Import {
    double seconds = 0, peakKiB = 0;
    double startupSeconds = 0;  // the same server's on a seed of no users
};

// Figures of the imports and of the running server, as counters of a run of
// one iteration. Memory: the importing server's peak during its import, and
// the serving server after the benchmarks.
void importFigures(benchmark::State& state, Import sqlite, Import postgres, Import plain, double plainUsers,
                   double storeBytes, pid_t server) {
    for (auto _ : state) benchmark::DoNotOptimize(storeBytes);
    const double users = double(shape.users), rss = double(bench::rssKiB(server)), seconds = sqlite.seconds;
    state.counters["import_s"] = seconds;
    state.counters["import_users_per_s"] = users / seconds;
    // The rate at scale: what each further user costs, the start-up aside.
    if (sqlite.startupSeconds > 0 && seconds > sqlite.startupSeconds)
        state.counters["import_scale_users_per_s"] = users / (seconds - sqlite.startupSeconds);
    state.counters["store_bytes_per_user"] = storeBytes / users;
    state.counters["import_rss_bytes_per_user"] = sqlite.peakKiB * 1024.0 / users;
    if (postgres.seconds > 0) state.counters["postgres_import_users_per_s"] = users / postgres.seconds;
    if (plain.seconds > 0) {
        state.counters["plain_users_per_s"] = plainUsers / plain.seconds;
        state.counters["cores"] = std::thread::hardware_concurrency();
    }
    state.counters["rss_bytes_per_user"] = rss * 1024.0 / users;
    state.counters["rss_MiB"] = rss / 1024.0;
}

LDAP* ldapConnect(const std::string& uri) {
    LDAP* ld = nullptr;
    if (ldap_initialize(&ld, uri.c_str()) != LDAP_SUCCESS) return nullptr;
    int version = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    berval anonymous{0, nullptr};
    if (ldap_sasl_bind_s(ld, nullptr, LDAP_SASL_SIMPLE, &anonymous, nullptr, nullptr, nullptr) != LDAP_SUCCESS) {
        ldap_unbind_ext_s(ld, nullptr, nullptr);
        return nullptr;
    }
    return ld;
}

// One attribute (cn) of one user, found by uid under the base.
void ldapUserName(benchmark::State& state, LDAP* ld, std::string base) {
    Walk walk(shape.users);
    char cn[] = "cn";
    char* attributes[] = {cn, nullptr};
    for (auto _ : state) {
        const std::string filter = "(uid=" + bench::DirectoryShape::userId(walk.next()) + ")";
        LDAPMessage* result = nullptr;
        int rc = ldap_search_ext_s(ld, base.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(), attributes, 0, nullptr,
                                   nullptr, nullptr, 1, &result);
        LDAPMessage* entry = rc == LDAP_SUCCESS ? ldap_first_entry(ld, result) : nullptr;
        berval** values = entry ? ldap_get_values_len(ld, entry, "cn") : nullptr;
        const bool found = values && values[0] && values[0]->bv_len > 0;
        if (values) ldap_value_free_len(values);
        ldap_msgfree(result);
        if (!found) {
            state.SkipWithError("ldap search found no cn");
            break;
        }
    }
}

std::string hashOf(const std::string& server, const std::string& cost) {
    bench::Child hasher({server, "--hash-password", "--Ambrix.PasswordHashCost=" + cost});
    hasher.write(std::string(PASSWORD) + "\n");
    hasher.closeInput();
    return hasher.readLine();
}

// Starts a server on `config` and answers its proxy once it listens.
std::string startServer(std::unique_ptr<bench::Child>& child, const std::string& server, const std::string& config) {
    child = std::make_unique<bench::Child>(std::vector<std::string>{server, "--config", config});
    for (;;) {
        const std::string line = child->readLine();
        const std::size_t p = line.find("-p ");
        if (line.find("listening") != std::string::npos && p != std::string::npos)
            return "IdentityManager:tcp -h 127.0.0.1 -p " + line.substr(p + 3, line.find(' ', p + 3) - p - 3);
    }
}

double fileSize(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? double(info.st_size) : 0.0;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    const bench::Options options = bench::Options::parse(argc, argv);
    shape.users = std::stoul(options.get("users", "1000"));
    prefix = "service/" + std::to_string(shape.users) + "/";
    const std::string ldapBase = options.get("ldap-base", "dc=ambrix,dc=example");

    if (options.flag("write-ldif")) {
        bench::writeLdif(shape, options.get("write-ldif", ""), ldapBase);
        return 0;
    }

    const std::string server = options.get("server", AMBRIX_SERVER);
    if (options.flag("write-seed")) {  // the service's seed alone, hashes at the minimum cost
        bench::writeSeed(shape, options.get("write-seed", ""), hashOf(server, "min"), hashOf(server, "baseline"));
        return 0;
    }
    bench::TempDir dir;
    const std::string seed = dir.path() + "/seed.json", store = dir.path() + "/store.db";
    const std::string serviceHash = hashOf(server, "min");
    bench::writeSeed(shape, seed, serviceHash, hashOf(server, "baseline"));
    // With --postgres-uri-file, a second server on that PostgreSQL store:
    // the same directory, the same calls timed beside the SQLite server.
    // The URI (it holds a password) stays in files of mode 0600.
    std::string postgresUri;
    if (options.flag("postgres-uri-file")) {
        std::ifstream in(options.get("postgres-uri-file", ""));
        std::getline(in, postgresUri);
    }
    auto writeConfig = [&](const std::string& path, const std::string& storeLocation) {
        std::ofstream conf(path);
        ::chmod(path.c_str(), 0600);
        conf << "IdentityManager.Endpoints=tcp -h 127.0.0.1 -p 0\n"
             << "Ambrix.Store=" << storeLocation << "\n"
             << "Ambrix.Account.bench=" << serviceHash << "\n"
             << (options.flag("server-threads") ? "Ice.ThreadPool.Server.Size=" + options.get("server-threads", "") + "\n"
                                                : std::string())
             // The users' hashes are cheap on purpose (writes are timed, not
             // hashes): a login must not rehash them to the default cost.
             << "Ambrix.PasswordHashCost=min\n"
             << "Ice.MessageSizeMax=0\n";
    };
    writeConfig(dir.path() + "/server.properties", store);
    if (!postgresUri.empty()) writeConfig(dir.path() + "/server-pg.properties", postgresUri);

    // The import runs before the server listens: the time to its report line
    // is the import's (parse, checks, store), the server's start-up aside.
    // That server is then stopped, and the benchmarks run against a server
    // started afresh on the store, as a service runs day to day; the memory
    // of both is reported.
    const std::string config = dir.path() + "/server.properties";
    auto import = [&](const std::string& configFile, const std::string& file) {
        Import done;
        const auto started = std::chrono::steady_clock::now();
        bench::Child importer({server, "--config", configFile, "--import", file});
        for (std::string line; line.find("listening") == std::string::npos;) {
            line = importer.readLine();  // throws when it ends early
            if (line.find("imported") != std::string::npos)
                done.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        }
        done.peakKiB = double(bench::peakRssKiB(importer.pid()));
        importer.terminate();
        return done;
    };
    Import sqliteImport = import(config, seed);
    {
        // The server's own start-up (configuration, store, schema), timed
        // the same way on a seed of no users, best of three.
        const std::string emptySeed = dir.path() + "/empty.json", emptyConfig = dir.path() + "/empty.properties";
        std::ofstream(emptySeed) << "{\"users\": []}\n";
        writeConfig(emptyConfig, dir.path() + "/empty.db");
        sqliteImport.startupSeconds = import(emptyConfig, emptySeed).seconds;
        for (int i = 0; i < 2; ++i)
            sqliteImport.startupSeconds = std::min(sqliteImport.startupSeconds, import(emptyConfig, emptySeed).seconds);
    }
    std::fprintf(stderr, "%s: %zu users imported in %.1f s (start-up %.2f s)\n", prefix.c_str(), shape.users,
                 sqliteImport.seconds, sqliteImport.startupSeconds);
    Import postgresImport, plainImport;
    if (!postgresUri.empty()) {
        postgresImport = import(dir.path() + "/server-pg.properties", seed);
        std::fprintf(stderr, "postgres/%zu: imported in %.1f s\n", shape.users, postgresImport.seconds);
    }
    // Plain passwords, hashed by the import at the default cost, into a
    // store of their own.
    const std::size_t plainUsers = std::stoul(options.get("plain-users", "2000"));
    if (options.flag("load") && plainUsers > 0) {
        const std::string plainSeed = dir.path() + "/plain.json", plainConfig = dir.path() + "/plain.properties";
        {
            std::ofstream out(plainSeed);
            out << "{\"users\": [";
            for (std::size_t i = 0; i < plainUsers; ++i)
                out << (i ? ",\n" : "") << "{\"id\": \"" << bench::DirectoryShape::userId(i) << "\", \"name\": \""
                    << shape.userName(i) << "\", \"password\": \"" << PASSWORD << "-" << i << "\"}";
            out << "]}\n";
            std::ofstream conf(plainConfig);
            conf << "IdentityManager.Endpoints=tcp -h 127.0.0.1 -p 0\nAmbrix.Store=" << dir.path() << "/plain.db\n";
        }
        plainImport = import(plainConfig, plainSeed);
        std::fprintf(stderr, "%s: %zu users with plain passwords imported in %.1f s\n", prefix.c_str(), plainUsers,
                     plainImport.seconds);
    }
    std::remove(seed.c_str());
    const double storeBytes = fileSize(store) + fileSize(store + "-wal");

    std::unique_ptr<bench::Child> serviceChild, postgresChild;
    const std::string proxy = startServer(serviceChild, server, config);
    bench::Child& service = *serviceChild;
    const std::string properties = bench::clientProperties(options);
    // --abx-connections=N: the library spreads its threads over N connections.
    const std::string spread =
        options.flag("abx-connections") ? "abx.Connections=" + options.get("abx-connections", "1") + "\n" : "";
    bench::configureLibrary(dir, proxy,
                            "abx.UserName=bench\nabx.Password=" + std::string(PASSWORD) + "\n" + spread + properties);
    raw = std::make_unique<bench::RawClient>(proxy, properties, "bench", PASSWORD);
    std::unique_ptr<bench::RawClient> rawPostgres;
    if (!postgresUri.empty()) {
        const std::string pgProxy = startServer(postgresChild, server, dir.path() + "/server-pg.properties");
        rawPostgres = std::make_unique<bench::RawClient>(pgProxy, properties, "bench", PASSWORD);
    }
    if (char* name = abx_GetUserNameByID(bench::DirectoryShape::userId(0).c_str())) {
        abx_FreeString(name);
    } else {
        std::fprintf(stderr, "the library could not reach the service at %s\n", proxy.c_str());
        return 1;
    }

    benchmark::RegisterBenchmark((prefix + "raw/getUserNameByID").c_str(), userName, raw.get())->Unit(benchmark::kMicrosecond)->UseRealTime();
    benchmark::RegisterBenchmark((prefix + "abx/GetUserNameByID").c_str(), abxUserName)->Unit(benchmark::kMicrosecond)->UseRealTime();
    benchmark::RegisterBenchmark((prefix + "beside_ping/raw/getUserNameByID").c_str(), rawNameBesidePing)
        ->Unit(benchmark::kMicrosecond)->UseRealTime();
    benchmark::RegisterBenchmark((prefix + "beside_ping/abx/GetUserNameByID").c_str(), abxNameBesidePing)
        ->Unit(benchmark::kMicrosecond)->UseRealTime();
    benchmark::RegisterBenchmark((prefix + "raw/getUserGroup").c_str(), userGroup)->Unit(benchmark::kMicrosecond)->UseRealTime();
    benchmark::RegisterBenchmark((prefix + "raw/getUserByGroup").c_str(), groupListing, memberIds)->Unit(benchmark::kMicrosecond)->UseRealTime();
    benchmark::RegisterBenchmark((prefix + "raw/getUserNameByGroup").c_str(), groupListing, memberNames)->Unit(benchmark::kMicrosecond)->UseRealTime();
    benchmark::RegisterBenchmark((prefix + "raw/getUserAttributes").c_str(), userAttributes)->Unit(benchmark::kMicrosecond)->UseRealTime();
    benchmark::RegisterBenchmark((prefix + "raw/createStoken").c_str(), createToken, raw.get())->Unit(benchmark::kMicrosecond)->UseRealTime();
    benchmark::RegisterBenchmark((prefix + "raw/validateToken").c_str(), validateToken)->Unit(benchmark::kMicrosecond)->UseRealTime();
    benchmark::RegisterBenchmark((prefix + "password/checkPassword/min").c_str(), checkPassword,
                                 bench::DirectoryShape::userId(2))
        ->Unit(benchmark::kMicrosecond)->UseRealTime();
    benchmark::RegisterBenchmark((prefix + "password/checkPassword/baseline").c_str(), checkPassword,
                                 std::string("pw-check"))
        ->Unit(benchmark::kMillisecond)->UseRealTime()
        ->Iterations(10);

    if (rawPostgres) {
        const std::string pg = "postgres/" + std::to_string(shape.users) + "/";
        benchmark::RegisterBenchmark((pg + "raw/getUserNameByID").c_str(), userName, rawPostgres.get())
            ->Unit(benchmark::kMicrosecond)->UseRealTime();
        benchmark::RegisterBenchmark((pg + "raw/createStoken").c_str(), createToken, rawPostgres.get())
            ->Unit(benchmark::kMicrosecond)->UseRealTime();
    }

    LDAP* ld = nullptr;
    if (options.flag("ldap-uri")) {
        ld = ldapConnect(options.get("ldap-uri", ""));
        if (!ld) {
            std::fprintf(stderr, "cannot bind to %s\n", options.get("ldap-uri", "").c_str());
            return 1;
        }
        benchmark::RegisterBenchmark(("ldap/" + std::to_string(shape.users) + "/search_cn").c_str(), ldapUserName,
                                     ld, ldapBase)
            ->Unit(benchmark::kMicrosecond)->UseRealTime();
    }
    if (options.flag("load")) {
        const double seconds = std::stod(options.get("load-seconds", "3"));
        const int stormClients = std::stoi(options.get("storm-clients", std::to_string(std::thread::hardware_concurrency())));
        const bench::LoadTarget target{proxy, properties, "bench", PASSWORD};
        const std::string load = prefix + "load/";
        benchmark::RegisterBenchmark((load + "storm").c_str(), bench::loginStorm, target, std::string("pw-check"),
                                     std::string(PASSWORD), stormClients, seconds)
            ->Iterations(1)->UseRealTime();
        benchmark::RegisterBenchmark((load + "beside_writer").c_str(), bench::lookupBesideWriter, target, shape.users,
                                     seconds)
            ->Iterations(1)->UseRealTime();
        benchmark::RegisterBenchmark((load + "tokens_at_scale").c_str(), bench::tokensAtScale, target, store,
                                     std::string(PASSWORD), shape.users, std::size_t(300000), seconds)
            ->Iterations(1)->UseRealTime();
        for (int clients : {1, 16}) {
            const std::string n = "/" + std::to_string(clients);
            benchmark::RegisterBenchmark((load + "createStoken" + n).c_str(), bench::parallelWrites, target,
                                         std::string("createStoken"), std::string(PASSWORD), shape.users, clients,
                                         seconds)
                ->Iterations(1)->UseRealTime();
            benchmark::RegisterBenchmark((load + "updateUserAttribute" + n).c_str(), bench::parallelWrites, target,
                                         std::string("updateUserAttribute"), std::string(PASSWORD), shape.users,
                                         clients, seconds)
                ->Iterations(1)->UseRealTime();
            if (ld && options.flag("ldap-secret-file")) {
                std::ifstream in(options.get("ldap-secret-file", ""));
                std::string secret;
                std::getline(in, secret);
                benchmark::RegisterBenchmark(("ldap/" + std::to_string(shape.users) + "/modify" + n).c_str(),
                                             bench::ldapModifies, options.get("ldap-uri", ""), ldapBase,
                                             "cn=admin," + ldapBase, secret, shape.users, clients, seconds)
                    ->Iterations(1)->UseRealTime();
            }
        }
        for (int threads : {1, 2, 4, 8, 16})
            benchmark::RegisterBenchmark((load + "abx_reads/" + std::to_string(threads)).c_str(), bench::libraryReads,
                                         shape.users, threads, seconds)
                ->Iterations(1)->UseRealTime();
    }
    benchmark::RegisterBenchmark((prefix + "import").c_str(), importFigures, sqliteImport, postgresImport, plainImport,
                                 double(plainUsers), storeBytes, service.pid())
        ->Iterations(1);

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (ld) ldap_unbind_ext_s(ld, nullptr, nullptr);
    abx_Destory();
    raw.reset();
    rawPostgres.reset();
    service.terminate();
    if (postgresChild) postgresChild->terminate();
    return 0;
}
