// SPDX-License-Identifier: MIT
#include "IdentityManagerI.h"

#include "argon2_hash.h"
#include "config_check.h"
#include "request_guard.h"
#include "service_log.h"

#include <algorithm>
#include <ctime>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace ambrix::server {

// Answers the identity contract's calls out of a Store. A call enters through ice_dispatch and,
// unless it signs on, ends an identifier or asks for a URL, passes requireClient, which turns its
// client identifier into the service account behind it. Short reads are then answered on the
// dispatching thread, password checks go through passwordWork to one pool, long listings run as
// separate work, and changes go to the store together with the callback that answers them.
// Settings are an immutable snapshot that reload swaps whole, so code that needs several of them
// consistent takes the pointer once. Sign-ons and password checks also go through the shared
// GuessThrottle, which decides whether a secret is checked at all.
const char* const GROUP_MARKER = "\xe8\xaf\xa5\xe7\xbb\x84\xe5\xbc\x82\xe5\xb8\xb8";            // 该组异常
// Both markers are spelled as UTF-8 bytes, the wire's code set, so the answers do not depend on
// the character set the compiler assumes for this source.
const char* const USER_MARKER = "\xe8\xaf\xa5\xe7\x94\xa8\xe6\x88\xb7\xe5\xbc\x82\xe5\xb8\xb8";  // 该用户异常

namespace {

// A request over the documented bounds is refused before the store is
// touched: every call's cost stays bounded.
void requireAtMost(std::size_t count, std::size_t limit, const char* what) {
    // Exactly the limit still passes: with a limit of 1000, 1000 entries go through and 1001 are
    // refused. The exception is the middleware's own, so its text reaches the caller as it stands.
    if (count > limit)
        throw Ice::UnknownException(__FILE__, __LINE__,
                                    std::string("too many ") + what + " in one call (at most " +
                                        std::to_string(limit) + ")");
}

// The marker follows the text directly in ASCII parentheses, without a space. An empty text that
// is faulty becomes the parenthesised marker alone, so a marked result is never empty.
std::string marked(const std::string& text, bool faulty, const char* marker) {
    return faulty ? text + "(" + marker + ")" : text;
}

c::Group toGroup(const GroupRow& row) { return c::Group{row.id, marked(row.name, row.faulty, GROUP_MARKER)}; }

// The contract returns a group by value, which cannot be null: a group that was not found is
// answered as one whose id and name are both empty.
c::Group toGroup(const std::optional<GroupRow>& row) { return row ? toGroup(*row) : c::Group(); }

c::GroupSeq toGroups(const std::vector<GroupRow>& rows) {
    c::GroupSeq groups;
    groups.reserve(rows.size());
    for (const auto& row : rows) groups.push_back(toGroup(row));
    return groups;
}

// The last day a token's date can name; an expiry beyond it (a lifetime
// that saturated) is shown as that day rather than a wrapped year.
const std::tm LAST_DAY = [] {
    std::tm day{};
    // std::tm counts years from 1900 and months from 0, so 8099, 11 and 31 stand for 31 December
    // 9999.
    day.tm_year = 9999 - 1900;
    day.tm_mon = 11;
    day.tm_mday = 31;
    return day;
}();

// Only the UTC day of the expiry reaches the caller. The exact second stays in the store, so a
// token may end during the day its date names.
c::SSOTokenPtr toToken(const TokenRow& row) {
    std::time_t expires = static_cast<std::time_t>(row.expires);
    std::tm utc{};
    // gmtime_r gives null when the year does not fit its int, as for an expiry saturated at the
    // largest 64-bit value; the second test catches years that fit there but lie past 9999. Both
    // become 31 December 9999, which also keeps the year within the Short used below.
    if (!gmtime_r(&expires, &utc) || utc.tm_year > LAST_DAY.tm_year) utc = LAST_DAY;
    // Undoes the offsets of std::tm: a tm_year of 130 and a tm_mon of 0 give January 2030.
    c::DatePtr date = new c::Date(static_cast<Ice::Short>(utc.tm_year + 1900), static_cast<Ice::Short>(utc.tm_mon + 1),
                                  static_cast<Ice::Short>(utc.tm_mday));
    return new c::SSOToken(row.id, row.user, date);
}

// `seconds` after `from`, saturating at the end of time rather than wrapping.
std::int64_t laterBy(std::int64_t from, std::int64_t seconds) {
    std::int64_t sum = 0;
    // The builtin returns true when the sum does not fit. From 1000, a lifetime of 28800 gives
    // 29800; ten seconds before the largest value, the same lifetime gives the largest value
    // itself. Without this a very long lifetime could wrap to a time in the past.
    return __builtin_add_overflow(from, seconds, &sum) ? std::numeric_limits<std::int64_t>::max() : sum;
}

// The property's value as a positive number up to `most`; `fallback` when
// it is unset.
long long positiveNumber(const Ice::PropertiesPtr& properties, const std::string& key, long long fallback,
                         long long most, const char* unit, const char* mostInWords = "") {
    // The fallback is returned without being checked against the bounds. That lets callers use 0
    // for "not configured", a value that cannot come from the property itself, since a configured
    // 0 is refused.
    std::string text = properties->getProperty(key);
    if (text.empty()) return fallback;
    try {
        std::size_t used = 0;
        long long value = std::stoll(text, &used);
        // stoll stops at the first character it cannot use, so "30s" would read as 30; comparing
        // the two characters used with the three given refuses it. The throw lands in the handler
        // just below, which gives text that is no number, numbers too large for stoll and numbers
        // out of bounds the same message.
        if (used != text.size() || value <= 0 || value > most) throw std::invalid_argument(text);
        return value;
    } catch (const std::exception&) {
        throw std::invalid_argument(key + ": '" + text + "' is not a positive number" + unit + " up to " +
                                    std::to_string(most) + mostInWords);
    }
}

}  // namespace

