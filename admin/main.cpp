// SPDX-License-Identifier: MIT
// ambrix-admin: administration of the identity service's directory, working
// on the store the service's configuration names, safe while it serves.
#include "command.h"

#include "config_check.h"
#include "server_config.h"
#include "store/removed_on_signal.h"
#include "store/service_lock.h"

#include <Ice/Ice.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

using namespace ambrix::server;

namespace admin {
namespace {

// The command families, each under its heading in --help (and the manual).
struct Family {
    const char* heading;
    // Called anew by both the help text and the command lookup, each call building its rows, so
    // the table below holds constants only and no vector is built before main starts.
    std::vector<Command> (*commands)();
};
// The order here is the order of the headings in the help and of the search in run. A family
// listed here gets both at once, so what the help shows and what can be run stay the same set.
const Family FAMILIES[] = {
    {"Users", userCommands},
    {"Groups and members", groupCommands},
    {"The whole directory", directoryCommands},
    {"Backups (SQLite store)", backupCommands},
};

std::vector<Command> allCommands() {
    std::vector<Command> all;
    for (const auto& family : FAMILIES) {
        auto commands = family.commands();
        all.insert(all.end(), commands.begin(), commands.end());
    }
    return all;
}

// Laid out for the manual page, which is written from it: usage lines,
// "Heading:" lines, entries two spaces in with their text indented below.
std::string usage() {
    std::ostringstream text;
    text << "usage: ambrix-admin [--config FILE] [--PROPERTY=VALUE...] COMMAND [OPERANDS] [OPTIONS]\n"
            "       ambrix-admin [--config FILE] --check-config\n"
            "       ambrix-admin --version | --help\n"
            "\n"
            "Administers the directory in the store that the service's configuration names\n"
            "(Ambrix.Store). Every change is one transaction; the service may be running.\n"
            "\n"
            "Options:\n"
            "  --config FILE\n"
            "      the service's property file (default " << DEFAULT_CONFIG << " when it exists)\n"
            "  --PROPERTY=VALUE\n"
            "      any Ice.*, Ambrix.* or IdentityManager.* property, overriding the file\n"
            "  --check-config\n"
            "      report unknown Ambrix.* properties, unreadable paths and bad values; exit 1 if any\n"
            "  --version\n"
            "      the version, then exit\n"
            "  --help, -h\n"
            "      this text\n";
    for (const auto& family : FAMILIES) {
        text << "\n" << family.heading << ":\n";
        // The synopsis is built from the same row that parseArguments checks against: the import
        // row gives "import FILE [--merge] [--replace]".
        for (const auto& c : family.commands()) text << "  " << synopsis(c) << "\n      " << c.summary << "\n";
    }
    text << "\n"
            "Exit status:\n"
            "  0  done\n"
            "  1  failed: a file that does not read or write, a refused import file (whatever its fault),\n"
            "     a bad configuration, a store that fails once open (its disk full, its lock held too long)\n"
            "  2  usage error; an operand or a password that is not UTF-8, an operand that holds a control\n"
            "     character\n"
            "  3  not found: an unknown user or group, a user who is not a member\n"
            "  4  store unreachable: none at the configured path, or it does not open\n"
            "  5  refused: a duplicate id, a cycle, a group with subgroups, a restore under a running service,\n"
            "     a backup or export onto a file of the store, a password that is empty, holds a NUL or is\n"
            "     longer than 65536 bytes\n";
    return text.str();
}

// The service's own configuration, read as the service reads it.
// `config` becomes the file read, the default one included.
Ice::PropertiesPtr loadProperties(Ice::StringSeq& args, std::string& config) {
    // Ice has its own ways to name a configuration file, the environment variable and the option;
    // either one rules out the default file below.
    bool iceConfig = std::getenv("ICE_CONFIG") != nullptr;
    for (const auto& arg : args) iceConfig = iceConfig || arg.rfind("--Ice.Config", 0) == 0;
    std::string file = config;
    // An explicit --config comes first, then Ice's own setting, and the default only when neither
    // is given and it opens. With none of them `file` stays empty, which is no error: the
    // properties then come without a file named here.
    if (file.empty() && !iceConfig && std::ifstream(DEFAULT_CONFIG).good()) file = DEFAULT_CONFIG;
    if (!file.empty() && !configReadable(file))
        throw Failure(EXIT_FAILED, "cannot read configuration '" + file + "'");
    Ice::StringSeq rest;
    Ice::PropertiesPtr properties = readServerProperties(args, file, rest);
    config = file;
    // The caller goes on with the arguments left over after the properties are read, and counts on
    // the program's name still being at index 0 and the command at 1.
    args = rest;
    return properties;
}

int run(Ice::StringSeq args) {
    std::string config;
    bool checkMode = false;
    // The index moves only past an argument that is kept. Erasing one brings the next to the same
    // index, and takeOption has to remove what it accepts, or the loop would not advance.
    for (std::size_t i = 1; i < args.size();) {
        // Looked for at every position and before the configuration is read, so "user add --help"
        // prints this whole text even when the configuration is broken.
        if (args[i] == "--help" || args[i] == "-h") {
            std::cout << usage();
            return EXIT_OK;
        }
        if (args[i] == "--version") {
            std::cout << "ambrix-admin " AMBRIX_VERSION "\n";
            return EXIT_OK;
        }
        if (args[i] == "--check-config") {
            checkMode = true;
            args.erase(args.begin() + i);
        } else if (!takeOption(args, i, "--config", config)) {
            ++i;
        }
    }
    Ice::PropertiesPtr properties = loadProperties(args, config);
    if (checkMode) {
        // The properties are gone from args by now, so anything after the program's name is a
        // stray word.
        if (args.size() > 1) throw Failure(EXIT_USAGE, "--check-config takes no command ('" + args[1] + "')");
        return reportConfigCheck(properties, "ambrix-admin", config);
    }
    if (args.size() < 2) throw Failure(EXIT_USAGE, "no command given; see ambrix-admin --help");

    std::vector<Command> commands = allCommands();
    for (const auto& c : commands) {
        bool oneWord = *c.family == '\0';
        // A one-word command compares args[1] with its verb; the others need family and verb in
        // args[1] and args[2], the size being tested before args[2] is touched.
        if (oneWord ? args[1] != c.verb : (args[1] != c.family || args.size() < 3 || args[2] != c.verb)) continue;
        // For "backup FILE" the words start at index 2, for "user add ID NAME" at 3; with nothing
        // after the command the range is empty.
        std::vector<std::string> words(args.begin() + (oneWord ? 2 : 3), args.end());
        // Parsed before a Context exists, so a usage fault is reported without opening the store.
        Arguments parsed = parseArguments(c, words);
        // Lives for this one command: its store is closed on return or while an exception unwinds,
        // before main flushes or reports.
        Context context(properties, std::cout);
        return c.run(context, parsed);
    }
    // The second word is quoted too unless it is an option: "user ad" is named whole, "frob --x"
    // as 'frob'.
    std::string asked = args[1] + (args.size() > 2 && args[2].rfind("--", 0) != 0 ? " " + args[2] : "");
    throw Failure(EXIT_USAGE, "unknown command '" + asked + "'; see ambrix-admin --help");
}

}  // namespace
}  // namespace admin

