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
#include <ostream>
#include <streambuf>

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

// The file made for the output `path` (the export holds password hashes),
// written through a buffer of its own. A write that fails makes the stream
// fail at once; its reason is kept for the message.
class ExportFile : public std::streambuf {
public:
    ExportFile(const std::string& file, const std::string& path) : path_(path) {
        fd_ = ::open(file.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd_ < 0) fail(errno);
        setp(buffer_, buffer_ + sizeof buffer_);
    }
    ~ExportFile() override {
        if (fd_ >= 0) ::close(fd_);
    }
    ExportFile(const ExportFile&) = delete;
    ExportFile& operator=(const ExportFile&) = delete;

    // The rest written, on the disk and closed; throws Failure otherwise.
    void close() {
        bool good = drain() && ::fsync(fd_) == 0;
        int why = error_ ? error_ : errno;
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0 && good) {
            good = false;
            why = errno;
        }
        if (!good) fail(why);
    }
    // After the stream failed: the write's reason.
    [[noreturn]] void failed() { fail(error_ ? error_ : EIO); }

protected:
    int_type overflow(int_type c) override {
        if (!drain()) return traits_type::eof();
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }
    int sync() override { return drain() ? 0 : -1; }

private:
    bool drain() {
        if (error_) return false;
        const char* data = pbase();
        std::size_t size = static_cast<std::size_t>(pptr() - pbase());
        while (size > 0) {
            ssize_t n = ::write(fd_, data, size);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                error_ = n < 0 ? errno : EIO;
                return false;
            }
            data += n;
            size -= static_cast<std::size_t>(n);
        }
        setp(buffer_, buffer_ + sizeof buffer_);
        return true;
    }
    [[noreturn]] void fail(int why) { throw Failure(EXIT_FAILED, path_ + ": " + std::strerror(why)); }

    const std::string path_;
    int fd_ = -1;
    int error_ = 0;
    char buffer_[1 << 16];
};

// The store's directory as a seed into `out`, as it is read.
void exportInto(Store& store, std::ostream& out) {
    try {
        exportSeed(store, out);
    } catch (const SeedError& e) {
        throw Failure(EXIT_FAILED, std::string("export: ") + e.what());
    }
}

int exportDirectory(Context& context, const Arguments& args) {
    Store& store = context.store();
    if (args.operands.empty() || args.operands[0] == "-") {
        try {
            exportInto(store, context.out());
        } catch (const std::ios_base::failure&) {
            throw Failure(EXIT_FAILED, "cannot write the output");
        }
        context.out() << std::flush;
        return EXIT_OK;
    }
    const std::string& path = args.operands[0];
    // Into a file that only takes the place of `path` once it is complete.
    writeOutput(path, context.storeLocation(), [&](const std::string& file) {
        ExportFile sink(file, path);
        std::ostream out(&sink);
        out.exceptions(std::ios::badbit);
        try {
            exportInto(store, out);
        } catch (const std::ios_base::failure&) {
            sink.failed();
        }
        sink.close();
    });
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