// Reads the settings from the properties and throws std::invalid_argument, naming the property, at
// the first bad value checked here. The result is returned only when complete, so a caller that
// keeps its old settings on an exception never sees a half-read set. The clock is not set here.
ServiceSettings ServiceSettings::fromProperties(const Ice::PropertiesPtr& properties) {
    ServiceSettings settings;
    const std::string prefix = "Ambrix.Account.";
    for (const auto& [key, value] : properties->getPropertiesForPrefix(prefix)) {
        std::string name = key.substr(prefix.size());
        // A property that is the bare prefix names no account and is passed over.
        if (name.empty()) continue;
        // The message names the property but leaves out its value, so a password typed where a
        // hash belongs is not repeated in it.
        if (!isPasswordHash(value))
            throw std::invalid_argument(key + ": not a password hash, or one cut short or damaged (make one with "
                                              "ambrix-server --hash-password)");
        settings.accounts[name] = value;
    }
    // Unset, a token lives 8 * 3600 = 28800 seconds, that is eight hours.
    settings.tokenLifetime =
        positiveNumber(properties, "Ambrix.TokenLifetime", 8 * 3600, MAX_SECONDS, " of seconds", " (100 years)");
    // 0 means unset here and for the queue below; the constructor then derives both from the
    // machine's processors.
    settings.passwordThreads = static_cast<std::size_t>(
        positiveNumber(properties, "Ambrix.PasswordPool.Size", 0, WorkPool::MAX_THREADS, ""));
    settings.passwordQueue = static_cast<std::size_t>(
        positiveNumber(properties, "Ambrix.PasswordPool.Queue", 0, WorkPool::MAX_QUEUE, ""));
    const std::string priority = properties->getPropertyWithDefault("Ambrix.PasswordPool.Priority", "idle");
    if (priority == "idle") settings.passwordPriority = WorkPool::Priority::Idle;
    else if (priority == "low") settings.passwordPriority = WorkPool::Priority::Low;
    else throw std::invalid_argument("Ambrix.PasswordPool.Priority: '" + priority + "' is neither idle nor low");
    settings.listingThreads = static_cast<std::size_t>(
        positiveNumber(properties, "Ambrix.ListingPool.Size", 2, MAX_LISTING_THREADS, ""));
    // The default grows with the number of threads, so listingThreads has to be read first: 2
    // threads give a queue of 512, 4 threads one of 1024.
    settings.listingQueue = static_cast<std::size_t>(
        positiveNumber(properties, "Ambrix.ListingPool.Queue", 256 * settings.listingThreads, WorkPool::MAX_QUEUE, ""));
    settings.hashCost = parseHashCost(properties->getProperty("Ambrix.PasswordHashCost"));
    settings.loginURL = properties->getProperty("Ambrix.LoginURL");
    settings.logoutURL = properties->getProperty("Ambrix.LogoutURL");
    settings.throttle = ThrottleSettings::fromProperties(properties);
    return settings;
}

// Builds the pools and the throttle from the settings, then publishes the settings as the first
// snapshot. The store is kept by reference, also inside the default clock, so it must outlive the
// servant. A clock already present in the settings is left in place.
IdentityManagerI::IdentityManagerI(Store& store, ServiceSettings settings) : store_(store) {
    // Expiry is judged on the store's clock, which every replica shares.
    if (!settings.clock) settings.clock = [&store] { return store.now(); };
    // The pool is sized (and its priority set) once; a reload leaves it as it is.
    std::size_t threads = settings.passwordThreads;
    // hardware_concurrency may return 0 when the count is not known; the 1u keeps at least one
    // thread in that case.
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    threads = std::min(threads, WorkPool::MAX_THREADS);  // a machine of more cores
    // Derived after the thread count was capped, so the default queue fits the pool really made: 8
    // threads give room for 256 waiting checks.
    std::size_t queue = settings.passwordQueue ? settings.passwordQueue : 32 * threads;
    try {
        // A thread keeps its hash's memory (tens of MiB) from one password to
        // the next, through a storm; 30 s without one, it gives it back.
        passwords_ = std::make_unique<WorkPool>(threads, queue, settings.passwordPriority,
                                                WorkPool::Idle{argon2::releaseKeptMemory, std::chrono::seconds(30)});
    } catch (const std::system_error& e) {
        // A thread the system refuses to start shows up as std::system_error. It is thrown again
        // with the property's name in front, so the operator learns which setting to lower.
        throw std::runtime_error(std::string("Ambrix.PasswordPool.Size: ") + e.what());
    }
    try {
        // Listings are long reads, not computation: a lower niceness lets a
        // lookup take a processor from them, and they keep a share of a busy one.
        listings_ = std::make_unique<WorkPool>(settings.listingThreads, settings.listingQueue, WorkPool::Priority::Low);
    } catch (const std::system_error& e) {
        throw std::runtime_error(std::string("Ambrix.ListingPool.Size: ") + e.what());
    }
    throttle_ = std::make_unique<GuessThrottle>(settings.throttle);
    // Last, because the settings are moved from here and the steps above still read them. The
    // snapshot is const: a change means publishing a new one, never editing this one while calls
    // read it.
    settings_ = std::make_shared<const ServiceSettings>(std::move(settings));
}

