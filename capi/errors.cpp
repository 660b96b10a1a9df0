// SPDX-License-Identifier: MIT
#include "errors.h"

#include "text.h"

#include <unknown_client.h>

#include <Ice/Ice.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>

namespace ambrix::errors {
namespace {

// What the calling thread's latest operation ended with. Trivially
// destructible, so it stays readable while the thread ends.
struct State {
    abx_Error code;
    bool conversionFailed;
    char message[sizeof(Outcome::message)];
};
// A thread that has recorded nothing yet reads ABX_OK and "success".
thread_local State state = {ABX_OK, false, "success"};

// An answer larger than the client's Ice.MessageSizeMax: the middleware
// closes the connection it came on (the next call opens another) and names
// both sizes in its reason, which the message repeats in KiB.
std::string answerTooLarge(const std::string& reason) {
    unsigned long long answer = 0, allowed = 0;
    if (std::sscanf(reason.c_str(), "requested %llu bytes, maximum allowed is %llu bytes", &answer, &allowed) != 2)
        return "the service's answer is larger than Ice.MessageSizeMax; raise it or ask for less";
    char text[128];
    std::snprintf(text, sizeof text,
                  "the service's answer, %llu KiB, is larger than Ice.MessageSizeMax, %llu KiB; raise it or ask "
                  "for less",
                  (answer + 1023) / 1024, allowed / 1024);
    return text;
}

// The code an exception of the middleware stands for, and the detail of
// its message: what happened where the library can tell, else the
// exception's type name.
struct Classified {
    abx_Error code;
    std::string detail;
};

// A system call of the middleware that found no file descriptor free: a
// shortage of the host's that passes once descriptors are freed, whatever
// the step (reading the configuration, making a connection). Null otherwise.
const char* descriptorShortage(const IceUtil::Exception& error) {
    const auto* failed = dynamic_cast<const Ice::SyscallException*>(&error);
    if (!failed) return nullptr;
    if (failed->error == EMFILE) return "too many open files in this process; try again once it has closed some";
    if (failed->error == ENFILE) return "too many open files in the system; try again once some are closed";
    return nullptr;
}

// What follows `prefix` in `text` when it is " reference N", else null.
const char* after(const std::string& text, const char* prefix) {
    const std::size_t length = std::strlen(prefix);
    if (text.compare(0, length, prefix) != 0) return nullptr;
    const char* rest = text.c_str() + length;
    static const char REFERENCE[] = " reference ";
    if (std::strncmp(rest, REFERENCE, sizeof REFERENCE - 1) != 0) return nullptr;
    const char* digits = rest + sizeof REFERENCE - 1;
    if (!*digits || std::strspn(digits, "0123456789") != std::strlen(digits) || std::strlen(digits) > 20) return nullptr;
    return rest;
}

Classified classify(const IceUtil::Exception& error) {
    // The service could not be reached for now, as after a failed connection.
    if (const char* shortage = descriptorShortage(error)) return {ABX_UNREACHABLE, shortage};
    // No connection could be made in time: the service could not be
    // reached (ABX_TIMEOUT is a call the service did not answer).
    if (dynamic_cast<const Ice::ConnectTimeoutException*>(&error)) return {ABX_UNREACHABLE, error.ice_id()};
    if (dynamic_cast<const Ice::TimeoutException*>(&error) ||
        dynamic_cast<const Ice::InvocationTimeoutException*>(&error))
        return {ABX_TIMEOUT, error.ice_id()};
    if (dynamic_cast<const Ice::SocketException*>(&error) || dynamic_cast<const Ice::DNSException*>(&error) ||
        dynamic_cast<const Ice::NoEndpointException*>(&error) ||
        dynamic_cast<const Ice::CloseConnectionException*>(&error) ||
        dynamic_cast<const Ice::ConnectionManuallyClosedException*>(&error))
        return {ABX_UNREACHABLE, error.ice_id()};
    if (dynamic_cast<const Ice::ProxyParseException*>(&error) ||
        dynamic_cast<const Ice::EndpointParseException*>(&error) ||
        dynamic_cast<const Ice::IdentityParseException*>(&error) ||
        dynamic_cast<const Ice::ObjectNotExistException*>(&error) ||
        dynamic_cast<const Ice::FacetNotExistException*>(&error) ||
        dynamic_cast<const Ice::InitializationException*>(&error) ||
        dynamic_cast<const Ice::PluginInitializationException*>(&error) ||
        dynamic_cast<const Ice::FileException*>(&error))
        return {ABX_NOT_CONFIGURED, error.ice_id()};
    if (dynamic_cast<const Ice::CommunicatorDestroyedException*>(&error))
        return {ABX_NOT_CONFIGURED, "the library's connection was closed during the call: abx_Destory, or the "
                                    "process's exit"};
    // Settings that cannot lead to the service as it is: a replica group or
    // object the locator does not know, a TLS handshake either end refused.
    if (dynamic_cast<const Ice::NotRegisteredException*>(&error))
        return {ABX_NOT_CONFIGURED, "the locator knows no such object or replica group (IdentityManager.Proxy); " +
                                        error.ice_id()};
    if (dynamic_cast<const Ice::SecurityException*>(&error))
        return {ABX_NOT_CONFIGURED, "TLS: a certificate was not accepted (IceSSL settings, the service's "
                                    "certificate); " + error.ice_id()};
    if (const auto* protocol = dynamic_cast<const Ice::ProtocolException*>(&error)) {
        if (protocol->reason.find("SSL") != std::string::npos)
            return {ABX_NOT_CONFIGURED, "TLS: the handshake failed (a certificate the service requires, or an "
                                        "endpoint that speaks no TLS); " + error.ice_id()};
    }
    if (const auto* unknown = dynamic_cast<const Ice::UnknownException*>(&error)) {
        // The service's refusal of an identifier it never issued or has ended.
        if (unknown->unknown == UNKNOWN_CLIENT) return {ABX_REFUSED, error.ice_id()};
        if (unknown->unknown == PASSWORD_BUSY)
            return {ABX_SERVICE_ERROR, "the service is busy with password checks; try again later"};
        if (unknown->unknown == PEER_BUSY)
            return {ABX_SERVICE_ERROR, "the service is busy with this host's password checks; try again later"};
        if (unknown->unknown == ACCOUNT_BUSY)
            return {ABX_SERVICE_ERROR,
                    "the service is busy with this account's password checks (half of its pool); try again later"};
        // The service's own failures: what they are, and the reference its
        // log gives them, for the operator.
        if (const char* reference = after(unknown->unknown, STORE_UNREACHABLE))
            return {ABX_SERVICE_ERROR, std::string("the service cannot reach its store; try again later (a change may "
                                                   "or may not have been stored); its log,") + reference};
        if (const char* reference = after(unknown->unknown, INTERNAL_ERROR))
            return {ABX_SERVICE_ERROR, std::string("the service failed; its log says why,") + reference};
        if (unknown->unknown == STORE_FULL)
            return {ABX_SERVICE_ERROR, "the service's store is full: nothing new can be stored (reads still work)"};
        if (unknown->unknown == STOPPING) return {ABX_SERVICE_ERROR, "the service is stopping; try again later"};
        if (unknown->unknown == LISTING_BUSY)
            return {ABX_SERVICE_ERROR, "the service is busy with listings of the directory; try again later"};
        if (unknown->unknown == ACCOUNT_LISTINGS_BUSY)
            return {ABX_SERVICE_ERROR,
                    "the service is busy with this account's listings (half of its pool); try again later"};
        return {ABX_SERVICE_ERROR, error.ice_id()};
    }
    if (dynamic_cast<const Ice::OperationNotExistException*>(&error)) return {ABX_SERVICE_ERROR, error.ice_id()};
    // Still the library's own failure (an error of the middleware the header
    // lists under ABX_INTERNAL), but one the caller can act on.
    if (const auto* limit = dynamic_cast<const Ice::MemoryLimitException*>(&error))
        return {ABX_INTERNAL, answerTooLarge(limit->reason)};
    return {ABX_INTERNAL, error.ice_id()};
}

}  // namespace

const char* const PROCESS_EXITING = "the process is exiting: the library has closed its connection";

void set(abx_Error code, const char* detail) noexcept {
    state.code = code;
    if (!detail || !*detail) {
        std::snprintf(state.message, sizeof state.message, "%s", abx_ErrorText(code));
        return;
    }
    // The message is ASCII in every code set: a byte of the detail outside
    // printable ASCII (a configuration path's, say) is written as \xNN.
    char ascii[sizeof state.message];
    std::size_t used = 0;
    for (const char* p = detail; *p && used + 5 < sizeof ascii; ++p) {
        const unsigned char byte = static_cast<unsigned char>(*p);
        if (byte >= 0x20 && byte < 0x7f) ascii[used++] = *p;
        else used += std::snprintf(ascii + used, sizeof ascii - used, "\\x%02x", byte);
    }
    ascii[used] = '\0';
    std::snprintf(state.message, sizeof state.message, "%s (%.*s)", abx_ErrorText(code), static_cast<int>(used),
                  ascii);
}

Outcome current() noexcept {
    Outcome outcome{state.code, {}};
    std::memcpy(outcome.message, state.message, sizeof outcome.message);
    return outcome;
}

void set(const Outcome& outcome) noexcept {
    state.code = outcome.code;
    std::memcpy(state.message, outcome.message, sizeof state.message);
}

void setFrom(const IceUtil::Exception& error) noexcept {
    try {
        const Classified classified = classify(error);
        set(classified.code, classified.detail.c_str());
    } catch (...) {
        set(ABX_INTERNAL);
    }
}

void setFromCurrentException() noexcept {
    try {
        throw;
    } catch (const IceUtil::Exception& error) {
        setFrom(error);
    } catch (const char* text) {
        // A write whose text does not convert is refused before sending.
        if (text == NOT_CONVERTED) set(ABX_CONVERSION, "nothing was sent");
        else if (text == PROCESS_EXITING) set(ABX_NOT_CONFIGURED, PROCESS_EXITING);
        else set(ABX_INTERNAL);
    } catch (const std::bad_alloc&) {
        set(ABX_INTERNAL, "out of memory");
    } catch (...) {
        set(ABX_INTERNAL);
    }
}

void setFromSetUp(const IceUtil::Exception& error) noexcept {
    try {
        if (const char* shortage = descriptorShortage(error)) set(ABX_UNREACHABLE, shortage);
        else set(ABX_NOT_CONFIGURED, error.ice_id().c_str());
    } catch (...) {
        set(ABX_INTERNAL);
    }
}

// The flag stays up until clearConversion, however many texts fail, and recording a code does not
// lower it. It must therefore be cleared before the work whose conversions are to be judged.
void noteConversionFailure() noexcept { state.conversionFailed = true; }
void clearConversion() noexcept { state.conversionFailed = false; }
bool conversionFailed() noexcept { return state.conversionFailed; }

}  // namespace ambrix::errors

