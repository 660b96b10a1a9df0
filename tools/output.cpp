// SPDX-License-Identifier: MIT
// The printers of the ambrix tool: each shape of answer as aligned text or
// as one JSON value, and the exit status that the library's error code
// gives it.
#include "cli.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace tool {
namespace {

using nlohmann::json;

// Prints a library answer and turns it into an exit status. A printer that receives a pointer puts
// it in an Owned first, so the matching free function runs on every return path. Groups,
// identities and tokens become rows for records(), which writes JSON or passes cells to
// printTable(); texts and maps are written by their own printers. Without an answer, empty() or
// failure() decides the status from the library's last error, while answered() closes the
// successful paths.
template <class T, void (*Release)(T)>
struct Owned {
    T value;
    ~Owned() { Release(value); }
};

const char* errorLogPath() {
    const char* path = std::getenv("AMBRIX_ERROR_LOG");
    // A variable set to an empty text counts as unset.
    return path && *path ? path : "/tmp/ambrixError.txt";
}

std::string date(const _tagAbxDate& day) {
    // Year 987, month 3, day 5 gives "0987-03-05", ten characters and the terminator. snprintf
    // cuts longer text off at the buffer's end.
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", day.year, day.month, day.day);
    return text;
}

}  // namespace

// The array points into operands_, so it is valid only as long as this Call. Each request adds its
// own array to lists_; when lists_ grows, the inner vectors are moved with their buffers, so
// arrays handed out earlier stay valid. With three operands, from 1 gives two pointers and a NULL,
// and from 3 gives NULL itself.
char** Call::list(size_t from) {
    lists_.emplace_back();
    for (size_t i = from; i < operands_.size(); ++i) lists_.back().push_back(operands_[i].data());
    if (lists_.back().empty()) return nullptr;
    lists_.back().push_back(nullptr);
    return lists_.back().data();
}

// Uses operands at and at + 1, so the command's min must guarantee both. The result is a member
// that the next call overwrites.
const _tagAbxGroup* Call::groupArg(size_t at) {
    group_.id = operands_[at].data();
    group_.name = operands_[at + 1].data();
    return &group_;
}

// The operand at `at` is the name and all later ones are its values; with none left, values is
// NULL. The same member is reused by each call.
const _tagAbxAttribute* Call::attribute(size_t at) {
    attribute_.name = operands_[at].data();
    attribute_.values = list(at + 1);
    return &attribute_;
}

int Call::text(char* answer) {
    Owned<char*, abx_FreeString> owned{answer};
    if (!answer) return empty();
    // A text that could not be converted comes back from toUtf8() unchanged. The replace handler
    // then substitutes invalid UTF-8, where the default would throw.
    if (options_.json)
        std::fprintf(out_, "%s\n", json(term_.toUtf8(answer)).dump(-1, ' ', false, json::error_handler_t::replace).c_str());
    else
        std::fprintf(out_, "%s\n", term_.fromLocal(answer).c_str());
    return answered(true);
}

int Call::flag(int answer) {
    // Zero may mean false or a failed call, and the error code tells them apart: only
    // ABX_NOT_FOUND is printed as "false".
    if (!answer && abx_LastError() != ABX_NOT_FOUND) return failure();
    std::fprintf(out_, "%s\n", answer ? "true" : "false");
    return answer ? answered(true) : NOT_FOUND;
}

