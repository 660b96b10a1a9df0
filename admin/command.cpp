// SPDX-License-Identifier: MIT
#include "command.h"

#include "passwords.h"
#include "request_guard.h"
#include "store/postgres_location.h"
#include "store/service_lock.h"
#include "terminal.h"
#include "wildcard.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <string>

namespace admin {

using namespace ambrix::server;

// Gives a command its surroundings and its input: a Context that reads settings from the Ice
// properties and opens the store on first request, and functions that turn command-line words into
// checked Arguments. parseArguments fills operands, flags and values by a Command row before the
// handler runs; the handler then asks the Context for the store, the hash cost or a password. The
// open Store is the one state that changes between calls: store() hands out the same object until
// closeStore() drops it. Faults found here are thrown as Failure with the exit status they stand
// for.
Context::Context(Ice::PropertiesPtr properties, std::ostream& out) : properties_(std::move(properties)), out_(out) {}

Context::~Context() = default;

std::string Context::storeLocation() const { return properties_->getProperty("Ambrix.Store"); }

Store& Context::store(bool create) {
    if (store_) return *store_;
    std::string location = storeLocation();
    if (looksLikeConninfo(location))  // not repeated: it may hold a password
        throw Failure(EXIT_UNREACHABLE, std::string("Ambrix.Store ") + CONNINFO_REFUSED);
    // Opening creates a missing file: a mistyped path must not quietly
    // become a new, empty directory.
    std::error_code error;
    if (!create && !isPostgresLocation(location) && !std::filesystem::exists(location, error))
        throw Failure(EXIT_UNREACHABLE, "no store at '" + location + "' (Ambrix.Store)");
    bool isNew = !isPostgresLocation(location) && !std::filesystem::exists(location, error);
    std::vector<std::string> made;
    if (isNew)
        for (const std::string& file : {location, location + "-wal", location + "-shm", location + "-journal"})
            if (!std::filesystem::exists(file, error)) made.push_back(file);
    std::vector<std::string> goOnSignal = made;
    const std::string lockFile = StoreLock::lockFileOf(location);
    if (isNew && !std::filesystem::exists(lockFile, error)) goOnSignal.push_back(lockFile);
    if (!goOnSignal.empty()) madeGoOnSignal_ = std::make_unique<RemovedOnSignal>(goOnSignal);
    try {
        // A command's store: two connections, however many cores (a
        // service's takes one per core, beside the replicas' own).
        StoreSettings command;
        command.service = false;
        // Bringing a store up to date is one way, and older services on it
        // would fail: a server of this version does it, alone on the store.
        command.mayMigrate = nullptr;
        store_ = std::make_unique<Store>(location, command);
    } catch (const StoreOutdated& e) {
        madeGoOnSignal_.reset();
        throw OutdatedStore(std::string(e.what()) +
                                "; start ambrix-server of this version once to bring it up to date (a one-way "
                                "change), or use the ambrix-admin of the store's version",
                            e.version());
    } catch (const StoreError& e) {
        madeGoOnSignal_.reset();
        throw Failure(EXIT_UNREACHABLE, e.what());
    }
    if (isNew) giveToFolderOwner(location);
    made_ = std::move(made);
    return *store_;
}

// References handed out by store() are dangling after this. The next store() call opens the
// location afresh; with nothing open this does nothing.
void Context::closeStore() { store_.reset(); }

void Context::keepStoreMadeHere() { madeGoOnSignal_.reset(); }

void Context::discardStoreMadeHere() {
    madeGoOnSignal_.reset();  // removed below, with care
    if (made_.empty()) return;
    bool empty = false;
    try {
        empty = store_ && store_->users().empty() && store_->groups().empty();
    } catch (const StoreError&) {
    }
    closeStore();
    if (!empty) return;
    std::error_code error;
    const std::string location = storeLocation(), lockFile = StoreLock::lockFileOf(location);
    const bool lockMade = !std::filesystem::exists(lockFile, error);
    try {
        // Not while a service that started on it meanwhile holds it.
        StoreLock alone(location, LockMode::Exclusive);
        for (const auto& file : made_) std::filesystem::remove(file, error);
        if (lockMade) std::filesystem::remove(lockFile, error);
    } catch (const StoreError&) {
    }
    made_.clear();
}

HashCost Context::hashCost() const {
    try {
        return parseHashCost(properties_->getProperty("Ambrix.PasswordHashCost"));
    } catch (const std::invalid_argument& e) {
        throw Failure(EXIT_FAILED, std::string("Ambrix.PasswordHashCost: ") + e.what());
    }
}

namespace {

using ambrix::server::MAX_PASSWORD_BYTES;

// A line of standard input without its line end, as tool::readLine reads
// it, but no further than one byte past the longest password: a line
// without end would fill the memory. False at the end of input.
bool readPasswordLine(std::string& line) {
    line.clear();
    line.reserve(MAX_PASSWORD_BYTES + 1);  // grows in place: no copies left behind
    bool read = false;
    for (char c; line.size() <= MAX_PASSWORD_BYTES && std::cin.get(c);) {
        read = true;
        if (c == '\n') break;
        line += c;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return read;
}

}  // namespace

std::string Context::readNewPassword() {
    // From here on the process holds a password: no core dump of it.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    std::string password, again;
    password.reserve(256);  // typical lines grow in place, leaving no copies behind
    if (::isatty(STDIN_FILENO)) {
        if (!tool::promptSecret("New password: ", password) || !tool::promptSecret("Again: ", again)) {
            tool::wipe(password);
            throw Failure(EXIT_FAILED, "cannot read a password from the terminal");
        }
        bool same = password == again;
        tool::wipe(again);
        if (!same) {
            tool::wipe(password);
            throw Failure(EXIT_REFUSED, "the two passwords differ; nothing changed");
        }
    } else if (!readPasswordLine(password)) {
        throw Failure(EXIT_FAILED, "no password on standard input");
    }
    using ambrix::server::NewPasswordFault;
    const NewPasswordFault fault = ambrix::server::newPasswordFault(password);
    if (fault != NewPasswordFault::None) {
        tool::wipe(password);
        // Text in another encoding is a usage fault, as for operands.
        throw Failure(fault == NewPasswordFault::NotUtf8 ? EXIT_USAGE : EXIT_REFUSED, ambrix::server::refusal(fault));
    }
    return password;
}

namespace {

// "U+001B"
std::string hexCode(unsigned char c) {
    static const char DIGITS[] = "0123456789ABCDEF";
    return std::string("U+00") + DIGITS[c >> 4] + DIGITS[c & 0xF];
}

}  // namespace

std::string synopsis(const Command& c) {
    std::string text = std::string(c.family) + (*c.family ? " " : "") + c.verb + " " + c.operands;
    // A trailing '=' marks an option with a value: "--parent=" is shown as [--parent=GROUP],
    // "--faulty" as [--faulty].
    for (const auto& option : c.options)
        text += " [" + (option.back() == '=' ? option + "GROUP" : option) + "]";
    return text;
}

Arguments parseArguments(const Command& command, const std::vector<std::string>& words) {
    Arguments args;
    std::string name = std::string(command.family) + (*command.family ? " " : "") + command.verb;
    bool onlyOperands = false;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        if (onlyOperands || word.size() < 2 || word.compare(0, 2, "--") != 0) {
            args.operands.push_back(word);
            continue;
        }
        if (word == "--") {
            onlyOperands = true;
            continue;
        }
        std::string option = word.substr(0, word.find('='));
        bool known = false;
        for (const auto& spec : command.options) {
            bool valued = spec.back() == '=';
            if (spec.substr(0, spec.size() - (valued ? 1 : 0)) != option) continue;
            known = true;
            if (!valued) {
                if (option != word) throw Failure(EXIT_USAGE, name + ": " + option + " takes no value");
                args.flags.insert(option);
            } else if (option != word) {
                args.values[option] = word.substr(option.size() + 1);
            } else if (i + 1 < words.size()) {
                args.values[option] = words[++i];
            } else {
                throw Failure(EXIT_USAGE, name + ": " + option + " needs a value");
            }
        }
        if (!known) throw Failure(EXIT_USAGE, name + ": unknown option '" + option + "'");
    }
    // The store keeps UTF-8: a text in another encoding would reach every
    // client of the service garbled. A control character would break the
    // lists' lines, or send its escape to whoever reads them: it is
    // refused, and not echoed.
    auto checkText = [&](const std::string& text) {
        if (!ambrix::server::isUtf8(text.data(), text.data() + text.size()))
            throw Failure(EXIT_USAGE, name + ": '" + text + "' is not UTF-8 text; use a UTF-8 locale");
        for (unsigned char c : text)
            if (c < 0x20 || c == 0x7F)
                throw Failure(EXIT_USAGE, name + ": an id or name holds a control character (" +
                                              hexCode(c) + "); give it without");
    };
    if (!command.fileOperands)
        for (const auto& operand : args.operands) checkText(operand);
    for (const auto& [option, value] : args.values) checkText(value);
    int count = static_cast<int>(args.operands.size());
    if (count < command.minOperands || (command.maxOperands >= 0 && count > command.maxOperands))
        throw Failure(EXIT_USAGE, "usage: ambrix-admin " + synopsis(command));
    return args;
}

bool matches(const std::string& pattern, const std::string& text) {
    return pattern.empty() || wildcardMatch(pattern, text);
}

}  // namespace admin