extern "C" {

abx_Error abx_LastError(void) { return ambrix::errors::state.code; }

// Points into the calling thread's own buffer: the next recorded result overwrites the text, and
// it is gone once the thread ends. A caller that needs it longer must copy it.
const char* abx_LastErrorMessage(void) { return ambrix::errors::state.message; }

const char* abx_ErrorText(abx_Error code) {
    switch (code) {
    case ABX_OK: return "success";
    case ABX_NOT_FOUND: return "the service answered with nothing or false";
    case ABX_INVALID_ARGUMENT: return "an argument was NULL, empty, incomplete or too large; nothing was sent";
    case ABX_NOT_CONFIGURED: return "the library is not configured for a usable service";
    case ABX_UNREACHABLE: return "the service could not be reached";
    case ABX_REFUSED: return "the service refused the library's account or client identifier";
    case ABX_TIMEOUT: return "the service did not answer in time";
    case ABX_CONVERSION: return "a text had no form in the other code set";
    case ABX_MARKED: return "the service marked an entry of the answer as faulty";
    case ABX_SERVICE_ERROR: return "the service failed the call";
    case ABX_INTERNAL: return "the library failed (out of memory or an unexpected error)";
    }
    return "unknown error code";
}

const char* abx_Version(void) { return ABX_VERSION_STRING; }

}  // extern "C"
