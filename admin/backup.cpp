// SPDX-License-Identifier: MIT
// ambrix-admin backup / restore: whole copies of an SQLite store.
#include "command.h"

#include "output_file.h"
#include "store/postgres_location.h"
#include "store/service_lock.h"
#include "store/sqlite_backup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <optional>
#include <string>

namespace admin {

using namespace ambrix::server;

namespace {

// Copies of a PostgreSQL store are PostgreSQL's own business.
void requireSqlite(const std::string& location, const char* command) {
    if (isPostgresLocation(location))
        throw Failure(EXIT_USAGE, std::string(command) +
                                      ": the store is a PostgreSQL database: back it up with pg_dump and restore "
                                      "it with pg_restore, or copy the directory with export and import");
}

int backup(Context& context, const Arguments& args) {
    std::string location = context.storeLocation();
    requireSqlite(location, "backup");
    // A store must be there (and open) to be copied. One of an older schema
    // is copied as it is: the copy taken before an upgrade.
    std::optional<int> older;
    try {
        context.store();
    } catch (const OutdatedStore& e) {
        older = e.version();
    }
    writeOutput(args.operands[0], location, [&](const std::string& file) {
        try {
            backupSqliteStore(location, file);
        } catch (const StoreError& e) {
            throw Failure(EXIT_FAILED, e.what());
        }
    });
    // Not after the copy itself, when that went to standard output.
    struct stat target {}, out {};
    bool toStdout = ::stat(args.operands[0].c_str(), &target) == 0 && ::fstat(STDOUT_FILENO, &out) == 0 &&
                    target.st_dev == out.st_dev && target.st_ino == out.st_ino;
    const std::string asItIs =
        older ? " as it is (schema version " + std::to_string(*older) + ", older than this program's)" : "";
    (toStdout ? std::cerr : context.out()) << "backed up '" << location << "' to '" << args.operands[0] << "'"
                                           << asItIs << "\n";
    return EXIT_OK;
}

int restore(Context& context, const Arguments& args) {
    std::string location = context.storeLocation();
    requireSqlite(location, "restore");
    context.closeStore();
    // Held until the end: no service starts on the store meanwhile. One
    // that cannot be taken at all (its folder missing or not writable) is a
    // store that does not open.
    std::optional<StoreLock> alone;
    try {
        alone.emplace(location, LockMode::Exclusive);
    } catch (const StoreLocked&) {
        throw;
    } catch (const StoreError& e) {
        throw Failure(EXIT_UNREACHABLE, e.what());
    }
    try {
        restoreSqliteStore(args.operands[0], location);
    } catch (const StoreError& e) {
        throw Failure(EXIT_FAILED, e.what());
    }
    context.store();  // opens it as the service would: the schema is checked
    context.out() << "restored '" << location << "' from '" << args.operands[0] << "'\n";
    return EXIT_OK;
}

}  // namespace

std::vector<Command> backupCommands() {
    return {
        {"", "backup", "FILE", 1, 1, {}, "an online copy of the SQLite store into FILE (mode 0600), while it serves",
         backup, true},
        {"", "restore", "FILE", 1, 1, {}, "replace the SQLite store by the backup FILE; refused while a service holds it",
         restore, true},
    };
}

}  // namespace admin
