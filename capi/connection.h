// SPDX-License-Identifier: MIT
// The process-wide connection to the identity service, and its recovery.
#pragma once

#include <IdentityManager.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ambrix {

using IdentityManagerPrx = ::com::kelvane::is::ambrix::IdentityManagerPrx;

// The most connections a session spreads its calls over (abx.Connections).
constexpr unsigned MAX_LANES = 64;

// One of a session's connections, as a call took it: which one, and how many
// times the library had closed that one when the call took it (see
// dropConnection).
struct Lane {
    unsigned index = 0;
    unsigned dropsSeen = 0;
};

// The authenticated proxy and the identifier the service issued to it.
// Immutable once published, but for the counts of calls in flight: a
// re-authentication publishes a new one, and the old one stays allocated
// until abx_Destory, so a thread that read it a moment before the swap still
// reads whole values without a lock.
struct Session {
    Session(IdentityManagerPrx proxy, std::string clientID, std::vector<IdentityManagerPrx> lanes,
            std::size_t messageSizeMax, std::size_t requestFrame);

    IdentityManagerPrx proxy;
    std::string clientID;
    // The connections calls go out on (abx.Connections of them): `proxy`'s
    // own first, then copies of `proxy` on connections of their own. A call
    // takes the first one that carries no call, else the least busy, so a
    // further connection is made only while every one before it is busy:
    // calls one at a time keep to one connection, threads calling at once
    // are not serialised on it (one connection's requests and replies are
    // read by one thread at a time at either end).
    std::vector<IdentityManagerPrx> lanes;
    std::unique_ptr<std::atomic<unsigned>[]> busy;  // calls in flight, per lane
    // Ice.MessageSizeMax in bytes (SIZE_MAX: no limit), and what a request
    // takes besides its operation name and arguments (the headers, the
    // proxy's identity, facet and context, the client identifier).
    std::size_t messageSizeMax = SIZE_MAX;
    std::size_t requestFrame = 0;
};

// A call's turn on one of its session's connections, from sending the
// request to its answer or failure. Throws errors::PROCESS_EXITING, taking
// no turn, on a thread other than the exiting one once exit() has begun (on
// every thread once the exit has closed the library): the call must not go
// out.
class LaneTurn {
public:
    explicit LaneTurn(const Session& session);
    ~LaneTurn();
    LaneTurn(const LaneTurn&) = delete;
    LaneTurn& operator=(const LaneTurn&) = delete;
    const IdentityManagerPrx& proxy() const noexcept { return session_.lanes[lane_.index]; }
    Lane lane() const noexcept { return lane_; }

private:
    const Session& session_;
    Lane lane_;
};

// What an operation holds while it calls: the session it read, and the
// count of failed re-authentications at that moment (see reauthenticate).
struct SessionView {
    const Session* session = nullptr;
    unsigned failedAuthentications = 0;
};

// The current session, set up on first use (configuration, communicator,
// checked cast, authentication; the last two go once more on a fresh
// connection after a lost or unmade one). A null session means the service
// is not available; the reason has been reported on stderr or in the error log
// (or, for a call the exit refuses, recorded as errors::PROCESS_EXITING only).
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

// After an invocation timeout of a call that went out on `lane` of
// `session`: closes that connection at once, so that neither the repeat nor
// later calls queue behind a service that has stopped answering; the next
// call on it connects afresh. Calls still running on that connection fail as
// if it were lost. When another call has closed that connection since this
// call took it, that was this call's connection, and the one open now
// (perhaps a fresh one that repeats are using) is left alone: many calls
// timing out together close their connection once. Never throws.
void dropConnection(const Session& session, const Lane& lane) noexcept;

// The proxy, the way the connection state names it; null when unavailable.
IdentityManagerPrx getIMPrx() noexcept;

}  // namespace ambrix
