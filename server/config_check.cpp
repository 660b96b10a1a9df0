// SPDX-License-Identifier: MIT
#include "config_check.h"

#include "IdentityManagerI.h"
#include "server_config.h"
#include "store/postgres_location.h"
#include "store/postgres_wait.h"

#include <Ice/Ice.h>
#include <IceUtil/StringUtil.h>
#include <libpq-fe.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <sstream>

namespace ambrix::server {

namespace {

// A check of one value: the reason it is bad, or "" when it is good.
using Check = std::function<std::string(const std::string& name, const std::string& value)>;

std::string anyText(const std::string&, const std::string&) { return ""; }

std::string readableFile(const std::string&, const std::string& path) {
    if (path.empty()) return "";
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) return "'" + path + "' is a folder, not a file";
    if (::access(path.c_str(), R_OK) != 0) return "cannot read '" + path + "'";
    return "";
}

// A file written, and created when missing: then its folder must take it.
std::string writableFile(const std::string& path) {
    std::error_code error;
    if (std::filesystem::exists(path, error)) {
        if (std::filesystem::is_directory(path, error)) return "'" + path + "' is a folder, not a file";
        if (::access(path.c_str(), R_OK | W_OK) != 0) return "cannot read and write '" + path + "'";
        return "";
    }
    std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (folder.empty()) folder = ".";
    if (::access(folder.c_str(), W_OK | X_OK) != 0) return "cannot create '" + path + "' (folder not writable or missing)";
    return "";
}

// A PostgreSQL store is tried as a start first uses it: connected to, with
// the store's own bound on the wait, and its schema read (or, where there is
// none yet, the right to make one). A wrong password, a missing database or
// a role without rights fails here with libpq's reason, never the password.
std::string postgresStore(const std::string& uri) {
    const Bound bound{5000};
    const std::string server = "the PostgreSQL server of " + redactedLocation(uri);
    std::unique_ptr<PGconn, void (*)(PGconn*)> conn(
        connectWithin(uri, "ambrix check-config", bound, nullptr, nullptr), PQfinish);
    if (!conn) return server + " does not answer within " + boundText(bound);
    if (PQstatus(conn.get()) != CONNECTION_OK) {
        const std::string why = libpqMessage(PQerrorMessage(conn.get()), uri);
        // A ping tells a server that never answered from one that said no,
        // and both from a URI libpq would not even try (a second bounded
        // wait, and only after a failure).
        const char* keys[] = {"connect_timeout", "dbname", nullptr};
        const char* values[] = {"5", uri.c_str(), nullptr};
        switch (PQpingParams(keys, values, 1)) {
        case PQPING_NO_ATTEMPT: return "not a usable PostgreSQL URI: " + why;
        case PQPING_NO_RESPONSE: return server + " does not answer: " + why;
        default: return server + " refuses the connection: " + why;
        }
    }
    using Result = std::unique_ptr<PGresult, void (*)(PGresult*)>;
    Waited waited = Waited::Ready;
    const auto query = [&](const char* sql) { return Result(execWithin(conn.get(), sql, {}, bound, waited), PQclear); };
    auto unreadable = [&](const Result& result) {
        if (waited != Waited::Ready) return server + " does not answer within " + boundText(bound);
        return "the PostgreSQL store of " + redactedLocation(uri) +
               " cannot be read: " + libpqMessage(result ? PQresultErrorMessage(result.get()) : PQerrorMessage(conn.get()), uri);
    };
    Result found = query("SELECT to_regclass('schema_version') IS NOT NULL, "
                         "coalesce(has_schema_privilege(current_schema(), 'CREATE'), false)");
    if (PQresultStatus(found.get()) != PGRES_TUPLES_OK || PQntuples(found.get()) != 1) return unreadable(found);
    if (*PQgetvalue(found.get(), 0, 0) != 't')
        return *PQgetvalue(found.get(), 0, 1) == 't'
                   ? ""
                   : "the PostgreSQL database of " + redactedLocation(uri) +
                         " holds no store yet, and its user may not make one (no CREATE right on its schema)";
    Result version = query("SELECT version FROM schema_version");
    return PQresultStatus(version.get()) == PGRES_TUPLES_OK ? "" : unreadable(version);
}

// A file store's folder must take it.
std::string storeFile(const std::string&, const std::string& path) {
    if (looksLikeConninfo(path)) return CONNINFO_REFUSED;
    if (isPostgresLocation(path)) return postgresStore(path);
    if (path.empty() || path == ":memory:") return "";
    return writableFile(path);
}

// The servant's settings (accounts, lifetime, password pool and cost) refuse
// a bad value with a message; each is checked on its own, so that one fault
// does not hide the next.
std::string serviceSetting(const std::string& name, const std::string& value) {
    Ice::PropertiesPtr alone = Ice::createProperties();
    alone->setProperty(name, value);
    try {
        ServiceSettings::fromProperties(alone);
        return "";
    } catch (const std::exception& e) {
        return e.what();
    }
}

// Whole seconds, where 0 turns the thing off.
std::string seconds(const std::string&, const std::string& value) { return secondsFault(value); }

struct Rule {
    const char* name;
    bool prefix;  // the name is a prefix: Ambrix.Account.<name>
    Check check;
};

// Every Ambrix.* property of the service.
const Rule RULES[] = {
    {"Ambrix.Store", false, storeFile},
    {"Ambrix.Seed", false, readableFile},
    {"Ambrix.Account.", true, serviceSetting},
    {"Ambrix.TokenLifetime", false, serviceSetting},
    {"Ambrix.LoginURL", false, anyText},
    {"Ambrix.LogoutURL", false, anyText},
    {"Ambrix.PasswordHashCost", false, serviceSetting},
    {"Ambrix.PasswordPool.Size", false, serviceSetting},
    {"Ambrix.PasswordPool.Queue", false, serviceSetting},
    {"Ambrix.PasswordPool.Priority", false, serviceSetting},
    {"Ambrix.ListingPool.Size", false, serviceSetting},
    {"Ambrix.ListingPool.Queue", false, serviceSetting},
    {"Ambrix.StartupCheckSeconds", false, seconds},
    {"Ambrix.ClientLifetime", false, seconds},
    {"Ambrix.StalledWriteSeconds", false, seconds},
    {"Ambrix.Auth.FreeFailures", false, serviceSetting},
    {"Ambrix.Auth.MaxDelay", false, serviceSetting},
    {"Ambrix.Auth.LockoutFailures", false, serviceSetting},
    {"Ambrix.Auth.Window", false, serviceSetting},
    {"Ambrix.Auth.LockoutTime", false, serviceSetting},
    {"Ambrix.Auth.ConcurrentPerPeer", false, serviceSetting},
};

// The numeric Ice.* settings the server relies on (its defaults among them),
// as Ice reads an int: Ice takes anything else for its default, with no
// more than a warning.
struct IceNumber {
    const char* name;
    long long least, most;
};
const IceNumber ICE_NUMBERS[] = {
    {"Ice.ThreadPool.Server.Size", 1, INT_MAX},
    {"Ice.ThreadPool.Server.SizeMax", 1, INT_MAX},
    {"Ice.MessageSizeMax", INT_MIN, INT_MAX},  // KiB; below 1, no bound
    {"Ice.ACM.Timeout", 0, INT_MAX},
    {"Ice.ACM.Server.Timeout", 0, INT_MAX},
    {"Ice.ACM.Server.Close", 0, 4},
    {"Ice.Override.CloseTimeout", -1, INT_MAX},
    // Another value would bring back a warning of many lines per refused call.
    {"Ice.Warn.Dispatch", 0, INT_MAX},
};

std::string iceNumberFault(const IceNumber& number, const std::string& value) {
    const std::size_t digits = value.find_first_of("+-") == 0 ? 1 : 0;
    if (digits < value.size() && value.find_first_not_of("0123456789", digits) == std::string::npos) {
        errno = 0;
        const long long n = std::strtoll(value.c_str(), nullptr, 10);
        if (errno == 0 && n >= number.least && n <= number.most) return "";
    }
    const std::string most = std::to_string(number.most);
    if (number.least == 1) return "'" + value + "' is not a positive number up to " + most;
    return "'" + value + "' is not a whole number from " + std::to_string(number.least) + " to " + most;
}

// An Ice exception's own reason on one line, without where in Ice it was
// thrown: "plug-in initialization failed: IceSSL: unable to load private
// key from file ...: invalid password". A secret of the settings never
// stands in it, should Ice ever quote one.
std::string iceReason(const Ice::Exception& e, const std::string& secret) {
    std::ostringstream printed;
    printed << e;
    std::string text = printed.str();
    const std::string id = e.ice_id() + ":";
    const std::size_t at = text.find(id);
    if (at != std::string::npos) text.erase(0, at + id.size());
    for (char& c : text)
        if (c == '\n') c = ' ';
    text = IceUtilInternal::trim(text);
    if (!secret.empty())
        for (std::size_t found; (found = text.find(secret)) != std::string::npos;)
            text.replace(found, secret.size(), "***");
    return text.empty() ? e.ice_id() : text;
}

// What of a property file would be a secret to anyone who reads it.
std::vector<std::string> secretsIn(const Ice::PropertiesPtr& own) {
    std::vector<std::string> kinds;
    if (!own->getPropertiesForPrefix("Ambrix.Account.").empty()) kinds.push_back("service-account hashes");
    const std::string store = own->getProperty("Ambrix.Store");
    if (isPostgresLocation(store) && withoutPassword(store, store) != store) kinds.push_back("a PostgreSQL password");
    if (!own->getProperty("IceSSL.Password").empty()) kinds.push_back("IceSSL.Password");
    return kinds;
}

const Rule* ruleFor(const std::string& name) {
    for (const auto& rule : RULES)
        if (rule.prefix ? name.rfind(rule.name, 0) == 0 && name.size() > std::char_traits<char>::length(rule.name)
                        : name == rule.name)
            return &rule;
    return nullptr;
}

}  // namespace

