// Reading a directory from a JSON seed file. The whole file is checked
// before anything is stored; a refusal names the place, e.g.
// "memberships[3].group: unknown group 'g9'".
#pragma once

#include "passwords.h"
#include "store.h"

#include <stdexcept>
#include <string>

namespace ambrix::server {

class SeedError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Parses and checks a seed document; plain passwords are hashed at `cost`.
// Throws SeedError naming the first fault found.
Directory parseSeed(const std::string& json, HashCost cost);

// Reads `path`, parses it and replaces the store's directory with it in one
// transaction. Throws SeedError (message prefixed with the path) and leaves
// the store unchanged on any fault.
Directory importSeed(Store& store, const std::string& path, HashCost cost);

}  // namespace ambrix::server
