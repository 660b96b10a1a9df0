// SPDX-License-Identifier: MIT
// The operation frame: the one shape every abx_ operation has.
//
//   abx_X(args):  check args -> session -> [encode, call, convert] -> result
//                                  ^                 | refused, lost, timed out
//                                  +--- recover -----+  (at most once per kind)
//
// Each operation function checks its arguments itself (a rejected argument
// returns the failure result before anything starts), then hands frame::run
// its contract operation (from the table below), its exception policy, its
// failure result and a body that converts the inputs, makes the call and
// converts the answer. Temporaries live in RAII owners inside the body, so
// every path releases them, and running the body again starts from the
// caller's arguments. run catches whatever the body throws; when the failure
// can be recovered from it runs the body once more, otherwise it applies the
// policy and returns the failure result.
//
// The frame also keeps the calling thread's error code (errors.h): an
// argument check that rejects records ABX_INVALID_ARGUMENT, the connection
// records why it has no session, and run records how the call ended.
#pragma once

#include "connection.h"
#include "errorlog.h"
#include "errors.h"
#include "messages.h"
#include "records.h"
#include "text.h"

#include <cstdio>
#include <exception>
#include <string>

namespace ambrix::frame {

// Whether a call may be repeated after its request may have reached the
// service. A refused identifier or a connection that could not be made means
// the request was not carried out, so every call may be repeated after those.
enum class Access {
    Read,   // repeated once after a lost or timed-out connection
    Write,  // never repeated once its request may have reached the service
};

struct Operation {
    const char* name;  // the wire name, for the error log
    Access access;
};

// Every contract operation the C API calls, and whether it only reads.
// Operation modes on the wire stay as the contract declares them (all
// normal): repeating is the library's decision alone, made from this table.
namespace op {
inline constexpr Operation getUserNameByID{"getUserNameByID", Access::Read};
inline constexpr Operation isUserExist{"isUserExist", Access::Read};
inline constexpr Operation getUserAttribute{"getUserAttribute", Access::Read};
inline constexpr Operation getUserAttributes{"getUserAttributes", Access::Read};
inline constexpr Operation getUserIdentities{"getUserIdentities", Access::Read};
inline constexpr Operation getUserFirstIdentity{"getUserFirstIdentity", Access::Read};
inline constexpr Operation getEntryAttribute{"getEntryAttribute", Access::Read};
inline constexpr Operation getUserGroup{"getUserGroup", Access::Read};
inline constexpr Operation isUserInGroup{"isUserInGroup", Access::Read};
inline constexpr Operation checkPassword{"checkPassword", Access::Read};
inline constexpr Operation validateToken{"validateToken", Access::Read};
inline constexpr Operation getCurrentUser{"getCurrentUser", Access::Read};
inline constexpr Operation getLoginURL{"getLoginURL", Access::Read};
inline constexpr Operation getLogoutURL{"getLogoutURL", Access::Read};
inline constexpr Operation getGroups{"getGroups", Access::Read};
inline constexpr Operation getRootGroup{"getRootGroup", Access::Read};
inline constexpr Operation getSubGroups{"getSubGroups", Access::Read};
inline constexpr Operation getGroupByName{"getGroupByName", Access::Read};
inline constexpr Operation getGroupByID{"getGroupByID", Access::Read};
inline constexpr Operation getUserByGroup{"getUserByGroup", Access::Read};
inline constexpr Operation getUserNameByGroup{"getUserNameByGroup", Access::Read};
inline constexpr Operation getOrgFirstLevelGroup{"getOrgFirstLevelGroup", Access::Read};
inline constexpr Operation getOrgAllGroups{"getOrgAllGroups", Access::Read};
inline constexpr Operation getOrgAttribute{"getOrgAttribute", Access::Read};

inline constexpr Operation createStoken{"createStoken", Access::Write};
inline constexpr Operation destroyToken{"destroyToken", Access::Write};
inline constexpr Operation updateUserAttribute{"updateUserAttribute", Access::Write};
inline constexpr Operation addUserAttribute{"addUserAttribute", Access::Write};
inline constexpr Operation deleteUserAttribute{"deleteUserAttribute", Access::Write};
inline constexpr Operation addUserToGroup{"addUserToGroup", Access::Write};
inline constexpr Operation addusersToGroup{"addusersToGroup", Access::Write};
inline constexpr Operation deleteUserFromGroup{"deleteUserFromGroup", Access::Write};
inline constexpr Operation deleteUsersFromGroup{"deleteUsersFromGroup", Access::Write};
inline constexpr Operation addGroupToContainer{"addGroupToContainer", Access::Write};
inline constexpr Operation deleteGroupFromContainer{"deleteGroupFromContainer", Access::Write};
}  // namespace op

// What a function does with an exception raised inside its body.
struct Policy {
    enum class Kind {
        Logged,    // one error-log entry, nothing on stderr
        Reported,  // the exception on stderr, then an error-log entry
        Silent,    // nothing written anywhere
    };
    Kind kind;
    const char* message;  // GB2312 log format with one %s (unused when Silent)
};

// Functions without a message of their own: "********%s<Name>调用出错!".
#define ABX_LOGGED(NAME) (::ambrix::frame::Policy{::ambrix::frame::Policy::Kind::Logged, ABX_CALL_FAILED(NAME)})
inline constexpr Policy reported(const char* message) { return {Policy::Kind::Reported, message}; }
inline constexpr Policy SILENT{Policy::Kind::Silent, nullptr};

// The argument checks. Each records ABX_INVALID_ARGUMENT for the calling
// thread when it rejects; a function that passes its checks gets its code
// from run.
inline bool usable(bool ok) {
    if (!ok) errors::set(ABX_INVALID_ARGUMENT);
    return ok;
}
// A text argument is usable when it is neither NULL nor "".
inline bool isText(const char* text) { return usable(text && *text); }
// A list argument is usable when it is not NULL and holds an entry.
inline bool isList(char* const* list) { return usable(list && *list); }
// A group record is usable when it and both its texts are set ("" allowed).
inline bool isGroup(const _tagAbxGroup* group) { return usable(group && group->id && group->name); }
// An attribute record is usable when it and its name are set.
inline bool isAttribute(const _tagAbxAttribute* attr) { return usable(attr && attr->name); }

// Thrown by a body whose answer the marker test refuses: the result is the
// failure result, with ABX_MARKED and nothing written anywhere.
struct MarkedAnswer {};

void fail(const Policy& policy, const std::string& detail) noexcept;

// What a failed attempt says about repeating it.
enum class Cause {
    RefusedClient,  // the service does not know the identifier: nothing was done
    NotConnected,   // no connection could be made: the request was never sent
    Lost,           // the connection broke with the request possibly delivered
    TimedOut,       // no answer within the invocation timeout
    DroppedHere,    // the connection was closed by this library after another call's timeout
    NotRun,         // the service was stopping and did not run the call
    Other,          // an answer of the service, or a failure of our own
};

struct Failure {
    Cause cause;
    std::string detail;  // the middleware's description, for the error log
};

// What `thrown` was. Never throws.
Failure classify(const std::exception_ptr& thrown) noexcept;

// The repeats of one operation and the failures that made them, for the one
// error-log entry it ends with: the recovery's when a repeat answered, else
// the operation's own, whose detail ends with them. The connection's set-up
// uses it too, for its checked cast and login.
class Repeats {
public:
    explicit Repeats(const char* operation) noexcept : operation_(operation) {}
    // The wire operation now attempted; the entry names it (and the one whose
    // failure made the first repeat).
    void attempting(const char* operation) noexcept { operation_ = operation; }
    bool any() const noexcept { return !trigger_.empty(); }
    // Before a repeat: the failure that made it.
    void note(const std::string& detail);
    // After a repeat answered: the recovery's entry (messages::CALL_RECOVERED).
    void reportAnswered() const noexcept;
    // The detail of the entry of a failure no repeat follows: `detail`, then
    // `note` (when given), then the failures that made the repeats.
    std::string failureDetail(std::string detail, const char* note) const;

private:
    const char* operation_;
    const char* firstFailed_ = nullptr;
    std::string trigger_;
};

// One call's way through its attempts: the session it uses, and the
// recoveries made so far. At most one repeat after a connection failure, one
// after the library's own closing of a connection, and one after a refused
// identifier, so a call never loops.
class Attempt {
public:
    explicit Attempt(const Operation& operation) noexcept
        : operation_(operation), view_(currentSession()), repeats_(operation.name) {}

