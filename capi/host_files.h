// SPDX-License-Identifier: MIT
// Files the library opens inside its host's process, by names that anyone
// may have planted (a FIFO, a device, a huge file): each is opened without
// blocking and used only when it is a regular file.
#pragma once

#include <cstddef>
#include <string>

namespace ambrix {

// The largest configuration file the library reads.
inline constexpr std::size_t MAX_CONFIG_BYTES = 1024 * 1024;

// "" when `path` is a regular file of at most MAX_CONFIG_BYTES that can be
// read; otherwise why not (a fixed text naming the path, for stderr and the
// error log). Never blocks, never throws.
std::string configFileProblem(const std::string& path) noexcept;

// Opens `path` for appending (created with mode 0600, never through a
// symbolic link, never blocking); -1 unless it is a regular file.
int openRegularForAppend(const char* path) noexcept;

}  // namespace ambrix
