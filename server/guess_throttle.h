// SPDX-License-Identifier: MIT
// Throttling of password guesses, by peer address, by account and by the
// pair of both. A key whose failures pass a free allowance is refused, at
// once and without a hash, for a delay that doubles with each further
// failure (capped); a peer, and an account from one peer, are locked out for
// a while after many failures in a window. An account from all peers
// together is only ever delayed, never locked, so that an attacker cannot
// keep its legitimate user out. Every entry ends: a lockout after its time,
// a failure count when its window has passed, an account's count at its
// next success.
#pragma once

#include <Ice/Ice.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace ambrix::server {

struct ThrottleSettings {
    int freeFailures = 3;        // failures of a key before any delay
    int maxDelaySeconds = 30;    // the cap of the doubling delay
    int lockoutFailures = 20;    // failures in the window that lock a peer or account@peer
    int windowSeconds = 600;     // how long failures are counted
    int lockoutSeconds = 600;    // how long a lockout lasts
    int concurrentPerPeer = 4;   // password operations of one peer at once

    // Ambrix.Auth.FreeFailures, .MaxDelay, .LockoutFailures, .Window,
    // .LockoutTime, .ConcurrentPerPeer. Throws std::invalid_argument for a
    // value that is not a non-negative number (ConcurrentPerPeer: positive).
    static ThrottleSettings fromProperties(const Ice::PropertiesPtr& properties);
};

class GuessThrottle {
public:
    using Clock = std::chrono::steady_clock;
    explicit GuessThrottle(ThrottleSettings settings);

    // Whether an attempt for `account` (namespaced by the caller: service
    // accounts and end users apart) from `peer` may cost a hash now. An
    // empty peer (a call from inside the process) is limited by account only.
    enum class Admission { Admitted, PeerBlocked, AccountBlocked };
    Admission admit(const std::string& account, const std::string& peer);
    // The attempt's outcome. A failure answers the log line of a lockout it
    // caused (account and peer, never a password), "" otherwise. An attempt
    // refused because its peer was blocked counts against that peer (and the
    // account from it), so that a peer that keeps guessing is locked out; one
    // refused because the account as a whole was delayed counts nowhere, so
    // that the account's own users, retrying, lock nobody out.
    std::string failed(const std::string& account, const std::string& peer, Admission admission);
    void succeeded(const std::string& account, const std::string& peer);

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
    };
    bool blocked(const std::string& key, Clock::time_point now);
    std::string fail(const std::string& key, bool canLock, const std::string& what, Clock::time_point now);
    void forgetOld(Clock::time_point now);

    const ThrottleSettings settings_;
    std::function<Clock::time_point()> clock_;
    std::mutex mutex_;
    std::map<std::string, Entry> entries_;
    std::map<std::string, int> running_;
    Clock::time_point lastSweep_;
};

}  // namespace ambrix::server
