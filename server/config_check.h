// SPDX-License-Identifier: MIT
// Checking a service configuration without serving: `--check-config` of
// ambrix-server and ambrix-admin. Every Ambrix.* property the service knows
// is in one table (config_check.cpp); a property added to the service gets
// its row there, or the check reports it as unknown.
#pragma once

#include <Ice/Properties.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ambrix::server {

// What the settings are checked for: a start with them (--check-config),
// or a reload, which leaves unknown Ambrix.* properties to
// unknownProperties() and does not look at Ambrix.Store, which it does not
// take over (so it never waits on, or fails for, a database).
enum class CheckFor { Starting, Reload };

// Each fault found, as "PROPERTY: reason": unknown Ambrix.* properties,
// paths that cannot be read (or a store that cannot be written, or a
// PostgreSQL store that cannot be connected to and read, with libpq's
// reason), numeric Ice.* settings Ice would take for its default, settings
// Ice cannot start with (its reason), and values the service would refuse.
// Empty when the configuration is sound. Relative paths are taken from the
// current directory, as the service takes them.
std::vector<std::string> checkConfiguration(const Ice::PropertiesPtr& properties,
                                            CheckFor purpose = CheckFor::Starting);

// The names of the Ambrix.* properties the service does not know.
std::vector<std::string> unknownProperties(const Ice::PropertiesPtr& properties);

// The lines of the property file `file` that Ice drops with no more than a
// warning ("invalid config file entry"): a line with no '=' (outside a
// comment), or one with nothing before it. Each as "FILE:LINE: reason".
// A file that cannot be read gives nothing here (its reader says so).
std::vector<std::string> droppedLines(const std::string& file);

// Runs the check for a program's --check-config: each fault on stderr as
// "PROGRAM: fault", or one line on stdout that all is well. Answers the exit
// status: 0 when sound, 1 when any fault was found. Besides the properties,
// the lines of `configFile` (the program's --config, none when empty) and of
// the files Ice.Config names are checked with droppedLines(), and each of
// them with secretsExposedBy() (a warning on stderr, not a fault).
int reportConfigCheck(const Ice::PropertiesPtr& properties, const std::string& program,
                      const std::string& configFile = "");

// The longest time a setting in seconds may name: 100 years of 365.25 days,
// so that every date reckoned from one (a token's expiry, the end of a
// client identifier) stays far inside what the clock and a date can hold.
inline constexpr std::int64_t MAX_SECONDS = 3155760000;

// A property's value as whole seconds, 0 to MAX_SECONDS; nullopt when it is
// not.
std::optional<std::int64_t> wholeSeconds(const std::string& value);

// Why `value` is not whole seconds (0 to MAX_SECONDS), or "" when it is.
std::string secondsFault(const std::string& value);

// The numeric Ice.* settings the server relies on (its thread pool, the
// message bound, ACM and the close timeout) that Ice would not read as a
// whole number in range, each as "PROPERTY: reason". Ice would take such a
// value for its default with no more than a warning; the server refuses it.
std::vector<std::string> iceNumberFaults(const Ice::PropertiesPtr& properties);

// A warning, or "", for the configuration file `file`: "" unless others
// (not its owner or group) may read it and it holds a secret (service-account
// hashes, a PostgreSQL password, IceSSL.Password). It names the file and the
// kinds of secret, never a value.
std::string secretsExposedBy(const std::string& file);

}  // namespace ambrix::server