// Puts new settings in force while calls go on, one reload at a time under the mutex. Calls
// already running keep the snapshot they took; later ones see the new one.
void IdentityManagerI::reload(ServiceSettings fresh, const Ice::LoggerPtr& logger) {
    std::lock_guard<std::mutex> lock(reloading_);
    // Only what a reload puts in force is taken (server_config.h,
    // reloadable()); the rest stays as the server started.
    const std::shared_ptr<const ServiceSettings> running = settings();
    // The settings read from the properties carry no clock, and now() would throw on an empty
    // function, so the running one has to be carried over. The pools and the throttle were built
    // from the other values kept here, and nothing below rebuilds them.
    fresh.clock = running->clock;
    fresh.hashCost = running->hashCost;
    fresh.passwordThreads = running->passwordThreads;
    fresh.passwordQueue = running->passwordQueue;
    fresh.passwordPriority = running->passwordPriority;
    fresh.throttle = running->throttle;
    // A secret rotated ends what was issued under the old one; an account
    // taken out too, so that putting it back does not revive them.
    std::map<std::string, const char*> ending;
    // Goes through the running accounts only, since a newly added one has nothing to end. With a
    // and b running, and a new hash for a, no b and a new c in the fresh settings, a and b are
    // listed and c is not. The hash texts are compared, so a different hash of the same password
    // also counts as a changed secret.
    for (const auto& [name, hash] : running->accounts) {
        const auto now = fresh.accounts.find(name);
        if (now == fresh.accounts.end()) ending[name] = "it is no longer configured";
        else if (now->second != hash) ending[name] = "its secret changed";
    }
    // Accounts whose identifiers could not be ended last time are tried again. emplace keeps an
    // entry already present, so a reason found in this reload wins over the older one.
    for (const auto& [name, why] : unended_) ending.emplace(name, why);
    // In force first: an application on the old secret, refused, cannot
    // sign on again with it while its identifiers are being ended.
    std::atomic_store(&settings_, std::make_shared<const ServiceSettings>(std::move(fresh)));
    // The old failures were merged into the list above, so the map can start empty and afterwards
    // holds just the accounts that fail in this round. The reasons are string literals, so the
    // pointers stay valid between reloads.
    unended_.clear();
    for (const auto& [name, why] : ending) {
        const std::string account = "service account '" + loggable(name) + "'";
        try {
            store_.endClientsOf(name);
            if (logger) logger->print("client identifiers of " + account + " ended: " + why);
        } catch (const std::exception& e) {
            // Remembered for the next reload. The handler stays inside the loop, so a failure for
            // one account does not keep the others from being ended.
            unended_[name] = why;
            if (logger)
                logger->error("client identifiers of " + account + " not ended (" + e.what() +
                              "); the next reload tries again");
        }
    }
}

// Goes through the snapshot's clock, by default the store's, so the time a token is issued at and
// the time it is judged at come from the same source.
std::int64_t IdentityManagerI::now() const { return settings()->clock(); }

bool IdentityManagerI::ice_dispatch(Ice::Request& request, const Ice::DispatchInterceptorAsyncCallbackPtr& cb) {
    // The middleware's own operations (ice_ping, ice_isA...) read nothing.
    // Work handed on (passwords, changes) reads in transactions of its own
    // on the threads that do it.
    if (request.getCurrent().operation.rfind("ice_", 0) == 0) return c::IdentityManager::ice_dispatch(request, cb);
    // A named local, so it lives until the dispatch returns and covers both the lookup in
    // requireClient and the operation's own reads on this thread.
    Store::CallReads reads(store_);
    return c::IdentityManager::ice_dispatch(request, cb);
}

// Returns the service account the identifier was issued to, or throws. The store is asked for the
// digest, since setAuthIdentity_async stores identifiers in that form; an empty identifier is
// refused without asking it. Operations call this first, so an unknown client reaches neither a
// pool nor a change.
std::string IdentityManagerI::requireClient(const std::string& clientID, const Ice::Current& current) {
    // An identifier of an account no longer configured ends with it: the
    // application is refused at once, not once the identifier ages out.
    const std::optional<std::string> account = clientID.empty() ? std::nullopt : store_.liveClient(digestHex(clientID));
    // An identifier still live in the store is refused as well when its account is missing from
    // the settings in force. This holds even if reload could not end that account's identifiers in
    // the store.
    if (!account || settings()->accounts.count(*account) == 0) {
        const std::string peer = peerOf(current), address = peerAddressOf(current);
        // The kind that groups repeated refusals is built from the address, while the full peer
        // and the operation appear in the line and in the detail of the latest one.
        logRefusal(current, "unknown client from " + address,
                   "refused " + current.operation + " from " + peer + ": unknown or ended client identifier",
                   "calls with an unknown or ended client identifier from " + address,
                   "from " + peer + ", operation " + current.operation);
        // The text must stay exactly this constant: the client library recognises it,
        // authenticates again and repeats the call. Any other wording would reach the application
        // as an ordinary error.
        throw Ice::UnknownException(__FILE__, __LINE__, UNKNOWN_CLIENT);
    }
    return *account;
}

void IdentityManagerI::logRefusal(const Ice::Current& current, const std::string& kind, const std::string& line,
                                  const std::string& what, const std::string& last) {
    // The logger is reached through the adapter, so a call that came without one leaves no note.
    if (current.adapter) refusals_.note(kind, current.adapter->getCommunicator()->getLogger(), line, what, last);
}

void IdentityManagerI::logThrottled(const Account& account, GuessThrottle::Admission admission,
                                    const Ice::Current& current, const Origin& origin) {
    const std::string& peer = origin.shown;
    const std::string& address = origin.address;
    // A blocked peer is grouped by its address, with the account as detail, and a blocked account
    // the other way round. One address trying a hundred accounts thus makes one kind of refusal
    // and not a hundred.
    const bool byPeer = admission == GuessThrottle::Admission::PeerBlocked;
    logRefusal(current, byPeer ? "throttled from " + address : "throttled " + account.key(),
               "refused " + account.shown() + " from " + peer + " (throttled)",
               byPeer ? "sign-ons from " + address + " (throttled)" : "sign-ons of " + account.shown() + " (throttled)",
               byPeer ? account.shown() + " from " + peer : "from " + peer);
}

// Gives a hash that takes the stated work to check and is made from random input. It is kept per
// cost, so later checks pay for one verification and not for making a hash too. The hash is made
// under the lock, so threads that meet a new cost together wait for the first and do not each
// compute one.
std::string IdentityManagerI::decoyHash(const HashWork& work) {
    std::lock_guard<std::mutex> lock(decoysMutex_);
    const auto key = std::make_pair(work.kib, work.passes);
    const auto found = decoys_.find(key);
    if (found != decoys_.end()) return found->second;
    // The map never holds more than four entries: a fifth cost empties it and starts again.
    // Callers hold copies of the strings, so clearing it disturbs no check under way.
    if (decoys_.size() >= 4) decoys_.clear();  // costs that reloads left behind
    return decoys_[key] = hashPassword(randomHex(32), work);
}

