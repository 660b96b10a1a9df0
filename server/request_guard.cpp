// SPDX-License-Identifier: MIT
#include "request_guard.h"

#include "store.h"

#include <IceUtil/StringConverter.h>

#include <exception>

namespace ambrix::server {

// Checks texts on their way in and turns failures into answers on their way out. The converter
// runs isUtf8 on a text as Ice decodes it, and a refusal surfaces in dispatch as Ice's conversion
// exception. Other Ice exceptions pass through unchanged, while remaining standard exceptions go
// to failureAnswer, which logs the detail and picks the client's text.
const char* const NOT_UTF8 = "a text of the request is not valid UTF-8; the request was refused";
const char* const INTERNAL_ERROR = "internal error of the identity service; see its log,";
const char* const STORE_FULL = "the identity service's store is full; nothing new can be stored (reads still work)";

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
        if (lead >= 0xc2 && lead <= 0xdf) {
            extra = 1, code = lead & 0x1f;
        } else if (lead >= 0xe0 && lead <= 0xef) {
            extra = 2, code = lead & 0x0f;
        } else if (lead >= 0xf0 && lead <= 0xf4) {
            extra = 3, code = lead & 0x07;
        } else {
            return false;  // continuation byte, or a lead of an overlong or too large form
        }
        // Must come before the loop reads p[i]: with two bytes left and extra = 2, 2 <= 2 refuses
        // the cut-off sequence.
        if (stop - p <= extra) return false;
        for (int i = 1; i <= extra; ++i) {
            if ((p[i] & 0xc0) != 0x80) return false;
            // Each continuation byte adds six bits: e2 82 ac gives 0x2, then 0x82, then 0x20ac.
            code = (code << 6) | (p[i] & 0x3f);
        }
        // Two-byte forms need no minimum here, since a lead of 0xc2 or more already gives at least
        // 0x80.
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
        Ice::Byte* target = buffer.getMoreBytes(size, nullptr);
        std::copy(begin, end, reinterpret_cast<char*>(target));
        // The end of the written bytes tells Ice how much of the buffer was used.
        return target + size;
    }
    void fromUTF8(const Ice::Byte* begin, const Ice::Byte* end, std::string& target) const override {
        const auto* first = reinterpret_cast<const char*>(begin);
        const auto* last = reinterpret_cast<const char*>(end);
        // Thrown before the assignment, so a refused text leaves target untouched.
        if (!isUtf8(first, last)) throw IceUtil::IllegalConversionException(__FILE__, __LINE__, NOT_UTF8);
        target.assign(first, last);
    }
};

}  // namespace

void checkIncomingTexts() { Ice::setProcessStringConverter(new Utf8Check()); }

bool RequestGuard::dispatch(Ice::Request& request) {
    try {
        return servant_->ice_dispatch(request);
    } catch (const Ice::StringConversionException&) {
        throw Ice::UnknownException(__FILE__, __LINE__, NOT_UTF8);
    } catch (const Ice::Exception&) {
        throw;  // the middleware's own, and the service's deliberate refusals
    } catch (const std::exception& error) {
        throw failureAnswer(error, request.getCurrent().operation, logger_);
    }
}

Ice::UnknownException failureAnswer(const std::exception& error, const std::string& operation,
                                    const Ice::LoggerPtr& logger) {
    static std::atomic<unsigned long> references{0};
    // The atomic increment is read once, so concurrent failures get different numbers and the log
    // and answer agree.
    const unsigned long reference = ++references;
    if (logger) logger->error("error " + std::to_string(reference) + " in " + operation + ": " + error.what());
    // Tested after logging, so a full store also leaves its log line, though this answer carries
    // no reference.
    if (dynamic_cast<const StoreFull*>(&error)) return Ice::UnknownException(__FILE__, __LINE__, STORE_FULL);
    return Ice::UnknownException(__FILE__, __LINE__,
                                 std::string(INTERNAL_ERROR) + " reference " + std::to_string(reference));
}

}  // namespace ambrix::server
