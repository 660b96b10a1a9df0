// SPDX-License-Identifier: MIT
#include "request_guard.h"

#include "service_log.h"
#include "store.h"

#include <unknown_client.h>

#include <IceUtil/StringConverter.h>

#include <algorithm>
#include <exception>
#include <sstream>

namespace ambrix::server {

// Refuses malformed texts while Ice reads a request, and turns failed dispatches into answers and
// log lines. The process-wide converter throws on bad bytes; Ice reports that as a
// StringConversionException, which the guard meets around the servant's dispatch and answers with
// this text. Other Ice exceptions go on unchanged, logged if dispatchFailure gives a line;
// standard exceptions are replaced by failureAnswer's. Refusals go through the guard's LogSummary,
// while failures inside the service get one numbered line each.
const char* const NOT_UTF8 = "a text of the request is not valid UTF-8; the request was refused";

bool isUtf8(const char* begin, const char* end) {
    const auto* p = reinterpret_cast<const unsigned char*>(begin);
    const auto* stop = reinterpret_cast<const unsigned char*>(end);
    while (p < stop) {
        unsigned char lead = *p;
        if (lead < 0x80) {
            ++p;
            continue;
        }
        int extra;
        unsigned long code;
        // 0xc0 and 0xc1 are left out because they could only encode values below 0x80, which fit
        // in one byte.
        if (lead >= 0xc2 && lead <= 0xdf) {
            extra = 1, code = lead & 0x1f;
        } else if (lead >= 0xe0 && lead <= 0xef) {
            extra = 2, code = lead & 0x0f;
        } else if (lead >= 0xf0 && lead <= 0xf4) {
            extra = 3, code = lead & 0x07;
        } else {
            return false;  // continuation byte, or a lead of an overlong or too large form
        }
        // The whole sequence must be there before p[i] is read: a text ending in e2 82 has 2 bytes
        // left with extra 2, and is refused.
        if (stop - p <= extra) return false;
        for (int i = 1; i <= extra; ++i) {
            if ((p[i] & 0xc0) != 0x80) return false;
            // Each continuation byte adds six bits: e2 82 ac goes from 0x2 to 0x82 to 0x20ac.
            code = (code << 6) | (p[i] & 0x3f);
        }
        // The lead byte alone cannot rule these out: e0 80 80 decodes to 0, ed a0 80 to the
        // surrogate 0xd800, f4 90 80 80 to 0x110000. Two-byte forms need no test, as c2 already
        // starts at 0x80.
        if ((extra == 2 && code < 0x800) || (extra == 3 && (code < 0x10000 || code > 0x10ffff)) ||
            (code >= 0xd800 && code <= 0xdfff))
            return false;
        p += extra + 1;
    }
    return true;
}

namespace {

class Utf8Check : public Ice::StringConverter {
public:
    Ice::Byte* toUTF8(const char* begin, const char* end, IceUtil::UTF8Buffer& buffer) const override {
        const std::size_t size = static_cast<std::size_t>(end - begin);
        // The output is as long as the input, so one request for the full size is enough; the null
        // says that no earlier buffer has unused room.
        Ice::Byte* target = buffer.getMoreBytes(size, nullptr);
        std::copy(begin, end, reinterpret_cast<char*>(target));
        return target + size;
    }
    void fromUTF8(const Ice::Byte* begin, const Ice::Byte* end, std::string& target) const override {
        const auto* first = reinterpret_cast<const char*>(begin);
        const auto* last = reinterpret_cast<const char*>(end);
        // Checked before the assignment, so a refused text leaves the target as it was.
        if (!isUtf8(first, last)) throw IceUtil::IllegalConversionException(__FILE__, __LINE__, NOT_UTF8);
        target.assign(first, last);
    }
};

}  // namespace

void checkIncomingTexts() { Ice::setProcessStringConverter(new Utf8Check()); }

// The handlers go from narrow to wide, since Ice's exceptions are standard exceptions too: a wider
// one placed first would take them all. What one handler throws is not caught by those beside it,
// so no failure is logged twice here.
bool RequestGuard::dispatch(Ice::Request& request) {
    try {
        return servant_->ice_dispatch(request);
    } catch (const Ice::StringConversionException&) {
        const Ice::Current& current = request.getCurrent();
        const std::string peer = peerOf(current), address = peerAddressOf(current);
        const std::string operation = loggable(current.operation);
        // The key leaves out the operation, so one address trying many operations still falls
        // under one entry.
        refusals_.note("not UTF-8 from " + address, logger_,
                       "refused " + operation + " from " + peer + ": a text of the request is not valid UTF-8",
                       "requests with a text that is not valid UTF-8 from " + address,
                       "from " + peer + ", operation " + operation);
        throw Ice::UnknownException(__FILE__, __LINE__, NOT_UTF8);
    } catch (const Ice::Exception& error) {
        // The middleware's own, and the service's deliberate refusals, go
        // back as they are.
        const Ice::Current& current = request.getCurrent();
        const std::string line = dispatchFailure(error, current);
        if (!line.empty()) {
            const std::string peer = peerOf(current), address = peerAddressOf(current);
            refusals_.note(error.ice_id() + " from " + address, logger_, line,
                           "requests from " + address + " that failed with " + error.ice_id(),
                           "from " + peer + ", operation " + loggable(current.operation));
        }
        // A bare throw keeps the exception's real type; throwing error by name would cut it down
        // to its base class.
        throw;
    } catch (const std::exception& error) {
        throw failureAnswer(error, request.getCurrent().operation, logger_);
    } catch (...) {
        logUnknownFailure(request.getCurrent().operation, logger_);
        throw;
    }
}

namespace {

// Each failure logged gets the next reference.
unsigned long logFailure(const std::string& operation, const std::string& what, const Ice::LoggerPtr& logger) {
    // Shared by all dispatch threads, so the increment must be atomic for references to stay
    // distinct. Counting starts at 1 again with each process.
    static std::atomic<unsigned long> references{0};
    const unsigned long reference = ++references;
    if (logger) logger->error("error " + std::to_string(reference) + " in " + operation + ": " + what);
    return reference;
}

}  // namespace

Ice::UnknownException failureAnswer(const std::exception& error, const std::string& operation,
                                    const Ice::LoggerPtr& logger) {
    const unsigned long reference = logFailure(operation, error.what(), logger);
    // Logged like the others, but the client gets the fixed text without a reference.
    if (dynamic_cast<const StoreFull*>(&error)) return Ice::UnknownException(__FILE__, __LINE__, STORE_FULL);
    const char* const text = dynamic_cast<const StoreUnreachable*>(&error) ? STORE_UNREACHABLE : INTERNAL_ERROR;
    return Ice::UnknownException(__FILE__, __LINE__, std::string(text) + " reference " + std::to_string(reference));
}

void logUnknownFailure(const std::string& operation, const Ice::LoggerPtr& logger) {
    logFailure(operation, "an exception of no known type", logger);
}

std::string dispatchFailure(const Ice::Exception& error, const Ice::Current& current) {
    if (dynamic_cast<const Ice::RequestFailedException*>(&error)) return "";
    if (const auto* refusal = dynamic_cast<const Ice::UnknownException*>(&error)) {
        // Logged where they are made (IdentityManagerI), bounded.
        for (const char* own : {::ambrix::UNKNOWN_CLIENT, ::ambrix::PASSWORD_BUSY, ::ambrix::PEER_BUSY,
                                ::ambrix::ACCOUNT_BUSY, ::ambrix::LISTING_BUSY, ::ambrix::ACCOUNT_LISTINGS_BUSY})
            if (refusal->unknown == own) return "";
    }
    std::ostringstream text;
    text << error;
    std::string said = text.str();
    // Ice prints an exception over several lines; joining them keeps the entry on one.
    std::replace(said.begin(), said.end(), '\n', ' ');
    return "dispatch of " + loggable(current.operation) + " from " + peerOf(current) +
           " failed: " + loggable(said, 512);
}

}  // namespace ambrix::server
