// SPDX-License-Identifier: MIT
// Code-page conversion under arbitrary bytes. Oracle: a reference conversion
// with iconv into an ample buffer. Where it succeeds the library must give
// exactly its result; where it fails the library must give the source back
// unchanged. Either way the result is a terminated heap buffer.
#include "records.h"
#include "text.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iconv.h>
#include <string>

namespace {

// The full conversion, or false when iconv rejects the source.
bool reference(const char* from, const char* to, const std::string& source, std::string& result) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) std::abort();
    std::string out(4 * source.size() + 16, '\0');
    char* in = const_cast<char*>(source.data());
    std::size_t inLeft = source.size();
    char* dst = &out[0];
    std::size_t outLeft = out.size();
    bool ok = iconv(cd, &in, &inLeft, &dst, &outLeft) != static_cast<std::size_t>(-1);
    iconv_close(cd);
    if (ok) result.assign(out.data(), out.size() - outLeft);
    return ok;
}

// The library's result as far as a C caller sees it (up to the first zero).
std::string seen(char* converted) {
    if (!converted) std::abort();
    std::string text(converted);
    std::free(converted);
    return text;
}

void check(const char* from, const char* to, const std::string& source, char* converted) {
    const std::string got = seen(converted);
    std::string expected;
    if (!reference(from, to, source, expected)) expected = source;
    // A zero byte inside ends the C text.
    expected = std::string(expected.c_str());
    if (got != expected) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Rejected sources are reported through perror; keep the run quiet.
    // (libFuzzer and the sanitizers write to the descriptor, not to this.)
    stderr = std::fopen("/dev/null", "w");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string source(reinterpret_cast<const char*>(data), size);

    check(ambrix::LOCALE_CODE, ambrix::WIRE_CODE, source, ambrix::encode(source.data(), source.size()));
    check(ambrix::WIRE_CODE, ambrix::LOCALE_CODE, source, ambrix::decode(source.data(), source.size()));

    // Round trips of what converts cleanly.
    std::string wire, back;
    if (source.find('\0') == std::string::npos &&
        reference(ambrix::LOCALE_CODE, ambrix::WIRE_CODE, source, wire)) {
        if (ambrix::toWire(source.c_str()) != wire) std::abort();
        if (seen(ambrix::decode(wire.data(), wire.size())) != source) std::abort();
    }

    // An empty answer, or one whose local form starts with a zero, is NULL.
    char* local = String_to_CStr(source);
    std::string expected;
    if (!reference(ambrix::WIRE_CODE, ambrix::LOCALE_CODE, source, expected)) expected = source;
    if ((local == nullptr) != (expected.empty() || expected[0] == '\0')) std::abort();
    if (local && expected.compare(0, std::strlen(local), local) != 0) std::abort();
    std::free(local);
    return 0;
}
