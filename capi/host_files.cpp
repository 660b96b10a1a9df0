// SPDX-License-Identifier: MIT
#include "host_files.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ambrix {

std::string configFileProblem(const std::string& path) noexcept {
    try {
        // O_NONBLOCK: opening a FIFO without a writer must not wait.
        int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) return {};  // the middleware's load reports it as before
        struct stat info {};
        // Examines the open descriptor and not the path, so the answer concerns the very file that
        // was opened.
        int statted = ::fstat(fd, &info);
        ::close(fd);
        if (statted != 0) return "cannot examine configuration file " + path;
        // Comes before the size test because st_size has a dependable meaning for regular files
        // only.
        if (!S_ISREG(info.st_mode)) return "configuration file " + path + " is not a regular file";
        // The limit itself is accepted: 1048576 bytes pass, 1048577 do not.
        if (static_cast<unsigned long long>(info.st_size) > MAX_CONFIG_BYTES)
            return "configuration file " + path + " is larger than 1 MiB";
        return {};
    } catch (...) {
        return "configuration file check failed";
    }
}

int openRegularForAppend(const char* path) noexcept {
    // Mode 0600 applies only when the file is created here; an existing file keeps its own.
    int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600);
    if (fd < 0) return -1;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(fd);
        return -1;
    }
    // The caller now owns the descriptor and has to close it.
    return fd;
}

}  // namespace ambrix
