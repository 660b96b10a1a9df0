// SPDX-License-Identifier: MIT
#include "terminal.h"

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstring>
#include <cstdio>
#include <cwchar>
#include <cctype>
#include <fcntl.h>
#include <iconv.h>
#include <iostream>
#include <langinfo.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace tool {
namespace {

// Converts all of `in`; false at the first byte the converter rejects.
bool iconvert(const char* from, const char* to, const std::string& in, std::string& out) {
    // iconv_open takes the target code set first, the reverse of this function's parameters.
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    out.clear();
    char buffer[512];
    char* source = const_cast<char*>(in.data());
    size_t left = in.size();
    bool ok = true;
    for (;;) {
        char* target = buffer;
        size_t room = sizeof buffer;
        size_t done = left ? iconv(cd, &source, &left, &target, &room) : iconv(cd, nullptr, nullptr, &target, &room);
        out.append(buffer, static_cast<size_t>(target - buffer));
        // A full buffer is not a failure: its bytes have been appended and iconv has advanced
        // source and left, so the next turn carries on from there.
        if (done == static_cast<size_t>(-1) && errno == E2BIG) continue;
        // On other errors out keeps the part already converted, so callers must go by the return
        // value.
        if (done == static_cast<size_t>(-1)) ok = false;
        if (!ok || left == 0) break;
    }
    iconv_close(cd);
    return ok;
}

// Makes spellings comparable: "utf-8" and "UTF_8" both become "UTF8". The result is only compared;
// iconv gets the names as they were given.
std::string normalized(const char* codeset) {
    std::string name;
    for (const char* c = codeset; *c; ++c)
        if (*c != '-' && *c != '_') name += static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
    return name;
}

bool isGb2312(const char* codeset) {
    const std::string name = normalized(codeset);
    return name == "GB2312" || name == "EUCCN";
}

// GB2312's table reads A1A4 "·" and A1AA "—" as U+30FB and U+2015, where the
// library, GB18030 and UTF-8 applications have U+00B7 and U+2014. Texts to
// and from the library's GB2312 go through UTF-8 with those two turned, so
// that the terminal shows and takes the marks that everyone else means.
std::string turned(std::string text, bool toCommon) {
    static const char* const PARTING[][2] = {{"\xe3\x83\xbb", "\xc2\xb7"}, {"\xe2\x80\x95", "\xe2\x80\x94"}};
    for (const auto& mark : PARTING) {
        const std::string from = mark[toCommon ? 0 : 1], to = mark[toCommon ? 1 : 0];
        for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
            text.replace(at, from.size(), to);
    }
    return text;
}

// As iconvert, with GB2312 on one side only read as the library reads it.
bool convertText(const char* from, const char* to, const std::string& in, std::string& out) {
    if (isGb2312(from) == isGb2312(to)) return iconvert(from, to, in, out);
    if (isGb2312(from)) {
        std::string utf8;
        if (!iconvert(from, "UTF-8", in, utf8)) return false;
        utf8 = turned(std::move(utf8), true);
        if (normalized(to) != "UTF8") return iconvert("UTF-8", to, utf8, out);
        out = std::move(utf8);
        return true;
    }
    std::string utf8 = in;
    if (normalized(from) != "UTF8" && !iconvert(from, "UTF-8", in, utf8)) return false;
    return iconvert("UTF-8", to, turned(std::move(utf8), false), out);
}

// The terminal's settings while a secret is typed, restored on a signal.
struct termios savedTerminal;
// -1 while no secret is being typed; savedTerminal is applied by the handler only when this is a
// descriptor.
int secretFd = -1;

void restoreAndRaise(int signal) {
    if (secretFd >= 0) tcsetattr(secretFd, TCSAFLUSH, &savedTerminal);
    // With the default action back in place, raising the signal again ends the process by that
    // signal, as its parent expects.
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

}  // namespace

Terminal::Terminal() {
    std::setlocale(LC_ALL, "");
    const std::string ctype = std::setlocale(LC_CTYPE, nullptr);
    // Only the character type changes, so that non-ASCII text can be measured and converted under
    // a plain C locale. It must precede nl_langinfo, which reports the current locale.
    if (ctype == "C" || ctype == "POSIX") std::setlocale(LC_CTYPE, "C.UTF-8");
    codeset_ = nl_langinfo(CODESET);
    setLibraryCodeSet(library_);
}

void Terminal::setLibraryCodeSet(const std::string& name) {
    library_ = name;
    std::string terminal = normalized(codeset_.c_str());
    // EUC-CN is the usual encoding of GB2312, so the two names count as the same code set and no
    // conversion is made.
    if (terminal == "EUCCN") terminal = "GB2312";
    passThrough_ = terminal == normalized(library_.c_str());
}

bool Terminal::toLocal(const std::string& text, std::string& local) const {
    if (passThrough_) {
        local = text;
        return true;
    }
    return convertText(codeset_.c_str(), library_.c_str(), text, local);
}

std::string Terminal::fromLocal(const char* local) const {
    if (!local) return std::string();
    std::string in(local), out;
    if (passThrough_ || !convertText(library_.c_str(), codeset_.c_str(), in, out)) return in;
    return out;
}

std::string Terminal::toUtf8(const char* local) const {
    if (!local) return std::string();
    std::string in(local), out;
    if (normalized(library_.c_str()) == "UTF8" || !convertText(library_.c_str(), "UTF-8", in, out)) return in;
    return out;
}

int Terminal::width(const std::string& text) const {
    std::mbstate_t state{};
    const char* source = text.c_str();
    // A wide character takes at least one byte, so this many elements hold the text and its
    // terminator.
    std::vector<wchar_t> wide(text.size() + 1);
    size_t count = std::mbsrtowcs(wide.data(), &source, wide.size(), &state);
    // Invalid text is measured in bytes, and text with unprintable characters, for which wcswidth
    // returns -1, in characters.
    if (count == static_cast<size_t>(-1)) return static_cast<int>(text.size());
    int columns = wcswidth(wide.data(), count);
    return columns < 0 ? static_cast<int>(count) : columns;
}

bool readLine(std::string& line) {
    // Fails only when nothing could be read: an empty line succeeds, and so does a last line
    // without a newline.
    if (!std::getline(std::cin, line)) return false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
}

bool promptSecret(const std::string& prompt, std::string& secret, bool* ended) {
    if (ended) *ended = false;
    int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    struct termios quiet;
    if (tcgetattr(fd, &savedTerminal) != 0) {
        ::close(fd);
        return false;
    }
    secretFd = fd;
    auto oldInt = std::signal(SIGINT, restoreAndRaise);
    auto oldTerm = std::signal(SIGTERM, restoreAndRaise);
    auto oldHup = std::signal(SIGHUP, restoreAndRaise);
    quiet = savedTerminal;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    // Echo goes off before the prompt shows: what is typed once it shows is
    // neither echoed nor flushed away.
    tcsetattr(fd, TCSAFLUSH, &quiet);
    if (::write(fd, prompt.data(), prompt.size()) < 0) {}
    secret.clear();
    secret.reserve(256);
    // Only a line end completes the password: Ctrl-D sends what is typed so
    // far, and a second one (or one on an empty line) ends the input.
    bool complete = false;
    for (char c;;) {
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n != 1) break;
        if (c == '\n') {
            complete = true;
            break;
        }
        secret += c;
    }
    // No line end was typed, so none was echoed: the next line starts afresh.
    if (!complete && ::write(fd, "\n", 1) < 0) {}
    tcsetattr(fd, TCSAFLUSH, &savedTerminal);
    secretFd = -1;
    std::signal(SIGINT, oldInt);
    std::signal(SIGTERM, oldTerm);
    std::signal(SIGHUP, oldHup);
    ::close(fd);
    if (!complete) {
        wipe(secret);
        if (ended) *ended = true;
        return false;
    }
    if (!secret.empty() && secret.back() == '\r') secret.pop_back();
    return true;
}

void wipe(std::string& secret) {
    // Must come before clear(), which sets the size to 0. Unlike a plain memset, explicit_bzero is
    // not optimised away.
    explicit_bzero(secret.data(), secret.size());
    secret.clear();
}

}  // namespace tool
