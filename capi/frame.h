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
//
// The frame also keeps the calling thread's error code (errors.h): an
// argument check that rejects records ABX_INVALID_ARGUMENT, the connection
// records why it has no proxy, and run records how the call ended.
#pragma once

#include "connection.h"
#include "errorlog.h"
#include "errors.h"
#include "messages.h"
#include "records.h"
#include "text.h"

#include <IceUtil/Exception.h>

#include <cstdio>
#include <exception>
#include <new>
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

// Runs body(proxy, clientID) on the connected proxy under `policy`.
template <class Result, class Body>
Result run(const Policy& policy, Result failure, Body&& body) noexcept {
    errors::clearConversion();
    IdentityManagerPrx proxy = getIMPrx();
    if (!proxy) return failure;  // the connection has recorded why
    try {
        Result answer = body(proxy, currentClientID());
        // An answer that looks like the failure result is the service's own
        // empty or false answer.
        errors::set(errors::conversionFailed() ? ABX_CONVERSION : answer == failure ? ABX_NOT_FOUND : ABX_OK);
        return answer;
    } catch (const MarkedAnswer&) {
        errors::set(ABX_MARKED);
    } catch (const IceUtil::Exception& error) {
        errors::setFrom(error);
        fail(policy, describe(error));
    } catch (const char* text) {
        // A write whose text does not convert is refused before sending.
        errors::set(text == NOT_CONVERTED ? ABX_CONVERSION : ABX_INTERNAL, text == NOT_CONVERTED ? "nothing was sent" : nullptr);
        fail(policy, text ? text : "");
    } catch (const std::bad_alloc& error) {
        errors::set(ABX_INTERNAL, "out of memory");
        fail(policy, error.what());
    } catch (const std::exception& error) {
        errors::set(ABX_INTERNAL);
        fail(policy, error.what());
    } catch (...) {
        errors::set(ABX_INTERNAL);
        fail(policy, "unknown exception");
    }
    return failure;
}

// Boolean answers cross the boundary as 1 or 0.
inline int toInt(bool answer) { return answer ? 1 : 0; }

}  // namespace ambrix::frame
