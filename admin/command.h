// SPDX-License-Identifier: MIT
// The parts every ambrix-admin command shares: exit statuses, parsed
// arguments, the store and settings it works on, and the command table.
#pragma once

#include "passwords.h"
#include "store.h"
#include "store/removed_on_signal.h"

#include <Ice/Properties.h>

#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace admin {

// Exit statuses, as the manual page lists them.
enum Exit {
    EXIT_OK = 0,
    EXIT_FAILED = 1,       // a file cannot be read or written, a malformed import file, a bad configuration,
                           // a store that fails once opened (a full disk, a lock held past the busy wait)
    EXIT_USAGE = 2,        // unknown command or option, wrong number of operands
    EXIT_NOT_FOUND = 3,    // unknown user or group, a user that is not a member
    EXIT_UNREACHABLE = 4,  // the store is missing or cannot be opened
    EXIT_REFUSED = 5,      // a duplicate id, a cycle, a restore under a running service...
};

// A failure with the exit status it stands for.
class Failure : public std::runtime_error {
public:
    Failure(int status, const std::string& what) : std::runtime_error(what), status_(status) {}
    int status() const { return status_; }

private:
    int status_;
};

// The store's schema is older than this program's: refused, nothing written.
class OutdatedStore : public Failure {
public:
    OutdatedStore(const std::string& what, int version) : Failure(EXIT_UNREACHABLE, what), version_(version) {}
    int version() const { return version_; }

private:
    int version_;
};

// A command's operands and options, checked against its table row.
struct Arguments {
    std::vector<std::string> operands;
    std::set<std::string> flags;                // "--merge"
    std::map<std::string, std::string> values;  // "--parent" -> "g1"

    bool flag(const std::string& name) const { return flags.count(name) != 0; }
    std::string value(const std::string& name) const {
        auto found = values.find(name);
        return found == values.end() ? std::string() : found->second;
    }
};

// What a command works with: the configuration, and the store it names,
// opened on first use.
class Context {
public:
    Context(Ice::PropertiesPtr properties, std::ostream& out);
    ~Context();

    const Ice::PropertiesPtr& properties() const { return properties_; }
    std::ostream& out() { return out_; }
    // The Ambrix.Store value.
    std::string storeLocation() const;
    // The store; throws Failure(EXIT_UNREACHABLE) when it does not exist
    // (unless `create`) or cannot be opened, OutdatedStore when its schema
    // is older (a command never migrates it).
    ambrix::server::Store& store(bool create = false);
    // Closes the store (before a restore replaces it).
    void closeStore();
    // After a failed import: closes the store and, when this run made the
    // SQLite file, removes it with the files made beside it, unless a
    // service holds it meanwhile or it holds a directory now. A mistyped
    // path must not become an empty store. A signal that ends the import
    // (Ctrl-C, SIGTERM) removes those files as well.
    void discardStoreMadeHere();
    // After a successful import: the store made here stays, signals or not.
    void keepStoreMadeHere();
    // The cost of new password hashes (Ambrix.PasswordHashCost).
    ambrix::server::HashCost hashCost() const;
    // A new password: typed twice at the terminal without echo when standard
    // input is one, else one line of standard input. Never empty.
    std::string readNewPassword();

private:
    Ice::PropertiesPtr properties_;
    std::ostream& out_;
    std::unique_ptr<ambrix::server::Store> store_;
    // The files of the SQLite store that store(true) made, when it made it.
    std::vector<std::string> made_;
    std::unique_ptr<ambrix::server::RemovedOnSignal> madeGoOnSignal_;  // made_ and the lock file made with them
};

struct Command {
    const char* family;    // "user"; "" for a command of one word
    const char* verb;      // "add"
    const char* operands;  // synopsis of the operands, "ID NAME"
    int minOperands, maxOperands;  // maxOperands -1: no limit
    // Options it takes: "--faulty" is a flag, "--parent=" takes a value.
    std::vector<std::string> options;
    const char* summary;
    int (*run)(Context&, const Arguments&);
    // Operands are file names, not texts for the store (which must be UTF-8).
    bool fileOperands = false;
};

// The command families, one file each.
std::vector<Command> userCommands();
std::vector<Command> groupCommands();
std::vector<Command> directoryCommands();
std::vector<Command> backupCommands();

// "user add ID NAME [--password] [--faulty]"
std::string synopsis(const Command& command);

// Reads a command's arguments after its name; throws Failure(EXIT_USAGE).
Arguments parseArguments(const Command& command, const std::vector<std::string>& words);

// Shell-style wildcard match (*, ?, [...]); an empty pattern matches all.
bool matches(const std::string& pattern, const std::string& text);

}  // namespace admin