// Starts from the cost configured for new hashes and takes a configured account's cost if its
// product is larger: with 100 configured and accounts at 80 and 300, the decoy costs 300. A hash
// whose cost cannot be read is skipped.
std::string IdentityManagerI::accountDecoy() {
    const auto settings = this->settings();
    HashWork dearest = workOf(settings->hashCost);
    for (const auto& [name, hash] : settings->accounts) {
        const std::optional<HashWork> work = workOf(hash);
        if (work && work->product() > dearest.product()) dearest = *work;
    }
    return decoyHash(dearest);
}

// Gives the peer in two forms: shown, for the log, and address, without the port, for counting.
// Password operations call this before the work is queued, while the connection is more likely to
// be there still.
IdentityManagerI::Origin IdentityManagerI::originOf(const Ice::Current& current) {
    Origin origin{peerOf(current), ""};
    // A call from inside the process has no peer to limit.
    if (!current.con) return origin;
    // A peer that hung up at once may be gone before its call is
    // dispatched: its connection then refuses its info, but its
    // description, fixed when it was made, still names the peer
    // ("local address = ...\nremote address = address:port").
    const std::string description = current.con->toString(), mark = "remote address = ";
    const std::size_t at = description.find(mark);
    // The text between the mark and the end of its line is taken. If no newline follows, find
    // returns npos, the length becomes very large and substr stops at the end of the description.
    if (origin.shown == "unknown" && at != std::string::npos)
        origin.shown = description.substr(at + mark.size(), description.find('\n', at) - at - mark.size());
    // Cuts at the last colon, so the colons within an IPv6 address stay and connections from
    // different ports of one host count together. A text without a colon is kept whole, since
    // rfind then gives npos.
    origin.address = origin.shown.substr(0, origin.shown.rfind(':'));
    return origin;
}

// The common frame of service and user checks: ask the throttle, run the check if admitted, then
// report the outcome back. The optional pointer tells the caller whether false meant a wrong
// secret or an attempt that was never checked.
bool IdentityManagerI::throttled(const Account& account, const Ice::Current& current, const std::string& peer,
                                 const Asker& asker, const std::function<bool()>& check,
                                 GuessThrottle::Admission* admitted) {
    const GuessThrottle::Admission admission = throttle_->admit(account, peer);
    if (admitted) *admitted = admission;
    // The && keeps a blocked attempt from running the check, so it costs no hash and its answer
    // does not tell whether the secret was right.
    const bool valid = admission == GuessThrottle::Admission::Admitted && check();
    if (valid) {
        throttle_->succeeded(account, peer);
    } else {
        // The admission is passed along, so the throttle can tell a wrong secret from an attempt
        // it had blocked itself. The text is empty when there is nothing to report.
        const std::string lines = throttle_->failed(account, peer, admission, asker);
        if (!lines.empty() && current.adapter) current.adapter->getCommunicator()->getLogger()->warning(lines);
    }
    return valid;
}

bool IdentityManagerI::validAccount(const c::AuthIdentity& credentials, const Ice::Current& current,
                                    const Origin& origin) {
    // The snapshot is held for the whole check: the iterator below points into its accounts, and a
    // reload on another thread would otherwise free them while the hash is being computed.
    const auto settings = this->settings();
    const auto configured = settings->accounts.find(credentials.userName);
    const Account account = Account::service(credentials.userName, configured != settings->accounts.end());
    GuessThrottle::Admission admission = GuessThrottle::Admission::Admitted;
    bool valid = throttled(account, current, origin.address, {}, [&] {
        // An unknown account costs the check of the dearest known one, so
        // that the delay does not tell which exist.
        if (configured == settings->accounts.end()) return verifyPassword(accountDecoy(), credentials.password) && false;
        return verifyPassword(configured->second, credentials.password);
    }, &admission);
    if (valid) return true;
    // Each secret checked and found wrong is a line; the throttle keeps
    // those few (a delay, then a lockout) whatever the client does.
    if (admission != GuessThrottle::Admission::Admitted) logThrottled(account, admission, current, origin);
    else if (current.adapter)
        current.adapter->getCommunicator()->getLogger()->warning("refused " + account.shown() + " from " +
                                                                 origin.shown);
    return false;
}

// Returns the user's row when the password is right, and nothing for an unknown user, a wrong
// password or a throttled attempt alike. The row is the one read before the check, so after a
// rehash it still carries the old hash.
std::optional<UserRow> IdentityManagerI::userPassword(const std::string& userId, const std::string& password,
                                                      const Ice::Current& current, const Asker& asker) {
    std::optional<UserRow> user = store_.user(userId);
    // End users' passwords come through an authenticated client, whose
    // address is that of an application serving many users: counted by
    // user only.
    const bool valid = throttled(Account::user(userId), current, "", asker, [&] {
        // An unknown user, and one without a password (or with a damaged
        // hash), cost the same check as a user with one: the time of the
        // answer tells nothing of which ids exist.
        if (!user || !isPasswordHash(user->passwordHash))
            return verifyPassword(decoyHash(workOf(settings()->hashCost)), password) && false;
        return verifyUser(*user, password);
    });
    return valid ? user : std::nullopt;
}

// Checks the password and, when the stored hash is weaker than the configured cost, replaces it.
// The upgrade has to happen here, where the plain password is at hand and known to be right. The
// store is given the hash that was checked along with its replacement.
bool IdentityManagerI::verifyUser(const UserRow& user, const std::string& password) {
    if (!verifyPassword(user.passwordHash, password)) return false;
    const HashCost cost = settings()->hashCost;
    if (weakerThan(user.passwordHash, cost)) store_.setPasswordHash(user.id, user.passwordHash, hashPassword(password, cost));
    return true;
}

