// SPDX-License-Identifier: MIT
// ambrix: the identity directory and its single sign-on from a shell. A plain
// client of libAmbrix's C interface: the command line is read here, each
// family of commands lives in a file of its own, the printers in output.cpp.
//
// Exit status: 0 found or true, 1 not found, empty or false, 2 usage error,
// 3 service unreachable, refused or timed out, 4 any other failure.
#include "cli.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tool {
namespace {

// Turns a command line into one call of a command's handler, and the outcome into the exit status.
// run() parses the options, finds the family and command, checks operand count and flags, and only
// then starts the library, converts the operands to its code set and hands them to a Call. Help
// and the version go to the ordinary stdout before claimStdout() redirects it; the answer goes to
// the stream that function returns. AMBRIX_CONFIG has to be set before abx_Init(), and the
// library's code set is read after it.
struct Family {
    const char* name;
    const char* summary;
};

// Matched by text with the family field of the command tables. run() looks here first, so a
// command whose family is missing from this list cannot be reached.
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

const std::vector<Command>& allCommands() {
    // Copied from the four family tables once and not changed afterwards, so the pointers
    // findCommand() returns stay valid. The order of the four is also the order of the commands in
    // the help.
    static const std::vector<Command> all = [] {
        std::vector<Command> commands;
        for (const auto* family : {&userCommands(), &groupCommands(), &authCommands(), &updateCommands()})
            commands.insert(commands.end(), family->begin(), family->end());
        return commands;
    }();
    return all;
}

const char OPTIONS_HELP[] =
    "Options:\n"
    "  --config FILE     client configuration file (sets AMBRIX_CONFIG)\n"
    "  --json            print the answer as one JSON value (UTF-8)\n"
    "  --raw             (groups and members commands) show the answer even if an entry\n"
    "                    is marked faulty\n"
    "  --password-stdin  read the password from the first line of standard input\n"
    "  --verbose         let the library's start-up line (\"use config ...\") through, on stderr\n"
    "  -h, --help        help for the program, a family or a command\n"
    "  --version         the versions of the tool and of the library\n"
    "\n"
    "A TOKEN operand given as - is read from the first line of standard input.\n"
    "Exit status: 0 found or true, 1 not found, empty or false, 2 usage error,\n"
    "3 service unreachable, refused or timed out, 4 other failure.\n";

// Empty names and operands are left out: the check row gives "ambrix password check USER
// [--password-stdin]", while login-url gives just "ambrix login-url".
std::string usageLine(const Command& c) {
    std::string line = std::string("ambrix ") + c.family;
    if (*c.name) line += std::string(" ") + c.name;
    if (*c.operands) line += std::string(" ") + c.operands;
    if (c.flags & RAW) line += " [--raw]";
    if (c.flags & PASSWORD) line += " [--password-stdin]";
    return line;
}

void programHelp() {
    std::printf("Usage: ambrix [OPTIONS] FAMILY [COMMAND] [OPERANDS...]\n\n"
                "The identity directory and its single sign-on, through libAmbrix.\n\nFamilies:\n");
    for (const Family& f : FAMILIES) std::printf("  %-12s%s\n", f.name, f.summary);
    std::printf("\nCommands:\n");
    for (const Command& c : allCommands()) std::printf("  %s\n", usageLine(c).c_str());
    std::printf("\n%s\nRun 'ambrix FAMILY --help' or 'ambrix FAMILY COMMAND --help' for more.\n", OPTIONS_HELP);
}

void familyHelp(const Family& family) {
    std::printf("ambrix %s: %s\n\nCommands:\n", family.name, family.summary);
    for (const Command& c : allCommands())
        if (std::strcmp(c.family, family.name) == 0) std::printf("  %-44s %s\n", usageLine(c).c_str(), c.summary);
    std::printf("\n%s", OPTIONS_HELP);
}

// Summaries start in lower case and have no full stop, so both are supplied here: "end a token" is
// shown as "End a token.". The cast keeps a negative char away from toupper, which is undefined
// for it.
void commandHelp(const Command& c) {
    std::printf("Usage: %s\n\n%c%s.\n\n%s", usageLine(c).c_str(),
                std::toupper(static_cast<unsigned char>(c.summary[0])), c.summary + 1, OPTIONS_HELP);
}

// helpFor is empty or begins with a space, because it is joined directly to the program's name: "
// token create" gives "Try 'ambrix token create --help'.".
int usageError(const std::string& message, const std::string& helpFor) {
    std::fprintf(stderr, "ambrix: %s\nTry 'ambrix%s --help'.\n", message.c_str(), helpFor.c_str());
    return USAGE;
}

// The name of operand `index` in the command's usage ("" past the list).
std::string operandName(const Command& c, size_t index) {
    std::string words = c.operands;
    // Each turn skips one word and counts index down. For "ID NAME" and index 1, the first turn
    // moves at to 3 and the second returns "NAME"; index 2 runs out of spaces on the second turn
    // and returns "".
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

// An empty name matches only a family that is one command, such as login-url.
const Command* findCommand(const std::string& family, const std::string& name) {
    for (const Command& c : allCommands())
        if (family == c.family && name == c.name) return &c;
    return nullptr;
}

// The files the library reads when neither --config nor AMBRIX_CONFIG names
// one, the first that can be opened (as capi/ambrix_im.cpp chooses).
const char PRIMARY_CONFIG[] = "/opt/ambrix/etc/client.properties";
const char FALLBACK_CONFIG[] = "/etc/client.properties";

std::string chosenConfiguration() {
    const char* named = secure_getenv("AMBRIX_CONFIG");
    if (named && *named) return named;
    return ::access(PRIMARY_CONFIG, R_OK) == 0 ? PRIMARY_CONFIG : FALLBACK_CONFIG;
}

// Why the configuration cannot be read, "" when it can. Told here in one
// line: the library would tell it on several, twice (abx_Init and the call).
std::string unreadableBecause(const std::string& path) {
    struct stat info;
    if (::stat(path.c_str(), &info) != 0) return std::strerror(errno);
    // A FIFO or a device would block or never end; not opened.
    if (!S_ISREG(info.st_mode)) return "not a regular file";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::strerror(errno);
    ::close(fd);
    return std::string();
}

// A failed write of the answer (a full disk, a closed descriptor) fails the
// command, whatever the answer was: the caller did not get it.
int delivered(FILE* out, int status) {
    errno = 0;
    if (std::fflush(out) == 0 && !std::ferror(out)) return status;
    const int error = errno;
    std::fprintf(stderr, "ambrix: cannot write the output%s%s\n", error ? ": " : "", error ? std::strerror(error) : "");
    return FAILED;
}

// The library writes its start-up line to stdout; the tool's own output goes
// to a copy of the original stdout, and fd 1 goes to stderr or nowhere.
FILE* claimStdout(bool verbose) {
    // Text already buffered for the original stdout must be written before fd 1 is pointed
    // elsewhere.
    std::fflush(stdout);
    int copy = ::dup(STDOUT_FILENO);
    FILE* out = copy >= 0 ? ::fdopen(copy, "w") : nullptr;
    // Without a second stream fd 1 is not redirected, so the answer and the library's start-up
    // line share it.
    if (!out) return stdout;
    int sink = verbose ? ::dup(STDERR_FILENO) : ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    // After dup2 fd 1 refers to the sink by itself, so the extra descriptor can be closed. If no
    // sink could be opened, fd 1 stays as it was and the answer still has its own copy.
    if (sink >= 0) {
        ::dup2(sink, STDOUT_FILENO);
        ::close(sink);
    }
    return out;
}

// Options anywhere on the line (getopt_long permutes); "--" ends them.
// Returns -1 when the words are to be run, else the exit status.
int parseOptions(int argc, char** argv, Options& options, std::vector<std::string>& words) {
    // A password on the command line would be visible to every process of
    // the machine: refused before anything else, in any spelling.
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i)
        if (std::strncmp(argv[i], "--password", 10) == 0 && std::strcmp(argv[i], "--password-stdin") != 0)
            return usageError("passwords are never taken from the command line; use the prompt or --password-stdin",
                              "");
    enum { CONFIG = 256, JSON, RAW_OPTION, PASSWORD_STDIN, VERBOSE, VERSION };
    static const option LONG_OPTIONS[] = {
        {"config", required_argument, nullptr, CONFIG},
        {"json", no_argument, nullptr, JSON},
        {"raw", no_argument, nullptr, RAW_OPTION},
        {"password-stdin", no_argument, nullptr, PASSWORD_STDIN},
        {"verbose", no_argument, nullptr, VERBOSE},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, VERSION},
        {nullptr, 0, nullptr, 0},
    };
    opterr = 0;
    int option;
    while ((option = getopt_long(argc, argv, ":h", LONG_OPTIONS, nullptr)) != -1) {
        switch (option) {
        case CONFIG:
            if (!*optarg) return usageError("--config needs a value", "");
            options.config = optarg;
            break;
        case JSON: options.json = true; break;
        case RAW_OPTION: options.raw = true; break;
        case PASSWORD_STDIN: options.passwordStdin = true; break;
        case VERBOSE: options.verbose = true; break;
        case 'h': options.help = true; break;
        case VERSION: options.version = true; break;
        case ':': return usageError(std::string(argv[optind - 1]) + " needs a value", "");
        default: return usageError(std::string("unknown option '") + argv[optind - 1] + "'", "");
        }
    }
    for (int i = optind; i < argc; ++i) words.push_back(argv[i]);
    return -1;
}

