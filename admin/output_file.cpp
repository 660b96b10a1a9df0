// SPDX-License-Identifier: MIT
#include "output_file.h"

#include "command.h"

#include "store/postgres_location.h"
#include "store/removed_on_signal.h"
#include "store/sqlite_backup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>

namespace admin {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void cannotWrite(const std::string& path, int error) {
    throw Failure(EXIT_FAILED, path + ": " + std::strerror(error));
}

// Where the output lands: the file `path` leads to through its symbolic
// links, and whether it is written directly (it exists and is no regular
// file, e.g. /dev/stdout, whose link leads to "pipe:[...]", no name).
struct Target {
    std::string path;
    bool direct = false;
};

Target targetOf(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
        if (!S_ISREG(info.st_mode)) return {path, true};
        std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
        if (!real) cannotWrite(path, errno);
        return {real.get(), false};
    }
    if (errno != ENOENT) cannotWrite(path, errno);
    // Missing, or a link to a file not made yet: the name the links end in.
    std::string at = path;
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code error;
        if (!fs::is_symlink(fs::symlink_status(at, error))) return {at, false};
        fs::path link = fs::read_symlink(at, error);
        if (error) cannotWrite(path, error.value());
        at = link.is_absolute() ? link.string() : (fs::path(at).parent_path() / link).string();
    }
    cannotWrite(path, ELOOP);
}

bool writeAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The made file's bytes into the target that is written directly. The
// made file is gone from its folder first: a reader that stops early (a
// pipe into head) ends this process, and must leave no copy behind.
void copyInto(const std::string& from, const std::string& path) {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) cannotWrite(path, errno);
    std::remove(from.c_str());
    int out = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (out < 0) {
        int why = errno;
        ::close(in);
        cannotWrite(path, why);
    }
    char buffer[1 << 16];
    ssize_t n;
    bool good = true;
    while (good && ((n = ::read(in, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)))
        if (n > 0) good = writeAll(out, buffer, static_cast<std::size_t>(n));
    int why = errno;
    good = good && n == 0;
    ::close(in);
    if (::close(out) != 0 && good) {
        good = false;
        why = errno;
    }
    if (!good) cannotWrite(path, why);
}

}  // namespace

void writeOutput(const std::string& path, const std::string& store,
                 const std::function<void(const std::string&)>& fill) {
    const Target target = targetOf(path);
    if (!store.empty() && !ambrix::server::isPostgresLocation(store) &&
        ambrix::server::isSqliteStoreFile(store, target.path))
        throw Failure(EXIT_REFUSED, path + ": that is a file of the store '" + store + "' itself; give another file");
    // Made beside the target, so that the rename stays on its file system;
    // for a target written directly, in the temporary folder.
    const fs::path folder = fs::path(target.path).parent_path();
    std::string temporary =
        (target.direct ? fs::temp_directory_path() / "ambrix-admin" : folder / fs::path(target.path).filename())
            .string() +
        ".partial-XXXXXX";
    // A backup fills it through a rollback journal beside it.
    std::optional<ambrix::server::RemovedOnSignal> removed;
    int fd = -1;
    {
        const ambrix::server::SignalsHeldBack held;
        fd = ::mkstemp(temporary.data());  // mode 0600
        if (fd >= 0) removed.emplace(std::vector<std::string>{temporary, temporary + "-journal"});
    }
    if (fd < 0) cannotWrite(path, errno);
    ::close(fd);
    try {
        fill(temporary);
        if (target.direct) {
            copyInto(temporary, target.path);
        } else if (std::rename(temporary.c_str(), target.path.c_str()) != 0) {
            cannotWrite(path, errno);
        }
    } catch (...) {
        std::remove(temporary.c_str());
        throw;
    }
}

}  // namespace admin