// Queues work for the password pool and returns; the answer follows later through the callback. An
// empty account marks a sign-on, limited by peer address, while a named account is limited by the
// pool's share for it. When the work cannot be queued, this throws on the dispatching thread and
// the callback is not used.
void IdentityManagerI::passwordWork(const IceUtil::Handle<Ice::AMDCallback>& callback, const Ice::Current& current,
                                    std::function<void()> work, const std::string& account) {
    // Answered after the dispatch returned, so the request guard never sees
    // these failures: the same rule applies here, the middleware's own pass,
    // anything else is logged and answered with the fixed text.
    // One peer signing on gets its share of the pool, no more, and so does
    // one application checking its users' passwords; the excess costs no hash.
    const std::string peer = account.empty() && current.con ? peerAddressOf(current) : std::string();
    // refusePoolWork throws, so nothing below runs for a peer that was not let in.
    if (!throttle_->enter(peer))
        refusePoolWork(current, "peer's share from " + peer, "", "the peer has its share of the password pool in use",
                       "password operations from " + peer + " beyond its share of the password pool", PEER_BUSY);
    struct Leave {
        GuessThrottle* throttle;
        std::string peer;
        ~Leave() { throttle->leave(peer); }
    };
    auto leave = std::make_shared<Leave>(Leave{throttle_.get(), peer});
    const WorkPool::Submission submitted = passwords_->submit([callback, work = std::move(work), current, leave] {
        try {
            work();
        } catch (...) {
            // No dispatch is left to catch an exception on a pool thread. If it were not turned
            // into an answer here, the caller would wait for one that never comes.
            answerFailure(callback, current, std::current_exception());
        }
    }, account);
    if (submitted == WorkPool::Submission::OverShare) {
        const std::string shown = " of service account '" + loggable(account) + "'";
        refusePoolWork(current, "account's share " + account, shown,
                       "the account has its share of the password pool in use",
                       "password operations" + shown + " beyond its share of the password pool", ACCOUNT_BUSY);
    }
    if (submitted != WorkPool::Submission::Queued)
        refusePoolWork(current, "pool full", "", "the password pool's queue is full",
                       "password operations with the password pool's queue full", PASSWORD_BUSY);
}

// Runs a listing in two stages: work reads the store and returns a function, and that function
// sends the answer. Refusals are thrown on the dispatching thread, as in passwordWork. The task
// holds references to the store and to this servant's stop flag, so both must outlive it.
void IdentityManagerI::listingWork(const IceUtil::Handle<Ice::AMDCallback>& callback, const Ice::Current& current,
                                   const std::string& account, std::function<std::function<void()>()> work) {
    Store& store = store_;
    const std::atomic<bool>& stopping = stopping_;
    const WorkPool::Submission submitted = listings_->submit([&store, &stopping, callback, work = std::move(work),
                                                              current] {
        // Looked at when the task starts: listings still queued at a stop are answered at once
        // without a read, while one already past this line runs to its end.
        if (stopping) return callback->ice_exception(Ice::UnknownException(__FILE__, __LINE__, STOPPING));
        try {
            // Declared outside the inner block, so the result survives it and the reader is
            // released before the answer is sent.
            std::function<void()> answer;
            {
                // On one of the listing threads' own readers; on PostgreSQL
                // each statement within the same bound as any call's, so
                // that a stalled database holds these threads no longer than
                // the others.
                Store::CallReads reads(store);
                answer = work();
            }
            answer();
        } catch (...) {
            answerFailure(callback, current, std::current_exception());
        }
    }, account);
    if (submitted == WorkPool::Submission::OverShare) {
        const std::string shown = " of service account '" + loggable(account) + "'";
        refusePoolWork(current, "account's listings " + account, shown,
                       "the account has its share of the listing pool in use",
                       "listings" + shown + " beyond its share of the listing pool", ACCOUNT_LISTINGS_BUSY);
    }
    if (submitted != WorkPool::Submission::Queued)
        refusePoolWork(current, "listings full", "", "the listing pool's queue is full",
                       "listings with the listing pool's queue full", LISTING_BUSY);
}

// Notes the refusal and always throws; callers rely on that and have no return after it. With an
// account crm over its share, the line begins: refused checkPassword of service account 'crm'
// from, then the peer.
void IdentityManagerI::refusePoolWork(const Ice::Current& current, const std::string& kind, const std::string& who,
                                      const std::string& why, const std::string& what, const char* answer) {
    const std::string from = peerOf(current);
    logRefusal(current, kind, "refused " + current.operation + who + " from " + from + ": " + why, what,
               "from " + from + ", operation " + current.operation);
    throw Ice::UnknownException(__FILE__, __LINE__, answer);
}

// Turns a failure on a pool thread into the call's answer by throwing it again and sorting it by
// type. The middleware's exceptions derive from std::exception, so their handler has to come
// first; otherwise refusals with a fixed text would be treated as internal failures.
void IdentityManagerI::answerFailure(const IceUtil::Handle<Ice::AMDCallback>& callback, const Ice::Current& current,
                                     std::exception_ptr failure) {
    const Ice::LoggerPtr logger = current.adapter ? current.adapter->getCommunicator()->getLogger() : nullptr;
    try {
        std::rethrow_exception(failure);
    } catch (const Ice::Exception& e) {
        // None comes of a client's doing here: one line each.
        if (const std::string line = dispatchFailure(e, current); logger && !line.empty()) logger->warning(line);
        callback->ice_exception(e);
    } catch (const std::exception& e) {
        callback->ice_exception(failureAnswer(e, current.operation, logger));
    } catch (...) {
        // Something thrown that is no std::exception carries no message to log, but the caller
        // must still get an answer.
        logUnknownFailure(current.operation, logger);
        callback->ice_exception(Ice::UnknownException(__FILE__, __LINE__, INTERNAL_ERROR));
    }
}

// ---- users ---------------------------------------------------------------

std::string IdentityManagerI::getUserNameByID(const std::string& clientID, const std::string& userId,
                                              const Ice::Current& current) {
    // An unknown user gives an empty name, as does one whose name is empty; isUserExist tells the
    // two apart.
    requireClient(clientID, current);
    auto user = store_.user(userId);
    return user ? marked(user->name, user->faulty, USER_MARKER) : std::string();
}

