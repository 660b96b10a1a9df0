// ambrix: the identity directory and its single sign-on from a shell. A plain
// client of libAmbrix's C interface: one subcommand per function family, one
// printer per shape of answer, texts converted between the terminal's
// encoding and the library's GB2312.
//
// Exit status: 0 for a found or true answer, 1 for a false or empty one, 2
// for a failure or a usage error (with one line on stderr).
#include "ambrix_im.h"
#include "terminal.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using tool::Terminal;

// The command line's switches, filled by run() before anything else is done. An empty config
// leaves AMBRIX_CONFIG as the environment has it. Call keeps a reference to this object, so it has
// to outlive the Call.
struct Options {
    std::string config;
    bool json = false, raw = false, passwordStdin = false, verbose = false, help = false;
};

// Declared ahead because the two types refer to each other: a Command holds a Handler that takes a
// Call, and a Call keeps the Command it runs.
class Call;
using Handler = int (*)(Call&);

// Bits for Command::flags, tested with &. RAW lets --raw through, PASSWORD makes run() obtain a
// password before the handler starts, and TOKEN lets an operand of "-" be read from standard
// input. No command sets both PASSWORD and TOKEN, so the two never compete for the first line of
// standard input.
enum : unsigned { RAW = 1, PASSWORD = 2, TOKEN = 4 };

// One row of the command table. The same row drives lookup, operand checking, help texts and the
// call itself, so its fields must agree: a handler may use just those operand indexes that min
// guarantees, since Call::arg() checks no bounds.
struct Command {
    const char* family;
    const char* name;  // "" for a family that is one command
    // Names separated by single spaces. Besides being printed, they are split by operandName(),
    // and the exact word GROUP_NAME marks an operand that may be empty.
    const char* operands;
    int min, max;  // operand count; max -1: no limit
    unsigned flags;
    const char* summary;
    Handler run;
};

struct Family {
    const char* name;
    const char* summary;
};

// A variable that is set but empty counts as unset, so the fallback path applies in both cases.
const char* errorLogPath() {
    const char* path = std::getenv("AMBRIX_ERROR_LOG");
    return path && *path ? path : "/tmp/ambrixError.txt";
}

