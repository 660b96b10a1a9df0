// SPDX-License-Identifier: MIT
// Checks of the configuration the library hands to its communicator, made
// before the middleware sees it: what the middleware would only warn about
// (on stderr, quoting the line or the value) or silently replace with its
// own default is refused instead, naming only a line number or a property.
#pragma once

#include <Ice/Properties.h>

#include <string>

namespace ambrix {

// "" when every line of the file at `path` is blank, a comment or a
// `key=value` property as the middleware's property files have them ('#'
// starts a comment, '\' escapes '#', '=' and itself); otherwise a fixed
// text naming the first line that is not, by its number only (never its
// text, which may hold a password). A file that cannot be read gives ""
// (loading it reports that). Never throws.
std::string configLineProblem(const std::string& path) noexcept;

// "" when every numeric setting the library relies on is unset or a whole
// number; otherwise a fixed text naming the first property that is not.
std::string numericPropertyProblem(const Ice::PropertiesPtr& properties);

}  // namespace ambrix
