// SPDX-License-Identifier: MIT
// Connection state: configuration, communicator, the authenticated session,
// its re-authentication and its teardown. Setting up, re-authenticating and
// tearing down are serialised by one mutex; the connected path takes no lock.
// At exit the library closes for good (see closeForExit).
#include "ambrix_im.h"

#include "config_check.h"
#include "connection.h"
#include "errorlog.h"
#include "errors.h"
#include "frame.h"
#include "host_files.h"
#include "messages.h"
#include "text.h"

#include <Ice/Ice.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <pthread.h>
#include <thread>
#include <vector>

using namespace ::com::kelvane::is::ambrix;

namespace ambrix {
namespace {

constexpr const char PRIMARY_CONFIG[] = "/opt/ambrix/etc/client.properties";
constexpr const char FALLBACK_CONFIG[] = "/etc/client.properties";
const char* const IM_PROXY = "IdentityManager.Proxy";
const char* const CONNECTIONS = "abx.Connections";
const char* const MESSAGE_SIZE_MAX = "Ice.MessageSizeMax";

// Middleware settings the library supplies when the file does not.
struct DefaultProperty {
    const char* name;
    const char* value;
};
constexpr DefaultProperty DEFAULT_PROPERTIES[] = {
    // Services of the older middleware speak encoding 1.0 only.
    {"Ice.Default.EncodingVersion", "1.0"},
    // Closing a connection waits for the service's acknowledgement; a
    // stopped or hung service must not hold abx_Destory, or the
    // application's exit, for ever.
    {"Ice.Override.CloseTimeout", "3000"},
    // No call waits for ever on a service that has stopped answering.
    {"Ice.Default.InvocationTimeout", "2000"},
    // Well inside the invocation timeout, so that a repeated read that meets
    // a stopped replica first still reaches another within its own bound.
    {"Ice.Override.ConnectTimeout", "500"},
};

// What calls on other threads may still reach while exit() runs the static
// destructors is never destroyed: it is allocated here once and stays
// reachable (leak checkers do not report it); the exit guard closes it.
template <class T>
T& neverDestroyed() {
    return *new T();
}

std::mutex& setupMutex = neverDestroyed<std::mutex>();
// Held only to change or copy the communicator handle (also under
// setupMutex when changed), so that the exit guard can take the communicator
// while a set-up holds setupMutex for as long as its timeouts.
std::mutex& handleMutex = neverDestroyed<std::mutex>();
Ice::CommunicatorPtr& communicator = neverDestroyed<Ice::CommunicatorPtr>();
bool inited = false;
// The identifier of the latest authentication; kept across abx_Destory and
// sent by the next authentication.
std::string& clientID = neverDestroyed<std::string>();
// Every session published since the connection was set up, the current one
// last. Readers hold plain pointers into it, so none is freed before
// abx_Destory (by then no call runs) and none at exit; one is added per
// re-authentication.
std::vector<std::unique_ptr<Session>>& sessions = neverDestroyed<std::vector<std::unique_ptr<Session>>>();
std::atomic<const Session*> current{nullptr};
// How far exit() (or the library's unloading) has come. From CallsClosed on
// only the exiting thread's operations (its exit hooks) set up or go out;
// those of other threads fail with errors::PROCESS_EXITING. From Closed on
// every operation fails so: the exit has destroyed the communicator and
// nothing touches the middleware any more (its statics are destroyed after
// that).
enum class ExitStage { Running, CallsClosed, Closed };
std::atomic<ExitStage> exitStage{ExitStage::Running};
std::atomic<std::thread::id> exitingThread{};  // set before CallsClosed
bool exiting() noexcept { return exitStage.load() != ExitStage::Running; }
// Whether an operation of the calling thread may set up or go out.
bool mayCall() noexcept {
    const ExitStage stage = exitStage.load();
    return stage == ExitStage::Running ||
           (stage == ExitStage::CallsClosed && exitingThread.load() == std::this_thread::get_id());
}
// SIGPIPE as the communicator's set-up left it (under setupMutex).
struct sigaction pipeAtSetUp;
// Re-authentications that failed; a call refused before the latest failure
// does not try again (see reauthenticate).
std::atomic<unsigned> failedAuthentications{0};
// Per lane, how many times its connection was closed after an invocation
// timeout (see dropConnection). Lane i is the same connection in every
// session of the process, so the counts outlive sessions.
std::atomic<unsigned> droppedConnections[MAX_LANES];
// Set-up attempts that failed, and how the latest one ended (under
// setupMutex): the threads that waited while one failed take its failure
// instead of each trying again, which would hold the last of N waiting
// threads for N times one attempt's bound.
std::atomic<unsigned> failedSetups{0};
errors::Outcome latestSetupFailure{ABX_OK, {}};

// The connections of parent processes, in a child of fork(): their
// communicators have no threads here, so they are kept, never used or
// destroyed (reachable, so leak checkers do not report them).
struct Inherited {
    Ice::CommunicatorPtr communicator;
    std::vector<std::unique_ptr<Session>> sessions;
};
std::list<Inherited>* inherited = nullptr;

// In the child of fork(): forget the parent's connection, so that the next
// call sets up one of the child's own under a fresh client identifier (the
// parent's identifier stays the parent's: the child's abx_Destory must not
// end it).
void forgetParentConnection() noexcept {
    try {
        // Another thread of the parent may have held them at the fork.
        new (&setupMutex) std::mutex();
        new (&handleMutex) std::mutex();
        current.store(nullptr, std::memory_order_release);
        if (communicator || !sessions.empty()) {
            if (!inherited) inherited = new std::list<Inherited>();
            inherited->push_back({communicator, std::move(sessions)});
        }
        sessions.clear();
        communicator = 0;
        inited = false;
        clientID.clear();
        resetErrorLogAfterFork();
    } catch (...) {
    }
}

// Fails the calling thread's operation when the process has begun to exit.
bool closedForExit() noexcept {
    if (mayCall()) return false;
    errors::set(ABX_NOT_CONFIGURED, errors::PROCESS_EXITING);
    return true;
}

struct sigaction pipeDisposition() noexcept {
    struct sigaction now;
    std::memset(&now, 0, sizeof now);
    sigaction(SIGPIPE, nullptr, &now);
    return now;
}

bool sameDisposition(const struct sigaction& a, const struct sigaction& b) noexcept {
    if (a.sa_handler != b.sa_handler || a.sa_flags != b.sa_flags) return false;
    for (int signal = 1; signal < NSIG; ++signal)
        if (sigismember(&a.sa_mask, signal) != sigismember(&b.sa_mask, signal)) return false;
    return true;
}

// The middleware ignores SIGPIPE from its first communicator on, and when
// the last one is freed (its last proxy released) it puts back what was in
// force before. Held over a teardown, this keeps a disposition that the
// application has set since the set-up (its own handler): it is put back
// once the communicator is gone. Otherwise the middleware's restoring stands.
class PipeDispositionKept {
public:
    explicit PipeDispositionKept(const struct sigaction& atSetUp) noexcept
        : before_(pipeDisposition()), changed_(!sameDisposition(before_, atSetUp)) {}
    ~PipeDispositionKept() {
        if (changed_) sigaction(SIGPIPE, &before_, nullptr);
    }
    PipeDispositionKept(const PipeDispositionKept&) = delete;
    PipeDispositionKept& operator=(const PipeDispositionKept&) = delete;

private:
    struct sigaction before_;
    bool changed_;
};

using ExitClock = std::chrono::steady_clock;

// How long the exit waits for threads to leave the middleware once their
// calls have been ended, before the middleware's own statics are destroyed.
constexpr auto EXIT_WAIT = std::chrono::seconds(1);

// Polled, so that an exit cannot hang on a lock held by its own thread (an
// exit from a signal handler).
bool lockBefore(std::mutex& mutex, ExitClock::time_point deadline) {
    while (!mutex.try_lock()) {
        if (ExitClock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Calls between sending their request and its answer or failure (under
// setupMutex).
unsigned callsOnTheWireLocked() {
    unsigned calls = 0;
    for (const auto& session : sessions)
        for (std::size_t lane = 0; lane < session->lanes.size(); ++lane) calls += session->busy[lane].load();
    return calls;
}

// Closes the library for the rest of the process. No call sets up or goes
// out after this; the communicator is destroyed (no remote call), which ends
// every call in flight and a set-up's waits for the service at once, so the
// exit does not wait for their timeouts (only destroy's,
// Ice.Override.CloseTimeout at most). The threads inside the middleware then
// get up to EXIT_WAIT to leave it. Sessions stay allocated: calls still hold
// them.
void closeForExit() noexcept {
    try {
        exitStage.store(ExitStage::Closed);
        current.store(nullptr);
        const ExitClock::time_point deadline = ExitClock::now() + EXIT_WAIT;
        if (!lockBefore(handleMutex, deadline)) return;
        Ice::CommunicatorPtr doomed = communicator;
        handleMutex.unlock();
        // SIGPIPE stays as it is: the sessions' proxies keep the communicator.
        if (doomed) {
            try {
                doomed->destroy();
            } catch (...) {
            }
        }
        if (!lockBefore(setupMutex, deadline)) return;
        std::lock_guard<std::mutex> lock(setupMutex, std::adopt_lock);
        while (callsOnTheWireLocked() > 0 && ExitClock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } catch (...) {
    }
}

// Registered at the first set-up, so that exit() runs it before destroying
// the statics made until then (the middleware's and the contract's among
// them), and after the exit hooks the application registered since. It
// closes the library to the calls of other threads. When they are inside the
// middleware it closes the library altogether at once; otherwise the
// exiting thread's own exit hooks registered before the first call may still
// call (abx_Destory's goodbye to the service among them), in turn with the
// exit, as they could before, and the exit guard destroys what is left.
void beginExit() noexcept {
    exitingThread.store(std::this_thread::get_id());
    ExitStage running = ExitStage::Running;
    exitStage.compare_exchange_strong(running, ExitStage::CallsClosed);
    current.store(nullptr);
    bool inside = true;
    if (setupMutex.try_lock()) {
        inside = callsOnTheWireLocked() > 0;
        setupMutex.unlock();
    }
    if (inside) closeForExit();
}
bool beginExitRegistered = false;  // under setupMutex

// Made before the contract's statics (the link order), so destroyed after
// them, at exit or unload: closes what beginExit left, and when no set-up
// ever registered beginExit, makes the calls of later exit hooks fail
// instead of meeting destroyed statics.
struct ExitGuard {
    ExitGuard() {
        pthread_atfork(nullptr, nullptr, forgetParentConnection);
        // The contract's type ids are function-local statics: made now, they
        // are destroyed after this guard, not while calls still use them.
        IdentityManager::ice_staticId();
        Identity::ice_staticId();
        Date::ice_staticId();
        SSOToken::ice_staticId();
        Attribute::ice_staticId();
    }
    ~ExitGuard() { closeForExit(); }
} exitGuard;

std::string chooseConfigFile() {
    const char* chosen = secure_getenv("AMBRIX_CONFIG");
    if (chosen && *chosen) return chosen;
    if (FILE* f = std::fopen(PRIMARY_CONFIG, "r")) {
        std::fclose(f);
        return PRIMARY_CONFIG;
    }
    return FALLBACK_CONFIG;
}

void writeInitFailure(const std::string& detail) {
    std::fprintf(stderr, "%s\n", detail.c_str());
    appendErrorLog(messages::INIT_FAILED, detail);
}

void reportInitFailure(const std::string& detail, const char* what) {
    errors::set(ABX_NOT_CONFIGURED, what);
    writeInitFailure(detail);
}

// The callers' code set, from abx.CodePage (GB2312 when absent).
CodeSet chosenCodeSet(const Ice::PropertiesPtr& properties) {
    const std::string name = properties->getPropertyWithDefault("abx.CodePage", LOCALE_CODE);
    CodeSet codeSet;
    if (!parseCodeSet(name, codeSet))
        throw "abx.CodePage: not a code set of the library (GB2312, GB18030 or UTF-8)";
    return codeSet;
}

// abx_Init with setupMutex held.
void initLocked() {
    if (inited || closedForExit()) return;
    const std::string path = chooseConfigFile();
    std::string unusable;  // outlives the block, for the thrown text
    try {
        Ice::PropertiesPtr properties = Ice::createProperties();
        std::printf("use config %s\n", path.c_str());
        std::fflush(stdout);
        // A FIFO or a device (/dev/zero) would block or never end.
        unusable = configFileProblem(path);
        if (!unusable.empty()) throw unusable.c_str();
        // The middleware skips a line that is no property, and would say so
        // quoting it: here it is named by its number only.
        const std::string skipped = configLineProblem(path);
        if (!skipped.empty()) std::fprintf(stderr, "%s; it is ignored\n", skipped.c_str());
        SkippedLinesUnquoted unquoted;  // the file is read again by initialize
        properties->load(path);
        const CodeSet codeSet = chosenCodeSet(properties);
        // A mistyped number would silently become the middleware's default
        // (for the invocation timeout: waiting for ever).
        unusable = numericPropertyProblem(properties);
        if (!unusable.empty()) throw unusable.c_str();
        for (const DefaultProperty& setting : DEFAULT_PROPERTIES)
            if (properties->getProperty(setting.name).empty()) properties->setProperty(setting.name, setting.value);
        // Naming the file as Ice.Config keeps ICE_CONFIG, meant for the host
        // application's own communicator, out of this one.
        properties->setProperty("Ice.Config", path);

        int argc = 1;
        char programName[] = "ambrix";
        char* argv[] = {programName, nullptr};
        Ice::InitializationData init;
        init.properties = properties;
        Ice::CommunicatorPtr created = Ice::initialize(argc, argv, init);
        bool adopted = false;
        {
            std::lock_guard<std::mutex> lock(handleMutex);
            // Else the exit guard has looked for a communicator already.
            if (mayCall()) {
                communicator = created;
                adopted = true;
            }
        }
        if (!adopted) {
            created->destroy();
            closedForExit();
            return;
        }
        pipeAtSetUp = pipeDisposition();
        if (!beginExitRegistered) beginExitRegistered = std::atexit(beginExit) == 0;
        // Only a set-up that succeeds changes the code set in force.
        setLocalCodeSet(codeSet);
        inited = true;
    } catch (const IceUtil::Exception& error) {
        // Not always the configuration's fault: see setFromSetUp.
        errors::setFromSetUp(error);
        writeInitFailure(describe(error));
    } catch (const char* text) {
        reportInitFailure(text ? text : "", text);
    }
}

AuthIdentity configuredCredentials() {
    Ice::PropertiesPtr properties = communicator->getProperties();
    AuthIdentity credentials;
    credentials.userName = properties->getProperty("abx.UserName");
    credentials.password = properties->getProperty("abx.Password");
    return credentials;
}

// abx.Connections: how many connections the calls of several threads may
// be spread over. Eight by default: a further connection is made only while
// calls fill every one before it, so an application calling one call at a
// time keeps to one, and sixteen threads calling at once read at about eight
// times one thread's rate.
constexpr int DEFAULT_LANES = 8;

std::vector<IdentityManagerPrx> lanesOf(const IdentityManagerPrx& proxy) {
    const int count = communicator->getProperties()->getPropertyAsIntWithDefault(CONNECTIONS, DEFAULT_LANES);
    std::vector<IdentityManagerPrx> lanes{proxy};
    for (int i = 1; i < std::min<int>(count, MAX_LANES); ++i)
        lanes.push_back(IdentityManagerPrx::uncheckedCast(proxy->ice_connectionId("abx-" + std::to_string(i))));
    return lanes;
}

// Ice.MessageSizeMax as the middleware reads it: KiB, none below 1.
std::size_t messageSizeMax() {
    const int kib = communicator->getProperties()->getPropertyAsIntWithDefault(MESSAGE_SIZE_MAX, 1024);
    if (kib < 1 || kib > 0x7fffffff / 1024) return kib < 1 ? SIZE_MAX : 0x7fffffff;
    return static_cast<std::size_t>(kib) * 1024;
}

// What a request holds besides its operation name and arguments, at most:
// the message and request headers, the encapsulation's, the operation
// mode, and the proxy's identity, facet and context (each text with its
// size prefix), plus the client identifier every call sends first.
std::size_t requestFrameOf(const IdentityManagerPrx& proxy, const std::string& issued) {
    std::size_t bytes = 64 + issued.size() + 5;
    const Ice::Identity identity = proxy->ice_getIdentity();
    bytes += identity.name.size() + identity.category.size() + proxy->ice_getFacet().size() + 3 * 5;
    for (const auto& entry : proxy->ice_getContext()) bytes += entry.first.size() + entry.second.size() + 2 * 5;
    return bytes;
}

void publishLocked(const IdentityManagerPrx& proxy, const std::string& issued) {
    clientID = issued;
    sessions.push_back(
        std::make_unique<Session>(proxy, issued, lanesOf(proxy), messageSizeMax(), requestFrameOf(proxy, issued)));
    current.store(sessions.back().get(), std::memory_order_release);
}

// What makes the configured proxy unusable whatever the service does, or
// null: the middleware would report either as a service it cannot reach.
const char* proxyProblem(const Ice::ObjectPrx& proxy) {
    const Ice::EndpointSeq endpoints = proxy->ice_getEndpoints();
    if (endpoints.empty() && !proxy->ice_getLocator())
        return "it names no endpoints and no locator is set (Ice.Default.Locator)";
    if (!endpoints.empty() && proxy->ice_isSecure() &&
        std::none_of(endpoints.begin(), endpoints.end(), [](const Ice::EndpointPtr& e) { return e->getInfo()->secure(); }))
        return "it asks for secure endpoints only (-s) and lists none (ssl)";
    return nullptr;
}

// A connection that broke or could not be made: the set-up repeats its
// steps once after it.
bool connectionFailed(frame::Cause cause) {
    return cause == frame::Cause::NotConnected || cause == frame::Cause::Lost || cause == frame::Cause::DroppedHere;
}

void connectLocked() {
    initLocked();
    if (!communicator) return;  // initLocked recorded why

    const std::string proxyText = communicator->getProperties()->getProperty(IM_PROXY);
    if (proxyText.empty()) {
        // This exact line, and no log entry: what callers have always seen.
        errors::set(ABX_NOT_CONFIGURED, "IdentityManager.Proxy is not set");
        std::fprintf(stderr, ": property `%s' not set\n", IM_PROXY);
        return;
    }
    const AuthIdentity credentials = configuredCredentials();

    // A connection lost or never made during the checked cast or the login
    // (a replica dying while it hashes the password) is made afresh and both
    // go once more, as a read would: the locator or the endpoint list may
    // pick another replica. A repeated login makes at most one identifier
    // more, which nothing uses. A timeout is not repeated: the set-up stays
    // bounded by one invocation timeout.
    frame::Repeats repeats("ice_isA");
    for (;;) {
        try {
            repeats.attempting("ice_isA");
            // A proxy that asks for secure endpoints only (-s) keeps asking:
            // the login sends the service account's password.
            Ice::ObjectPrx base = communicator->stringToProxy(proxyText)->ice_twoway()->ice_timeout(-1);
            if (const char* problem = proxyProblem(base)) {
                reportInitFailure(std::string("IdentityManager.Proxy: ") + problem, problem);
                return;
            }
            IdentityManagerPrx proxy = IdentityManagerPrx::checkedCast(base);
            if (!proxy) {
                errors::set(ABX_NOT_CONFIGURED, "the object of IdentityManager.Proxy is no IdentityManager");
                return;
            }
            // A failed authentication leaves no session behind: the next
            // operation starts over instead of calling without an identifier.
            // A refused account gets "" here; the first call with it is refused
            // and its re-authentication tells the account's refusal (once for
            // all threads refused together).
            repeats.attempting("setAuthIdentity");
            publishLocked(proxy, proxy->setAuthIdentity(clientID, credentials));
            if (repeats.any()) repeats.reportAnswered();
            return;
        } catch (const IceUtil::Exception& error) {
            const frame::Failure failure = frame::classify(std::current_exception());
            if (!repeats.any() && connectionFailed(failure.cause)) {
                repeats.note(failure.detail);
                continue;
            }
            errors::setFrom(error);
            appendErrorLog(messages::SERVER_FAILED, repeats.failureDetail(describe(error), nullptr), Stamp::Always);
            return;
        }
    }
}

SessionView viewLocked() {
    return {current.load(std::memory_order_relaxed), failedAuthentications.load(std::memory_order_relaxed)};
}

}  // namespace

SessionView currentSession() noexcept {
    // The count first: a re-authentication that fails after this load
    // counts against this call (see reauthenticate).
    SessionView view{nullptr, failedAuthentications.load(std::memory_order_acquire)};
    const unsigned failedBefore = failedSetups.load(std::memory_order_acquire);
    view.session = current.load(std::memory_order_acquire);
    if (view.session) return view;
    try {
        if (closedForExit()) return {};
        std::lock_guard<std::mutex> lock(setupMutex);
        if (closedForExit()) return {};
        // An exit hook of the exiting thread: the latest session, which
        // beginExit took from current, while its communicator lasts.
        if (exiting() && communicator && !sessions.empty()) return {sessions.back().get(), view.failedAuthentications};
        if (!current.load(std::memory_order_relaxed)) {
            // An attempt failed while this call waited: that is its answer
            // too. A call arriving after the failure tries again.
            if (failedSetups.load(std::memory_order_relaxed) != failedBefore) {
                errors::set(latestSetupFailure);
                return {};
            }
            connectLocked();
            if (!current.load(std::memory_order_relaxed)) {
                latestSetupFailure = errors::current();
                failedSetups.fetch_add(1, std::memory_order_release);
            }
        }
        return viewLocked();
    } catch (...) {
        errors::set(ABX_INTERNAL);
        return {};
    }
}

Reauthentication reauthenticate(const SessionView& refused) noexcept {
    try {
        std::lock_guard<std::mutex> lock(setupMutex);
        if (closedForExit()) return {{}, true};
        const Session* now = current.load(std::memory_order_relaxed);
        // Torn down meanwhile (abx_Destory during calls), or already
        // replaced by the thread that authenticated first.
        if (!now) return {};
        if (now != refused.session) return {viewLocked(), false};
        // Another thread's attempt failed after this call began: one attempt
        // per refusal, however many threads met it.
        if (failedAuthentications.load(std::memory_order_relaxed) != refused.failedAuthentications) return {};

        std::string failure;
        try {
            const std::string issued = now->proxy->setAuthIdentity(now->clientID, configuredCredentials());
            if (!issued.empty()) {
                publishLocked(now->proxy, issued);
                return {viewLocked(), false};
            }
            failure = "the service issued no identifier: service account refused (abx.UserName, abx.Password), or "
                      "held back after repeated failures from this host: the service's log says which";
            errors::set(ABX_REFUSED, "abx.UserName and abx.Password");
        } catch (const IceUtil::Exception& error) {
            failure = describe(error);
            errors::setFrom(error);
        }
        failedAuthentications.fetch_add(1, std::memory_order_release);
        appendErrorLog(messages::SERVER_FAILED, "client identifier refused; authenticating again failed:\n" + failure,
                       Stamp::Always);
        return {{}, true};
    } catch (...) {
        return {};
    }
}

void dropConnection(const Session& session, const Lane& lane) noexcept {
    if (!mayCall()) return;  // the exit destroys the communicator
    unsigned drops = lane.dropsSeen;
    if (!droppedConnections[lane.index].compare_exchange_strong(drops, drops + 1)) return;
    try {
        // A failed invocation leaves the proxy without its cached connection,
        // but the connection stays open for reuse; asking for one hands back
        // that open connection without a remote call.
        const IdentityManagerPrx& used = session.lanes[lane.index];
        Ice::ConnectionPtr connection = used->ice_getCachedConnection();
        if (!connection) connection = used->ice_getConnection();
        if (connection) connection->close(Ice::ConnectionCloseForcefully);
    } catch (...) {
    }
}

Session::Session(IdentityManagerPrx proxy_, std::string clientID_, std::vector<IdentityManagerPrx> lanes_,
                 std::size_t messageSizeMax_, std::size_t requestFrame_)
    : proxy(std::move(proxy_)),
      clientID(std::move(clientID_)),
      lanes(std::move(lanes_)),
      busy(new std::atomic<unsigned>[lanes.size()]()),
      messageSizeMax(messageSizeMax_),
      requestFrame(requestFrame_) {}

LaneTurn::LaneTurn(const Session& session) : session_(session) {
    const std::size_t count = session.lanes.size();
    unsigned fewest = ~0u;
    for (std::size_t i = 0; i < count && fewest != 0; ++i) {
        const unsigned calls = session.busy[i].load(std::memory_order_relaxed);
        if (calls < fewest) {
            fewest = calls;
            lane_.index = static_cast<unsigned>(i);
        }
    }
    // Both sequentially consistent, as the exit guard's closing and counting:
    // either the guard counts this call and waits for it to leave the
    // middleware, or this call sees the exit and does not go out.
    session.busy[lane_.index].fetch_add(1);
    if (!mayCall()) {
        session.busy[lane_.index].fetch_sub(1);
        throw errors::PROCESS_EXITING;
    }
    lane_.dropsSeen = droppedConnections[lane_.index].load(std::memory_order_acquire);
}

LaneTurn::~LaneTurn() { session_.busy[lane_.index].fetch_sub(1, std::memory_order_relaxed); }

IdentityManagerPrx getIMPrx() noexcept {
    const Session* session = currentSession().session;
    return session ? session->proxy : IdentityManagerPrx();
}

}  // namespace ambrix

using namespace ambrix;

extern "C" void abx_Init(void) {
    try {
        if (closedForExit()) return;
        std::lock_guard<std::mutex> lock(setupMutex);
        initLocked();
        if (inited) errors::set(ABX_OK);
    } catch (...) {
        errors::set(ABX_INTERNAL);
    }
}

extern "C" const char* abx_CodePage(void) { return localCodeName(); }

extern "C" void abx_Destory(void) {
    // Teardown reports nothing: whatever fails in it, the state is left empty.
    errors::set(ABX_OK);
    try {
        // Destroyed by the exit, without a remote call.
        if (exitStage.load() == ExitStage::Closed) return;
        std::lock_guard<std::mutex> lock(setupMutex);
        if (!communicator) return;
        const PipeDispositionKept keep(pipeAtSetUp);
        current.store(nullptr);
        // The latest session (beginExit may have taken it from current).
        const Session* last = sessions.empty() ? nullptr : sessions.back().get();
        // Each step is attempted on its own: a failed goodbye to the service
        // must not leave the communicator and its threads behind.
        if (last) {
            try {
                last->proxy->destroyAtuthIdentity(last->clientID);
            } catch (...) {
            }
        }
        try {
            communicator->shutdown();
        } catch (...) {
        }
        try {
            communicator->destroy();
        } catch (...) {
        }
        // During the exit other threads may still hold them.
        if (!exiting()) sessions.clear();
        {
            std::lock_guard<std::mutex> lock(handleMutex);
            communicator = 0;
        }
        inited = false;
    } catch (...) {
    }
}
