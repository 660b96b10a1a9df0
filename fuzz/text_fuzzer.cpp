// SPDX-License-Identifier: MIT
// Code-page conversion under arbitrary bytes. Oracle: a reference conversion
// with iconv into an ample buffer, GB2312's "·" and "—" read as the library
// reads them (U+00B7 and U+2014 on the wire, where iconv's table has U+30FB
// and U+2015). Where it succeeds the library must give exactly its result;
// where it fails the library must give the source back unchanged. Either
// way the result is a terminated heap buffer.
#include "records.h"
#include "text.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iconv.h>
#include <string>

namespace {

// The full conversion, or false when iconv rejects the source.
bool iconvAll(const char* from, const char* to, const std::string& source, std::string& result) {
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

// `text` with every `from` replaced by `to`.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

const char* const TABLE_DOT = "\xe3\x83\xbb", *const COMMON_DOT = "\xc2\xb7";       // A1A4
const char* const TABLE_DASH = "\xe2\x80\x95", *const COMMON_DASH = "\xe2\x80\x94";  // A1AA

// The reference conversion between the wire and the callers' GB2312.
bool reference(const char* from, const char* to, const std::string& source, std::string& result) {
    if (std::strcmp(to, ambrix::WIRE_CODE) == 0) {
        if (!iconvAll(from, to, source, result)) return false;
        result = replaced(replaced(result, TABLE_DOT, COMMON_DOT), TABLE_DASH, COMMON_DASH);
        return true;
    }
    return iconvAll(from, to, replaced(replaced(source, COMMON_DOT, TABLE_DOT), COMMON_DASH, TABLE_DASH), result);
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
