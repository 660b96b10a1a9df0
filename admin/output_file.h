// SPDX-License-Identifier: MIT
// Writing a file that holds password hashes (export, backup): mode 0600,
// complete or not at all, through symbolic links, never over the store.
#pragma once

#include <functional>
#include <string>

namespace admin {

// Writes the file `path` that `fill` makes: `fill` is given the name of an
// empty file of mode 0600 to write. A regular file (or a new one) gets it
// by a rename beside it, so `path` is the whole output or untouched; a
// symbolic link is followed to its target, which is written instead; a
// target that is no regular file (a FIFO, a terminal, /dev/stdout) is
// written directly. `store` is the Ambrix.Store value: a file of an SQLite
// store is refused (Failure EXIT_REFUSED) before anything is written.
// Throws Failure(EXIT_FAILED) when the file cannot be written.
void writeOutput(const std::string& path, const std::string& store,
                 const std::function<void(const std::string&)>& fill);

}  // namespace admin
