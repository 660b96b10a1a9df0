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

// Each fault found, as "PROPERTY: reason": unknown Ambrix.* properties,
// paths that cannot be read (or a store that cannot be written), and values
// the service would refuse. Empty when the configuration is sound. Relative
// paths are taken from the current directory, as the service takes them.
// With `unknownAreFaults` false, unknown Ambrix.* properties are left to
// unknownProperties().
std::vector<std::string> checkConfiguration(const Ice::PropertiesPtr& properties, bool unknownAreFaults = true);

// The names of the Ambrix.* properties the service does not know.
std::vector<std::string> unknownProperties(const Ice::PropertiesPtr& properties);

// Runs the check for a program's --check-config: each fault on stderr as
// "PROGRAM: fault", or one line on stdout that all is well. Answers the exit
// status: 0 when sound, 1 when any fault was found.
int reportConfigCheck(const Ice::PropertiesPtr& properties, const std::string& program);

// A property's value as whole seconds, 0 or more; nullopt when it is not.
std::optional<std::int64_t> wholeSeconds(const std::string& value);

}  // namespace ambrix::server
