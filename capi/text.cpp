// SPDX-License-Identifier: MIT
#include "text.h"

#include "errors.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <iconv.h>
#include <memory>
#include <new>
#include <string_view>

namespace ambrix {
namespace {

struct FreeDeleter {
    void operator()(char* p) const { std::free(p); }
};
using Buffer = std::unique_ptr<char, FreeDeleter>;

// One open converter per code-page pair and thread, kept for the thread's
// life: opening a converter costs more than converting a short text, and an
// answer is often many short texts. A kept converter is reset before every
// use (as a fresh one is), so each conversion starts from the initial state
// and gives exactly what a converter opened for it would give. A pair that
// cannot be opened is not kept; the next conversion tries again.
//
// The table itself is trivially destructible, so it stays usable while a
// thread ends; its closer runs at thread exit and from then on every
// conversion of that thread opens and closes a converter of its own.
struct ConverterTable {
    static constexpr std::size_t SLOTS = 4;  // the library uses two pairs
    static constexpr std::size_t NAME = 32;  // longer names are never kept
    struct Slot {
        bool used;
        char from[NAME];
        char to[NAME];
        iconv_t handle;
    };
    Slot slots[SLOTS];
    std::size_t next;
    bool closed;
};
thread_local ConverterTable table;

struct ConverterTableCloser {
    ~ConverterTableCloser() {
        for (ConverterTable::Slot& slot : table.slots)
            if (slot.used) iconv_close(slot.handle);
        table = ConverterTable{};
        table.closed = true;
    }
};
thread_local ConverterTableCloser closer;

const iconv_t NOT_OPENED = reinterpret_cast<iconv_t>(-1);

// A converter for one conversion: the thread's kept one, or, where none can
// be kept, one opened now and closed with the lease.
class Converter {
public:
    Converter(const char* from, const char* to) {
        const bool keepable = !table.closed && std::strlen(from) < ConverterTable::NAME &&
                              std::strlen(to) < ConverterTable::NAME;
        if (keepable) {
            for (ConverterTable::Slot& slot : table.slots)
                if (slot.used && std::strcmp(slot.from, from) == 0 && std::strcmp(slot.to, to) == 0) {
                    handle_ = slot.handle;
                    return;
                }
        }
        handle_ = iconv_open(to, from);
        if (handle_ == NOT_OPENED || !keepable) {
            owned_ = handle_ != NOT_OPENED;
            return;
        }
        (void)&closer;  // registers the closer of this thread
        ConverterTable::Slot* free = nullptr;
        for (ConverterTable::Slot& slot : table.slots)
            if (!slot.used) {
                free = &slot;
                break;
            }
        if (!free) {
            free = &table.slots[table.next++ % ConverterTable::SLOTS];
            iconv_close(free->handle);
        }
        free->used = true;
        std::strcpy(free->from, from);
        std::strcpy(free->to, to);
        free->handle = handle_;
    }
    ~Converter() {
        if (owned_) iconv_close(handle_);
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;
    bool opened() const { return handle_ != NOT_OPENED; }
    iconv_t handle() const { return handle_; }

private:
    iconv_t handle_ = NOT_OPENED;
    bool owned_ = false;
};

}  // namespace

namespace {
thread_local int strictDepth = 0;
}  // namespace

const char* const NOT_CONVERTED = "a text is not valid in the caller's code page; nothing was sent";

StrictConversion::StrictConversion() { ++strictDepth; }
StrictConversion::~StrictConversion() { --strictDepth; }

namespace {

// As convert; `converted` tells whether the converter took the whole source
// (when not, the result is the source as it was).
char* convertNoting(const char* from, const char* to, const char* source, std::size_t length, bool& converted) {
    // Twice the length always holds the other form of a text between UTF-8
    // and GB2312 or GB18030 (a character of n bytes becomes at most 2n: two
    // become three or four, three become two or four, four stay four; single
    // bytes stay single); the extra byte stays zero and terminates the result.
    const std::size_t room = 2 * length;
    Buffer out(static_cast<char*>(std::calloc(room + 1, 1)));
    if (!out) throw std::bad_alloc();
    converted = false;

    Converter converter(from, to);
    if (!converter.opened()) {
        if (length) std::memcpy(out.get(), source, length);
        return out.release();
    }

    iconv(converter.handle(), nullptr, nullptr, nullptr, nullptr);
    char* in = const_cast<char*>(source);
    std::size_t inLeft = length;
    char* dst = out.get();
    std::size_t outLeft = room;
    if (iconv(converter.handle(), &in, &inLeft, &dst, &outLeft) == static_cast<std::size_t>(-1)) {
        if (strictDepth > 0) throw NOT_CONVERTED;
        // The host owns stderr: the failure becomes the calling thread's
        // error code, not a line on a stream. Nothing of the partial
        // conversion is kept: the caller gets the source as it was.
        errors::noteConversionFailure();
        std::memset(out.get(), 0, room + 1);
        if (length) std::memcpy(out.get(), source, length);
        return out.release();
    }
    converted = true;
    return out.release();
}

}  // namespace

char* convert(const char* from, const char* to, const char* source, std::size_t length) {
    bool converted;
    return convertNoting(from, to, source, length, converted);
}

namespace {

// GB2312 (EUC-CN), GB18030 and UTF-8 all hold ASCII as itself: a text of ASCII bytes
// only (identifiers, most attribute names and values) converts to the same
// bytes, so it is copied without a converter. The result is the one iconv
// would give: the same bytes in a buffer of the same size, zero-filled.
char* copyIfAscii(const char* text, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i)
        if (static_cast<unsigned char>(text[i]) >= 0x80) return nullptr;
    char* out = static_cast<char*>(std::calloc(2 * length + 1, 1));
    if (!out) throw std::bad_alloc();
    if (length) std::memcpy(out, text, length);
    return out;
}

}  // namespace

namespace {

// Set under the set-up lock, read by conversions on any thread.
std::atomic<CodeSet> chosenCodeSet{CodeSet::GB2312};

const char* iconvName(CodeSet codeSet) {
    switch (codeSet) {
    case CodeSet::GB18030: return "GB18030";
    case CodeSet::UTF8: return WIRE_CODE;
    case CodeSet::GB2312: break;
    }
    return LOCALE_CODE;
}

// Whether `text` is well-formed UTF-8: no stray or missing continuation
// bytes, no overlong forms, no surrogates, nothing beyond U+10FFFF.
bool isUTF8(const char* text, std::size_t length) {
    const auto* byte = reinterpret_cast<const unsigned char*>(text);
    for (std::size_t i = 0; i < length;) {
        const unsigned char lead = byte[i];
        std::size_t more;
        unsigned char low = 0x80, high = 0xbf;  // the range of the second byte
        if (lead < 0x80) more = 0;
        else if (lead >= 0xc2 && lead <= 0xdf) more = 1;
        else if (lead >= 0xe0 && lead <= 0xef) {
            more = 2;
            if (lead == 0xe0) low = 0xa0;       // overlong
            if (lead == 0xed) high = 0x9f;      // surrogates
        } else if (lead >= 0xf0 && lead <= 0xf4) {
            more = 3;
            if (lead == 0xf0) low = 0x90;       // overlong
            if (lead == 0xf4) high = 0x8f;      // beyond U+10FFFF
        } else return false;
        if (length - i <= more) return false;
        for (std::size_t k = 1; k <= more; ++k) {
            const unsigned char next = byte[i + k];
            if (k == 1 ? (next < low || next > high) : (next < 0x80 || next > 0xbf)) return false;
        }
        i += more + 1;
    }
    return true;
}

// UTF-8 callers share the wire's code set: their texts cross as they are.
char* copyAll(const char* text, std::size_t length) {
    char* out = static_cast<char*>(std::calloc(2 * length + 1, 1));
    if (!out) throw std::bad_alloc();
    if (length) std::memcpy(out, text, length);
    return out;
}

// GB2312's table (glibc's, like the older one) reads A1A4 "·" as U+30FB and
// A1AA "—" as U+2015, where GB18030, the Windows code page for Chinese and
// UTF-8 applications have U+00B7 and U+2014: the only characters of GB2312
// on which they part. GB2312 callers take the common reading: their A1A4 and
// A1AA reach the wire as U+00B7 and U+2014, and both readings come back as
// A1A4 and A1AA, so what they stored before still reads back as they wrote it.
struct Mark {
    std::string_view table;   // UTF-8 of GB2312's table, which iconv gives and takes
    std::string_view common;  // UTF-8 of the common reading
};
constexpr Mark PARTING_MARKS[] = {
    {"\xe3\x83\xbb", "\xc2\xb7"},      // A1A4: U+30FB, U+00B7
    {"\xe2\x80\x95", "\xe2\x80\x94"},  // A1AA: U+2015, U+2014
};

// Whether a UTF-8 text holds a mark in the reading `side` names.
bool holdsMark(std::string_view text, std::string_view Mark::*side) {
    for (const Mark& mark : PARTING_MARKS)
        if (text.find(mark.*side) != std::string_view::npos) return true;
    return false;
}

// A UTF-8 text with every mark in the reading `from` turned into `to`.
std::string withMarks(std::string_view text, std::string_view Mark::*from, std::string_view Mark::*to) {
    std::string out;
    out.reserve(text.size() + text.size() / 2);
    for (std::size_t i = 0; i < text.size();) {
        const Mark* found = nullptr;
        for (const Mark& mark : PARTING_MARKS)
            if (text.compare(i, (mark.*from).size(), mark.*from) == 0) found = &mark;
        if (found) {
            out += found->*to;
            i += (found->*from).size();
        } else {
            out += text[i++];
        }
    }
    return out;
}

char* gb2312ToWire(const char* local, std::size_t length) {
    bool converted;
    Buffer out(convertNoting(LOCALE_CODE, WIRE_CODE, local, length, converted));
    const std::string_view text(out.get());
    if (!converted || !holdsMark(text, &Mark::table)) return out.release();
    // The common reading is never longer: it fits where the table's was.
    const std::string wire = withMarks(text, &Mark::table, &Mark::common);
    std::memcpy(out.get(), wire.data(), wire.size());
    std::memset(out.get() + wire.size(), 0, text.size() - wire.size());
    return out.release();
}

char* wireToGb2312(const char* wire, std::size_t length) {
    const std::string_view text(wire, length);
    if (!holdsMark(text, &Mark::common)) return convert(WIRE_CODE, LOCALE_CODE, wire, length);
    const std::string tabled = withMarks(text, &Mark::common, &Mark::table);
    bool converted;
    Buffer out(convertNoting(WIRE_CODE, LOCALE_CODE, tabled.data(), tabled.size(), converted));
    // A text that does not convert is handed on as it came, marks and all.
    return converted ? out.release() : copyAll(wire, length);
}

}  // namespace

bool parseCodeSet(const std::string& name, CodeSet& codeSet) {
    std::string key;
    for (char c : name)
        if (c != '-' && c != '_') key += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (key == "GB2312") codeSet = CodeSet::GB2312;
    else if (key == "GB18030") codeSet = CodeSet::GB18030;
    else if (key == "UTF8") codeSet = CodeSet::UTF8;
    else return false;
    return true;
}

CodeSet localCodeSet() noexcept { return chosenCodeSet.load(std::memory_order_relaxed); }
void setLocalCodeSet(CodeSet codeSet) noexcept { chosenCodeSet.store(codeSet, std::memory_order_relaxed); }
const char* localCodeName() noexcept { return iconvName(localCodeSet()); }

char* encode(const char* local, std::size_t length) {
    const CodeSet codeSet = localCodeSet();
    if (codeSet == CodeSet::UTF8) {
        // A text that is no UTF-8 has no form on the wire either: a write
        // refuses it, a read passes it on as under the other code sets.
        if (!isUTF8(local, length)) {
            if (strictDepth > 0) throw NOT_CONVERTED;
            errors::noteConversionFailure();
        }
        return copyAll(local, length);
    }
    if (char* copy = copyIfAscii(local, length)) return copy;
    if (codeSet == CodeSet::GB2312) return gb2312ToWire(local, length);
    return convert(iconvName(codeSet), WIRE_CODE, local, length);
}

char* decode(const char* wire, std::size_t length) {
    const CodeSet codeSet = localCodeSet();
    if (codeSet == CodeSet::UTF8) return copyAll(wire, length);
    if (char* copy = copyIfAscii(wire, length)) return copy;
    if (codeSet == CodeSet::GB2312) return wireToGb2312(wire, length);
    return convert(WIRE_CODE, iconvName(codeSet), wire, length);
}

std::string localized(const char* gb2312) {
    // GB18030 is GB2312 on every GB2312 text.
    if (localCodeSet() != CodeSet::UTF8) return gb2312;
    Buffer text(convert(LOCALE_CODE, WIRE_CODE, gb2312, std::strlen(gb2312)));
    return std::string(text.get());
}

namespace {
// No budget: every text fits.
thread_local std::size_t requestRoom = SIZE_MAX;
// The largest size prefix of a string in the encoding (one byte, or 255 and
// four bytes), also enough for a sequence's count.
constexpr std::size_t SIZE_PREFIX = 5;
}  // namespace

RequestBudget::RequestBudget(std::size_t room) noexcept : saved_(requestRoom) { requestRoom = room; }
RequestBudget::~RequestBudget() { requestRoom = saved_; }

std::string toWire(const char* local) {
    Buffer wire(encode(local, std::strlen(local)));
    std::string text(wire.get());
    if (requestRoom != SIZE_MAX) {
        const std::size_t cost = text.size() + SIZE_PREFIX;
        if (cost > requestRoom) throw RequestTooLarge();
        requestRoom -= cost;
    }
    return text;
}

}  // namespace ambrix