int Call::texts(char** answer) {
    Owned<char**, abx_FreeStringArray> owned{answer};
    if (!answer) return failure();  // a list answer is never NULL
    if (options_.json) {
        json list = json::array();
        for (char** t = answer; *t; ++t) list.push_back(term_.toUtf8(*t));
        std::fprintf(out_, "%s\n", list.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
    } else {
        for (char** t = answer; *t; ++t) std::fprintf(out_, "%s\n", term_.fromLocal(*t).c_str());
    }
    // An empty list prints nothing as text and [] as JSON, and gives NOT_FOUND either way.
    return answered(*answer != nullptr);
}

int Call::groups(_tagAbxGroup** answer) {
    Owned<_tagAbxGroup**, abx_FreeGroupArray> owned{answer};
    if (!answer) return failure();
    // Rows hold pointers into the answer, not copies. They stay valid through records() because
    // owned releases the answer only when this method returns.
    std::vector<Row> rows;
    for (_tagAbxGroup** g = answer; *g; ++g) rows.push_back({{"id", (*g)->id}, {"name", (*g)->name}});
    return records(rows, false);
}

int Call::group(_tagAbxGroup* answer) {
    Owned<_tagAbxGroup*, abx_FreeGroup> owned{answer};
    if (!answer) return failure();
    // The service's "no such group" is a record of empty texts.
    if (!answer->id && !answer->name) {
        if (options_.json) std::fprintf(out_, "null\n");
        return NOT_FOUND;
    }
    return records({{{"id", answer->id}, {"name", answer->name}}}, true);
}

int Call::identities(_tagAbxIdentity** answer) {
    Owned<_tagAbxIdentity**, abx_FreeIdentityArray> owned{answer};
    if (!answer) return failure();
    std::vector<Row> rows;
    for (_tagAbxIdentity** i = answer; *i; ++i) rows.push_back({{"id", (*i)->id}, {"name", (*i)->name}});
    return records(rows, false);
}

int Call::identity(_tagAbxIdentity* answer) {
    Owned<_tagAbxIdentity*, abx_FreeIdentity> owned{answer};
    if (!answer) return empty();
    return records({{{"id", answer->id}, {"name", answer->name}}}, true);
}

int Call::token(_tagAbxSSOToken* answer, const _tagAbxDate& expiry, bool showTokenId) {
    Owned<_tagAbxSSOToken*, abx_FreeSSOToken> owned{answer};
    if (!answer) return empty();
    // A zero year means there is no expiry to show, and the field is left out. The string must
    // outlive records(), since the row keeps its c_str().
    const std::string expires = expiry.year ? date(expiry) : std::string();
    Row row;
    if (showTokenId) row.push_back({"tokenId", answer->tokenId});
    row.push_back({"userId", answer->userId});
    if (!expires.empty()) row.push_back({"expires", expires.c_str()});  // ASCII: the same in every code set
    return records({row}, true);
}

int Call::map(_tagAbxMap** answer) {
    Owned<_tagAbxMap**, abx_FreeMapArray> owned{answer};
    if (!answer) return failure();
    if (options_.json) {
        json object = json::object();
        for (_tagAbxMap** m = answer; *m; ++m) {
            // Starts from an empty array, so a key without values shows as []. If a key comes
            // twice, the later values replace the earlier ones.
            json& values = object[term_.toUtf8((*m)->key)] = json::array();
            for (char** v = (*m)->values; *v; ++v) values.push_back(term_.toUtf8(*v));
        }
        std::fprintf(out_, "%s\n", object.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
    } else {
        std::vector<std::vector<std::string>> cells;
        // One line for each value, with the key repeated. A key without values prints no line but
        // still counts as found.
        for (_tagAbxMap** m = answer; *m; ++m)
            for (char** v = (*m)->values; *v; ++v) cells.push_back({term_.fromLocal((*m)->key), term_.fromLocal(*v)});
        printTable(cells);
    }
    return answered(*answer != nullptr);
}

int Call::answered(bool any) {
    // A text without a form in the library's code set came through as it was
    // sent: shown, with a word on stderr.
    if (abx_LastError() == ABX_CONVERSION)
        std::fprintf(stderr, "ambrix: warning: %s (abx.CodePage is %s)\n", abx_LastErrorMessage(),
                     term_.libraryCodeSet().c_str());
    return any ? FOUND : NOT_FOUND;
}

int Call::empty() {
    if (abx_LastError() != ABX_NOT_FOUND) return failure();
    // Keeps --json output to one value even when nothing was found; plain text stays silent.
    if (options_.json) std::fprintf(out_, "null\n");
    return NOT_FOUND;
}

int Call::failure() {
    const abx_Error code = abx_LastError();
    const std::string command = std::string(command_.family) + (*command_.name ? " " : "") + command_.name;
    // Handled apart because the remedy is an option, not something to look up in the error log.
    if (code == ABX_MARKED) {
        std::fprintf(stderr, "ambrix: %s: %s (--raw shows it)\n", command.c_str(), abx_LastErrorMessage());
        return FAILED;
    }
    std::fprintf(stderr, "ambrix: %s: %s (error log: %s)\n", command.c_str(), abx_LastErrorMessage(),
                 errorLogPath());
    switch (code) {
    case ABX_UNREACHABLE:
    case ABX_REFUSED:
    case ABX_TIMEOUT:
        return UNAVAILABLE;
    case ABX_INVALID_ARGUMENT:
        return USAGE;
    default:
        return FAILED;
    }
}

// With single set there must be a row, as the first one is taken unchecked in text form. A group
// g1 named Staff then prints as two lines, label and value; in a list it is the one line "g1
// Staff". A NULL field is null in JSON and an empty cell in text.
int Call::records(const std::vector<Row>& rows, bool single) {
    if (options_.json) {
        json list = json::array();
        for (const Row& row : rows) {
            json object = json::object();
            for (const Field& field : row)
                object[field.first] = field.second ? json(term_.toUtf8(field.second)) : json(nullptr);
            list.push_back(object);
        }
        const json& value = single ? list.at(0) : list;
        std::fprintf(out_, "%s\n", value.dump(-1, ' ', false, json::error_handler_t::replace).c_str());
    } else {
        std::vector<std::vector<std::string>> cells;
        if (single) {
            for (const Field& field : rows[0]) cells.push_back({field.first, term_.fromLocal(field.second)});
        } else {
            for (const Row& row : rows) {
                cells.emplace_back();
                for (const Field& field : row) cells.back().push_back(term_.fromLocal(field.second));
            }
        }
        printTable(cells);
    }
    return answered(!rows.empty());
}

// Columns aligned on screen, two spaces apart; the last is not padded.
void Call::printTable(const std::vector<std::vector<std::string>>& cells) {
    // Widths are screen columns, not bytes. If a column holds "ab" and "abcd", its width is 4 and
    // "ab" is followed by 4 - 2 + 2 = 4 spaces. The width is the column's maximum, so the padding
    // cannot go negative.
    std::vector<int> widths;
    for (const auto& line : cells)
        for (size_t f = 0; f < line.size(); ++f) {
            if (widths.size() <= f) widths.push_back(0);
            widths[f] = std::max(widths[f], term_.width(line[f]));
        }
    for (const auto& line : cells) {
        std::string text;
        for (size_t f = 0; f < line.size(); ++f) {
            text += line[f];
            if (f + 1 < line.size()) text += std::string(widths[f] - term_.width(line[f]) + 2, ' ');
        }
        std::fprintf(out_, "%s\n", text.c_str());
    }
}

}  // namespace tool
