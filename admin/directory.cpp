// SPDX-License-Identifier: MIT
// ambrix-admin export / import: the whole directory as a seed document.
#include "command.h"

#include "seed.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>

namespace admin {

using namespace ambrix::server;

namespace {

// Standard input's buffer does not throw: a read that failed ends the text
// early, and would pass for a truncated file.
void refuseFailedStdin(const std::string& path) {
    if (path == "-" && std::ferror(stdin)) throw Failure(EXIT_FAILED, path + ": cannot be read");
}

// Standard input for "-", else `file` opened on `path`.
std::istream& openInput(const std::string& path, std::ifstream& file) {
    if (path == "-") return std::cin;
    file.open(path, std::ios::binary);
    if (!file) throw Failure(EXIT_FAILED, path + ": cannot be read");
    return file;
}

std::string readInput(const std::string& path) {
    std::ifstream file;
    std::istream& in = openInput(path, file);
    // A read that fails (a directory, an I/O error) throws from the stream's
    // buffer; copied with <<, it would pass for an empty file.
    std::string text;
    try {
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure& e) {
        throw Failure(EXIT_FAILED, path + ": " + seedReadFault(e));
    }
    refuseFailedStdin(path);
    return text;
}

// The export holds password hashes: mode 0600, written beside the target
// and renamed into place, so that a failed write leaves no half file.
void writePrivateFile(const std::string& path, const std::string& text) {
    std::string temporary = path + ".partial-XXXXXX";
    int fd = ::mkstemp(temporary.data());
    if (fd < 0) throw Failure(EXIT_FAILED, path + ": " + std::strerror(errno));
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    bool good = done == text.size() && ::fsync(fd) == 0;
    int why = errno;
    ::close(fd);
    if (!good || std::rename(temporary.c_str(), path.c_str()) != 0) {
        why = good ? errno : why;
        std::remove(temporary.c_str());
        throw Failure(EXIT_FAILED, path + ": " + std::strerror(why));
    }
}

int exportDirectory(Context& context, const Arguments& args) {
    std::string text;
    try {
        text = writeSeed(context.store().readDirectory());
    } catch (const nlohmann::json::exception&) {
        throw Failure(EXIT_FAILED, "export: a stored text is not valid UTF-8");
    }
    if (args.operands.empty() || args.operands[0] == "-")
        context.out() << text << std::flush;
    else
        writePrivateFile(args.operands[0], text);
    return EXIT_OK;
}

int importDirectory(Context& context, const Arguments& args) {
    bool merge = args.flag("--merge");
    if (merge == args.flag("--replace")) throw Failure(EXIT_USAGE, "import: give --merge or --replace");
    const std::string& path = args.operands[0];
    HashCost cost = context.hashCost();
    Store& store = context.store(true);
    SeedCounts counts;
    if (merge) {
        // A part is small and its references may point into the store: it
        // is read whole and merged by id.
        Directory d;
        try {
            d = parseSeed(readInput(path), cost, SeedScope::Part);
        } catch (const SeedError& e) {
            throw Failure(EXIT_FAILED, path + ": " + e.what());
        }
        try {
            store.mergeDirectory(d);
        } catch (const DirectoryRefusal& e) {
            throw DirectoryRefusal(e.reason(), path + ": " + e.what());
        }
        counts = {d.users.size(), d.groups.size(), d.memberships.size(), d.organisations.size(), d.entries.size()};
    } else {
        // The whole directory is streamed into the store as it is read.
        std::ifstream file;
        std::istream& in = openInput(path, file);
        try {
            counts = importSeed(store, in, cost);
        } catch (const SeedError& e) {
            refuseFailedStdin(path);
            throw Failure(EXIT_FAILED, path + ": " + e.what());
        }
    }
    context.out() << (merge ? "merged " : "imported ") << path << ": " << counts.users << " users, " << counts.groups
                  << " groups, " << counts.memberships << " memberships, " << counts.organisations
                  << " organisations, " << counts.entries << " entries\n";
    return EXIT_OK;
}

}  // namespace

std::vector<Command> directoryCommands() {
    return {
        {"", "export", "[FILE]", 0, 1, {},
         "the whole directory as a seed file (standard output, or FILE with mode 0600)", exportDirectory, true},
        {"", "import", "FILE", 1, 1, {"--merge", "--replace"},
         "--replace: FILE becomes the directory (tokens end); --merge: FILE's entries are added or replace "
         "those of the same id",
         importDirectory, true},
    };
}

}  // namespace admin