std::vector<std::string> iceNumberFaults(const Ice::PropertiesPtr& properties) {
    std::vector<std::string> faults;
    for (const IceNumber& number : ICE_NUMBERS) {
        const std::string value = properties->getProperty(number.name);
        if (value.empty()) continue;
        const std::string why = iceNumberFault(number, value);
        if (!why.empty()) faults.push_back(std::string(number.name) + ": " + why);
    }
    return faults;
}

std::string secretsExposedBy(const std::string& file) {
    struct stat mode {};
    if (::stat(file.c_str(), &mode) != 0 || !S_ISREG(mode.st_mode) || !(mode.st_mode & S_IROTH)) return "";
    std::vector<std::string> kinds;
    try {
        kinds = secretsIn(readPropertyFile(file));
    } catch (const std::exception&) {
        return "";  // its reader says why it does not read
    }
    if (kinds.empty()) return "";
    std::string what;
    for (const auto& kind : kinds) what += (what.empty() ? "" : ", ") + kind;
    return file + " is readable by others and holds " + what + "; chmod o-r " + file;
}

std::vector<std::string> unknownProperties(const Ice::PropertiesPtr& properties) {
    std::vector<std::string> names;
    for (const auto& entry : properties->getPropertiesForPrefix("Ambrix."))
        if (!ruleFor(entry.first)) names.push_back(entry.first);
    return names;
}

