// Connection state: configuration, communicator, the authenticated proxy and
// its teardown. Setting up and tearing down are serialised by one mutex; the
// connected path takes no lock.
#include "ambrix_im.h"

#include "connection.h"
#include "errorlog.h"
#include "errors.h"
#include "host_files.h"
#include "messages.h"
#include "text.h"

#include <Ice/Ice.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <pthread.h>
#include <vector>

using namespace ::com::kelvane::is::ambrix;

namespace ambrix {
namespace {

constexpr const char PRIMARY_CONFIG[] = "/opt/ambrix/etc/client.properties";
constexpr const char FALLBACK_CONFIG[] = "/etc/client.properties";
const char* const IM_PROXY = "IdentityManager.Proxy";
constexpr const char CLOSE_TIMEOUT_MS[] = "3000";
constexpr const char ACCOUNT_REFUSED[] =
    "the service refused the account of abx.UserName and abx.Password (wrong name or password)";

std::mutex setupMutex;
Ice::CommunicatorPtr communicator;
IdentityManagerPrx imPrx;
std::atomic<bool> connected{false};  // imPrx is set and may be read without the mutex
bool inited = false;
std::string clientID;

// The connections of parent processes, in a child of fork(): their
// communicators have no threads here, so they are kept, never used or
// destroyed (reachable, so leak checkers do not report them).
struct Inherited {
    Ice::CommunicatorPtr communicator;
    IdentityManagerPrx proxy;
};
std::vector<Inherited>* inherited = nullptr;

// In the child of fork(): forget the parent's connection, so that the next
// call sets up one of the child's own under a fresh client identifier (the
// parent's identifier stays the parent's: the child's abx_Destory must not
// end it).
void forgetParentConnection() noexcept {
    try {
        // Another thread of the parent may have held it at the fork.
        new (&setupMutex) std::mutex();
        connected.store(false, std::memory_order_release);
        if (communicator || imPrx) {
            if (!inherited) inherited = new std::vector<Inherited>();
            inherited->push_back({communicator, imPrx});
        }
        imPrx = 0;
        communicator = 0;
        inited = false;
        clientID.clear();
        resetErrorLogAfterFork();
    } catch (...) {
    }
}

// Destroys a communicator the application left behind, so that it exits
// without Ice's warning and without Ice threads running into the exit.
struct ExitGuard {
    ExitGuard() { pthread_atfork(nullptr, nullptr, forgetParentConnection); }
    ~ExitGuard() {
        connected = false;
        imPrx = 0;
        if (communicator) {
            try {
                communicator->destroy();
            } catch (...) {
            }
            communicator = 0;
        }
    }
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

void reportInitFailure(const std::string& detail, const char* what) {
    errors::set(ABX_NOT_CONFIGURED, what);
    std::fprintf(stderr, "%s\n", detail.c_str());
    appendErrorLog(messages::INIT_FAILED, detail);
}

// The callers' code set, from abx.CodePage (GB2312 when absent).
void chooseCodeSet(const Ice::PropertiesPtr& properties) {
    const std::string name = properties->getPropertyWithDefault("abx.CodePage", LOCALE_CODE);
    CodeSet codeSet;
    if (!parseCodeSet(name, codeSet))
        throw "abx.CodePage: not a code set of the library (GB2312, GB18030 or UTF-8)";
    setLocalCodeSet(codeSet);
}

// abx_Init with setupMutex held.
void initLocked() {
    if (inited) return;
    const std::string path = chooseConfigFile();
    std::string unusable;  // outlives the block, for the thrown text
    try {
        Ice::PropertiesPtr properties = Ice::createProperties();
        std::printf("use config %s\n", path.c_str());
        std::fflush(stdout);
        // A FIFO or a device (/dev/zero) would block or never end.
        unusable = configFileProblem(path);
        if (!unusable.empty()) throw unusable.c_str();
        properties->load(path);
        chooseCodeSet(properties);
        // Services of the older middleware speak encoding 1.0 only.
        if (properties->getProperty("Ice.Default.EncodingVersion").empty())
            properties->setProperty("Ice.Default.EncodingVersion", "1.0");
        // Closing a connection waits for the service's acknowledgement; a
        // stopped or hung service must not hold abx_Destory, or the
        // application's exit, for ever.
        if (properties->getProperty("Ice.Override.CloseTimeout").empty())
            properties->setProperty("Ice.Override.CloseTimeout", CLOSE_TIMEOUT_MS);
        // Naming the file as Ice.Config keeps ICE_CONFIG, meant for the host
        // application's own communicator, out of this one.
        properties->setProperty("Ice.Config", path);

        int argc = 1;
        char programName[] = "ambrix";
        char* argv[] = {programName, nullptr};
        Ice::InitializationData init;
        init.properties = properties;
        communicator = Ice::initialize(argc, argv, init);
        inited = true;
    } catch (const IceUtil::Exception& error) {
        reportInitFailure(describe(error), error.ice_id().c_str());
    } catch (const char* text) {
        reportInitFailure(text ? text : "", text);
    }
}

IdentityManagerPrx connectLocked() {
    initLocked();
    if (!communicator) return 0;  // initLocked recorded why

    Ice::PropertiesPtr properties = communicator->getProperties();
    const std::string proxyText = properties->getProperty(IM_PROXY);
    if (proxyText.empty()) {
        errors::set(ABX_NOT_CONFIGURED, "IdentityManager.Proxy is not set");
        std::fprintf(stderr, ": property `%s' not set\n", IM_PROXY);
        return 0;
    }

    AuthIdentity credentials;
    credentials.userName = properties->getProperty("abx.UserName");
    credentials.password = properties->getProperty("abx.Password");

    try {
        Ice::ObjectPrx base =
            communicator->stringToProxy(proxyText)->ice_twoway()->ice_timeout(-1)->ice_secure(false);
        IdentityManagerPrx proxy = IdentityManagerPrx::checkedCast(base);
        if (!proxy) {
            errors::set(ABX_NOT_CONFIGURED, "the object of IdentityManager.Proxy is no IdentityManager");
            return 0;
        }
        // A failed authentication leaves no proxy behind: the next operation
        // starts over instead of calling without an identifier.
        std::string issued = proxy->setAuthIdentity(clientID, credentials);
        // The service answers "" for an account it does not accept: calling
        // on with no identifier would only be refused as an unknown one.
        if (issued.empty()) {
            errors::set(ABX_REFUSED, "abx.UserName and abx.Password");
            appendErrorLog(messages::SERVER_FAILED, ACCOUNT_REFUSED, Stamp::Always);
            return 0;
        }
        clientID = std::move(issued);
        imPrx = proxy;
        connected.store(true, std::memory_order_release);
        return proxy;
    } catch (const IceUtil::Exception& error) {
        errors::setFrom(error);
        appendErrorLog(messages::SERVER_FAILED, describe(error), Stamp::Always);
        return 0;
    }
}

}  // namespace

IdentityManagerPrx getIMPrx() noexcept {
    try {
        if (connected.load(std::memory_order_acquire)) return imPrx;
        std::lock_guard<std::mutex> lock(setupMutex);
        if (imPrx) return imPrx;
        return connectLocked();
    } catch (...) {
        errors::set(ABX_INTERNAL);
        return 0;
    }
}

const std::string& currentClientID() noexcept { return clientID; }

}  // namespace ambrix

using namespace ambrix;

extern "C" void abx_Init(void) {
    try {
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
        std::lock_guard<std::mutex> lock(setupMutex);
        if (!communicator) return;
        connected.store(false, std::memory_order_release);
        // Each step is attempted on its own: a failed goodbye to the service
        // must not leave the communicator and its threads behind.
        if (imPrx) {
            try {
                imPrx->destroyAtuthIdentity(clientID);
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
        imPrx = 0;
        communicator = 0;
        inited = false;
    } catch (...) {
    }
}
