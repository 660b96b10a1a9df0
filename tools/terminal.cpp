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

constexpr const char LOCAL_CODE[] = "GB2312";

// Converts all of `in`; false at the first byte the converter rejects.
bool iconvert(const char* from, const char* to, const std::string& in, std::string& out) {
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
        if (done == static_cast<size_t>(-1) && errno == E2BIG) continue;
        if (done == static_cast<size_t>(-1)) ok = false;
        if (!ok || left == 0) break;
    }
    iconv_close(cd);
    return ok;
}

// Length of the valid UTF-8 sequence at p (at most n bytes), 0 if invalid.
size_t utf8Sequence(const unsigned char* p, size_t n) {
    if (p[0] < 0x80) return 1;
    size_t len = p[0] >= 0xf0 ? 4 : p[0] >= 0xe0 ? 3 : p[0] >= 0xc2 ? 2 : 0;
    if (len == 0 || len > n || p[0] > 0xf4) return 0;
    for (size_t i = 1; i < len; ++i)
        if ((p[i] & 0xc0) != 0x80) return 0;
    if (len == 3 && ((p[0] == 0xe0 && p[1] < 0xa0) || (p[0] == 0xed && p[1] >= 0xa0))) return 0;
    if (len == 4 && ((p[0] == 0xf0 && p[1] < 0x90) || (p[0] == 0xf4 && p[1] >= 0x90))) return 0;
    return len;
}

std::string sanitizeUtf8(const std::string& in) {
    std::string out;
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    size_t n = in.size();
    while (n > 0) {
        size_t len = utf8Sequence(p, n);
        if (len == 0) {
            out += "\xef\xbf\xbd";
            len = 1;
        } else {
            out.append(reinterpret_cast<const char*>(p), len);
        }
        p += len;
        n -= len;
    }
    return out;
}

std::string normalized(const char* codeset) {
    std::string name;
    for (const char* c = codeset; *c; ++c)
        if (*c != '-' && *c != '_') name += static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
    return name;
}

// The terminal's settings while a secret is typed, restored on a signal.
struct termios savedTerminal;
int secretFd = -1;

void restoreAndRaise(int signal) {
    if (secretFd >= 0) tcsetattr(secretFd, TCSAFLUSH, &savedTerminal);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

}  // namespace

Terminal::Terminal() {
    std::setlocale(LC_ALL, "");
    const std::string ctype = std::setlocale(LC_CTYPE, nullptr);
    if (ctype == "C" || ctype == "POSIX") std::setlocale(LC_CTYPE, "C.UTF-8");
    codeset_ = nl_langinfo(CODESET);
    const std::string name = normalized(codeset_.c_str());
    passThrough_ = name == "GB2312" || name == "EUCCN";
}

bool Terminal::toLocal(const std::string& text, std::string& local) const {
    if (passThrough_) {
        local = text;
        return true;
    }
    return iconvert(codeset_.c_str(), LOCAL_CODE, text, local);
}

std::string Terminal::fromLocal(const char* local) const {
    if (!local) return std::string();
    std::string in(local), out;
    if (passThrough_ || !iconvert(LOCAL_CODE, codeset_.c_str(), in, out)) return in;
    return out;
}

int Terminal::width(const std::string& text) const {
    std::mbstate_t state{};
    const char* source = text.c_str();
    std::vector<wchar_t> wide(text.size() + 1);
    size_t count = std::mbsrtowcs(wide.data(), &source, wide.size(), &state);
    if (count == static_cast<size_t>(-1)) return static_cast<int>(text.size());
    int columns = wcswidth(wide.data(), count);
    return columns < 0 ? static_cast<int>(count) : columns;
}

std::string jsonString(const char* local) {
    std::string utf8;
    if (local && !iconvert(LOCAL_CODE, "UTF-8", local, utf8)) utf8 = sanitizeUtf8(local);
    std::string out = "\"";
    for (unsigned char c : utf8) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\u%04x", c);
                out += escape;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

bool readLine(std::string& line) {
    if (!std::getline(std::cin, line)) return false;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
}

bool promptSecret(const std::string& prompt, std::string& secret) {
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
    if (::write(fd, prompt.data(), prompt.size()) < 0) {}
    tcsetattr(fd, TCSAFLUSH, &quiet);
    secret.clear();
    secret.reserve(256);
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') secret += c;
    tcsetattr(fd, TCSAFLUSH, &savedTerminal);
    secretFd = -1;
    std::signal(SIGINT, oldInt);
    std::signal(SIGTERM, oldTerm);
    std::signal(SIGHUP, oldHup);
    ::close(fd);
    if (!secret.empty() && secret.back() == '\r') secret.pop_back();
    return true;
}

void wipe(std::string& secret) {
    explicit_bzero(secret.data(), secret.size());
    secret.clear();
}

}  // namespace tool