int main(int argc, char* argv[]) {
    using namespace admin;
    // An interrupted backup, export or restore leaves no temporary copy.
    removeFilesOnSignals();
    // Stays at this value when run throws, which is what the last two handlers, printing only,
    // return.
    int status = EXIT_FAILED;
    try {
        status = run(Ice::argsToStringSeq(argc, argv));
        // Output is buffered, so a full disk or closed pipe may show only at this flush; without
        // the test a cut-short export would exit 0.
        std::cout.flush();
        if (!std::cout) {
            std::cerr << "ambrix-admin: cannot write the output\n";
            return EXIT_FAILED;
        }
        return status;
    } catch (const Failure& e) {
        // Failure is itself a std::exception, and handlers are tried in order: this one must stay
        // ahead of the general one to keep its status.
        std::cerr << "ambrix-admin: " << e.what() << "\n";
        return e.status();
    } catch (const DirectoryRefusal& e) {
        std::cerr << "ambrix-admin: " << e.what() << "\n";
        // Only NotFound gives 3; every other reason, such as a duplicate id, gives 5.
        return e.reason() == DirectoryRefusal::Reason::NotFound ? EXIT_NOT_FOUND : EXIT_REFUSED;
    } catch (const StoreLocked& e) {
        std::cerr << "ambrix-admin: " << e.what() << "\n";
        // Reached by a restore that finds the store held, since it rethrows StoreLocked unchanged;
        // its other lock errors become a Failure with status 4.
        return EXIT_REFUSED;
    } catch (const StoreError& e) {
        // The store opened (Context::store tells one that does not): a full
        // disk or a lock held past the busy wait failed the command.
        std::cerr << "ambrix-admin: " << e.what() << "\n";
        return EXIT_FAILED;
    } catch (const Ice::Exception& e) {
        std::cerr << "ambrix-admin: " << e << "\n";
    } catch (const std::exception& e) {
        std::cerr << "ambrix-admin: " << e.what() << "\n";
    }
    return status;
}
