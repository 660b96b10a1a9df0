// SPDX-License-Identifier: MIT
// Checks of the configuration the library hands to its communicator, made
// before the middleware sees it. A line the middleware skips is named by its
// number only (the middleware's own warning quotes it, and it may hold a
// password); a number it would silently replace with its own default is
// refused, naming the property.
#pragma once

#include <Ice/Logger.h>
#include <Ice/Properties.h>

#include <string>

namespace ambrix {

// "" when every line of the file at `path` is blank, a comment or a
// `key=value` property as the middleware's property files have them ('#'
// starts a comment, '\' escapes '#', '=' and itself); otherwise a fixed
// text naming the first line that is not, by its number only (never its
// text, which may hold a password); the middleware skips such a line. A
// file that cannot be read gives ""
// (loading it reports that). Never throws.
std::string configLineProblem(const std::string& path) noexcept;

// While it lives, the middleware's warning about a property-file line it
// skips is dropped (configLineProblem names the line instead); everything
// else the process's logger is given goes on to it unchanged. The logger in
// place before is put back at the end.
class SkippedLinesUnquoted {
public:
    SkippedLinesUnquoted();
    ~SkippedLinesUnquoted();
    SkippedLinesUnquoted(const SkippedLinesUnquoted&) = delete;
    SkippedLinesUnquoted& operator=(const SkippedLinesUnquoted&) = delete;

private:
    Ice::LoggerPtr before_;
};

// "" when every numeric setting the library relies on is unset or a whole
// number; otherwise a fixed text naming the first property that is not.
std::string numericPropertyProblem(const Ice::PropertiesPtr& properties);

}  // namespace ambrix