int run(int argc, char** argv) {
    Terminal terminal;
    Options options;
    std::vector<std::string> words;
    if (int status = parseOptions(argc, argv, options, words); status >= 0) return status;
    // A closed stdout would be taken by the next file opened (the
    // configuration, a socket) and the answer written into that.
    if (::fcntl(STDOUT_FILENO, F_GETFD) < 0) {
        std::fprintf(stderr, "ambrix: cannot write the output: standard output is closed\n");
        return FAILED;
    }

    if (options.version) {
        std::printf("ambrix %s (libAmbrix %s)\n", ABX_VERSION_STRING, abx_Version());
        return delivered(stdout, FOUND);
    }
    if (words.empty()) {
        if (options.help) {
            programHelp();
            return delivered(stdout, FOUND);
        }
        return usageError("a family of commands is needed", "");
    }
    const Family* family = findFamily(words[0]);
    if (!family) return usageError("unknown family '" + words[0] + "'", "");
    const Command* command = findCommand(words[0], "");
    size_t first = 1;
    if (!command) {
        if (words.size() < 2) {
            if (options.help) {
                familyHelp(*family);
                return delivered(stdout, FOUND);
            }
            return usageError(std::string("'") + family->name + "' needs a command", std::string(" ") + family->name);
        }
        command = findCommand(words[0], words[1]);
        if (!command)
            return usageError("unknown command '" + words[1] + "' of '" + words[0] + "'",
                              std::string(" ") + family->name);
        first = 2;
    }
    if (options.help) {
        commandHelp(*command);
        return delivered(stdout, FOUND);
    }

    const std::string helpFor = std::string(" ") + command->family + (*command->name ? " " : "") + command->name;
    const int count = static_cast<int>(words.size() - first);
    if (count < command->min || (command->max >= 0 && count > command->max))
        return usageError("usage: " + usageLine(*command), helpFor);
    if (options.raw && !(command->flags & RAW)) return usageError("--raw does not apply here", helpFor);
    if (options.passwordStdin && !(command->flags & PASSWORD))
        return usageError("--password-stdin does not apply here", helpFor);

    if (!options.config.empty()) ::setenv("AMBRIX_CONFIG", options.config.c_str(), 1);
    const std::string config = chosenConfiguration();
    if (const std::string why = unreadableBecause(config); !why.empty()) {
        std::fprintf(stderr, "ambrix: cannot read configuration '%s': %s\n", config.c_str(), why.c_str());
        // A file named on the command line is the caller's mistake.
        return options.config.empty() ? FAILED : USAGE;
    }

    // The configuration names the library's code set: texts are converted
    // between the terminal and that.
    FILE* out = claimStdout(options.verbose);
    abx_Init();
    // Without a communicator every call would only try again and fail again.
    const bool configured = abx_LastError() == ABX_OK;
    terminal.setLibraryCodeSet(abx_CodePage());

    std::vector<std::string> operands;
    for (size_t i = first; i < words.size(); ++i) {
        std::string text = words[i];
        if ((command->flags & TOKEN) && text == "-" && !readLine(text))
            return usageError("no token on standard input", helpFor);
        std::string local;
        if (!terminal.toLocal(text, local))
            return usageError("operand " + std::to_string(i - first + 1) + " has no " + terminal.libraryCodeSet() +
                                  " form (terminal " + terminal.codeset() + ")",
                              helpFor);
        // A group's display name may be empty; any other operand may not.
        if (local.empty() && operandName(*command, i - first) != "GROUP_NAME")
            return usageError("operand " + std::to_string(i - first + 1) + " is empty", helpFor);
        operands.push_back(local);
    }

    Call call(terminal, options, out, *command, std::move(operands));
    if (!configured) return call.failure();
    if (command->flags & PASSWORD) {
        std::string typed;
        bool ended = false;
        bool got = options.passwordStdin ? readLine(typed)
                                         : promptSecret("Password for " + words[first] + ": ", typed, &ended);
        if (!got) {
            wipe(typed);
            std::fprintf(stderr, "ambrix: %s\n",
                         options.passwordStdin ? "no password on standard input"
                         : ended               ? "input ended at the password prompt; nothing was done"
                                               : "no terminal to ask for the password; use --password-stdin");
            return USAGE;
        }
        bool converted = terminal.toLocal(typed, call.password);
        wipe(typed);
        if (!converted || call.password.empty()) {
            std::fprintf(stderr, "ambrix: %s\n",
                         converted ? "empty password" : ("the password has no " + terminal.libraryCodeSet() + " form").c_str());
            return USAGE;
        }
    }

    const int status = delivered(out, command->run(call));
    abx_Destory();
    return status;
}

}  // namespace
}  // namespace tool

int main(int argc, char** argv) { return tool::run(argc, argv); }
