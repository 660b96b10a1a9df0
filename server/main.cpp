// SPDX-License-Identifier: MIT
// ambrix-server: the reference identity service.
#include "IdentityManagerI.h"
#include "config_check.h"
#include "passwords.h"
#include "request_guard.h"
#include "seed.h"
#include "server_config.h"
#include "service_log.h"
#include "store.h"
#include "store_file.h"
#include "store_made_now.h"
#include "store/service_lock.h"
#include "systemd_notify.h"
#include "terminal.h"

#include <Ice/Ice.h>
#include <IceUtil/CtrlCHandler.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

using namespace ambrix::server;

namespace {

const char* const USAGE =
    "usage: ambrix-server [--config FILE] [--import FILE] [--PROPERTY=VALUE...]\n"
    "       ambrix-server --hash-password [--Ambrix.PasswordHashCost=COST] < password\n"
    "       ambrix-server --check-config [--config FILE] [--PROPERTY=VALUE...]\n"
    "       ambrix-server --version | --help\n"
    "\n"
    "Serves the IdentityManager object from a directory store: an SQLite file, or a\n"
    "PostgreSQL database that several servers share.\n"
    "\n"
    "  --config FILE     Ice property file (default: /etc/ambrix/server.properties when\n"
    "                    it exists; --Ice.Config=FILE and ICE_CONFIG work as well)\n"
    "  --import FILE     replace the stored directory with the JSON file FILE, then serve\n"
    "                    (refused while another server holds the store)\n"
    "  --create          make the store on the first start (and import Ambrix.Seed\n"
    "                    into it); a missing or empty store is refused without it,\n"
    "                    and with it once a server has used the path\n"
    "  --hash-password   read a password from stdin, print its hash for Ambrix.Account.*\n"
    "  --check-config    report unknown Ambrix.* properties, unreadable paths and bad\n"
    "                    values, then exit (1 when there is any)\n"
    "  --version         the version, then exit\n"
    "  --help            print this help, then exit\n"
    "\n"
    "Any --Ice.*, --Ambrix.* or --IdentityManager.* option overrides the file.\n"
    "Properties: IdentityManager.Endpoints (default tcp -h 127.0.0.1 -p 4063),\n"
    "Ambrix.Store (default /var/lib/ambrix/directory.db), Ambrix.Seed,\n"
    "Ambrix.Account.<name>=<hash>, Ambrix.TokenLifetime, Ambrix.LoginURL, Ambrix.LogoutURL,\n"
    "Ambrix.PasswordHashCost, Ambrix.PasswordPool.Size, Ambrix.PasswordPool.Queue,\n"
    "Ambrix.PasswordPool.Priority (idle or low; default idle),\n"
    "Ambrix.ListingPool.Size (default 2), Ambrix.ListingPool.Queue (default 256 per thread),\n"
    "Ambrix.ClientLifetime (default 2592000 s, 30 days; 0: never),\n"
    "Ambrix.StalledWriteSeconds (PostgreSQL; default 1; 0: never),\n"
    "Ice.ThreadPool.Server.Size, Ice.UseSyslog, Ice.LogFile.\n"
    "SIGHUP re-reads the accounts, the token lifetime and the URLs, and reopens Ice.LogFile.\n";

// A property in whole seconds (0 or more), or nothing after saying why.
std::optional<std::int64_t> secondsProperty(const Ice::PropertiesPtr& properties, const char* name,
                                            std::int64_t byDefault) {
    const std::string text = properties->getPropertyWithDefault(name, std::to_string(byDefault));
    std::optional<std::int64_t> seconds = wholeSeconds(text);
    if (!seconds) std::cerr << "ambrix-server: " << name << ": " << secondsFault(text) << "\n";
    return seconds;
}

std::mutex reloading;  // a reload in progress finishes before the server goes
std::function<void()> reloadConfiguration;  // guarded by `reloading`; set once serving
bool reloadAsked = false;                   // guarded by `reloading`: a SIGHUP came before

// What a stop asks of: the communicator once there is one. A stop that comes
// while the server is still starting is kept, not lost.
std::mutex stopping;
Ice::CommunicatorPtr running;        // guarded by `stopping`
std::function<void()> beforeStopping;  // guarded by `stopping`
bool stopAsked = false;              // guarded by `stopping`

// Runs on the signal handler's own thread, not in signal context.
void onSignal(int signal) {
    if (signal == SIGHUP) {
        std::lock_guard<std::mutex> lock(reloading);
        if (reloadConfiguration) reloadConfiguration();
        else reloadAsked = true;
        return;
    }
    std::lock_guard<std::mutex> lock(stopping);
    stopAsked = true;
    if (beforeStopping) beforeStopping();
    if (running) running->shutdown();
}

// From now on SIGHUP re-reads the configuration, once at once if one was
// asked while the server started.
void reloadableBy(std::function<void()> reload) {
    std::lock_guard<std::mutex> lock(reloading);
    reloadConfiguration = std::move(reload);
    if (reloadConfiguration && reloadAsked) reloadConfiguration();
    reloadAsked = false;
}

bool stopWasAsked() {
    std::lock_guard<std::mutex> lock(stopping);
    return stopAsked;
}

// Hands the communicator to stops to come, and what a stop does first;
// false when one came already.
bool stoppableBy(const Ice::CommunicatorPtr& communicator, std::function<void()> first) {
    std::lock_guard<std::mutex> lock(stopping);
    running = communicator;
    beforeStopping = std::move(first);
    return !stopAsked;
}

bool fileExists(const std::string& path) { return std::ifstream(path).good(); }

// --hash-password: typed twice without echo at a terminal, else one line of
// standard input.
int hashFromInput(const Ice::PropertiesPtr& properties) {
    const HashCost cost = parseHashCost(properties->getProperty("Ambrix.PasswordHashCost"));
    std::string password, again;
    if (::isatty(STDIN_FILENO)) {
        const bool typed = tool::promptSecret("Password: ", password) && tool::promptSecret("Again: ", again);
        const bool same = typed && password == again;
        tool::wipe(again);
        if (!same) {
            tool::wipe(password);
            std::cerr << "ambrix-server: " << (typed ? "the two passwords differ" : "cannot read a password from the terminal")
                      << "\n";
            return 1;
        }
    } else if (!tool::readLine(password)) {
        std::cerr << "ambrix-server: no password on standard input\n";
        return 1;
    }
    const NewPasswordFault fault = newPasswordFault(password);
    if (fault != NewPasswordFault::None) {
        std::cerr << "ambrix-server: " << refusal(fault) << "\n";
        tool::wipe(password);
        return 1;
    }
    std::cout << hashPassword(password, cost) << "\n";
    tool::wipe(password);
    return 0;
}

std::string endpointsOf(const Ice::ObjectAdapterPtr& adapter) {
    std::string text;
    for (const auto& endpoint : adapter->getEndpoints()) text += (text.empty() ? "" : ":") + endpoint->toString();
    return text;
}

// The service's store; one of an older schema that this server may not
// bring up to date (settings.mayMigrate) is refused saying why.
Store openServiceStore(const std::string& location, const StoreSettings& settings) {
    try {
        return Store(location, settings);
    } catch (const StoreOutdated& e) {
        throw StoreError(std::string(e.what()) +
                         ", and another process is using the store; stop the services of the older version, "
                         "then start this one: it brings the store up to date while it holds it alone");
    }
}

// Every connection costs a descriptor: allow as many as the system lets
// this process have.
void raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

int main(int argc, char* argv[]) {
    // Held from the first moment, before any thread starts (they all inherit
    // it): a SIGHUP while the server starts, an import perhaps taking
    // minutes, waits for the signal handler instead of ending the process.
    sigset_t hangup;
    sigemptyset(&hangup);
    sigaddset(&hangup, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &hangup, nullptr);
    // Its memory holds passwords on their way to be checked, the store's
    // and the TLS key's: no core file of it, and no other process of its
    // user may read it.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    Ice::StringSeq args = Ice::argsToStringSeq(argc, argv);
    std::string config, importFile;
    bool hashMode = false, checkMode = false, createMode = false;
    for (std::size_t i = 1; i < args.size();) {
        if (args[i] == "--help" || args[i] == "-h") {
            std::cout << USAGE;
            return 0;
        }
        if (args[i] == "--version") {
            std::cout << "ambrix-server " AMBRIX_VERSION "\n";
            return 0;
        }
        if (args[i] == "--create") {
            createMode = true;
            args.erase(args.begin() + i);
        } else if (args[i] == "--hash-password" || args[i] == "--check-config") {
            (args[i] == "--hash-password" ? hashMode : checkMode) = true;
            args.erase(args.begin() + i);
        } else if (!takeOption(args, i, "--config", config) && !takeOption(args, i, "--import", importFile)) {
            ++i;
        }
    }

    try {
        raiseDescriptorLimit();
        initCrypto();
        bool iceConfig = std::getenv("ICE_CONFIG") != nullptr;
        for (const auto& arg : args) iceConfig = iceConfig || arg.rfind("--Ice.Config", 0) == 0;
        if (config.empty() && !iceConfig && !hashMode && fileExists(DEFAULT_CONFIG)) config = DEFAULT_CONFIG;
        if (!config.empty() && !configReadable(config)) {
            std::cerr << "ambrix-server: cannot read configuration '" << config << "'\n";
            return 1;
        }
        Ice::StringSeq rest;
        Ice::PropertiesPtr properties = readServerProperties(args, config, rest);
        if (rest.size() > 1) {
            std::cerr << "ambrix-server: unexpected argument '" << rest[1] << "'\n" << USAGE;
            return 2;
        }
        if (hashMode) return hashFromInput(properties);
        if (checkMode) return reportConfigCheck(properties, "ambrix-server", config);
        // A misspelt name would otherwise leave its setting at the default
        // without a word; a file of another version may name others.
        for (const std::string& name : unknownProperties(properties))
            std::cerr << "ambrix-server: warning: " << name << ": unknown property, ignored\n";
        for (const std::string& file : configurationFiles(properties, config))
            if (const std::string why = secretsExposedBy(file); !why.empty())
                std::cerr << "ambrix-server: warning: " << why << "\n";
        // Ice would take a malformed number for its default (a malformed
        // pool size for 1 thread), with a warning.
        if (const std::vector<std::string> faults = iceNumberFaults(properties); !faults.empty()) {
            for (const auto& fault : faults) std::cerr << "ambrix-server: " << fault << "\n";
            return 1;
        }

        ServiceSettings settings = ServiceSettings::fromProperties(properties);
        HashCost cost = parseHashCost(properties->getProperty("Ambrix.PasswordHashCost"));
        // Client identifiers unused this long end (0: never). A client of the
        // library signs on again by itself when its identifier is refused.
        const std::optional<std::int64_t> clientLifetime = secondsProperty(properties, "Ambrix.ClientLifetime", 2592000);
        // PostgreSQL: how long a replica stalled in the middle of a change
        // may hold up the others' changes (the store's default).
        const std::optional<std::int64_t> stalledWrite =
            secondsProperty(properties, "Ambrix.StalledWriteSeconds", StoreSettings{}.stalledWriteSeconds);
        // How long the integrity check of an existing store may take at start.
        const std::optional<std::int64_t> checkSeconds = secondsProperty(properties, "Ambrix.StartupCheckSeconds", 60);
        if (!clientLifetime || !stalledWrite || !checkSeconds) return 1;
        StoreSettings storeSettings;
        storeSettings.listingReaders = settings.listingThreads;
        storeSettings.stalledWriteSeconds = static_cast<int>(std::min<std::int64_t>(*stalledWrite, INT_MAX / 1000));
        std::string storePath = properties->getProperty("Ambrix.Store");
        // A store is made only when asked for: a deleted or emptied file must
        // not come back as a fresh directory (with the seed's sample users).
        // --create makes one on the first use of the path only: the lock file
        // that every server leaves beside its store shows a store was here.
        const bool usedBefore = inspectStoreFile(StoreLock::lockFileOf(storePath)) != StoreFile::Missing;
        // Held for as long as the service runs: ambrix-admin restore, and a
        // second server's --import, refuse to replace a store under it. An
        // import holds it exclusively until the directory is in.
        StoreLock held(storePath, importFile.empty() ? LockMode::Shared : LockMode::Exclusive);
        const StoreFile found = inspectStoreFile(storePath);
        // Until the store holds its directory: a start that fails before
        // takes away what it made.
        StoreMadeNow madeHere(storePath, found, !usedBefore, held);
        if (found != StoreFile::Present && importFile.empty()) {
            const char* state = found == StoreFile::Missing ? "missing" : "empty";
            if (!createMode) {
                std::cerr << "ambrix-server: store '" << storePath << "' is " << state
                          << "; start with --create to make a new one\n";
                return 1;
            }
            if (usedBefore) {
                std::cerr << "ambrix-server: store '" << storePath << "' is " << state
                          << ", but a server has used it before (" << StoreLock::lockFileOf(storePath)
                          << "); restore it from a backup, or remove that file to make a new store\n";
                return 1;
            }
        }
        // Until it serves; the store's location is not shown (a PostgreSQL
        // one may hold a password).
        std::optional<StartingNotice> starting(std::in_place, "opening the store");
        // An older schema is brought up to date only while this server holds
        // the store alone: the change is one way, and replicas of the older
        // version still serving from the store would fail. An import holds
        // it alone already.
        bool migratesAlone = false;
        storeSettings.mayMigrate = [&](int version, int current) {
            if (!held.tryExclusive()) return false;
            migratesAlone = importFile.empty();
            std::cout << "ambrix-server: store schema version " << version << " is older than this server's ("
                      << current << "): bringing it up to date" << std::endl;
            return true;
        };
        Store store = openServiceStore(storePath, storeSettings);
        if (migratesAlone) held.share();
        if (found == StoreFile::Present) {
            const int budget = static_cast<int>(std::min<std::int64_t>(*checkSeconds, INT_MAX));
            bool finished = true;
            const std::string fault = budget > 0 ? store.quickCheck(budget, finished) : std::string();
            if (!fault.empty()) {
                std::cerr << "ambrix-server: store '" << storePath << "' failed its integrity check: " << fault
                          << "\n";
                return 1;
            }
            if (!finished)
                std::cerr << "ambrix-server: warning: the integrity check of store '" << storePath
                          << "' did not finish within " << budget << " s (Ambrix.StartupCheckSeconds)\n";
        }

        // The seed fills a store made just now, never an existing one.
        std::string seed = importFile.empty() ? properties->getProperty("Ambrix.Seed") : importFile;
        // A PostgreSQL database is never made by the server; one without a
        // directory takes the seed, once, as before.
        const bool madeNow = found != StoreFile::Present || (isPostgresLocation(storePath) && store.empty());
        if (!seed.empty() && (!importFile.empty() || madeNow)) {
            // A seed goes only into an empty store, also when another
            // replica imports it at the same moment; --import replaces.
            starting->status("importing the seed");
            store.setAlone(!importFile.empty());  // --import holds the service lock exclusively
            std::optional<SeedCounts> d =
                importFile.empty() ? importSeedIntoEmpty(store, seed, cost) : importSeed(store, seed, cost);
            store.setAlone(false);
            if (d)
                std::cout << "ambrix-server: imported " << seed << ": " << d->users << " users, " << d->groups
                          << " groups, " << d->organisations << " organisations" << std::endl;
        }
        madeHere.keep();
        if (!importFile.empty()) held.share();
        store.setClientLifetime(*clientLifetime);
        if (settings.accounts.empty())
            std::cerr << "ambrix-server: warning: no service account (Ambrix.Account.<name>) is configured; "
                         "no client can authenticate\n";

        starting.reset();
        // Installed before the communicator starts its threads, so that they
        // inherit the blocked signals and only the handler's thread sees them;
        // with its callback at once, so that a stop from now on is not lost.
        IceUtil::CtrlCHandler ctrlC(onSignal);
        checkIncomingTexts();
        Ice::InitializationData init;
        init.properties = properties;
        ReopeningFileLoggerPtr logFile = fileLoggerFor(properties);
        init.logger = logFile;
        // Made first: a servant that cannot start (its password pool) leaves
        // no communicator behind undestroyed.
        IceUtil::Handle<IdentityManagerI> servant = new IdentityManagerI(store, settings);
        Ice::CommunicatorPtr communicator = Ice::initialize(init);
        const Ice::LoggerPtr logger = communicator->getLogger();
        // A PostgreSQL store's lock lost and taken again is told in the service's log.
        held.reportTo([logger](const std::string& line) { logger->warning(line); });
        // So are the database server's own notices (its farewell FATAL, say).
        store.reportTo([logger](const std::string& line) { logger->warning(line); });

        // SIGHUP: the settings a running server can take over, from the same
        // files and arguments as at start. A file the check faults changes
        // nothing (the store is not looked at: it is not taken over, and an
        // account must go even while the database is away); what needs a
        // restart is judged against what runs.
        auto reload = [&, running = properties]() {
            notifySystemd("RELOADING=1");
            // First, so that a rotated log hears of this reload in its new
            // file; a file that cannot be opened keeps the old one.
            try {
                if (logFile) logFile->reopen();
            } catch (const std::exception& e) {
                logger->error(std::string("log file not reopened; the log goes on where it was: ") + e.what());
            }
            try {
                Ice::StringSeq ignored;
                Ice::PropertiesPtr fresh = readServerProperties(args, config, ignored);
                const std::vector<std::string> faults = checkConfiguration(fresh, CheckFor::Reload);
                if (!faults.empty()) {
                    std::string text = "configuration not re-read, the previous settings stay:";
                    for (const auto& fault : faults) text += (&fault == &faults.front() ? " " : "; ") + fault;
                    throw std::runtime_error(text);
                }
                servant->reload(ServiceSettings::fromProperties(fresh), logger);
                const std::vector<std::string> unknown = unknownProperties(fresh);
                for (const auto& name : unknown) logger->warning("configuration re-read: " + name + ": unknown property, ignored");
                for (const auto& key : restartOnlyChanges(running, fresh))
                    if (std::find(unknown.begin(), unknown.end(), key) == unknown.end())
                        logger->warning("configuration re-read: " + key + " changed; it takes effect after a restart");
                logger->print("configuration re-read: service accounts, token lifetime and URLs in force");
            } catch (const Ice::Exception& e) {
                std::ostringstream text;
                text << "configuration not re-read, the previous settings stay: " << e;
                logger->error(text.str());
            } catch (const std::exception& e) {
                const std::string what = e.what();
                logger->error(what.rfind("configuration not re-read", 0) == 0
                                  ? what
                                  : "configuration not re-read, the previous settings stay: " + what);
            }
            notifySystemd("READY=1");
        };
        int status = 0;
        // Listings still queued at a stop are refused, not run: each may take
        // seconds, and a stop waits for every call it has taken.
        if (stoppableBy(communicator, [servant] { servant->stopTakingListings(); })) {
            try {
                Ice::ObjectAdapterPtr adapter = communicator->createObjectAdapter("IdentityManager");
                adapter->add(new RequestGuard(servant, logger), Ice::stringToIdentity("IdentityManager"));
                adapter->activate();
                const std::string endpoints = endpointsOf(adapter);
                std::cout << "ambrix-server: listening on " << endpoints << std::endl;
                notifySystemd("READY=1\nSTATUS=listening on " + endpoints);
                reloadableBy(reload);
                communicator->waitForShutdown();
                notifySystemd("STOPPING=1");
            } catch (const Ice::LocalException& e) {
                // A stop while the adapter was being made stops its making.
                if (!stopWasAsked()) {
                    std::cerr << "ambrix-server: cannot serve on '" << properties->getProperty("IdentityManager.Endpoints")
                              << "': " << e.what() << "\n";
                    status = 1;
                }
            } catch (const std::exception& e) {
                std::cerr << "ambrix-server: " << e.what() << "\n";
                status = 1;
            }
        }
        ctrlC.setCallback(nullptr);
        reloadableBy(nullptr);
        stoppableBy(nullptr, nullptr);
        held.reportTo(nullptr);
        store.reportTo(nullptr);
        communicator->destroy();
        if (status == 0) std::cout << "ambrix-server: stopped" << std::endl;
        return status;
    } catch (const Ice::Exception& e) {
        std::cerr << "ambrix-server: " << e << "\n";
    } catch (const std::exception& e) {
        std::cerr << "ambrix-server: " << e.what() << "\n";
    }
    return 1;
}
