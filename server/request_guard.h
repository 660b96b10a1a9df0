// SPDX-License-Identifier: MIT
// What every request passes through before and after the servant: texts
// that are not UTF-8 are refused while the request is read (so the servant
// never runs and nothing is stored), and a failure inside the service
// reaches the client as a fixed text with a reference to the service's log
// line, never as the text of SQLite or of the C++ library. Ice's own
// warning of each failed dispatch (Ice.Warn.Dispatch) is off by default
// (server_config.cpp): seven lines for every refusal any client can cause
// would flood the log, so what it told of is logged here instead.
#pragma once

#include "log_summary.h"

#include <Ice/Ice.h>
#include <unknown_client.h>

#include <atomic>
#include <string>

namespace ambrix::server {

// The `unknown` text of the refusal of a request carrying invalid UTF-8.
extern const char* const NOT_UTF8;
// The `unknown` texts of a failure inside the service and of a store that
// cannot be reached (both before " reference N"), and of a change refused
// because the store's disk is full (unknown_client.h).
using ::ambrix::INTERNAL_ERROR;
using ::ambrix::STORE_FULL;
using ::ambrix::STORE_UNREACHABLE;

// The answer to a failure inside the service, `error` raised while serving
// `operation`: logged with a fresh reference, answered with a fixed text
// (STORE_FULL, or STORE_UNREACHABLE or INTERNAL_ERROR and the reference).
Ice::UnknownException failureAnswer(const std::exception& error, const std::string& operation,
                                    const Ice::LoggerPtr& logger);
// The same for a failure that is no std::exception: logged with a fresh
// reference (the answer stays the one it had).
void logUnknownFailure(const std::string& operation, const Ice::LoggerPtr& logger);

// The line that says `error`, raised while serving `current`, in place of
// Ice's dispatch warning: empty when none is due, for the service's
// refusals that the servant logs itself (an unknown client identifier, the
// password pool full) and for a missing object or operation (Ice warns of
// those only at Ice.Warn.Dispatch=2).
std::string dispatchFailure(const Ice::Exception& error, const Ice::Current& current);

// True when `text` is well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF, no truncated sequence.
bool isUtf8(const char* begin, const char* end);

// Installs, process-wide, the string converter that checks every text read
// from the wire (texts written are passed as they are). Call before the
// communicator is created.
void checkIncomingTexts();

class RequestGuard : public Ice::DispatchInterceptor {
public:
    // Failures inside the service go to `logger` with their reference, one
    // line each; refusals of requests (not UTF-8, or any other failure Ice
    // would warn of) in a bounded way (log_summary.h), by peer address.
    RequestGuard(const Ice::ObjectPtr& servant, const Ice::LoggerPtr& logger) : servant_(servant), logger_(logger) {}
    bool dispatch(Ice::Request& request) override;

private:
    Ice::ObjectPtr servant_;
    Ice::LoggerPtr logger_;
    LogSummary refusals_;
};

}  // namespace ambrix::server
