// SPDX-License-Identifier: MIT
// Argon2 hashes in the encoded form "$argon2id$v=19$m=KiB,t=passes,p=lanes$
// salt$hash" (base64 without padding), computed on memory that each thread
// keeps from one hash to the next.
//
// Why not one call of a hashing library per password: its hash maps its
// memory (tens of MiB) afresh and unmaps it after every hash, and those
// mappings serialise on the process's address-space lock. Threads of one
// process hashing at once then reach about twice the rate of one thread
// whatever the core count, and every other thread that touches new memory
// meanwhile (a lookup's dispatch) waits behind them. Memory kept per thread
// is mapped once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ambrix::server::argon2 {

// A hash's parameters as its encoded form records them.
struct Parameters {
    bool id = true;             // argon2id; false: argon2i
    std::uint32_t version = 0x13;
    std::uint32_t kib = 0;      // memory in KiB
    std::uint32_t passes = 0;
    std::uint32_t lanes = 1;
    std::string salt;           // raw bytes
    std::string digest;         // raw bytes
};

// The parameters of `encoded`, or nothing when it is not a well-formed hash
// whose cost stays within what this service would ever compute.
std::optional<Parameters> decode(const std::string& encoded);

// An argon2id hash of `password` with a fresh random salt of 16 bytes and a
// 32-byte digest. Throws std::runtime_error when it cannot be computed.
std::string hash(const std::string& password, std::uint32_t passes, std::uint32_t kib);

// True when `password` hashes to `encoded`'s digest under its parameters;
// the digests are compared in constant time. A malformed hash never verifies.
bool verify(const std::string& encoded, const std::string& password);

// Gives back the memory this thread keeps between hashes; the next hash on
// it maps its memory afresh.
void releaseKeptMemory();

}  // namespace ambrix::server::argon2
