// SPDX-License-Identifier: MIT
// Code-set conversion between the callers' code set (GB2312 unless the
// configuration's abx.CodePage names another) and the wire's UTF-8.
#pragma once

#include <cstddef>
#include <string>

namespace ambrix {

// The callers' code set when the configuration names none.
inline constexpr const char LOCALE_CODE[] = "GB2312";
inline constexpr const char WIRE_CODE[] = "UTF-8";

// The code sets callers may choose. GB18030 holds every character and is
// byte for byte GB2312 on GB2312 text (A1A4 "·" and A1AA "—" are U+00B7 and
// U+2014 in both; GB2312 alone also reads U+30FB and U+2015, its old table's
// forms, as those bytes); with UTF-8 texts cross unconverted.
enum class CodeSet { GB2312, GB18030, UTF8 };

// Reads a value of abx.CodePage (letters in any case, "-" and "_" ignored);
// false for a code set the library does not offer.
bool parseCodeSet(const std::string& name, CodeSet& codeSet);
// The callers' code set: chosen by abx_Init, read by every conversion.
CodeSet localCodeSet() noexcept;
void setLocalCodeSet(CodeSet codeSet) noexcept;
// The name of the callers' code set, as abx_CodePage gives it.
const char* localCodeName() noexcept;

// Converts `length` bytes of `source` from one code page to another into a new
// NUL-terminated buffer from malloc (release with free). A source the
// converter rejects is returned unconverted and noted for the calling
// thread's error (ABX_CONVERSION); nothing is written anywhere. A code page
// that cannot be opened returns the source unconverted.
// Throws std::bad_alloc when the heap is exhausted.
char* convert(const char* from, const char* to, const char* source, std::size_t length);

// The callers' code set to UTF-8, and back; both as convert.
char* encode(const char* local, std::size_t length);
char* decode(const char* wire, std::size_t length);

// One of the library's fixed texts (stored as GB2312 bytes) in the callers'
// code set.
std::string localized(const char* gb2312);

// While one lives on a thread, a text of that thread that does not convert
// is refused instead of passed on: convert throws the C string
// NOT_CONVERTED (writes use it, so that no raw bytes reach the store).
class StrictConversion {
public:
    StrictConversion();
    ~StrictConversion();
    StrictConversion(const StrictConversion&) = delete;
    StrictConversion& operator=(const StrictConversion&) = delete;
};
extern const char* const NOT_CONVERTED;

// The UTF-8 wire form of a caller's NUL-terminated GB2312 text.
std::string toWire(const char* local);

// Thrown by toWire when a request's texts outgrow their RequestBudget.
struct RequestTooLarge {};

// While one lives on a thread, the wire forms toWire makes there count
// against `room` bytes, each with the most its size prefix can take; the
// text that does not fit throws RequestTooLarge. Every argument of a call
// passes toWire before the call is sent, so a request the service would
// close the connection for (its message size limit) is refused unsent.
class RequestBudget {
public:
    explicit RequestBudget(std::size_t room) noexcept;
    ~RequestBudget();
    RequestBudget(const RequestBudget&) = delete;
    RequestBudget& operator=(const RequestBudget&) = delete;

private:
    std::size_t saved_;
};

}  // namespace ambrix
