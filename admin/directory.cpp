// SPDX-License-Identifier: MIT
// ambrix-admin export / import: the whole directory as a seed document.
#include "command.h"

#include "output_file.h"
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

// The text into `file`, made for the output `path` (the export holds password hashes).
void writeText(const std::string& file, const std::string& text, const std::string& path) {
    int fd = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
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
    if (::close(fd) != 0 && good) {
        good = false;
        why = errno;
    }
    if (!good) throw Failure(EXIT_FAILED, path + ": " + std::strerror(why));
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
        writeOutput(args.operands[0], context.storeLocation(),
                    [&](const std::string& file) { writeText(file, text, args.operands[0]); });
    return EXIT_OK;
}

// An import's faults are the file's, whatever rule it breaks: exit 1, as
// for a malformed file, in both modes (a --replace meets them as it streams).
SeedCounts mergeFile(Context& context, const std::string& path, HashCost cost) {
    // A part is small and its references may point into the store: it is
    // read whole, before the store is opened, and merged by id.
    Directory d;
    try {
        d = parseSeed(readInput(path), cost, SeedScope::Part);
    } catch (const SeedError& e) {
        throw Failure(EXIT_FAILED, path + ": " + e.what());
    }
    try {
        context.store(true).mergeDirectory(d);
    } catch (const DirectoryRefusal& e) {
        throw Failure(EXIT_FAILED, path + ": " + e.what());
    }
    return {d.users.size(), d.groups.size(), d.memberships.size(), d.organisations.size(), d.entries.size()};
}

SeedCounts replaceByFile(Context& context, const std::string& path, HashCost cost) {
    // The whole directory is streamed into the store as it is read; a file
    // that does not open makes no store.
    std::ifstream file;
    std::istream& in = openInput(path, file);
    Store& store = context.store(true);
    try {
        return importSeed(store, in, cost);
    } catch (const SeedError& e) {
        refuseFailedStdin(path);
        throw Failure(EXIT_FAILED, path + ": " + e.what());
    }
}

int importDirectory(Context& context, const Arguments& args) {
    bool merge = args.flag("--merge");
    if (merge == args.flag("--replace")) throw Failure(EXIT_USAGE, "import: give --merge or --replace");
    const std::string& path = args.operands[0];
    HashCost cost = context.hashCost();
    SeedCounts counts;
    try {
        counts = merge ? mergeFile(context, path, cost) : replaceByFile(context, path, cost);
    } catch (...) {
        context.discardStoreMadeHere();
        throw;
    }
    context.keepStoreMadeHere();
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