std::vector<std::string> checkConfiguration(const Ice::PropertiesPtr& properties, CheckFor purpose) {
    std::vector<std::string> faults;
    for (const auto& [name, value] : properties->getPropertiesForPrefix("Ambrix.")) {
        const Rule* rule = ruleFor(name);
        if (!rule) {
            if (purpose == CheckFor::Starting) faults.push_back(name + ": unknown property");
            continue;
        }
        // A reload keeps the store it has: a database that is down or slow
        // must not hold up, or refuse, the settings it does take over.
        if (purpose == CheckFor::Reload && name == "Ambrix.Store") continue;
        std::string why = rule->check(name, value);
        if (why.empty()) continue;
        // Messages of the servant's settings name their property already.
        faults.push_back(why.rfind(name + ":", 0) == 0 ? why : name + ": " + why);
    }

    for (auto& fault : iceNumberFaults(properties)) faults.push_back(std::move(fault));
    // Endpoints and TLS files as Ice itself would read them.
    std::string endpoints = properties->getProperty("IdentityManager.Endpoints");
    if (!endpoints.empty()) {
        // The service's own plugins (IceSSL for ssl endpoints) load with it.
        Ice::InitializationData init;
        init.properties = properties->clone();
        init.properties->setProperty("Ice.LogFile", "");  // checked on its own below
        try {
            Ice::CommunicatorHolder ice(init);
            try {
                ice->stringToProxy("IdentityManager:" + endpoints);
            } catch (const Ice::EndpointParseException&) {
                faults.push_back("IdentityManager.Endpoints: '" + endpoints + "' is not an endpoint list");
            }
        } catch (const Ice::Exception& e) {
            faults.push_back("Ice: cannot start with these settings: " +
                             iceReason(e, properties->getProperty("IceSSL.Password")));
        }
    }
    std::string logFile = properties->getProperty("Ice.LogFile");
    if (!logFile.empty()) {
        std::string why = writableFile(logFile);
        if (!why.empty()) faults.push_back("Ice.LogFile: " + why);
    }
    std::string tlsFolder = properties->getProperty("IceSSL.DefaultDir");
    for (const char* name : {"IceSSL.CAs", "IceSSL.CertFile", "IceSSL.KeyFile"}) {
        std::string path = properties->getProperty(name);
        if (path.empty()) continue;
        if (!tlsFolder.empty() && path.front() != '/') path = tlsFolder + "/" + path;
        std::error_code error;
        bool folder = std::string(name) == "IceSSL.CAs" && std::filesystem::is_directory(path, error);
        std::string why = folder ? (::access(path.c_str(), R_OK | X_OK) == 0 ? "" : "cannot read '" + path + "'")
                                 : readableFile(name, path);
        if (!why.empty()) faults.push_back(std::string(name) + ": " + why);
    }
    return faults;
}

