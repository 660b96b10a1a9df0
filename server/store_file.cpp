// SPDX-License-Identifier: MIT
#include "store_file.h"

#include "store.h"

#include <cerrno>
#include <sys/stat.h>

namespace ambrix::server {

StoreFile inspectStoreFile(const std::string& path) {
    // Not a file: in memory, or a PostgreSQL database (whose backend answers
    // for it).
    if (path.empty() || path == ":memory:" || isPostgresLocation(path)) return StoreFile::Present;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return errno == ENOENT ? StoreFile::Missing : StoreFile::Present;
    return S_ISREG(info.st_mode) && info.st_size == 0 ? StoreFile::Empty : StoreFile::Present;
}

}  // namespace ambrix::server
