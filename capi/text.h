// Code-page conversion between the callers' GB2312 and the wire's UTF-8.
#pragma once

#include <cstddef>
#include <string>

namespace ambrix {

inline constexpr const char LOCALE_CODE[] = "GB2312";
inline constexpr const char WIRE_CODE[] = "UTF-8";

// Converts `length` bytes of `source` from one code page to another into a new
// NUL-terminated buffer from malloc (release with free). A source the
// converter rejects is reported through perror and returned unconverted; a
// code page that cannot be opened returns the source unconverted, silently.
// Throws std::bad_alloc when the heap is exhausted.
char* convert(const char* from, const char* to, const char* source, std::size_t length);

// GB2312 to UTF-8, and back; both as convert.
char* encode(const char* local, std::size_t length);
char* decode(const char* wire, std::size_t length);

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

}  // namespace ambrix
