// The terminal side of the tool: its encoding, conversion to and from the
// library's GB2312, JSON text, display width and secret input.
#pragma once

#include <string>

namespace tool {

// The terminal's code set, from the locale (LC_ALL, LC_CTYPE, LANG). A C or
// POSIX locale is taken as C.UTF-8 where that locale exists.
class Terminal {
public:
    Terminal();
    const std::string& codeset() const { return codeset_; }

    // A command-line or input text in the terminal's encoding, as GB2312.
    // False when it is not valid in the terminal's encoding or has no GB2312
    // form.
    bool toLocal(const std::string& text, std::string& local) const;
    // A GB2312 text from the library, for the terminal. Bytes that are not
    // GB2312 (a text the library passed on unconverted) go out as they are.
    std::string fromLocal(const char* local) const;
    // Columns the terminal text takes on screen.
    int width(const std::string& text) const;

private:
    std::string codeset_;
    bool passThrough_;  // the terminal is GB2312 already
};

// A GB2312 text as a JSON string literal (UTF-8, quotes included). Bytes
// that are neither GB2312 nor UTF-8 become U+FFFD.
std::string jsonString(const char* local);

// A line from standard input without its line end; false at end of input.
bool readLine(std::string& line);
// A password typed at the controlling terminal, without echo. False when
// there is no terminal to ask.
bool promptSecret(const std::string& prompt, std::string& secret);
// Overwrites a secret before its memory is given back.
void wipe(std::string& secret);

}  // namespace tool
