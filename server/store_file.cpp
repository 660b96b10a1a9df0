#include "store_file.h"

#include <cerrno>
#include <sys/stat.h>

namespace ambrix::server {

StoreFile inspectStoreFile(const std::string& path) {
    if (path.empty() || path == ":memory:") return StoreFile::Present;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return errno == ENOENT ? StoreFile::Missing : StoreFile::Present;
    return S_ISREG(info.st_mode) && info.st_size == 0 ? StoreFile::Empty : StoreFile::Present;
}

}  // namespace ambrix::server