bool IdentityManagerI::isUserExist(const std::string& clientID, const std::string& userId,
                                   const Ice::Current& current) {
    requireClient(clientID, current);
    // Only presence counts: a user flagged faulty exists too.
    return store_.user(userId).has_value();
}

c::StringSeq IdentityManagerI::getUserAttribute(const std::string& clientID, const std::string& userId,
                                                const std::string& attrName, const Ice::Current& current) {
    requireClient(clientID, current);
    return store_.userAttribute(userId, attrName);
}

c::attrMap IdentityManagerI::getUserAttributes(const std::string& clientID, const std::string& userId,
                                               const c::StringSeq& attrNames, const Ice::Current& current) {
    requireClient(clientID, current);
    AttributeMap attributes = store_.userAttributes(userId, attrNames);
    // Copies pair by pair, because the store's map and the contract's are separate types.
    return c::attrMap(attributes.begin(), attributes.end());
}

c::IdentitySeq IdentityManagerI::getUserIdentities(const std::string& clientID, const std::string& userId,
                                                   const Ice::Current& current) {
    requireClient(clientID, current);
    c::IdentitySeq result;
    for (const auto& row : store_.identities(userId)) result.push_back(new c::Identity(row.id, row.name));
    return result;
}

c::IdentityPtr IdentityManagerI::getUserFirstIdentity(const std::string& clientID, const std::string& userId,
                                                      const Ice::Current& current) {
    requireClient(clientID, current);
    // Reads the same list as getUserIdentities and takes its front, so the two agree on which
    // identity is first. A user without one gets a null instance.
    auto rows = store_.identities(userId);
    return rows.empty() ? c::IdentityPtr() : new c::Identity(rows.front().id, rows.front().name);
}

c::GroupSeq IdentityManagerI::getUserGroup(const std::string& clientID, const std::string& userId,
                                           const Ice::Current& current) {
    requireClient(clientID, current);
    return toGroups(store_.userGroups(userId));
}

bool IdentityManagerI::isUserInGroup(const std::string& clientID, const std::string& userId, const c::Group& group,
                                     const Ice::Current& current) {
    requireClient(clientID, current);
    // Only the group's id is used. The name the caller sends is ignored, so a group whose name
    // came back with a marker can be passed in unchanged.
    return store_.isMember(userId, group.id);
}

c::StringSeq IdentityManagerI::getEntryAttribute(const std::string& clientID, const std::string& entry,
                                                 const std::string& attrName, const Ice::Current& current) {
    requireClient(clientID, current);
    return store_.entryAttribute(entry, attrName);
}

// ---- authentication and tokens ---------------------------------------------

void IdentityManagerI::checkPassword_async(const c::AMD_IdentityManager_checkPasswordPtr& cb,
                                           const std::string& clientID, const std::string& userId,
                                           const std::string& password, const Ice::Current& current) {
    // Done on the dispatching thread, so an unknown client takes no place in the pool's queue; the
    // account returned is also what the pool counts its share by.
    const std::string account = requireClient(clientID, current);
    passwordWork(cb, current, [this, cb, userId, password, current, asker = Asker{account, originOf(current).shown}] {
        // A wrong password and a throttled one are both the answer false; an exception is left for
        // failures.
        cb->ice_response(userPassword(userId, password, current, asker).has_value());
    }, account);
}

void IdentityManagerI::createStoken_async(const c::AMD_IdentityManager_createStokenPtr& cb,
                                          const std::string& clientID, const std::string& userId,
                                          const std::string& password, const Ice::Current& current) {
    const std::string account = requireClient(clientID, current);
    passwordWork(cb, current, [this, cb, userId, password, current, asker = Asker{account, originOf(current).shown}] {
        auto user = userPassword(userId, password, current, asker);
        // A null token tells the caller that the password was not accepted.
        if (!user) return cb->ice_response(c::SSOTokenPtr());
        std::int64_t issued = now();
        // The clock was read once and serves both the expiry and the store call: issued at 1000
        // with a lifetime of 28800, the token ends at 29800.
        TokenRow token{randomHex(32), user->id, laterBy(issued, settings()->tokenLifetime)};
        // The store receives only the digest of the id, while the answer carries the id itself.
        // The plain id is therefore known to the caller alone, and later calls find the token by
        // digesting what they are given.
        store_.issueToken({digestHex(token.id), token.user, token.expires}, issued,
                          answerWith(cb, current, toToken(token)));
    }, account);
}

c::SSOTokenPtr IdentityManagerI::validateToken(const std::string& clientID, const std::string& token,
                                               const Ice::Current& current) {
    requireClient(clientID, current);
    auto row = store_.liveToken(digestHex(token), now());
    if (!row) return c::SSOTokenPtr();
    // The stored id is the digest, so the caller's own token is put back before answering;
    // otherwise the answer would name an id that no later call accepts.
    row->id = token;
    return toToken(*row);
}

void IdentityManagerI::destroyToken_async(const c::AMD_IdentityManager_destroyTokenPtr& cb,
                                          const std::string& clientID, const std::string& token,
                                          const Ice::Current& current) {
    requireClient(clientID, current);
    store_.removeToken(digestHex(token), answerWith(cb, current));
}

std::string IdentityManagerI::getCurrentUser(const std::string& clientID, const std::string& token,
                                             const Ice::Current& current) {
    requireClient(clientID, current);
    auto row = store_.liveToken(digestHex(token), now());
    // A token that is unknown or has expired gives an empty user and no error.
    return row ? row->user : std::string();
}

// Like getLogoutURL, takes no client identifier, so an application can ask for it before it has
// signed on.
std::string IdentityManagerI::getLoginURL(const Ice::Current&) { return settings()->loginURL; }

std::string IdentityManagerI::getLogoutURL(const Ice::Current&) { return settings()->logoutURL; }