// The detail of the error log's latest entry, as one line.
std::string latestLogDetail() {
    // Opened as binary so that offsets count bytes. A log that can't be opened gives an empty
    // detail, and failure() then reports the failed call without one.
    std::ifstream log(errorLogPath(), std::ios::binary);
    if (!log) return std::string();
    log.seekg(0, std::ios::end);
    const std::streamoff size = log.tellg();
    // Reads at most the last 8192 bytes, however large the log has grown: a log of 10000 bytes is
    // read from offset 1808, one of 500 bytes from 0. An entry whose header lies before that
    // window yields no detail.
    const std::streamoff start = std::max<std::streamoff>(0, size - 8192);
    log.seekg(start);
    std::string tail(static_cast<size_t>(size - start), '\0');
    log.read(tail.data(), static_cast<std::streamsize>(tail.size()));
    // An entry: a header line of asterisks and the time, a message line, the detail.
    size_t header = tail.rfind("\n***");
    // The search matched the newline before the asterisks, so 1 is added to reach the header line
    // itself. With no such newline, the header can still be the very first line of the tail, which
    // gives 0; otherwise npos stays and means that no entry was found.
    header = header == std::string::npos ? (tail.compare(0, 3, "***") == 0 ? 0 : header) : header + 1;
    if (header == std::string::npos) return std::string();
    // The first search ends the header line and the second ends the message line, so the detail
    // starts one past the second newline. An entry cut off before that point gives an empty
    // string.
    size_t detail = tail.find('\n', header);
    if (detail != std::string::npos) detail = tail.find('\n', detail + 1);
    if (detail == std::string::npos) return std::string();
    std::string line;
    for (size_t i = detail + 1; i < tail.size(); ++i) {
        const char c = tail[i];
        if (c == '\n' || c == '\r') {
            // Runs of line breaks, "\r\n" included, become a single space, and breaks before the
            // first text add nothing. This keeps a detail of several lines on the one line that
            // failure() prints.
            if (!line.empty() && line.back() != ' ') line += ' ';
        } else {
            line += c;
        }
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    // The middleware's texts begin with the source position that threw.
    const size_t position = line.find(": ");
    // "Foo.cpp:42: no such user" has ".cpp:" at 3 and the first ": " at 10, so 12 characters go
    // and "no such user" remains. Without ".cpp:" the inner find gives npos, which is not below
    // position, and a text such as "error: timeout" stays whole.
    if (position != std::string::npos && line.find(".cpp:") < position) line.erase(0, position + 2);
    if (line.size() > 300) line = line.substr(0, 300) + "...";
    return line;
}

// One command being run: its operands in GB2312, the printers of its answer.
class Call {
public:
    // Terminal, options and command are kept by reference: run() declares the first two before the
    // Call, and the command lives in the static table. The operands are moved in and not changed
    // afterwards, because arg(), list(), groupArg() and attribute() hand out pointers into them.
    Call(const Terminal& terminal, const Options& options, FILE* out, const Command& command,
         std::vector<std::string> operands)
        : term_(terminal), options_(options), out_(out), command_(command), operands_(std::move(operands)) {}
    // Clears the password on each way out of run() once the Call exists, including the early
    // returns after a failed prompt or conversion.
    ~Call() { tool::wipe(password); }

    std::string password;  // GB2312, for the commands that need one

    bool raw() const { return options_.raw; }
    const char* arg(size_t i) const { return operands_[i].c_str(); }
    // The operands from `from` on as a NULL-terminated array; NULL when there
    // are none.
    char** list(size_t from) {
        // Each call builds its own array, kept in lists_ until the Call ends, so an earlier result
        // stays valid when another is asked for. Growth of lists_ moves the inner vectors but not
        // their heap buffers, so pointers already returned still hold.
        lists_.emplace_back();
        for (size_t i = from; i < operands_.size(); ++i) lists_.back().push_back(operands_[i].data());
        // NULL rather than an array holding just the terminator. This is how "attr delete USER
        // NAME" passes on that no values were given, which asks for the whole attribute to go.
        if (lists_.back().empty()) return nullptr;
        lists_.back().push_back(nullptr);
        return lists_.back().data();
    }
    // Takes two neighbouring operands, the identifier at `at` and the display name after it. The
    // result points at the one group_ member, so a second call overwrites the first answer.
    const _tagAbxGroup* groupArg(size_t at) {
        group_.id = operands_[at].data();
        group_.name = operands_[at + 1].data();
        return &group_;
    }
    // The operand at `at` is the attribute's name and everything after it becomes the values, so
    // this suits commands whose value list comes last. Like groupArg(), it reuses a single member.
    const _tagAbxAttribute* attribute(size_t at) {
        attribute_.name = operands_[at].data();
        attribute_.values = list(at + 1);
        return &attribute_;
    }
    // Remembers tval as it stands before the library call. failed() compares against it, so this
    // must run before the handler; otherwise a change left from earlier would count as a failure
    // of this command.
    void start() { before_ = tval; }

    // ---- printers, one per shape of answer; each returns the exit status --

    int text(char* answer) {
        // The printers take ownership of the library's answer first, so it is released through the
        // matching abx_Free function on each return. A unique_ptr holding NULL does not call its
        // deleter, which is why the NULL test can follow.
        std::unique_ptr<char, void (*)(char*)> owned(answer, abx_FreeString);
        if (!answer) return empty();
        if (options_.json) {
            // JSON output goes through jsonString() instead of the terminal's conversion: it is
            // UTF-8 whatever encoding the terminal uses.
            std::fprintf(out_, "%s\n", tool::jsonString(answer).c_str());
        } else {
            std::fprintf(out_, "%s\n", term_.fromLocal(answer).c_str());
        }
        return 0;
    }

    int flag(int answer) {
        // A zero can mean "no" or "could not tell". A changed tval separates them, so a failed
        // call exits with 2 and prints nothing on the answer stream instead of a misleading
        // "false".
        if (!answer && failed()) return failure();
        std::fprintf(out_, "%s\n", answer ? "true" : "false");
        return answer ? 0 : 1;
    }

    // markerTested is set for the library functions that refuse a whole answer when one entry is
    // marked faulty. It changes just the message for NULL, which then points the user to --raw.
    int texts(char** answer, bool markerTested = false) {
        std::unique_ptr<char*, void (*)(char**)> owned(answer, abx_FreeStringArray);
        if (!answer) return noAnswer(markerTested ? "a user" : nullptr);
        if (options_.json) {
            std::string json = "[";
            for (char** t = answer; *t; ++t) json += (t == answer ? "" : ",") + tool::jsonString(*t);
            std::fprintf(out_, "%s]\n", json.c_str());
        } else {
            for (char** t = answer; *t; ++t) std::fprintf(out_, "%s\n", term_.fromLocal(*t).c_str());
        }
        // An array that holds nothing but its terminator is a valid empty answer: status 1, with
        // "[]" in JSON and no output as text.
        return *answer ? 0 : 1;
    }

    int groups(_tagAbxGroup** answer, bool markerTested = false) {
        std::unique_ptr<_tagAbxGroup*, void (*)(_tagAbxGroup**)> owned(answer, abx_FreeGroupArray);
        if (!answer) return noAnswer(markerTested ? "a group" : nullptr);
        std::vector<Row> rows;
        for (_tagAbxGroup** g = answer; *g; ++g) rows.push_back({{"id", (*g)->id}, {"name", (*g)->name}});
        return records(rows, false);
    }

    int group(_tagAbxGroup* answer) {
        std::unique_ptr<_tagAbxGroup, void (*)(_tagAbxGroup*)> owned(answer, abx_FreeGroup);
        if (!answer) return noAnswer(nullptr);
        // A group with neither identifier nor name also stands for "not found", so it is treated
        // like an empty answer rather than printed as a record of two blanks.
        if (!answer->id && !answer->name) return empty();
        return records({{{"id", answer->id}, {"name", answer->name}}}, true);
    }

    int identities(_tagAbxIdentity** answer) {
        std::unique_ptr<_tagAbxIdentity*, void (*)(_tagAbxIdentity**)> owned(answer, abx_FreeIdentityArray);
        if (!answer) return noAnswer(nullptr);
        std::vector<Row> rows;
        for (_tagAbxIdentity** i = answer; *i; ++i) rows.push_back({{"id", (*i)->id}, {"name", (*i)->name}});
        return records(rows, false);
    }

    int identity(_tagAbxIdentity* answer) {
        std::unique_ptr<_tagAbxIdentity, void (*)(_tagAbxIdentity*)> owned(answer, abx_FreeIdentity);
        if (!answer) return empty();
        return records({{{"id", answer->id}, {"name", answer->name}}}, true);
    }

    // Only a token the user asked to create is shown; otherwise its user.
    int token(_tagAbxSSOToken* answer, bool showTokenId) {
        std::unique_ptr<_tagAbxSSOToken, void (*)(_tagAbxSSOToken*)> owned(answer, abx_FreeSSOToken);
        if (!answer) return empty();
        Row row;
        if (showTokenId) row.push_back({"tokenId", answer->tokenId});
        row.push_back({"userId", answer->userId});
        return records({row}, true);
    }

    int map(_tagAbxMap** answer) {
        std::unique_ptr<_tagAbxMap*, void (*)(_tagAbxMap**)> owned(answer, abx_FreeMapArray);
        if (!answer) return noAnswer(nullptr);
        // JSON keeps the grouping, as in {"mail":["a","b"]}. The text form prints a line per value
        // with the key repeated, so an attribute without values shows as "key":[] in JSON but has
        // no line in the table.
        if (options_.json) {
            std::string json = "{";
            for (_tagAbxMap** m = answer; *m; ++m) {
                json += (m == answer ? "" : ",") + tool::jsonString((*m)->key) + ":[";
                for (char** v = (*m)->values; *v; ++v) json += (v == (*m)->values ? "" : ",") + tool::jsonString(*v);
                json += "]";
            }
            std::fprintf(out_, "%s}\n", json.c_str());
        } else {
            std::vector<Row> rows;
            for (_tagAbxMap** m = answer; *m; ++m)
                for (char** v = (*m)->values; *v; ++v) rows.push_back({{"", (*m)->key}, {"", *v}});
            // The labels in these rows are empty because printTable() uses just the second half of
            // each pair. The keys come from the library in GB2312 and are therefore converted like
            // the values.
            printTable(rows);
        }
        // The status depends on whether the map has any entry, not on whether the entries have
        // values.
        return *answer ? 0 : 1;
    }

private:
    using Row = std::vector<std::pair<const char*, const char*>>;  // label, GB2312 value

    // The library's tval is the failure signal for all printers: any difference from the value
    // saved by start() counts as a failure of this call.
    bool failed() const { return tval != before_; }

    int failure() {
        // The detail is taken from the log in GB2312 and converted for the terminal here. A family
        // without a subcommand prints no extra space, as in "ambrix: login-url: the call failed".
        const std::string detail = latestLogDetail();
        std::fprintf(stderr, "ambrix: %s%s%s: the call failed%s%s (error log: %s)\n", command_.family,
                     *command_.name ? " " : "", command_.name, detail.empty() ? "" : ": ",
                     term_.fromLocal(detail.c_str()).c_str(), errorLogPath());
        return 2;
    }

    // NULL where the answer may be empty: empty unless the library logged.
    int empty() {
        // The failure test comes first so that an error is not passed off as "nothing found". In
        // JSON an empty answer is still one value, null; as text nothing is printed and the status
        // 1 tells the caller.
        if (failed()) return failure();
        if (options_.json) std::fprintf(out_, "null\n");
        return 1;
    }

    // NULL from a list function: never an empty answer.
    int noAnswer(const char* markedEntry) {
        if (failed()) return failure();
        if (markedEntry)
            std::fprintf(stderr, "ambrix: the service marked %s of the answer as faulty (--raw shows it)\n",
                         markedEntry);
        else
            std::fprintf(stderr, "ambrix: no answer from the service\n");
        return 2;
    }

    // Prints rows of labelled fields. With single set, rows must hold exactly one row: JSON then
    // omits the brackets, and the text form turns its fields into lines, reading rows[0] without a
    // check.
    int records(const std::vector<Row>& rows, bool single) {
        if (options_.json) {
            std::string json = single ? "" : "[";
            for (size_t r = 0; r < rows.size(); ++r) {
                json += r ? ",{" : "{";
                for (size_t f = 0; f < rows[r].size(); ++f) {
                    json += (f ? ",\"" : "\"") + std::string(rows[r][f].first) + "\":";
                    // A missing field becomes a bare null, so a JSON reader can tell it from an
                    // empty string.
                    json += rows[r][f].second ? tool::jsonString(rows[r][f].second) : "null";
                }
                json += "}";
            }
            std::fprintf(out_, "%s%s\n", json.c_str(), single ? "" : "]");
        } else if (single) {
            std::vector<Row> lines;
            // Turns one record on its side, a line per field with the label as first column: id
            // "7" and name "Ops" print as "id    7" and "name  Ops". The labels are literals of
            // this program, hence false for convertFirst.
            for (const auto& field : rows[0]) lines.push_back({{"", field.first}, {"", field.second}});
            printTable(lines, false);
        } else {
            printTable(rows);
        }
        // An empty list is an answer, not a failure, so it gives status 1.
        return rows.empty() ? 1 : 0;
    }

    // Columns aligned on screen, two spaces apart; the last is not padded.
    void printTable(const std::vector<Row>& rows, bool convertFirst = true) {
        // Two passes: the first converts the cells and finds the widest in each column, the second
        // pads. No line can be printed before all rows are measured.
        std::vector<std::vector<std::string>> cells;
        std::vector<int> widths;
        for (const Row& row : rows) {
            cells.emplace_back();
            for (size_t f = 0; f < row.size(); ++f) {
                const char* value = row[f].second;
                cells.back().push_back(f == 0 && !convertFirst ? std::string(value) : term_.fromLocal(value));
                if (widths.size() <= f) widths.push_back(0);
                // Measured in screen columns of the converted text, because a Chinese character
                // takes several bytes but two columns; padding by byte length would misalign the
                // table.
                widths[f] = std::max(widths[f], term_.width(cells.back().back()));
            }
        }
        for (const auto& line : cells) {
            std::string text;
            for (size_t f = 0; f < line.size(); ++f) {
                text += line[f];
                // With "7" and "12" in a column the width is 2, so "7" is followed by 2 - 1 + 2 =
                // 3 spaces and "12" by 2.
                if (f + 1 < line.size()) text += std::string(widths[f] - term_.width(line[f]) + 2, ' ');
            }
            std::fprintf(out_, "%s\n", text.c_str());
        }
    }

    const Terminal& term_;
    const Options& options_;
    FILE* out_;
    const Command& command_;
    std::vector<std::string> operands_;
    std::vector<std::vector<char*>> lists_;
    _tagAbxGroup group_{};
    _tagAbxAttribute attribute_{};
    time_t before_ = 0;
};

// run() looks up the family here before it looks at the commands, so a new family needs a row in
// this table as well as its commands below. The order is the order shown in the help.
const Family FAMILIES[] = {
    {"user", "a user: name, existence, attributes, identities, groups"},
    {"entry", "any directory entry: attributes"},
    {"group", "the group tree: groups, subgroups, members"},
    {"org", "organisations: groups and attributes"},
    {"password", "password checks"},
    {"token", "single-sign-on tokens"},
    {"login-url", "the service's login address"},
    {"logout-url", "the service's logout address"},
    {"attr", "change a user's attributes"},
    {"member", "one user's membership of a group"},
    {"members", "several users' membership of a group"},
    {"container", "place a group in a container group, or take it out"},
};

// Each handler makes one library call and passes the answer straight to the printer for its shape,
// whose result becomes the exit status. The handlers capture nothing, which lets them convert to
// the plain function pointer in Command. A family with a "" command can't have named ones too:
// run() tries "" first and would take the name as an operand.
const Command COMMANDS[] = {
    {"user", "name", "ID", 1, 1, 0, "the user's display name",
     [](Call& c) { return c.text(abx_GetUserNameByID(c.arg(0))); }},
    {"user", "exists", "ID", 1, 1, 0, "whether the user exists",
     [](Call& c) { return c.flag(abx_IsUserExist(c.arg(0))); }},
    {"user", "attr", "ID NAME", 2, 2, 0, "the values of one attribute of the user",
     [](Call& c) { return c.texts(abx_GetUserAttribute(c.arg(0), c.arg(1))); }},
    {"user", "attrs", "ID NAME...", 2, -1, 0, "several attributes of the user, by name",
     [](Call& c) { return c.map(abx_GetUserAttributes(c.arg(0), c.list(1))); }},
    {"user", "identities", "ID", 1, 1, 0, "the user's identities",
     [](Call& c) { return c.identities(abx_GetUserIdentities(c.arg(0))); }},
    {"user", "first-identity", "ID", 1, 1, 0, "the user's first identity",
     [](Call& c) { return c.identity(abx_GetUserFirstIdentity(c.arg(0))); }},
    {"user", "groups", "ID", 1, 1, RAW, "the user's groups; refused if one is marked faulty, unless --raw",
     [](Call& c) {
         // The two library functions differ in how they treat a marked entry. The testing variant
         // passes true, so that a NULL without a logged error is explained as a refusal.
         return c.raw() ? c.groups(abx_GetUserGroupNew(c.arg(0))) : c.groups(abx_GetUserGroup(c.arg(0)), true);
     }},
    {"entry", "attr", "ENTRY NAME", 2, 2, 0, "the values of one attribute of a directory entry",
     [](Call& c) { return c.texts(abx_GetEntryAttribute(c.arg(0), c.arg(1))); }},
    {"group", "list", "", 0, 0, 0, "every group of the directory",
     [](Call& c) { return c.groups(abx_GetGroups()); }},
    {"group", "root", "", 0, 0, 0, "the root of the group tree",
     [](Call& c) { return c.group(abx_GetRootGroup()); }},
    {"group", "sub", "ID", 1, 1, 0, "the direct subgroups of a group",
     [](Call& c) { return c.groups(abx_GetSubGroups(c.arg(0))); }},
    {"group", "by-name", "NAME", 1, 1, 0, "the groups with this display name",
     [](Call& c) { return c.groups(abx_GetGroupByName(c.arg(0))); }},
    {"group", "by-id", "ID", 1, 1, 0, "one group by its identifier",
     [](Call& c) { return c.group(abx_GetGroupByID(c.arg(0))); }},
    {"group", "members", "ID", 1, 1, RAW, "the users of a group; refused if one is marked faulty, unless --raw",
     [](Call& c) {
         return c.raw() ? c.texts(abx_GetUserByGroupNew(c.arg(0))) : c.texts(abx_GetUserByGroup(c.arg(0)), true);
     }},
    {"group", "member-names", "ID", 1, 1, 0, "the users of a group, marked ones included",
     [](Call& c) { return c.texts(abx_GetUserNameByGroup(c.arg(0))); }},
    {"org", "first-level", "ID", 1, 1, 0, "the first-level groups of an organisation",
     [](Call& c) { return c.groups(abx_GetOrgFirstLevelGroups(c.arg(0))); }},
    {"org", "groups", "ID", 1, 1, RAW, "all groups of an organisation; refused if one is marked faulty, unless --raw",
     [](Call& c) {
         return c.raw() ? c.groups(abx_GetOrgAllGroupsNew(c.arg(0))) : c.groups(abx_GetOrgAllGroups(c.arg(0)), true);
     }},
    {"org", "attr", "ID NAME", 2, 2, 0, "the values of an organisation's attribute",
     [](Call& c) { return c.texts(abx_GetOrgAttribute(c.arg(0), c.arg(1))); }},
    {"password", "check", "USER", 1, 1, PASSWORD, "whether the service accepts the user's password",
     [](Call& c) { return c.flag(abx_CheckPassword(c.arg(0), c.password.c_str())); }},
    {"token", "create", "USER", 1, 1, PASSWORD, "a new token for the user (asks for the password)",
     [](Call& c) { return c.token(abx_CreateSSOToken(c.arg(0), c.password.c_str()), true); }},
    {"token", "validate", "TOKEN", 1, 1, TOKEN, "whether a token is valid, and its user",
     [](Call& c) { return c.token(abx_ValidateToken(c.arg(0)), false); }},
    {"token", "user", "TOKEN", 1, 1, TOKEN, "the user a token stands for",
     [](Call& c) { return c.text(abx_GetCurrentUser(c.arg(0))); }},
    {"token", "destroy", "TOKEN", 1, 1, TOKEN, "end a token",
     [](Call& c) { return c.flag(abx_DestroySSOToken(c.arg(0))); }},
    {"login-url", "", "", 0, 0, 0, "the service's login address",
     [](Call& c) { return c.text(abx_GetLoginURL()); }},
    {"logout-url", "", "", 0, 0, 0, "the service's logout address",
     [](Call& c) { return c.text(abx_GetLogoutURL()); }},
    {"attr", "update", "USER NAME OLD NEW", 4, 4, 0, "replace one value of a user's attribute",
     [](Call& c) { return c.flag(abx_UpdateUserAttribute(c.arg(0), c.arg(1), c.arg(2), c.arg(3))); }},
    {"attr", "add", "USER NAME VALUE...", 3, -1, 0, "add values to a user's attribute",
     [](Call& c) { return c.flag(abx_AddUserAttribute(c.arg(0), c.attribute(1))); }},
    {"attr", "delete", "USER NAME [VALUE...]", 2, -1, 0, "remove values (or, without values, the attribute)",
     [](Call& c) { return c.flag(abx_DeleteUserAttribute(c.arg(0), c.attribute(1))); }},
    {"member", "check", "USER GROUP_ID GROUP_NAME", 3, 3, 0, "whether the user belongs to the group",
     [](Call& c) { return c.flag(abx_IsUserInGroup(c.arg(0), c.groupArg(1))); }},
    {"member", "add", "USER GROUP_ID GROUP_NAME", 3, 3, 0, "put the user into the group",
     [](Call& c) { return c.flag(abx_AddUserToGroup(c.arg(0), c.groupArg(1))); }},
    {"member", "remove", "USER GROUP_ID GROUP_NAME", 3, 3, 0, "take the user out of the group",
     [](Call& c) { return c.flag(abx_DeleteUserFromGroup(c.arg(0), c.groupArg(1))); }},
    {"members", "add", "GROUP_ID GROUP_NAME USER...", 3, -1, 0, "put the users into the group",
     [](Call& c) { return c.flag(abx_AddUsersToGroup(c.list(2), c.groupArg(0))); }},
    {"members", "remove", "GROUP_ID GROUP_NAME USER...", 3, -1, 0, "take the users out of the group",
     [](Call& c) { return c.flag(abx_DeleteUsersFromGroup(c.list(2), c.groupArg(0))); }},
    {"container", "add", "GROUP_ID GROUP_NAME CONTAINER", 3, 3, 0, "place the group under the container group",
     [](Call& c) { return c.flag(abx_AddGroupToContainer(c.groupArg(0), c.arg(2))); }},
    {"container", "remove", "GROUP_ID GROUP_NAME", 2, 2, 0, "take the group out of its container",
     [](Call& c) { return c.flag(abx_DeleteGroupFromContainer(c.groupArg(0))); }},
};

const char OPTIONS_HELP[] =
    "Options:\n"
    "  --config FILE     client configuration file (sets AMBRIX_CONFIG)\n"
    "  --json            print the answer as one JSON value (UTF-8)\n"
    "  --raw             (groups and members commands) show the answer even if an entry\n"
    "                    is marked faulty\n"
    "  --password-stdin  read the password from the first line of standard input\n"
    "  --verbose         let the library's start-up line (\"use config ...\") through, on stderr\n"
    "  -h, --help        help for the program, a family or a command\n"
    "\n"
    "A TOKEN operand given as - is read from the first line of standard input.\n"
    "Exit status: 0 found or true, 1 false or empty, 2 failure or usage error.\n";

// Builds the usage from the table row so that help and usage errors can't drift apart, for example
// "ambrix group members ID [--raw]".
std::string usageLine(const Command& c) {
    std::string line = std::string("ambrix ") + c.family;
    if (*c.name) line += std::string(" ") + c.name;
    if (*c.operands) line += std::string(" ") + c.operands;
    if (c.flags & RAW) line += " [--raw]";
    if (c.flags & PASSWORD) line += " [--password-stdin]";
    return line;
}

void programHelp(FILE* out) {
    std::fprintf(out,
                 "Usage: ambrix [OPTIONS] FAMILY [COMMAND] [OPERANDS...]\n\n"
                 "The identity directory and its single sign-on, through libAmbrix.\n\nFamilies:\n");
    for (const Family& f : FAMILIES) std::fprintf(out, "  %-12s%s\n", f.name, f.summary);
    std::fprintf(out, "\nCommands:\n");
    for (const Command& c : COMMANDS) std::fprintf(out, "  %s\n", usageLine(c).c_str());
    std::fprintf(out, "\n%s\nRun 'ambrix FAMILY --help' or 'ambrix FAMILY COMMAND --help' for more.\n",
                 OPTIONS_HELP);
}

void familyHelp(FILE* out, const Family& family) {
    std::fprintf(out, "ambrix %s: %s\n\nCommands:\n", family.name, family.summary);
    for (const Command& c : COMMANDS)
        if (std::strcmp(c.family, family.name) == 0)
            std::fprintf(out, "  %-44s %s\n", usageLine(c).c_str(), c.summary);
    std::fprintf(out, "\n%s", OPTIONS_HELP);
}

void commandHelp(FILE* out, const Command& c) {
    std::fprintf(out, "Usage: %s\n\n%c%s.\n\n%s", usageLine(c).c_str(), std::toupper(c.summary[0]), c.summary + 1,
                 OPTIONS_HELP);
}

// helpFor is empty or starts with a space, because it is appended directly to the program name: "
// user name" gives "Try 'ambrix user name --help'." The result is the exit status, so callers can
// return it as is.
int usageError(const std::string& message, const std::string& helpFor) {
    std::fprintf(stderr, "ambrix: %s\nTry 'ambrix%s --help'.\n", message.c_str(), helpFor.c_str());
    return 2;
}

// The name of operand `index` in the command's usage ("" past the list).
std::string operandName(const Command& c, size_t index) {
    std::string words = c.operands;
    // Steps one word per round. For "GROUP_ID GROUP_NAME USER..." and index 1, the first space is
    // at 8, so the next round starts at 9 and returns "GROUP_NAME". The index is tested for 0
    // before it is decremented, so it can't wrap.
    for (size_t at = 0;; --index) {
        const size_t end = words.find(' ', at);
        if (index == 0) return words.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (end == std::string::npos) return std::string();
        at = end + 1;
    }
}

const Family* findFamily(const std::string& name) {
    for (const Family& f : FAMILIES)
        if (name == f.name) return &f;
    return nullptr;
}

// Matches both names exactly. An empty name finds a family that is a command by itself, such as
// login-url.
const Command* findCommand(const std::string& family, const std::string& name) {
    for (const Command& c : COMMANDS)
        if (family == c.family && name == c.name) return &c;
    return nullptr;
}

// The library writes its start-up line to stdout; the tool's own output goes
// to a copy of the original stdout, and fd 1 goes to stderr or nowhere.
FILE* claimStdout(bool verbose) {
    // Flushes first, so that text already buffered still reaches the original stdout and not the
    // new target of fd 1.
    std::fflush(stdout);
    int copy = ::dup(STDOUT_FILENO);
    FILE* out = copy >= 0 ? ::fdopen(copy, "w") : nullptr;
    // Without a usable copy the tool keeps plain stdout and leaves fd 1 alone; the answer still
    // appears, though the library's line may appear with it.
    if (!out) return stdout;
    int sink = verbose ? ::dup(STDERR_FILENO) : ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (sink >= 0) {
        ::dup2(sink, STDOUT_FILENO);
        ::close(sink);
    }
    return out;
}

int run(int argc, char** argv) {
    const Terminal terminal;
    Options options;
    std::vector<std::string> words;
    bool optionsEnd = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // A lone "-" is an operand, as is an empty argument, which a group name may be. After "--"
        // everything is an operand, so "attr update u1 title -- -5 -6" can pass values that begin
        // with a dash.
        if (optionsEnd || a.empty() || a[0] != '-' || a == "-") {
            words.push_back(a);
        } else if (a == "--") {
            optionsEnd = true;
        } else if (a == "--json") {
            options.json = true;
        } else if (a == "--raw") {
            options.raw = true;
        } else if (a == "--password-stdin") {
            options.passwordStdin = true;
        } else if (a == "--verbose") {
            options.verbose = true;
        } else if (a == "--help" || a == "-h") {
            options.help = true;
        } else if (a == "--config" || a.rfind("--config=", 0) == 0) {
            if (a == "--config" && i + 1 >= argc) return usageError("--config needs a file", "");
            // The 9 is the length of "--config=". The separate form takes the next argument
            // whatever it looks like, and moves i past it.
            options.config = a == "--config" ? argv[++i] : a.substr(9);
        } else if (a.rfind("--password", 0) == 0) {
            return usageError("passwords are never taken from the command line; use the prompt or "
                              "--password-stdin",
                              "");
        } else {
            return usageError("unknown option '" + a + "'", "");
        }
    }

    if (words.empty()) {
        if (options.help) {
            programHelp(stdout);
            return 0;
        }
        return usageError("a family of commands is needed", "");
    }
    const Family* family = findFamily(words[0]);
    if (!family) return usageError("unknown family '" + words[0] + "'", "");
    // Tries the family as a command by itself. If that fails, the second word names the command
    // and the operands start one word later, which is what `first` records.
    const Command* command = findCommand(words[0], "");
    size_t first = 1;
    if (!command) {
        if (words.size() < 2) {
            if (options.help) {
                familyHelp(stdout, *family);
                return 0;
            }
            return usageError(std::string("'") + family->name + "' needs a command", std::string(" ") + family->name);
        }
        command = findCommand(words[0], words[1]);
        if (!command)
            return usageError("unknown command '" + words[1] + "' of '" + words[0] + "'",
                              std::string(" ") + family->name);
        first = 2;
    }
    // Help is answered before the operands are counted, so "ambrix user name --help" works without
    // an ID. It also precedes claimStdout(), so it can print to stdout directly.
    if (options.help) {
        commandHelp(stdout, *command);
        return 0;
    }

    const std::string helpFor = std::string(" ") + command->family + (*command->name ? " " : "") + command->name;
    const int count = static_cast<int>(words.size() - first);
    if (count < command->min || (command->max >= 0 && count > command->max))
        return usageError("usage: " + usageLine(*command), helpFor);
    if (options.raw && !(command->flags & RAW)) return usageError("--raw does not apply here", helpFor);
    if (options.passwordStdin && !(command->flags & PASSWORD))
        return usageError("--password-stdin does not apply here", helpFor);

    std::vector<std::string> operands;
    for (size_t i = first; i < words.size(); ++i) {
        std::string text = words[i];
        // The "-" is replaced by the line read, which then goes through the same conversion and
        // emptiness check as a typed operand. For commands without TOKEN, "-" stays an ordinary
        // value.
        if ((command->flags & TOKEN) && text == "-" && !tool::readLine(text))
            return usageError("no token on standard input", helpFor);
        std::string local;
        if (!terminal.toLocal(text, local))
            return usageError("operand " + std::to_string(i - first + 1) + " has no GB2312 form (terminal " +
                                  terminal.codeset() + ")",
                              helpFor);
        // A group's display name may be empty; any other operand may not.
        if (local.empty() && operandName(*command, i - first) != "GROUP_NAME")
            return usageError("operand " + std::to_string(i - first + 1) + " is empty", helpFor);
        operands.push_back(local);
    }

    // Handled before the first library call, so the setting is in place when the library starts.
    // The option replaces a value inherited from the environment.
    if (!options.config.empty()) {
        if (::access(options.config.c_str(), R_OK) != 0) {
            std::fprintf(stderr, "ambrix: cannot read configuration '%s'\n", options.config.c_str());
            return 2;
        }
        ::setenv("AMBRIX_CONFIG", options.config.c_str(), 1);
    }

    // Has to happen before any abx_ function runs, or the library's start-up line would end up in
    // the middle of the answer.
    FILE* out = claimStdout(options.verbose);
    Call call(terminal, options, out, *command, std::move(operands));
    if (command->flags & PASSWORD) {
        std::string typed;
        bool got = options.passwordStdin ? tool::readLine(typed)
                                         : tool::promptSecret("Password for " + words[first] + ": ", typed);
        if (!got) {
            tool::wipe(typed);
            std::fprintf(stderr, "ambrix: %s\n",
                         options.passwordStdin ? "no password on standard input"
                                               : "no terminal to ask for the password; use --password-stdin");
            return 2;
        }
        bool converted = terminal.toLocal(typed, call.password);
        // The typed copy is cleared as soon as the GB2312 form exists, whether or not the
        // conversion worked. The converted copy is left to the Call's destructor.
        tool::wipe(typed);
        if (!converted || call.password.empty()) {
            std::fprintf(stderr, "ambrix: %s\n", converted ? "empty password" : "the password has no GB2312 form");
            return 2;
        }
    }

    // Placed directly before the handler so that the saved tval covers exactly this one library
    // call.
    call.start();
    const int status = command->run(call);
    // The answer is written out before the library is shut down. By now the printer has also
    // released it, so no abx_Free call comes after abx_Destory().
    std::fflush(out);
    abx_Destory();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    return run(argc, argv);
}
