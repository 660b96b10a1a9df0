// SPDX-License-Identifier: MIT
// The terminal side of the tool: its encoding, conversion to and from the
// library's code set (abx_CodePage), display width and secret input.
#pragma once

#include <string>

namespace tool {

// The terminal's code set, from the locale (LC_ALL, LC_CTYPE, LANG). A C or
// POSIX locale is taken as C.UTF-8 where that locale exists.
class Terminal {
public:
    Terminal();
    const std::string& codeset() const { return codeset_; }
    // The library's code set, as abx_CodePage names it (GB2312 until set).
    void setLibraryCodeSet(const std::string& name);
    const std::string& libraryCodeSet() const { return library_; }

    // A command-line or input text in the terminal's encoding, in the
    // library's code set. False when it is not valid in the terminal's
    // encoding or has no form in the library's.
    bool toLocal(const std::string& text, std::string& local) const;
    // A text from the library, for the terminal. Bytes that are not of the
    // library's code set (a text the library passed on unconverted) go out
    // as they are.
    std::string fromLocal(const char* local) const;
    // A text from the library in UTF-8, for JSON; "" for NULL. Bytes that are
    // of neither code set are left for the JSON writer to replace.
    std::string toUtf8(const char* local) const;
    // Columns the terminal text takes on screen.
    int width(const std::string& text) const;

private:
    std::string codeset_;
    std::string library_ = "GB2312";
    bool passThrough_ = false;  // the terminal speaks the library's code set
};

// A line from standard input without its line end; false at end of input.
bool readLine(std::string& line);
// A password typed at the controlling terminal, without echo. False when
// there is no terminal to ask, or when input ends (Ctrl-D) before the line
// does: the prompt is abandoned, nothing of it kept. `ended`, where given,
// tells the second case from the first.
bool promptSecret(const std::string& prompt, std::string& secret, bool* ended = nullptr);
// Overwrites a secret before its memory is given back.
void wipe(std::string& secret);

}  // namespace tool
