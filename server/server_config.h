// SPDX-License-Identifier: MIT
// The server's configuration: where it comes from, its defaults, and which
// of it a running server can take over without a restart.
#pragma once

#include <Ice/Ice.h>

#include <string>
#include <vector>

namespace ambrix::server {

// Read when no --config, --Ice.Config or ICE_CONFIG names a file and it exists.
extern const char* const DEFAULT_CONFIG;  // /etc/ambrix/server.properties
// The store when Ambrix.Store is not set.
extern const char* const DEFAULT_STORE;   // /var/lib/ambrix/directory.db

// Whether `path` can be read as a configuration file: it opens, and it is
// not a directory (which opens too, and reads as an empty file).
bool configReadable(const std::string& path);

// The server's properties from the command line `args` (argv, program name
// first) and the configuration file `file` (none when empty): Ice's own
// rules first (--Ice.Config, ICE_CONFIG), then the file, then the
// command-line overrides again so that they win; then the service's
// defaults. Relative Ambrix.Store and Ambrix.Seed paths in `file`, and in
// the files of Ice.Config, are taken from that file's directory, so that a
// configuration works from anywhere.
// `rest` receives the arguments left over (program name first). Throws
// Ice::FileException or Ice::SyntaxException for a file it cannot read, and
// std::runtime_error for a directory.
Ice::PropertiesPtr readServerProperties(const Ice::StringSeq& args, const std::string& file, Ice::StringSeq& rest);

// The properties of the one file `file`, its relative Ambrix.Store and
// Ambrix.Seed paths taken from its folder. Ice's warning of a line it drops
// is said without the line (a secret mistyped). Throws as Ice's load does.
Ice::PropertiesPtr readPropertyFile(const std::string& file);

// The files that Ice.Config names (as Ice reads it: a comma-separated list,
// "1" meaning none), each once, in order.
std::vector<std::string> iceConfigFiles(const Ice::PropertiesPtr& properties);

// Every configuration file of the server: `file` (its --config, none when
// empty) first, then those of Ice.Config.
std::vector<std::string> configurationFiles(const Ice::PropertiesPtr& properties, const std::string& file);

// Takes "FLAG VALUE" or "FLAG=VALUE" at args[i] out of `args` into `value`;
// false, changing nothing, when args[i] is something else.
bool takeOption(Ice::StringSeq& args, std::size_t& i, const std::string& flag, std::string& value);

// Whether SIGHUP puts a change of `key` in force (service accounts, token
// lifetime, login and logout URLs); every other setting needs a restart.
bool reloadable(const std::string& key);

// The settings that differ between `before` and `after` and need a restart.
std::vector<std::string> restartOnlyChanges(const Ice::PropertiesPtr& before, const Ice::PropertiesPtr& after);

}  // namespace ambrix::server