    // The session to call with; null when the service is not available.
    const Session* session() const { return view_.session; }

    // How many bytes this call's texts may take on the wire (see
    // RequestBudget), and the refusal of a call whose texts take more.
    std::size_t requestRoom() const noexcept;
    void refuseTooLarge() const noexcept;

    // Inside a catch block, for what the body threw: true when the body is to
    // run again (with session()); false when the call has failed, which has
    // then been reported under `policy` and recorded as the thread's error.
    bool recover(const Policy& policy) noexcept;

    // The connection this attempt goes out on; a timeout closes it.
    void goesOutOn(const Lane& lane) noexcept { lane_ = lane; }

    // After the body answered: reports a recovery, when there was one.
    void answered() noexcept {
        if (repeats_.any()) repeats_.reportAnswered();
    }

private:
    const Operation& operation_;
    SessionView view_;
    Lane lane_;
    Repeats repeats_;  // what made the earlier attempts fail, once recovering
    bool reconnected_ = false, redropped_ = false, reauthenticated_ = false;
    bool timedOut_ = false;  // an attempt met the invocation timeout
};

// Runs body(proxy, clientID) on the current session under `policy`.
template <class Result, class Body>
Result run(const Operation& operation, const Policy& policy, Result failure, Body&& body) noexcept {
    Attempt attempt(operation);
    if (!attempt.session()) return failure;  // the connection has recorded why
    for (;;) {
        errors::clearConversion();
        try {
            RequestBudget budget(attempt.requestRoom());
            const LaneTurn turn(*attempt.session());
            attempt.goesOutOn(turn.lane());
            Result result = body(turn.proxy(), attempt.session()->clientID);
            attempt.answered();
            // An answer that looks like the failure result is the service's
            // own empty or false answer.
            errors::set(errors::conversionFailed() ? ABX_CONVERSION
                        : result == failure        ? ABX_NOT_FOUND
                                                   : ABX_OK);
            return result;
        } catch (const MarkedAnswer&) {
            errors::set(ABX_MARKED);
            return failure;
        } catch (const RequestTooLarge&) {
            attempt.refuseTooLarge();  // not sent: nothing to report
            return failure;
        } catch (...) {
            if (!attempt.recover(policy)) return failure;
        }
    }
}

// Boolean answers cross the boundary as 1 or 0.
inline int toInt(bool answer) { return answer ? 1 : 0; }

}  // namespace ambrix::frame
