// SPDX-License-Identifier: MIT
#include "config_check.h"

#include "IdentityManagerI.h"
#include "store/postgres_location.h"

#include <Ice/Ice.h>
#include <IceUtil/StringUtil.h>
#include <libpq-fe.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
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

// A PostgreSQL server must answer (whether it lets us in shows only when
// the store opens); a file store's folder must take it.
std::string storeFile(const std::string&, const std::string& path) {
    if (looksLikeConninfo(path)) return CONNINFO_REFUSED;
    if (isPostgresLocation(path))
        return PQping(path.c_str()) == PQPING_OK ? "" : "the PostgreSQL server of " + redactedLocation(path) +
                                                              " does not answer";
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

const Rule* ruleFor(const std::string& name) {
    for (const auto& rule : RULES)
        if (rule.prefix ? name.rfind(rule.name, 0) == 0 && name.size() > std::char_traits<char>::length(rule.name)
                        : name == rule.name)
            return &rule;
    return nullptr;
}

}  // namespace

std::string positiveNumberFault(const std::string& value) {
    std::size_t used = 0;
    try {
        long long n = std::stoll(value, &used);
        if (used == value.size() && n > 0) return "";
    } catch (const std::exception&) {
    }
    return "'" + value + "' is not a positive number";
}

std::vector<std::string> unknownProperties(const Ice::PropertiesPtr& properties) {
    std::vector<std::string> names;
    for (const auto& entry : properties->getPropertiesForPrefix("Ambrix."))
        if (!ruleFor(entry.first)) names.push_back(entry.first);
    return names;
}

std::vector<std::string> checkConfiguration(const Ice::PropertiesPtr& properties, bool unknownAreFaults) {
    std::vector<std::string> faults;
    for (const auto& [name, value] : properties->getPropertiesForPrefix("Ambrix.")) {
        const Rule* rule = ruleFor(name);
        if (!rule) {
            if (unknownAreFaults) faults.push_back(name + ": unknown property");
            continue;
        }
        std::string why = rule->check(name, value);
        if (why.empty()) continue;
        // Messages of the servant's settings name their property already.
        faults.push_back(why.rfind(name + ":", 0) == 0 ? why : name + ": " + why);
    }

    std::string threads = properties->getProperty("Ice.ThreadPool.Server.Size");
    if (!threads.empty()) {
        std::string why = positiveNumberFault(threads);
        if (!why.empty()) faults.push_back("Ice.ThreadPool.Server.Size: " + why);
    }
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
            faults.push_back(std::string("Ice: cannot start with these settings: ") + e.ice_id());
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
    std::vector<std::string> files;
    if (!configFile.empty()) files.push_back(configFile);
    std::istringstream iceConfig(properties->getProperty("Ice.Config"));
    for (std::string file; std::getline(iceConfig, file, ',');) {
        file = IceUtilInternal::trim(file);
        if (!file.empty() && file != "1" && std::find(files.begin(), files.end(), file) == files.end())
            files.push_back(file);
    }
    for (const auto& file : files)
        for (auto& fault : droppedLines(file)) faults.push_back(std::move(fault));
    for (const auto& fault : faults) std::cerr << program << ": " << fault << "\n";
    if (!faults.empty()) return 1;
    std::cout << program << ": configuration is sound\n";
    return 0;
}

}  // namespace ambrix::server
