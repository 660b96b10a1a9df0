// The operation frame: the one shape every abx_ operation has.
//
//   abx_X(args):  check args -> getIMPrx -> [encode, call, convert] -> result
//
// Each operation function checks its arguments itself (a rejected argument
// returns the failure result before anything starts), then hands frame::run
// its exception policy, its failure result and a body that converts the
// inputs, makes the call and converts the answer. Temporaries live in RAII
// owners inside the body, so every path releases them; run catches whatever
// the body throws, applies the policy and returns the failure result.
#pragma once

#include "connection.h"
#include "errorlog.h"
#include "messages.h"
#include "records.h"
#include "text.h"

#include <IceUtil/Exception.h>

#include <cstdio>
#include <exception>
#include <string>

namespace ambrix::frame {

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

// A text argument is usable when it is neither NULL nor "".
inline bool isText(const char* text) { return text && *text; }
// A list argument is usable when it is not NULL and holds an entry.
inline bool isList(char* const* list) { return list && *list; }

void fail(const Policy& policy, const std::string& detail) noexcept;

// Runs body(proxy, clientID) on the connected proxy under `policy`.
template <class Result, class Body>
Result run(const Policy& policy, Result failure, Body&& body) noexcept {
    IdentityManagerPrx proxy = getIMPrx();
    if (!proxy) return failure;
    try {
        return body(proxy, currentClientID());
    } catch (const IceUtil::Exception& error) {
        fail(policy, describe(error));
    } catch (const char* text) {
        fail(policy, text ? text : "");
    } catch (const std::exception& error) {
        fail(policy, error.what());
    } catch (...) {
        fail(policy, "unknown exception");
    }
    return failure;
}

// Boolean answers cross the boundary as 1 or 0.
inline int toInt(bool answer) { return answer ? 1 : 0; }

}  // namespace ambrix::frame
