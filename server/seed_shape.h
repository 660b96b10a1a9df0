// SPDX-License-Identifier: MIT
// The shape of each element of a seed's lists, checked: the members it may
// have, their types, the texts that must not be empty. References between
// elements are checked by parseSeed or the store's loader. A fault throws
// SeedError naming its place, e.g. "users[4].name: expected a string,
// found number".
#pragma once

#include "seed_element.h"
#include "store.h"

#include <cstddef>
#include <string>

namespace ambrix::server {

[[noreturn]] void refuseSeed(const std::string& place, const std::string& why);
// "users" + "id" = "users.id"; "users" + 3 = "users[3]".
std::string seedPlace(const std::string& place, const std::string& key);
std::string seedPlace(const std::string& place, std::size_t index);

// Each takes the texts out of `element` (so reads it once).
Directory::User readUser(SeedElement& element, const std::string& place, std::string& password);
Directory::Group readGroup(SeedElement& element, const std::string& place);
Directory::Membership readMembership(SeedElement& element, const std::string& place);
Directory::Organisation readOrganisation(SeedElement& element, const std::string& place);
Directory::Entry readEntry(SeedElement& element, const std::string& place);

}  // namespace ambrix::server
