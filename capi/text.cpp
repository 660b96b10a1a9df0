#include "text.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iconv.h>
#include <memory>
#include <new>

namespace ambrix {
namespace {

struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<char, FreeDeleter>;

struct Converter {
    iconv_t handle;
    Converter(const char* from, const char* to) : handle(iconv_open(to, from)) {}
    ~Converter() {
        if (opened()) iconv_close(handle);
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;
    bool opened() const { return handle != reinterpret_cast<iconv_t>(-1); }
};

}  // namespace

char* convert(const char* from, const char* to, const char* source, std::size_t length) {
    // Twice the length always holds the other form of a GB2312 or UTF-8 text
    // (two bytes become at most three, single bytes stay single); the extra
    // byte stays zero and terminates the result.
    const std::size_t room = 2 * length;
    Buffer out(static_cast<char*>(std::calloc(room + 1, 1)));
    if (!out) throw std::bad_alloc();

    Converter converter(from, to);
    if (!converter.opened()) {
        if (length) std::memcpy(out.get(), source, length);
        return out.release();
    }

    iconv(converter.handle, nullptr, nullptr, nullptr, nullptr);
    char* in = const_cast<char*>(source);
    std::size_t inLeft = length;
    char* dst = out.get();
    std::size_t outLeft = room;
    if (iconv(converter.handle, &in, &inLeft, &dst, &outLeft) == static_cast<std::size_t>(-1)) {
        std::perror("iconv error\n");
        // Nothing of the partial conversion is kept: the caller gets the
        // source as it was.
        std::memset(out.get(), 0, room + 1);
        if (length) std::memcpy(out.get(), source, length);
    }
    return out.release();
}

char* encode(const char* local, std::size_t length) {
    return convert(LOCALE_CODE, WIRE_CODE, local, length);
}

char* decode(const char* wire, std::size_t length) {
    return convert(WIRE_CODE, LOCALE_CODE, wire, length);
}

std::string toWire(const char* local) {
    Buffer wire(encode(local, std::strlen(local)));
    return std::string(wire.get());
}

}  // namespace ambrix