// A cheap first look on the dispatching thread: a sign-on that is blocked already is refused here
// and takes neither a queue place nor a hash. True means refused. An admitted one is asked about
// again by validAccount on the pool thread, since other attempts may have been counted while it
// waited.
bool IdentityManagerI::throttledAway(const c::AuthIdentity& credentials, const Ice::Current& current) {
    const bool configured = settings()->accounts.count(credentials.userName) > 0;
    const Account account = Account::service(credentials.userName, configured);
    const Origin origin = originOf(current);
    const std::string& peer = origin.address;
    const GuessThrottle::Admission admission = throttle_->admit(account, peer);
    if (admission == GuessThrottle::Admission::Admitted) return false;
    if (current.adapter) {
        const std::string lockout = throttle_->failed(account, peer, admission);
        if (!lockout.empty()) current.adapter->getCommunicator()->getLogger()->warning(lockout);
        logThrottled(account, admission, current, origin);
    }
    return true;
}

// Checks the credentials and answers yes or no; unlike setAuthIdentity_async it issues no client
// identifier. The origin is worked out as the task is made, before any wait in the queue.
void IdentityManagerI::setAuthIdentiry_async(const c::AMD_IdentityManager_setAuthIdentiryPtr& cb,
                                              const c::AuthIdentity& credentials, const Ice::Current& current) {
    if (throttledAway(credentials, current)) return cb->ice_response(false);
    passwordWork(cb, current, [this, cb, credentials, current, origin = originOf(current)] {
        cb->ice_response(validAccount(credentials, current, origin));
    }, "");
}

// Signs a service account on and answers with a client identifier, or with an empty string when
// the credentials are refused. The secret is checked even when the caller sends an identifier, so
// holding a live one does not replace the password.
void IdentityManagerI::setAuthIdentity_async(const c::AMD_IdentityManager_setAuthIdentityPtr& cb,
                                              const std::string& clientID, const c::AuthIdentity& credentials,
                                              const Ice::Current& current) {
    if (throttledAway(credentials, current)) return cb->ice_response(std::string());
    passwordWork(cb, current, [this, cb, clientID, credentials, current, origin = originOf(current)] {
        if (!validAccount(credentials, current, origin)) return cb->ice_response(std::string());
        if (!clientID.empty()) {
            auto account = store_.liveClient(digestHex(clientID));
            // A live identifier is handed back only to the account it belongs to. If it was issued
            // to crm and the credentials are those of hr, a new one is made and the old one is
            // left as it was.
            if (account && *account == credentials.userName) return cb->ice_response(clientID);
        }
        // The plain identifier exists only in this answer; the store keeps its digest, which is
        // what requireClient looks up.
        std::string fresh = randomHex(16);
        store_.addClient(digestHex(fresh), credentials.userName, answerWith(cb, current, fresh));
    }, "");
}

// Does not go through requireClient, whose refusal would make the library sign on again just to
// end an identifier that is already gone. An empty identifier is answered false without asking the
// store.
void IdentityManagerI::destroyAtuthIdentity_async(const c::AMD_IdentityManager_destroyAtuthIdentityPtr& cb,
                                                  const std::string& clientID, const Ice::Current& current) {
    if (clientID.empty()) return cb->ice_response(false);
    store_.endClient(digestHex(clientID), answer(cb, current));
}

// ---- groups and organisations ----------------------------------------------

void IdentityManagerI::getGroups_async(const c::AMD_IdentityManager_getGroupsPtr& cb, const std::string& clientID,
                                       const Ice::Current& current) {
    listing(cb, clientID, current, [this] { return toGroups(store_.groups()); });
}

c::Group IdentityManagerI::getRootGroup(const std::string& clientID, const Ice::Current& current) {
    requireClient(clientID, current);
    // A store without a root group gives a group with an empty id and name.
    return toGroup(store_.rootGroup());
}

void IdentityManagerI::getSubGroups_async(const c::AMD_IdentityManager_getSubGroupsPtr& cb,
                                          const std::string& clientID, const std::string& groupId,
                                          const Ice::Current& current) {
    // The id is captured by copy, because the parameter may be gone by the time a listing thread
    // runs this.
    listing(cb, clientID, current, [this, groupId] { return toGroups(store_.subGroups(groupId)); });
}

c::GroupSeq IdentityManagerI::getGroupByName(const std::string& clientID, const std::string& groupName,
                                             const Ice::Current& current) {
    requireClient(clientID, current);
    // Several groups may share a name, so the answer is a list, empty when none matches.
    return toGroups(store_.groupsByName(groupName));
}

c::Group IdentityManagerI::getGroupByID(const std::string& clientID, const std::string& groupId,
                                        const Ice::Current& current) {
    requireClient(clientID, current);
    return toGroup(store_.group(groupId));
}

void IdentityManagerI::getUserByGroup_async(const c::AMD_IdentityManager_getUserByGroupPtr& cb,
                                            const std::string& clientID, const std::string& groupId,
                                            const Ice::Current& current) {
    listing(cb, clientID, current, [this, groupId] {
        c::StringSeq users;
        // Here the marker is appended to the id itself, so the entry of a faulty user does not
        // equal that user's id.
        for (const auto& user : store_.groupMembers(groupId)) users.push_back(marked(user.id, user.faulty, USER_MARKER));
        return users;
    });
}

void IdentityManagerI::getUserNameByGroup_async(const c::AMD_IdentityManager_getUserNameByGroupPtr& cb,
                                                const std::string& clientID, const std::string& groupId,
                                                const Ice::Current& current) {
    listing(cb, clientID, current, [this, groupId] {
        c::StringSeq names;
        // Adds one entry for each member, empty names included, and marks faulty users by name.
        for (const auto& user : store_.groupMembers(groupId))
            names.push_back(marked(user.name, user.faulty, USER_MARKER));
        return names;
    });
}

void IdentityManagerI::getOrgFirstLevelGroup_async(const c::AMD_IdentityManager_getOrgFirstLevelGroupPtr& cb,
                                                   const std::string& clientID, const std::string& orgId,
                                                   const Ice::Current& current) {
    listing(cb, clientID, current, [this, orgId] {
        // Two steps: find the organisation's own group, then list the groups directly below it. An
        // organisation without a group gives an empty list, the same answer as one whose group has
        // nothing below it.
        auto home = store_.organisationGroup(orgId);
        return home ? toGroups(store_.subGroups(home->id)) : c::GroupSeq();
    });
}

