// SPDX-License-Identifier: MIT
// Throttling of password guesses, by peer address, by account and by the
// pair of both. A key whose failures pass a free allowance is refused, at
// once and without a hash, for a delay that doubles with each further
// failure (capped); a peer, and an account from one peer, are locked out for
// a while after many failures in a window. An account from all peers
// together is only ever delayed, never locked; the log tells when its delay
// starts and when it reaches its cap. So that an attacker cannot keep a
// legitimate application out, an account from a peer where it has signed on
// with its right secret since the start (a known-good pair) is held by that
// pair's own failures only: neither the account's delay nor a lockout of
// its peer caused by other names keeps it out. A peer never seen to succeed
// meets all of them. Every entry ends: a lockout after its time, a failure
// count when its window has passed, an account's count at its next success
// (one let in past the account's delay leaves it); the known-good pairs are
// bounded in number, the least recently successful forgotten first.
#pragma once

#include <Ice/Ice.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace ambrix::server {

struct ThrottleSettings {
    int freeFailures = 3;        // failures of a key before any delay
    int maxDelaySeconds = 30;    // the cap of the doubling delay
    int lockoutFailures = 20;    // failures in the window that lock a peer or account@peer
    int windowSeconds = 600;     // how long failures are counted
    int lockoutSeconds = 600;    // how long a lockout lasts
    int concurrentPerPeer = 4;   // password operations of one peer at once
    std::size_t knownPairs = 4096;  // known-good pairs remembered (no property: tests set it)

    // Ambrix.Auth.FreeFailures, .MaxDelay, .LockoutFailures, .Window,
    // .LockoutTime, .ConcurrentPerPeer. Throws std::invalid_argument for a
    // value that is not a non-negative number (ConcurrentPerPeer: positive).
    static ThrottleSettings fromProperties(const Ice::PropertiesPtr& properties);
};

// Whose password an attempt checks: a service account or an end user, by
// its whole name. The throttle keeps it by a digest of that name, so that
// names alike in their first bytes never share an entry and a long name
// takes no more room than a short one; log lines name it as every log line
// names a text from the network (loggable: escaped, cut short).
class Account {
public:
    // `configured`: one of Ambrix.Account.*. A wrong secret of a configured
    // account (an application left on an old one) counts against that
    // account, alone and from its peer, but not against the whole peer, so
    // that it locks out no other application of that host; a name that is
    // not configured (someone guessing names) counts against the peer too.
    static Account service(const std::string& name, bool configured);
    static Account user(const std::string& id);

    const std::string& key() const { return key_; }
    const std::string& shown() const { return shown_; }
    bool countsAgainstPeer() const { return againstPeer_; }

private:
    Account(std::string key, std::string shown, bool againstPeer);
    std::string key_, shown_;
    bool againstPeer_;
};

// Who asked for an end user's check: the application's service account and
// its peer ("address:port"), taken while the call's connection was there.
// The log lines of that user's delay name the last one and how many
// service accounts the failures came through.
struct Asker {
    std::string account, peer;
};

class GuessThrottle {
public:
    using Clock = std::chrono::steady_clock;
    explicit GuessThrottle(ThrottleSettings settings);

    // Whether an attempt for `account` from `peer` may cost a hash now. An
    // empty peer (a call from inside the process, or an end user's check,
    // which comes through an application) is limited by account only; a
    // known-good pair only by its own failures.
    enum class Admission { Admitted, PeerBlocked, AccountBlocked };
    Admission admit(const Account& account, const std::string& peer);
    // The attempt's outcome. A failure answers the log lines it caused
    // ("; " between two), "" when none: a lockout (account and peer), and
    // for an account as a whole the start of its delay and the delay
    // reaching its cap (the account and its count of failures, and the
    // `asker` of the last failure when there is one); never a
    // password, and never a line per attempt. An attempt refused because
    // its peer was blocked counts against that peer (unless the account
    // counts only against itself) and the account from it, so that a peer
    // that keeps guessing is locked out; one refused because the account as
    // a whole was delayed counts nowhere, so that the account's own users,
    // retrying, lock nobody out.
    std::string failed(const Account& account, const std::string& peer, Admission admission,
                       const Asker& asker = {});
    // A success from a peer makes the pair known-good.
    void succeeded(const Account& account, const std::string& peer);

    // Concurrent password work of one peer: false when it has its share
    // running already (the caller refuses at once); release() after each
    // true.
    bool enter(const std::string& peer);
    void leave(const std::string& peer);

    void setClock(std::function<Clock::time_point()> clock) { clock_ = std::move(clock); }

private:
    struct Entry {
        int failures = 0;
        Clock::time_point firstFailure, blockedUntil;
        std::set<std::string> askers;  // service accounts the window's failures came through (a few)
    };
    bool blocked(const std::string& key, Clock::time_point now);
    std::string fail(const std::string& key, bool canLock, const std::string& what, Clock::time_point now,
                     const Asker& asker = {});
    long delayAfter(int over) const;
    void forgetOld(Clock::time_point now);

    const ThrottleSettings settings_;
    std::function<Clock::time_point()> clock_;
    std::mutex mutex_;
    std::map<std::string, Entry> entries_;
    std::map<std::string, int> running_;
    std::map<std::string, Clock::time_point> knownGood_;  // pair key to its last success
    Clock::time_point lastSweep_;
};

}  // namespace ambrix::server
