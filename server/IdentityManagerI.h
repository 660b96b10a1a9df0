// SPDX-License-Identifier: MIT
// The servant of the reference identity service: answers every operation of
// the contract from the store.
#pragma once

#include "guess_throttle.h"
#include "log_summary.h"
#include "work_pool.h"
#include "passwords.h"
#include "store.h"

#include <IdentityManager.h>
#include <unknown_client.h>

#include <Ice/Ice.h>

#include <cstdint>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <string>

namespace ambrix::server {

namespace c = ::com::kelvane::is::ambrix;

// Appended to the name of a group flagged faulty, and to the texts of a user
// flagged faulty, in every answer that carries them.
extern const char* const GROUP_MARKER;  // "该组异常"
extern const char* const USER_MARKER;   // "该用户异常"

// The text a refused call carries (unknown_client.h): the client sees an
// Ice::UnknownException whose `unknown` member is this text.
using ::ambrix::UNKNOWN_CLIENT;
// The refusals when password work is full (unknown_client.h): the pool's
// queue; one peer's share running already; one service account's share
// (half of the pool) queued or running already.
using ::ambrix::ACCOUNT_BUSY;
using ::ambrix::PASSWORD_BUSY;
using ::ambrix::PEER_BUSY;
using ::ambrix::LISTING_BUSY;
using ::ambrix::ACCOUNT_LISTINGS_BUSY;
using ::ambrix::STOPPING;

// The most users one addusersToGroup or deleteUsersFromGroup names.
inline constexpr std::size_t MAX_MEMBERS_PER_CALL = 10000;

struct ServiceSettings {
    // Service account name to its crypto_pwhash_str hash.
    std::map<std::string, std::string> accounts;
    std::int64_t tokenLifetime = 8 * 3600;  // seconds
    std::string loginURL, logoutURL;
    // Seconds since the epoch; tests replace it.
    std::function<std::int64_t()> clock;
    // Cost of new hashes; a login whose stored hash is weaker rehashes it.
    HashCost hashCost = HashCost::Baseline;
    // Threads verifying passwords (0: one per core) and how many password
    // operations may wait for one (0: 32 per thread).
    std::size_t passwordThreads = 0, passwordQueue = 0;
    WorkPool::Priority passwordPriority = WorkPool::Priority::Idle;
    // Threads answering the listings that grow with the directory (each
    // with a store reader of its own, so at most 64), and how many such
    // listings may wait for one (Ambrix.ListingPool.*).
    static constexpr std::size_t MAX_LISTING_THREADS = 64;
    std::size_t listingThreads = 2, listingQueue = 512;
    // Guess throttling and the per-peer share of password work (Ambrix.Auth.*).
    ThrottleSettings throttle;

    // Reads Ambrix.Account.<name>, Ambrix.TokenLifetime, Ambrix.LoginURL,
    // Ambrix.LogoutURL, Ambrix.PasswordHashCost, Ambrix.PasswordPool.Size,
    // Ambrix.PasswordPool.Queue, Ambrix.PasswordPool.Priority,
    // Ambrix.ListingPool.Size and Ambrix.ListingPool.Queue. Throws
    // std::invalid_argument for a malformed value (an account whose value is
    // not a password hash, a lifetime or pool size that is not a positive
    // number, an unknown cost or priority).
    static ServiceSettings fromProperties(const Ice::PropertiesPtr& properties);
};

class IdentityManagerI : public c::IdentityManager {
public:
    IdentityManagerI(Store& store, ServiceSettings settings);

    // Every call's reads in one read transaction of the store's.
    bool ice_dispatch(Ice::Request& request, const Ice::DispatchInterceptorAsyncCallbackPtr& cb = 0) override;

    // Puts new settings in force for the calls that start from now on (the
    // configuration re-read on SIGHUP); the clock stays the one in use. The
    // live client identifiers of a service account whose hash changed, or
    // that is no longer configured, end: one line each to `logger`. Those
    // the store cannot end now are ended at the next reload.
    void reload(ServiceSettings settings, const Ice::LoggerPtr& logger = nullptr);
    // From now on listings that have not started answer STOPPING at once
    // instead of running (a stop waits for every call it has taken).
    void stopTakingListings() { stopping_ = true; }

    // The hash an unknown service-account name is checked against: made at
    // the dearest work among the configured accounts' hashes and
    // Ambrix.PasswordHashCost, so that an unknown name costs what the
    // dearest known one does.
    std::string accountDecoy();

