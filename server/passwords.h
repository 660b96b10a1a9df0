// Password hashing and random identifiers of the identity service.
// Passwords are kept only as libsodium's self-describing slow hashes
// (crypto_pwhash_str); tokens and client identifiers are random bytes from
// libsodium's generator, written as lower-case hexadecimal.
#pragma once

#include <cstddef>
#include <string>

namespace ambrix::server {

// How expensive a new hash is. Verification always uses the cost recorded in
// the hash itself, so hashes of different costs can live side by side.
enum class HashCost { Min, Interactive, Moderate };

// "min", "interactive" (the default) or "moderate"; throws
// std::invalid_argument for anything else.
HashCost parseHashCost(const std::string& text);

// Initialises libsodium; safe to call more than once. Throws
// std::runtime_error when the library cannot start.
void initCrypto();

// A crypto_pwhash_str hash of `password`. Throws std::runtime_error when
// hashing fails (out of memory).
std::string hashPassword(const std::string& password, HashCost cost);

// True when `hash` is a well-formed hash of `password`. A malformed or empty
// hash never verifies.
bool verifyPassword(const std::string& hash, const std::string& password);

// True when `text` looks like a hash this module can verify.
bool isPasswordHash(const std::string& text);

// The BLAKE2b-256 digest of `text` as 64 hexadecimal digits. The store keeps
// tokens and client identifiers only as such digests, so a copy of the
// database holds nothing a client could present.
std::string digestHex(const std::string& text);

// `bytes` random bytes as 2*bytes hexadecimal digits.
std::string randomHex(std::size_t bytes);

}  // namespace ambrix::server
