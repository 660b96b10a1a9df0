// SPDX-License-Identifier: MIT
// Reading a directory from a JSON seed file. A file is imported as it is
// read, into one transaction that a fault anywhere undoes: nothing of a
// refused file is stored. A refusal names the place, e.g.
// "memberships[3].group: unknown group 'g9'".
#pragma once

#include "passwords.h"
#include "store.h"

#include <cstddef>
#include <istream>
#include <ostream>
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

// How many elements of each list an import stored.
struct SeedCounts {
    std::size_t users = 0, groups = 0, memberships = 0, organisations = 0, entries = 0;
};

// "cannot be read: Is a directory": a seed file's read that failed, in the
// words the import's refusals use.
std::string seedReadFault(const std::ios_base::failure& failure);

// Parses and checks a seed document held in memory (a merge's part, tests);
// plain passwords are hashed at `cost` once the whole document has passed.
// Throws SeedError naming the first fault found.
Directory parseSeed(const std::string& json, HashCost cost, SeedScope scope = SeedScope::Whole);

// The directory as a seed document (UTF-8 JSON, two-space indent, a final
// line end), with password hashes as "passwordHash". Parsing it gives the
// same directory back, and writing that again gives the same text. Throws
// SeedError "a stored text is not valid UTF-8" for a text that is not.
std::string writeSeed(const Directory& directory);

// The store's directory as that same text, written to `out` as it is read
// (Store::readDirectory with a visitor): one element is held at a time,
// however large the directory. Throws SeedError as writeSeed does, with
// part of the text written, and std::ios_base::failure once `out` fails.
void exportSeed(Store& store, std::ostream& out);

// Reads `path` and replaces the store's directory with it in one
// transaction, streaming: neither the file nor the directory is held whole,
// plain passwords are hashed on every core as the users arrive (a progress
// line on stderr when it is a terminal). Lists may come in any order; a
// membership or an organisation given before the users or groups it refers
// to is held until they are complete. Throws SeedError (message prefixed
// with the path) and leaves the store unchanged on any fault.
SeedCounts importSeed(Store& store, const std::string& path, HashCost cost);
// The same from a stream; its faults are SeedError without a prefix, and a
// store that fails throws StoreError.
SeedCounts importSeed(Store& store, std::istream& in, HashCost cost);

// The same, but only into an empty store (see Store::seedDirectory):
// nullopt, changing nothing, when the store holds a directory already.
std::optional<SeedCounts> importSeedIntoEmpty(Store& store, const std::string& path, HashCost cost);

}  // namespace ambrix::server