    // Users.
    std::string getUserNameByID(const std::string&, const std::string&, const Ice::Current&) override;
    bool isUserExist(const std::string&, const std::string&, const Ice::Current&) override;
    c::StringSeq getUserAttribute(const std::string&, const std::string&, const std::string&, const Ice::Current&) override;
    c::attrMap getUserAttributes(const std::string&, const std::string&, const c::StringSeq&, const Ice::Current&) override;
    c::IdentitySeq getUserIdentities(const std::string&, const std::string&, const Ice::Current&) override;
    c::IdentityPtr getUserFirstIdentity(const std::string&, const std::string&, const Ice::Current&) override;
    c::GroupSeq getUserGroup(const std::string&, const std::string&, const Ice::Current&) override;
    bool isUserInGroup(const std::string&, const std::string&, const c::Group&, const Ice::Current&) override;
    c::StringSeq getEntryAttribute(const std::string&, const std::string&, const std::string&, const Ice::Current&) override;

    // Authentication and tokens. The operations that verify a password
    // answer from the password pool.
    void checkPassword_async(const c::AMD_IdentityManager_checkPasswordPtr&, const std::string&, const std::string&,
                             const std::string&, const Ice::Current&) override;
    void createStoken_async(const c::AMD_IdentityManager_createStokenPtr&, const std::string&, const std::string&,
                            const std::string&, const Ice::Current&) override;
    c::SSOTokenPtr validateToken(const std::string&, const std::string&, const Ice::Current&) override;
    void destroyToken_async(const c::AMD_IdentityManager_destroyTokenPtr&, const std::string&, const std::string&,
                            const Ice::Current&) override;
    std::string getCurrentUser(const std::string&, const std::string&, const Ice::Current&) override;
    std::string getLoginURL(const Ice::Current&) override;
    std::string getLogoutURL(const Ice::Current&) override;
    void setAuthIdentiry_async(const c::AMD_IdentityManager_setAuthIdentiryPtr&, const c::AuthIdentity&,
                               const Ice::Current&) override;
    void setAuthIdentity_async(const c::AMD_IdentityManager_setAuthIdentityPtr&, const std::string&,
                               const c::AuthIdentity&, const Ice::Current&) override;
    void destroyAtuthIdentity_async(const c::AMD_IdentityManager_destroyAtuthIdentityPtr&, const std::string&,
                                    const Ice::Current&) override;

    // Groups and organisations.
    // Those whose answer grows with the directory (every group, a group's
    // members or sub-groups, an organisation's groups) are answered from
    // the listing pool: a few of them at once, each as long as the
    // directory takes, leave the dispatch threads to the lookups.
    void getGroups_async(const c::AMD_IdentityManager_getGroupsPtr&, const std::string&, const Ice::Current&) override;
    c::Group getRootGroup(const std::string&, const Ice::Current&) override;
    void getSubGroups_async(const c::AMD_IdentityManager_getSubGroupsPtr&, const std::string&, const std::string&,
                            const Ice::Current&) override;
    c::GroupSeq getGroupByName(const std::string&, const std::string&, const Ice::Current&) override;
    c::Group getGroupByID(const std::string&, const std::string&, const Ice::Current&) override;
    void getUserByGroup_async(const c::AMD_IdentityManager_getUserByGroupPtr&, const std::string&,
                              const std::string&, const Ice::Current&) override;
    void getUserNameByGroup_async(const c::AMD_IdentityManager_getUserNameByGroupPtr&, const std::string&,
                                  const std::string&, const Ice::Current&) override;
    void getOrgFirstLevelGroup_async(const c::AMD_IdentityManager_getOrgFirstLevelGroupPtr&, const std::string&,
                                     const std::string&, const Ice::Current&) override;
    void getOrgAllGroups_async(const c::AMD_IdentityManager_getOrgAllGroupsPtr&, const std::string&,
                               const std::string&, const Ice::Current&) override;
    c::GroupSeq getOrgGroup(const std::string&, const std::string&, const Ice::Current&) override;
    c::StringSeq getOrgAttribute(const std::string&, const std::string&, const std::string&, const Ice::Current&) override;

