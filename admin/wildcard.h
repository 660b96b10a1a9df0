// SPDX-License-Identifier: MIT
// Shell-style wildcards over Unicode characters, whatever the locale.
#pragma once

#include <string_view>

namespace admin {

// Whether the UTF-8 `text` matches `pattern` as a whole: `*` any run of
// characters, `?` one character, `[...]` one of a set of characters and
// ranges (`[!...]` or `[^...]` one not in it; `]` first stands for itself;
// a `[` without its `]` is itself), `\` makes the next character plain.
// Characters are code points, not bytes: `?` matches "张" as one. A byte
// that is not UTF-8 counts as a character of its own.
bool wildcardMatch(std::string_view pattern, std::string_view text);

}  // namespace admin
