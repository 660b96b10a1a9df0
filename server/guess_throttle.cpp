// SPDX-License-Identifier: MIT
#include "guess_throttle.h"

#include "passwords.h"
#include "service_log.h"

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

std::string pairKey(const Account& account, const std::string& peer) {
    return "account " + account.key() + " from " + peer;
}

// How many service accounts a user's failures are told to come through, at most.
constexpr std::size_t ASKERS_KEPT = 16;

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

Account::Account(std::string key, std::string shown, bool againstPeer)
    : key_(std::move(key)), shown_(std::move(shown)), againstPeer_(againstPeer) {}

// The first letter keeps service accounts and end users apart; the digest
// is of fixed length, so no key is a prefix of another.
Account Account::service(const std::string& name, bool configured) {
    return Account("s" + digestHex(name), "service account '" + loggable(name) + "'", !configured);
}

Account Account::user(const std::string& id) {
    return Account("u" + digestHex(id), "user '" + loggable(id) + "'", true);
}

GuessThrottle::GuessThrottle(ThrottleSettings settings) : settings_(settings), clock_([] { return Clock::now(); }) {}

// The caller holds mutex_. Using find keeps a mere question from creating an entry.
bool GuessThrottle::blocked(const std::string& key, Clock::time_point now) {
    auto entry = entries_.find(key);
    return entry != entries_.end() && now < entry->second.blockedUntil;
}

GuessThrottle::Admission GuessThrottle::admit(const Account& account, const std::string& peer) {
    std::lock_guard<std::mutex> lock(mutex_);
    const Clock::time_point now = clock_();
    forgetOld(now);
    if (!peer.empty() && knownGood_.count(pairKey(account, peer)))
        return blocked(pairKey(account, peer), now) ? Admission::PeerBlocked : Admission::Admitted;
    if (!peer.empty() && (blocked("peer " + peer, now) || blocked(pairKey(account, peer), now)))
        return Admission::PeerBlocked;
    return blocked("account " + account.key(), now) ? Admission::AccountBlocked : Admission::Admitted;
}

long GuessThrottle::delayAfter(int over) const {
    // 1, 2, 4 ... seconds, capped.
    if (over <= 0) return 0;
    return over >= 31 ? settings_.maxDelaySeconds : std::min<long>(settings_.maxDelaySeconds, 1L << (over - 1));
}

std::string GuessThrottle::fail(const std::string& key, bool canLock, const std::string& what, Clock::time_point now,
                                const Asker& asker) {
    Entry& entry = entries_[key];
    // A lockout runs its time, however often it is knocked on; after it one
    // more failure locks again (one guess per lockout).
    if (entry.failures >= settings_.lockoutFailures && canLock && now < entry.blockedUntil) return "";
    if (entry.failures == 0 || now - entry.firstFailure > std::chrono::seconds(settings_.windowSeconds)) {
        entry.failures = 0;
        entry.firstFailure = now;
        entry.askers.clear();
    }
    ++entry.failures;
    if (!asker.account.empty() && entry.askers.size() < ASKERS_KEPT) entry.askers.insert(asker.account);
    if (canLock && entry.failures >= settings_.lockoutFailures) {
        entry.blockedUntil = now + std::chrono::seconds(settings_.lockoutSeconds);
        if (entry.failures == settings_.lockoutFailures)
            return "locked out " + what + " for " + std::to_string(settings_.lockoutSeconds) + " s after " +
                   std::to_string(entry.failures) + " failed password checks";
        return "";
    }
    const int over = entry.failures - settings_.freeFailures;
    if (over <= 0) return "";
    const long delay = delayAfter(over);
    entry.blockedUntil = std::max(entry.blockedUntil, now + std::chrono::seconds(delay));
    // An account as a whole is never locked, so a guesser who keeps trying
    // keeps its own user delayed: the operator hears of it twice, when the
    // delay starts and when it reaches its cap, not at every attempt.
    if (canLock || delay == 0) return "";
    std::string after = " after " + std::to_string(entry.failures) + " failed password checks";
    if (!asker.account.empty()) {
        const std::size_t askers = entry.askers.size();
        after += " (the last through service account '" + loggable(asker.account) + "' from " + asker.peer +
                 "; through " + (askers >= ASKERS_KEPT ? "at least " : "") + std::to_string(askers) +
                 (askers == 1 ? " service account" : " service accounts") + " in all)";
    }
    if (delay == settings_.maxDelaySeconds && delayAfter(over - 1) < delay)
        return "delaying " + what + " by the most, " + std::to_string(delay) + " s," + after;
    if (over == 1)
        return "delaying " + what + after + ": " + std::to_string(delay) +
               " s, doubling with each further failure up to " + std::to_string(settings_.maxDelaySeconds) + " s";
    return "";
}

std::string GuessThrottle::failed(const Account& account, const std::string& peer, Admission admission,
                                  const Asker& asker) {
    if (admission == Admission::AccountBlocked) return "";
    std::lock_guard<std::mutex> lock(mutex_);
    const Clock::time_point now = clock_();
    std::string lines;
    const auto add = [&lines](const std::string& line) {
        if (!line.empty()) lines += (lines.empty() ? "" : "; ") + line;
    };
    if (admission == Admission::Admitted) add(fail("account " + account.key(), false, account.shown(), now, asker));
    if (peer.empty()) return lines;
    if (account.countsAgainstPeer()) add(fail("peer " + peer, true, "peer " + peer, now));
    add(fail(pairKey(account, peer), true, account.shown() + " from " + peer, now));
    return lines;
}

void GuessThrottle::succeeded(const Account& account, const std::string& peer) {
    std::lock_guard<std::mutex> lock(mutex_);
    const Clock::time_point now = clock_();
    // A success let in past the account's delay (a known-good pair) leaves
    // the account's count: it must not hand its guessers a fresh allowance.
    if (!blocked("account " + account.key(), now)) entries_.erase("account " + account.key());
    const std::string pair = pairKey(account, peer);
    entries_.erase(pair);
    if (peer.empty() || settings_.knownPairs == 0) return;
    if (knownGood_.size() >= settings_.knownPairs && knownGood_.count(pair) == 0) {
        const auto oldest = std::min_element(knownGood_.begin(), knownGood_.end(),
                                             [](const auto& a, const auto& b) { return a.second < b.second; });
        knownGood_.erase(oldest);
    }
    knownGood_[pair] = now;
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
