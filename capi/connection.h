// SPDX-License-Identifier: MIT
// The process-wide connection to the identity service, and its recovery.
#pragma once

#include <IdentityManager.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ambrix {

using IdentityManagerPrx = ::com::kelvane::is::ambrix::IdentityManagerPrx;

// The authenticated proxy and the identifier the service issued to it.
// Immutable once published: a re-authentication publishes a new one, and
// the old one stays allocated until abx_Destory, so a thread that read it a
// moment before the swap still reads whole values without a lock.
struct Session {
    IdentityManagerPrx proxy;
    std::string clientID;
    // With abx.Connections=N > 1: N copies of `proxy`, each on a connection
    // of its own; a thread keeps to one of them.
    std::vector<IdentityManagerPrx> spread;
    // Ice.MessageSizeMax in bytes (SIZE_MAX: no limit), and what a request
    // takes besides its operation name and arguments (the headers, the
    // proxy's identity, facet and context, the client identifier).
    std::size_t messageSizeMax = SIZE_MAX;
    std::size_t requestFrame = 0;
    // The proxy this thread calls through.
    const IdentityManagerPrx& proxyForThisThread() const noexcept;
};

// What an operation holds while it calls: the session it read, and the
// counts of failed re-authentications and of dropped connections at that
// moment (see reauthenticate and dropConnection).
struct SessionView {
    const Session* session = nullptr;
    unsigned failedAuthentications = 0;
    unsigned droppedConnections = 0;
};

// The current session, set up on first use (configuration, communicator,
// checked cast, authentication; the last two go once more on a fresh
// connection after a lost or unmade one). A null session means the service
// is not available; the reason has been reported on stderr or in the error log.
// Once connected this is two atomic loads and nothing more. Never throws.
SessionView currentSession() noexcept;

// What came of re-authenticating after a refusal.
struct Reauthentication {
    SessionView view;      // the session to repeat the call with; null: do not repeat
    bool reported = false;  // a null view whose failure is already in the error log
};

// Called after the service refused `refused.session`'s identifier. Of the
// threads refused at once, the first authenticates again (sending the refused
// identifier, as any authentication does) and publishes the new session; the
// others take that session. When the attempt fails, it is reported here, and
// every thread refused before it failed gives up too: a later call tries
// again. Never throws.
Reauthentication reauthenticate(const SessionView& refused) noexcept;

// After an invocation timeout of a call that began with `seen`: closes the
// session's connection at once, so that neither the repeat nor later calls
// queue behind a service that has stopped answering; the next call connects
// afresh. Calls still running on that connection fail as if it were lost.
// When another call has dropped a connection since `seen` was taken, that
// was this call's connection, and the one open now (perhaps a fresh one that
// repeats are using) is left alone: many calls timing out together close
// one connection. Returns the count of drops to carry on with. Never throws.
unsigned dropConnection(const SessionView& seen) noexcept;

// The proxy, the way the connection state names it; null when unavailable.
IdentityManagerPrx getIMPrx() noexcept;

}  // namespace ambrix