void IdentityManagerI::getOrgAllGroups_async(const c::AMD_IdentityManager_getOrgAllGroupsPtr& cb,
                                             const std::string& clientID, const std::string& orgId,
                                             const Ice::Current& current) {
    listing(cb, clientID, current, [this, orgId] {
        auto home = store_.organisationGroup(orgId);
        // Differs from getOrgFirstLevelGroup_async in asking for descendants at every depth, so
        // its size grows with the whole subtree.
        return home ? toGroups(store_.descendants(home->id)) : c::GroupSeq();
    });
}

c::GroupSeq IdentityManagerI::getOrgGroup(const std::string& clientID, const std::string& orgId,
                                          const Ice::Current& current) {
    requireClient(clientID, current);
    auto home = store_.organisationGroup(orgId);
    // At most one group, in a list because the contract's type is one; empty when the organisation
    // has none.
    return home ? c::GroupSeq{toGroup(*home)} : c::GroupSeq();
}

c::StringSeq IdentityManagerI::getOrgAttribute(const std::string& clientID, const std::string& orgId,
                                               const std::string& attrName, const Ice::Current& current) {
    requireClient(clientID, current);
    return store_.organisationAttribute(orgId, attrName);
}

// ---- directory updates -------------------------------------------------------

void IdentityManagerI::addUserAttribute_async(const c::AMD_IdentityManager_addUserAttributePtr& cb,
                                              const std::string& clientID, const std::string& userId,
                                              const c::AttributePtr& attr, const Ice::Current& current) {
    requireClient(clientID, current);
    // An instance of a contract class may arrive as null, and the next line would read through it.
    if (!attr) return cb->ice_response(false);
    // Checked before the store is called, so an oversized request changes nothing, not even in
    // part.
    requireAtMost(attr->values.size(), MAX_VALUES_PER_ATTRIBUTE, "values");
    store_.addUserAttribute(userId, attr->name, attr->values, answer(cb, current));
}

void IdentityManagerI::deleteUserAttribute_async(const c::AMD_IdentityManager_deleteUserAttributePtr& cb,
                                                 const std::string& clientID, const std::string& userId,
                                                 const c::AttributePtr& attr, const Ice::Current& current) {
    requireClient(clientID, current);
    if (!attr) return cb->ice_response(false);
    requireAtMost(attr->values.size(), MAX_VALUES_PER_ATTRIBUTE, "values");
    // An attribute with no values passes the bound above; what that deletes is decided by the
    // store.
    store_.deleteUserAttribute(userId, attr->name, attr->values, answer(cb, current));
}

void IdentityManagerI::updateUserAttribute_async(const c::AMD_IdentityManager_updateUserAttributePtr& cb,
                                                 const std::string& clientID, const std::string& userId,
                                                 const std::string& attrName, const std::string& value1,
                                                 const std::string& value2, const Ice::Current& current) {
    requireClient(clientID, current);
    store_.updateUserAttribute(userId, attrName, value1, value2, answer(cb, current));
}

void IdentityManagerI::addUserToGroup_async(const c::AMD_IdentityManager_addUserToGroupPtr& cb,
                                            const std::string& clientID, const std::string& userId,
                                            const c::Group& group, const Ice::Current& current) {
    requireClient(clientID, current);
    // One user goes the same way as many, as a list of one, so both operations follow the same
    // rules in the store; the list needs no bound.
    store_.addMembers({userId}, group.id, answer(cb, current));
}

void IdentityManagerI::addusersToGroup_async(const c::AMD_IdentityManager_addusersToGroupPtr& cb,
                                             const std::string& clientID, const c::StringSeq& userList,
                                             const c::Group& group, const Ice::Current& current) {
    requireClient(clientID, current);
    // Comes after the client check, so an application with an ended identifier gets the refusal
    // that makes the library sign on again, and not one about the size of its list.
    requireAtMost(userList.size(), MAX_MEMBERS_PER_CALL, "users");
    store_.addMembers(userList, group.id, answer(cb, current));
}

void IdentityManagerI::deleteUserFromGroup_async(const c::AMD_IdentityManager_deleteUserFromGroupPtr& cb,
                                                 const std::string& clientID, const std::string& userId,
                                                 const c::Group& group, const Ice::Current& current) {
    requireClient(clientID, current);
    store_.removeMembers({userId}, group.id, answer(cb, current));
}

void IdentityManagerI::deleteUsersFromGroup_async(const c::AMD_IdentityManager_deleteUsersFromGroupPtr& cb,
                                                  const std::string& clientID, const c::StringSeq& userList,
                                                  const c::Group& group, const Ice::Current& current) {
    requireClient(clientID, current);
    requireAtMost(userList.size(), MAX_MEMBERS_PER_CALL, "users");
    // Takes the same bound as addusersToGroup_async, so a list that could be added in one call can
    // also be removed in one.
    store_.removeMembers(userList, group.id, answer(cb, current));
}

void IdentityManagerI::addGroupToContainer_async(const c::AMD_IdentityManager_addGroupToContainerPtr& cb,
                                                 const std::string& clientID, const c::Group& group,
                                                 const std::string& container, const Ice::Current& current) {
    requireClient(clientID, current);
    // An empty container is what deleteGroupFromContainer_async hands to moveGroup to take a group
    // out. Without this test, adding a group to an unnamed container would remove it from the one
    // it is in.
    if (container.empty()) return cb->ice_response(false);
    store_.moveGroup(group.id, container, answer(cb, current));
}

void IdentityManagerI::deleteGroupFromContainer_async(const c::AMD_IdentityManager_deleteGroupFromContainerPtr& cb,
                                                      const std::string& clientID, const c::Group& group,
                                                      const Ice::Current& current) {
    requireClient(clientID, current);
    // Taking a group out is a move to the empty container. Only the group's id is used, so the
    // caller need not name the container it was in.
    store_.moveGroup(group.id, "", answer(cb, current));
}

}  // namespace ambrix::server
