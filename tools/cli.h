// SPDX-License-Identifier: MIT
// The pieces the ambrix tool's command families share: the command table's
// shape, the options, and the call being run with its printers (one per
// shape of answer). Each family lives in a file of its own and hands its
// commands to the table in main.cpp.
#pragma once

#include "ambrix_im.h"
#include "terminal.h"

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace tool {

// Exit statuses, as the manual page lists them.
enum Status : int {
    FOUND = 0,        // a found or true answer
    NOT_FOUND = 1,    // an empty or false answer
    USAGE = 2,        // the command line (or its input) is wrong
    UNAVAILABLE = 3,  // the service is unreachable, refused the account, or timed out
    FAILED = 4,       // any other failure
};

struct Options {
    std::string config;
    bool json = false, raw = false, passwordStdin = false, verbose = false, help = false, version = false;
};

class Call;
using Handler = int (*)(Call&);

// What a command accepts beyond its operands.
enum : unsigned { RAW = 1, PASSWORD = 2, TOKEN = 4 };

struct Command {
    const char* family;
    const char* name;  // "" for a family that is one command
    const char* operands;
    int min, max;  // operand count; max -1: no limit
    unsigned flags;
    const char* summary;
    Handler run;
};

// The commands of each family file.
const std::vector<Command>& userCommands();    // user, entry
const std::vector<Command>& groupCommands();   // group, org
const std::vector<Command>& authCommands();    // password, token, login-url, logout-url
const std::vector<Command>& updateCommands();  // attr, member, members, container

// One command being run: its operands in the library's code set, the
// printers of its answer. Every printer takes ownership of the answer,
// reads the library's error code for it and returns the exit status.
class Call {
public:
    Call(const Terminal& terminal, const Options& options, FILE* out, const Command& command,
         std::vector<std::string> operands)
        : term_(terminal), options_(options), out_(out), command_(command), operands_(std::move(operands)) {}
    ~Call() { wipe(password); }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    std::string password;  // for the commands that need one

    bool raw() const { return options_.raw; }
    size_t count() const { return operands_.size(); }
    const char* arg(size_t i) const { return operands_[i].c_str(); }
    // The operands from `from` on as a NULL-terminated array; NULL when there
    // are none.
    char** list(size_t from);
    const _tagAbxGroup* groupArg(size_t at);
    const _tagAbxAttribute* attribute(size_t at);

    int text(char* answer);
    int flag(int answer);
    int texts(char** answer);
    int groups(_tagAbxGroup** answer);
    int group(_tagAbxGroup* answer);
    int identities(_tagAbxIdentity** answer);
    int identity(_tagAbxIdentity* answer);
    // Only a token the user asked to create is shown; otherwise its user.
    int token(_tagAbxSSOToken* answer, const _tagAbxDate& expiry, bool showTokenId);
    int map(_tagAbxMap** answer);
    // The library's last error as one line on stderr, and its exit status.
    int failure();

private:
    // A label and a text of the library's (NULL: empty).
    using Field = std::pair<std::string, const char*>;
    using Row = std::vector<Field>;

    int answered(bool any);  // the status of an answer the service gave
    int empty();             // NULL or 0: empty, or a failure
    int records(const std::vector<Row>& rows, bool single);
    void printTable(const std::vector<std::vector<std::string>>& cells);

    const Terminal& term_;
    const Options& options_;
    FILE* out_;
    const Command& command_;
    std::vector<std::string> operands_;
    std::vector<std::vector<char*>> lists_;
    _tagAbxGroup group_{};
    _tagAbxAttribute attribute_{};
};

}  // namespace tool
