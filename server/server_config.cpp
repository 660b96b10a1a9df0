// SPDX-License-Identifier: MIT
#include "server_config.h"

#include <IceUtil/StringUtil.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace ambrix::server {

const char* const DEFAULT_CONFIG = "/etc/ambrix/server.properties";
const char* const DEFAULT_STORE = "/var/lib/ambrix/directory.db";

namespace {

const char* const DEFAULT_ENDPOINTS = "tcp -h 127.0.0.1 -p 4063";

void setDefault(const Ice::PropertiesPtr& properties, const std::string& key, const std::string& value) {
    if (properties->getProperty(key).empty()) properties->setProperty(key, value);
}

// A path of `file` (not a URI) that is relative is taken from its directory.
void anchorToFile(const Ice::PropertiesPtr& properties, const std::string& key, const std::string& file) {
    const std::string value = properties->getProperty(key);
    const std::string::size_type slash = file.rfind('/');
    if (value.empty() || value[0] == '/' || value.find("://") != std::string::npos || slash == std::string::npos)
        return;
    properties->setProperty(key, file.substr(0, slash + 1) + value);
}

// Ice warns of a property-file line it drops with the line's text, which
// may be a secret mistyped (a URI with its password, say): while the files
// load, such a warning is said without it.
class LineHidingLogger : public Ice::Logger {
public:
    explicit LineHidingLogger(Ice::LoggerPtr next) : next_(std::move(next)) {}
    void print(const std::string& message) override { next_->print(message); }
    void trace(const std::string& category, const std::string& message) override { next_->trace(category, message); }
    void warning(const std::string& message) override {
        if (message.rfind("invalid config file entry", 0) == 0)
            next_->warning("a line of a configuration file has no '=' and is ignored (--check-config names it)");
        else
            next_->warning(message);
    }
    void error(const std::string& message) override { next_->error(message); }
    std::string getPrefix() override { return next_->getPrefix(); }
    Ice::LoggerPtr cloneWithPrefix(const std::string& prefix) override {
        return new LineHidingLogger(next_->cloneWithPrefix(prefix));
    }

private:
    Ice::LoggerPtr next_;
};

struct HiddenLines {
    HiddenLines() : before(Ice::getProcessLogger()) { Ice::setProcessLogger(new LineHidingLogger(before)); }
    ~HiddenLines() { Ice::setProcessLogger(before); }
    Ice::LoggerPtr before;
};

}  // namespace

bool configReadable(const std::string& path) {
    std::error_code ignored;
    return !std::filesystem::is_directory(path, ignored) && std::ifstream(path).good();
}

Ice::PropertiesPtr readPropertyFile(const std::string& file) {
    HiddenLines hidden;
    Ice::PropertiesPtr own = Ice::createProperties();
    own->load(file);
    anchorToFile(own, "Ambrix.Store", file);
    anchorToFile(own, "Ambrix.Seed", file);
    return own;
}

std::vector<std::string> iceConfigFiles(const Ice::PropertiesPtr& properties) {
    std::vector<std::string> files;
    std::istringstream list(properties->getProperty("Ice.Config"));
    for (std::string file; std::getline(list, file, ',');) {
        file = IceUtilInternal::trim(file);
        if (!file.empty() && file != "1" && std::find(files.begin(), files.end(), file) == files.end())
            files.push_back(file);
    }
    return files;
}

std::vector<std::string> configurationFiles(const Ice::PropertiesPtr& properties, const std::string& file) {
    std::vector<std::string> files = iceConfigFiles(properties);
    if (!file.empty()) {
        files.erase(std::remove(files.begin(), files.end(), file), files.end());
        files.insert(files.begin(), file);
    }
    return files;
}

