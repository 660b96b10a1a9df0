// SPDX-License-Identifier: MIT
#include "frame.h"

#include <unknown_client.h>

#include <Ice/Ice.h>

#include <cstdio>
#include <cstring>
#include <exception>

namespace ambrix::frame {

void fail(const Policy& policy, const std::string& detail) noexcept {
    switch (policy.kind) {
    case Policy::Kind::Silent:
        return;
    case Policy::Kind::Reported:
        // The stderr copy shares the entry's budget: an outage fills neither.
        appendErrorLog(policy.message, detail, Stamp::WhenWritten, Echo::Stderr);
        return;
    case Policy::Kind::Logged:
        appendErrorLog(policy.message, detail);
        return;
    }
}

Failure classify(const std::exception_ptr& thrown) noexcept {
    try {
        try {
            std::rethrow_exception(thrown);
        } catch (const Ice::UnknownException& error) {
            const Cause cause = error.unknown == UNKNOWN_CLIENT ? Cause::RefusedClient
                                : error.unknown == STOPPING     ? Cause::NotRun
                                                                : Cause::Other;
            return {cause, describe(error)};
        } catch (const Ice::InvocationTimeoutException& error) {
            return {Cause::TimedOut, describe(error)};
        } catch (const Ice::ConnectFailedException& error) {  // refused, unreachable
            return {Cause::NotConnected, describe(error)};
        } catch (const Ice::ConnectTimeoutException& error) {
            return {Cause::NotConnected, describe(error)};
        } catch (const Ice::DNSException& error) {
            return {Cause::NotConnected, describe(error)};
        } catch (const Ice::NoEndpointException& error) {  // the locator knows no replica now
            return {Cause::NotConnected, describe(error)};
        } catch (const Ice::SocketException& error) {  // lost, reset
            return {Cause::Lost, describe(error)};
        } catch (const Ice::TimeoutException& error) {  // the connection's own timeouts
            return {Cause::Lost, describe(error)};
        } catch (const Ice::CloseConnectionException& error) {
            return {Cause::Lost, describe(error)};
        } catch (const Ice::ConnectionManuallyClosedException& error) {
            return {Cause::DroppedHere, describe(error)};
        } catch (const Ice::MemoryLimitException& error) {
            // An answer over Ice.MessageSizeMax closes the connection, and
            // every call in flight on it fails so, not only the one whose
            // answer it was: to the others it is a lost connection (a read
            // is repeated; the oversized one fails again and says so).
            return {Cause::Lost, describe(error)};
        } catch (const IceUtil::Exception& error) {
            return {Cause::Other, describe(error)};
        } catch (const char* text) {
            return {Cause::Other, text ? text : ""};
        } catch (const std::exception& error) {
            return {Cause::Other, error.what()};
        } catch (...) {
            return {Cause::Other, "unknown exception"};
        }
    } catch (...) {
        return {Cause::Other, "unknown exception"};  // out of memory while describing
    }
}

void Repeats::note(const std::string& detail) {
    if (!firstFailed_) firstFailed_ = operation_;
    if (!trigger_.empty()) trigger_.append("\n");
    trigger_.append(detail);
}

void Repeats::reportAnswered() const noexcept {
    try {
        appendErrorLog(messages::CALL_RECOVERED,
                       std::string(firstFailed_) + ": " + trigger_ + "\n" + operation_ + ": repeated: answered");
    } catch (...) {
    }
}

std::string Repeats::failureDetail(std::string detail, const char* note) const {
    if (note) detail.append("\n").append(operation_).append(": ").append(note);
    if (!trigger_.empty()) detail.append("\n").append(operation_).append(": repeated after: ").append(trigger_);
    return detail;
}

bool Attempt::recover(const Policy& policy) noexcept {
    try {
        Failure failure = classify(std::current_exception());
        const char* note = nullptr;
        switch (failure.cause) {
        case Cause::RefusedClient: {
            if (reauthenticated_) break;
            reauthenticated_ = true;
            const Reauthentication again = reauthenticate(view_);
            if (again.view.session) {
                repeats_.note(failure.detail);
                view_ = again.view;
                return true;
            }
            if (again.reported) return false;  // the failed authentication has its entry
            note = "not repeated: authenticating again failed just before";
            break;
        }
        case Cause::NotRun:
            // A replica that is stopping still takes calls on the
            // connection until its own are answered. Alone on it, the call
            // closes it and goes on a new one: another replica, or this one
            // started again. Beside other threads' calls, which the stopping
            // replica still answers there, the connection stays and the
            // call is asked again on it.
            // (This call's own turn on the lane has ended already.)
            if (view_.session->busy[lane_.index].load() == 0) dropConnection(*view_.session, lane_);
            if (reconnected_) break;
            reconnected_ = true;
            repeats_.note(failure.detail);
            return true;
        case Cause::TimedOut:
            timedOut_ = true;
            // The connection may lead to a service that has stopped; later
            // calls must not queue behind it either.
            dropConnection(*view_.session, lane_);
            [[fallthrough]];
        case Cause::Lost:
        case Cause::DroppedHere:
            if (operation_.access == Access::Write) {
                note = "not repeated: the request may have reached the service";
                break;
            }
            // A repeat that went out on the connection another call was
            // closing just then may go once more: the close was ours, not a
            // failure of the service.
            if (failure.cause == Cause::DroppedHere && !redropped_) {
                redropped_ = true;
                repeats_.note(failure.detail);
                return true;
            }
            [[fallthrough]];
        case Cause::NotConnected:
            if (reconnected_) break;
            reconnected_ = true;
            repeats_.note(failure.detail);
            return true;
        case Cause::Other:
            break;
        }
        const std::string detail = repeats_.failureDetail(std::move(failure.detail), note);
        errors::setFromCurrentException();
        // A read passes a text that has no form on unconverted; a service
        // that takes only UTF-8 then fails the call. The cause is the text.
        if (errors::conversionFailed() && errors::current().code == ABX_SERVICE_ERROR)
            errors::set(ABX_CONVERSION, "a text passed on unconverted was refused by the service");
        // The service stopped answering this call; that its repeat then found
        // no connection does not make it one that was never reached.
        if (timedOut_ && failure.cause == Cause::NotConnected)
            errors::set(ABX_TIMEOUT, "::Ice::InvocationTimeoutException");
        fail(policy, detail);
    } catch (...) {
        // Out of memory while recovering: the call fails unreported.
        errors::set(ABX_INTERNAL, "out of memory");
    }
    return false;
}

std::size_t Attempt::requestRoom() const noexcept {
    const Session& session = *view_.session;
    if (session.messageSizeMax == SIZE_MAX) return SIZE_MAX;
    const std::size_t frame = session.requestFrame + std::strlen(operation_.name) + 5;
    return session.messageSizeMax > frame ? session.messageSizeMax - frame : 0;
}

void Attempt::refuseTooLarge() const noexcept {
    char detail[96];
    std::snprintf(detail, sizeof detail, "the request is larger than Ice.MessageSizeMax, %zu KiB",
                  view_.session->messageSizeMax / 1024);
    errors::set(ABX_INVALID_ARGUMENT, detail);
}

}  // namespace ambrix::frame