    // Directory updates: the dispatch thread hands each change to the
    // store's writer, which answers after the commit that holds it.
    void addUserAttribute_async(const c::AMD_IdentityManager_addUserAttributePtr&, const std::string&,
                                const std::string&, const c::AttributePtr&, const Ice::Current&) override;
    void deleteUserAttribute_async(const c::AMD_IdentityManager_deleteUserAttributePtr&, const std::string&,
                                   const std::string&, const c::AttributePtr&, const Ice::Current&) override;
    void updateUserAttribute_async(const c::AMD_IdentityManager_updateUserAttributePtr&, const std::string&,
                                   const std::string&, const std::string&, const std::string&, const std::string&,
                                   const Ice::Current&) override;
    void addUserToGroup_async(const c::AMD_IdentityManager_addUserToGroupPtr&, const std::string&,
                              const std::string&, const c::Group&, const Ice::Current&) override;
    void addusersToGroup_async(const c::AMD_IdentityManager_addusersToGroupPtr&, const std::string&,
                               const c::StringSeq&, const c::Group&, const Ice::Current&) override;
    void deleteUserFromGroup_async(const c::AMD_IdentityManager_deleteUserFromGroupPtr&, const std::string&,
                                   const std::string&, const c::Group&, const Ice::Current&) override;
    void deleteUsersFromGroup_async(const c::AMD_IdentityManager_deleteUsersFromGroupPtr&, const std::string&,
                                    const c::StringSeq&, const c::Group&, const Ice::Current&) override;
    void addGroupToContainer_async(const c::AMD_IdentityManager_addGroupToContainerPtr&, const std::string&,
                                   const c::Group&, const std::string&, const Ice::Current&) override;
    void deleteGroupFromContainer_async(const c::AMD_IdentityManager_deleteGroupFromContainerPtr&,
                                        const std::string&, const c::Group&, const Ice::Current&) override;

private:
    // The service account of `clientID`; raises
    // Ice::UnknownException(UNKNOWN_CLIENT) unless the identifier is live,
    // the refusal logged (bounded, by peer address).
    std::string requireClient(const std::string& clientID, const Ice::Current& current);
    // Where a call came from, taken on the dispatch thread while its
    // connection is there (on the password pool it may be gone): "address:port"
    // for log lines, and the address its limits are counted by ("" for a call
    // from inside the process).
    struct Origin {
        std::string shown, address;
    };
    static Origin originOf(const Ice::Current& current);
    // Logs each refusal (account and peer, never the password): a wrong
    // secret one line each (the throttle bounds those), a throttled one as
    // logThrottled does.
    bool validAccount(const c::AuthIdentity& credentials, const Ice::Current& current, const Origin& origin);
    // A password check of `account` under the guess throttle: false at once,
    // without `check`, while the account (or, from a `peer` address, the peer
    // or the account from that peer) is throttled; else check's answer,
    // recorded. Lockouts and delays are logged, a user's with its `asker`.
    // `admission`, when given, is set to the throttle's.
    bool throttled(const Account& account, const Ice::Current& current, const std::string& peer, const Asker& asker,
                   const std::function<bool()>& check, GuessThrottle::Admission* admission = nullptr);
    // A refusal any client can cause at will, logged bounded
    // (log_summary.h): `kind` says what it is counted by, `line` is said
    // for the first of a window, "refused N more <what>" for the rest.
    void logRefusal(const Ice::Current& current, const std::string& kind, const std::string& line,
                    const std::string& what, const std::string& last);
    // A service account's sign-on refused by the throttle, counted by what
    // the throttle holds back: the peer (`admission` PeerBlocked), or the
    // account from every peer; `origin` as taken on the dispatch thread.
    void logThrottled(const Account& account, GuessThrottle::Admission admission, const Ice::Current& current,
                      const Origin& origin);
    // True, with the refusal recorded and logged, when a service account's
    // sign-on is throttled: answered on the dispatch thread at once, without
    // a place in the password pool.
    bool throttledAway(const c::AuthIdentity& credentials, const Ice::Current& current);
    // A hash of `work` that no password matches, made at its first need
    // (and again for a new cost after a reload): an unknown account or user
    // costs the same check as a known one.
    std::string decoyHash(const HashWork& work);
    // Verifies a user's password; on success a hash weaker than the
    // configured cost is replaced by one of that cost.
    bool verifyUser(const UserRow& user, const std::string& password);
    // The user whose password `password` is, under the guess throttle;
    // nothing for an unknown user, a wrong password or a throttled attempt.
    std::optional<UserRow> userPassword(const std::string& userId, const std::string& password,
                                        const Ice::Current& current, const Asker& asker);
    // Every password operation passes here: `work` runs on the password pool
    // and answers through `callback`; an exception it throws answers as the
    // call's failure. When the pool cannot take it, the call fails at once
    // with Ice::UnknownException(PASSWORD_BUSY). Admission limits per peer or
    // per account belong here too.
    // The work of an authenticated client (`account`, its service account)
    // takes a place of that account's share of the pool, or fails at once
    // with ACCOUNT_BUSY; unauthenticated work (`account` empty: a service
    // account signing on) takes one of its peer's
    // Ambrix.Auth.ConcurrentPerPeer places, or fails at once with PEER_BUSY.
    void passwordWork(const IceUtil::Handle<Ice::AMDCallback>& callback, const Ice::Current& current,
                      std::function<void()> work, const std::string& account);
    // Every listing passes here: the client identifier is checked on the
    // dispatch thread, then `answer` runs on the listing pool, in one read
    // transaction, and its value is the call's answer; an exception it
    // throws answers as the call's failure. When the pool cannot take it,
    // the call fails at once with Ice::UnknownException(LISTING_BUSY), or
    // ACCOUNT_LISTINGS_BUSY beyond the account's half of the pool.
    template <class Callback, class Answer>
    void listing(const Callback& callback, const std::string& clientID, const Ice::Current& current, Answer answer) {
        const std::string account = requireClient(clientID, current);
        listingWork(callback, current, account, [callback, answer = std::move(answer)]() -> std::function<void()> {
            auto value = std::make_shared<decltype(answer())>(answer());
            return [callback, value] { callback->ice_response(*value); };
        });
    }
    // `work` reads, and answers what it gives back, which runs once the
    // reads are over: once the caller has its answer, the store may go.
    void listingWork(const IceUtil::Handle<Ice::AMDCallback>& callback, const Ice::Current& current,
                     const std::string& account, std::function<std::function<void()>()> work);
    // Refuses work a pool cannot take: logged bounded as "refused OPERATION
    // WHO from PEER: WHY" (counted by `kind`, summed up as `what`), answered
    // with Ice::UnknownException(answer).
    [[noreturn]] void refusePoolWork(const Ice::Current& current, const std::string& kind, const std::string& who,
                                     const std::string& why, const std::string& what, const char* answer);
    // The store's reply to a change, answered to the caller of `callback`:
    // its result (the bool the operation answers), or its failure.
    template <class Callback>
    static Reply<bool> answer(const Callback& callback, const Ice::Current& current) {
        return [callback, current](std::exception_ptr failure, bool result) {
            if (failure) answerFailure(callback, current, failure); else callback->ice_response(result);
        };
    }
    // The same for an operation that answers `values` once the change is stored.
    template <class Callback, class... Values>
    static Reply<bool> answerWith(const Callback& callback, const Ice::Current& current, Values... values) {
        return [callback, current, values...](std::exception_ptr failure, bool) {
            if (failure) answerFailure(callback, current, failure); else callback->ice_response(values...);
        };
    }
    // Answers a call dispatched asynchronously with the failure `failure`,
    // as the request guard answers those of the others: the middleware's own
    // and the service's refusals pass (the middleware's said in the log as
    // the guard says them, one line each), anything else is logged and
    // answered with the fixed text.
    static void answerFailure(const IceUtil::Handle<Ice::AMDCallback>& callback, const Ice::Current& current,
                              std::exception_ptr failure);
    std::int64_t now() const;
    std::shared_ptr<const ServiceSettings> settings() const { return std::atomic_load(&settings_); }

    Store& store_;
    std::shared_ptr<const ServiceSettings> settings_;  // swapped whole by reload()
    std::unique_ptr<GuessThrottle> throttle_;
    LogSummary refusals_;
    std::mutex reloading_;
    std::map<std::string, const char*> unended_;  // accounts whose identifiers a reload could not end, and why
    std::mutex decoysMutex_;
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::string> decoys_;  // by memory and passes
    std::atomic<bool> stopping_{false};  // stopTakingListings()
    // Destroyed just after the password pool, answering the listings still
    // queued while everything they use is alive.
    std::unique_ptr<WorkPool> listings_;
    // Last member: destroyed first, finishing the password work still queued
    // while everything it uses (the throttle, the decoy) is alive.
    std::unique_ptr<WorkPool> passwords_;
};

}  // namespace ambrix::server