Ice::PropertiesPtr readServerProperties(const Ice::StringSeq& args, const std::string& file, Ice::StringSeq& rest) {
    HiddenLines hidden;
    rest = args;
    // Ice reads the files of --Ice.Config (or ICE_CONFIG) itself, the last
    // one winning; their relative paths are taken from their own folders as
    // well. Nothing but those files has set an Ambrix.* property yet.
    Ice::PropertiesPtr properties = Ice::createProperties(rest);
    std::vector<Ice::PropertiesPtr> iceFiles;
    for (const std::string& iceFile : iceConfigFiles(properties)) iceFiles.push_back(readPropertyFile(iceFile));
    for (const char* key : {"Ambrix.Store", "Ambrix.Seed"}) {
        if (properties->getProperty(key).empty()) continue;  // none, or a later file emptied it
        for (auto own = iceFiles.rbegin(); own != iceFiles.rend(); ++own) {
            const std::string value = (*own)->getProperty(key);
            if (value.empty()) continue;
            properties->setProperty(key, value);
            break;
        }
    }
    if (!file.empty()) {
        if (std::error_code ignored; std::filesystem::is_directory(file, ignored))
            throw std::runtime_error("cannot read configuration '" + file + "': it is a directory");
        for (const auto& [key, value] : readPropertyFile(file)->getPropertiesForPrefix(""))
            properties->setProperty(key, value);
    }
    // createProperties consumed the Ice.* options before the file was read:
    // parse them again from the original arguments, so that they win too.
    rest = properties->parseIceCommandLineOptions(args);
    rest = properties->parseCommandLineOptions("Ambrix", rest);
    rest = properties->parseCommandLineOptions("IdentityManager", rest);

    setDefault(properties, "Ice.Default.EncodingVersion", "1.0");
    // Password checks and changes hold no dispatch thread while they wait
    // (a pool of their own, the writer), so few threads serve lookups best:
    // each request is handed from thread to thread in the pool, and with
    // many of them the next one is mostly asleep and slow to wake.
    setDefault(properties, "Ice.ThreadPool.Server.Size", "4");
    setDefault(properties, "IdentityManager.Endpoints", DEFAULT_ENDPOINTS);
    // A connection that stays idle this long is closed (gracefully: a client
    // of Ice reconnects on its next call), so that connections opened and
    // left alone cannot pile up until the descriptors run out.
    setDefault(properties, "Ice.ACM.Server.Timeout", "30");
    setDefault(properties, "Ice.ACM.Server.Close", "1");  // CloseOnIdle
    // The graceful close waits for the peer's end; a peer that never answers
    // must not keep its descriptor for the endpoint's whole timeout.
    setDefault(properties, "Ice.Override.CloseTimeout", "5000");
    // Ice's warning of a failed dispatch is seven lines for every refusal,
    // which any client can cause at will (a stale identifier, a full
    // password pool): the service logs those itself, bounded, and every
    // other failure one line each (request_guard.h).
    setDefault(properties, "Ice.Warn.Dispatch", "0");
    setDefault(properties, "Ambrix.Store", DEFAULT_STORE);
    return properties;
}

bool takeOption(Ice::StringSeq& args, std::size_t& i, const std::string& flag, std::string& value) {
    if (args[i] == flag && i + 1 < args.size()) {
        value = args[i + 1];
        args.erase(args.begin() + i, args.begin() + i + 2);
        return true;
    }
    if (args[i].rfind(flag + "=", 0) == 0) {
        value = args[i].substr(flag.size() + 1);
        args.erase(args.begin() + i);
        return true;
    }
    return false;
}

bool reloadable(const std::string& key) {
    return key.rfind("Ambrix.Account.", 0) == 0 || key == "Ambrix.TokenLifetime" || key == "Ambrix.LoginURL" ||
           key == "Ambrix.LogoutURL";
}

std::vector<std::string> restartOnlyChanges(const Ice::PropertiesPtr& before, const Ice::PropertiesPtr& after) {
    std::vector<std::string> changed;
    const Ice::PropertyDict old = before->getPropertiesForPrefix(""), fresh = after->getPropertiesForPrefix("");
    for (const auto& [key, value] : fresh) {
        auto was = old.find(key);
        if (!reloadable(key) && (was == old.end() || was->second != value)) changed.push_back(key);
    }
    for (const auto& [key, value] : old)
        if (!reloadable(key) && fresh.find(key) == fresh.end()) changed.push_back(key);
    return changed;
}

}  // namespace ambrix::server