std::optional<std::int64_t> wholeSeconds(const std::string& value) {
    std::size_t used = 0;
    try {
        long long n = std::stoll(value, &used);
        if (used == value.size() && n >= 0 && n <= MAX_SECONDS) return n;
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

std::string secondsFault(const std::string& value) {
    return wholeSeconds(value) ? ""
                               : "'" + value + "' is not a number of seconds from 0 to " +
                                     std::to_string(MAX_SECONDS) + " (100 years)";
}

std::vector<std::string> droppedLines(const std::string& file) {
    std::vector<std::string> faults;
    std::ifstream in(file);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        if (number == 1 && line.rfind("\xEF\xBB\xBF", 0) == 0) line.erase(0, 3);  // a UTF-8 mark, as Ice skips it
        // Ice's reading of a line: a backslash escapes the next character,
        // an unescaped '#' starts a comment, the first unescaped '=' ends
        // the name; white space around the name does not count.
        bool named = false, assigned = false;
        for (std::size_t i = 0; i < line.size() && !assigned; ++i) {
            const char c = line[i];
            if (c == '\\' && i + 1 < line.size()) {
                ++i;
                if (line[i] != ' ') named = true;  // an escaped space before the name is dropped
            } else if (c == '=') {
                assigned = true;
            } else if (c == '#') {
                break;
            } else if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
                named = true;
            }
        }
        const std::string where = file + ":" + std::to_string(number) + ": ";
        // The line itself is not shown: it may be a secret mistyped.
        if (named && !assigned) faults.push_back(where + "not a property (no '='), ignored");
        else if (assigned && !named) faults.push_back(where + "a value with no property name, ignored");
    }
    return faults;
}

int reportConfigCheck(const Ice::PropertiesPtr& properties, const std::string& program, const std::string& configFile) {
    auto faults = checkConfiguration(properties);
    // Ice drops a malformed line with a warning only: the check finds it in
    // the files themselves.
    const std::vector<std::string> files = configurationFiles(properties, configFile);
    for (const auto& file : files)
        for (auto& fault : droppedLines(file)) faults.push_back(std::move(fault));
    // A warning, as at start, not a fault: who may read a file is the
    // operator's choice.
    for (const auto& file : files)
        if (const std::string why = secretsExposedBy(file); !why.empty())
            std::cerr << program << ": warning: " << why << "\n";
    for (const auto& fault : faults) std::cerr << program << ": " << fault << "\n";
    if (!faults.empty()) return 1;
    std::cout << program << ": configuration is sound\n";
    return 0;
}

}  // namespace ambrix::server
