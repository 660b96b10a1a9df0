// Reading a directory from a JSON seed file. The whole file is checked
// before anything is stored; a refusal names the place, e.g.
// "memberships[3].group: unknown group 'g9'".
#pragma once

#include "passwords.h"
#include "store.h"

#include <optional>
#include <stdexcept>
#include <string>

namespace ambrix::server {

class SeedError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What a seed document stands for: the whole directory, or a part to merge
// into a store, whose references (parents, members, organisations' groups)
// may point at what the store holds and are checked by the store instead.
enum class SeedScope { Whole, Part };

// Parses and checks a seed document; plain passwords are hashed at `cost`.
// Throws SeedError naming the first fault found.
Directory parseSeed(const std::string& json, HashCost cost, SeedScope scope = SeedScope::Whole);

// The directory as a seed document (UTF-8 JSON, two-space indent, a final
// line end), with password hashes as "passwordHash". Parsing it gives the
// same directory back, and writing that again gives the same text.
std::string writeSeed(const Directory& directory);

// Reads `path`, parses it and replaces the store's directory with it in one
// transaction. Throws SeedError (message prefixed with the path) and leaves
// the store unchanged on any fault.
Directory importSeed(Store& store, const std::string& path, HashCost cost);

// The same, but only into an empty store (see Store::seedDirectory):
// nullopt, changing nothing, when the store holds a directory already.
std::optional<Directory> importSeedIntoEmpty(Store& store, const std::string& path, HashCost cost);

}  // namespace ambrix::server
