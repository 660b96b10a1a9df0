// SPDX-License-Identifier: MIT
#include "guess_throttle.h"

#include <algorithm>
#include <stdexcept>

namespace ambrix::server {

namespace {

// An unset property gives the fallback. Otherwise the whole text must be a number from least to
// 1000000000, which fits an int: "5s" stops after one character and is refused. The message starts
// with the key and a colon, the form checkConfiguration looks for so as not to name the property
// twice.
int numberOf(const Ice::PropertiesPtr& properties, const std::string& key, int fallback, int least) {
    const std::string text = properties->getProperty(key);
    if (text.empty()) return fallback;
    try {
        std::size_t used = 0;
        const long value = std::stol(text, &used);
        if (used == text.size() && value >= least && value <= 1000000000L) return static_cast<int>(value);
    } catch (const std::exception&) {
    }
    throw std::invalid_argument(key + ": '" + text + "' is not a number of at least " + std::to_string(least));
}

}  // namespace

// The defaults of ThrottleSettings serve as fallbacks. A MaxDelay or LockoutTime of 0 makes that
// block end at once, while ConcurrentPerPeer must be at least 1 or enter would refuse every named
// peer.
ThrottleSettings ThrottleSettings::fromProperties(const Ice::PropertiesPtr& properties) {
    ThrottleSettings s;
    s.freeFailures = numberOf(properties, "Ambrix.Auth.FreeFailures", s.freeFailures, 0);
    s.maxDelaySeconds = numberOf(properties, "Ambrix.Auth.MaxDelay", s.maxDelaySeconds, 0);
    s.lockoutFailures = numberOf(properties, "Ambrix.Auth.LockoutFailures", s.lockoutFailures, 1);
    s.windowSeconds = numberOf(properties, "Ambrix.Auth.Window", s.windowSeconds, 1);
    s.lockoutSeconds = numberOf(properties, "Ambrix.Auth.LockoutTime", s.lockoutSeconds, 0);
    s.concurrentPerPeer = numberOf(properties, "Ambrix.Auth.ConcurrentPerPeer", s.concurrentPerPeer, 1);
    return s;
}

GuessThrottle::GuessThrottle(ThrottleSettings settings) : settings_(settings), clock_([] { return Clock::now(); }) {}

// The caller holds mutex_. Using find keeps a mere question from creating an entry.
bool GuessThrottle::blocked(const std::string& key, Clock::time_point now) {
    auto entry = entries_.find(key);
    return entry != entries_.end() && now < entry->second.blockedUntil;
}

// Failures are kept under three keys: the peer, the account, and the account from that peer. The
// peer's own blocks are tested first, because failed counts a PeerBlocked attempt differently from
// an AccountBlocked one.
GuessThrottle::Admission GuessThrottle::admit(const std::string& account, const std::string& peer) {
    std::lock_guard<std::mutex> lock(mutex_);
    const Clock::time_point now = clock_();
    forgetOld(now);
    if (!peer.empty() && (blocked("peer " + peer, now) || blocked("account " + account + " from " + peer, now)))
        return Admission::PeerBlocked;
    return blocked("account " + account, now) ? Admission::AccountBlocked : Admission::Admitted;
}

// Counts one failure under key and sets its block; the caller holds mutex_. Returns a line to
// report when a lockout starts, otherwise "".
std::string GuessThrottle::fail(const std::string& key, bool canLock, const std::string& what, Clock::time_point now) {
    Entry& entry = entries_[key];
    // A lockout runs its time, however often it is knocked on; after it one
    // more failure locks again (one guess per lockout).
    if (entry.failures >= settings_.lockoutFailures && canLock && now < entry.blockedUntil) return "";
    // The window runs from the first failure and does not slide: with 900 s, failures at 0, 890
    // and 901 s count 1, 2 and then 1 again. This also applies after a lockout that outlasts the
    // window.
    if (entry.failures == 0 || now - entry.firstFailure > std::chrono::seconds(settings_.windowSeconds)) {
        entry.failures = 0;
        entry.firstFailure = now;
    }
    ++entry.failures;
    if (canLock && entry.failures >= settings_.lockoutFailures) {
        entry.blockedUntil = now + std::chrono::seconds(settings_.lockoutSeconds);
        // Only the failure that reaches the limit is reported; repeated lockouts in the same
        // window count past it and stay silent.
        if (entry.failures == settings_.lockoutFailures)
            return "locked out " + what + " for " + std::to_string(settings_.lockoutSeconds) + " s after " +
                   std::to_string(entry.failures) + " failed password checks";
        return "";
    }
    // With 3 free failures and a cap of 30 s, the 4th failure blocks for 1 s, the 5th for 2 s, and
    // the 9th for 30 s instead of 32. From 31 over, the cap is taken directly, which keeps the
    // shift within a 32-bit long.
    const int over = entry.failures - settings_.freeFailures;
    if (over <= 0) return "";
    // 1, 2, 4 ... seconds, capped.
    const long delay = over >= 31 ? settings_.maxDelaySeconds
                                  : std::min<long>(settings_.maxDelaySeconds, 1L << (over - 1));
    // A new delay never shortens a block already running.
    entry.blockedUntil = std::max(entry.blockedUntil, now + std::chrono::seconds(delay));
    return "";
}

// Takes the admission that admit gave this attempt. An attempt refused for the account's delay
// counts nowhere; one refused for the peer counts against the peer's keys only, so a blocked peer
// cannot prolong the delay others meet.
std::string GuessThrottle::failed(const std::string& account, const std::string& peer, Admission admission) {
    if (admission == Admission::AccountBlocked) return "";
    std::lock_guard<std::mutex> lock(mutex_);
    const Clock::time_point now = clock_();
    // canLock is false here: failures from many peers can slow an account down but not lock it.
    if (admission == Admission::Admitted) fail("account " + account, false, "", now);
    if (peer.empty()) return "";
    std::string lines = fail("peer " + peer, true, "peer " + peer, now);
    const std::string pair = fail("account " + account + " from " + peer, true, account + " from " + peer, now);
    if (!pair.empty()) lines += (lines.empty() ? "" : "; ") + pair;
    return lines;
}

// The peer's own entry stays, so a success on one account does not clear failures the peer
// gathered on others.
void GuessThrottle::succeeded(const std::string& account, const std::string& peer) {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.erase("account " + account);
    entries_.erase("account " + account + " from " + peer);
}

// Each call that returned true needs one leave; a refused call must not be followed by one, as it
// added nothing to the count.
bool GuessThrottle::enter(const std::string& peer) {
    if (peer.empty()) return true;
    std::lock_guard<std::mutex> lock(mutex_);
    int& count = running_[peer];
    if (count >= settings_.concurrentPerPeer) return false;
    ++count;
    return true;
}

void GuessThrottle::leave(const std::string& peer) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = running_.find(peer);
    // Dropping the entry at zero keeps running_ to peers with checks in progress. An empty or
    // unknown peer is ignored.
    if (found != running_.end() && --found->second <= 0) running_.erase(found);
}

void GuessThrottle::forgetOld(Clock::time_point now) {
    // At most once a minute, drop entries whose window and block have both
    // passed, so that the table stays as small as the recent failures.
    if (now - lastSweep_ < std::chrono::seconds(60)) return;
    lastSweep_ = now;
    const auto window = std::chrono::seconds(settings_.windowSeconds);
    // Both times must have passed: with a 900 s window and a 3600 s lockout, dropping the entry
    // after 900 s would end the lockout early.
    for (auto it = entries_.begin(); it != entries_.end();)
        it = (now >= it->second.blockedUntil && now - it->second.firstFailure > window) ? entries_.erase(it) : ++it;
}

}  // namespace ambrix::server
