// SPDX-License-Identifier: MIT
// Password hashing and random identifiers of the identity service.
// Passwords are kept only as libsodium's self-describing slow hashes
// (crypto_pwhash_str); tokens and client identifiers are random bytes from
// libsodium's generator, written as lower-case hexadecimal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace ambrix::server {

// How expensive a new hash is (argon2id, one lane):
//   Min          8 KiB, 1 pass    (tests only: no protection worth the name)
//   Baseline     19 MiB, 2 passes (the default: the published minimum for
//                                  argon2id in interactive logins)
//   Interactive  64 MiB, 2 passes
//   Moderate     256 MiB, 3 passes
// Verification always uses the cost recorded in the hash itself, so hashes
// of different costs live side by side.
enum class HashCost { Min, Baseline, Interactive, Moderate };

// What verifying a hash costs: its memory in KiB and its passes. Lanes add
// nothing: this service computes them one after another.
struct HashWork {
    std::uint32_t kib = 0, passes = 0;
    std::uint64_t product() const { return std::uint64_t(kib) * passes; }
};
HashWork workOf(HashCost cost);
// The work `hash` records, or nothing when it is not a hash this module can verify.
std::optional<HashWork> workOf(const std::string& hash);

// "min", "baseline" (the default, also for ""), "interactive" or "moderate";
// throws std::invalid_argument for anything else.
HashCost parseHashCost(const std::string& text);

// True when `hash` was made more cheaply than `cost` asks (less memory,
// fewer passes, or the older argon2i): a successful login then rehashes it.
// A stronger hash is kept.
bool weakerThan(const std::string& hash, HashCost cost);

// Initialises libsodium; safe to call more than once. Throws
// std::runtime_error when the library cannot start.
void initCrypto();

// The longest password a new hash is made of: far above any real one, and
// far below what one request may carry.
inline constexpr std::size_t MAX_PASSWORD_BYTES = 64 * 1024;

// Why no client could ever give `password` at a sign-on, if so: empty,
// holding a NUL (clients give C strings), longer than MAX_PASSWORD_BYTES,
// or not UTF-8 (the service takes UTF-8 texts only). Checked before a hash
// is made of a new password.
enum class NewPasswordFault { None, Empty, HoldsNul, TooLong, NotUtf8 };
NewPasswordFault newPasswordFault(const std::string& password);
// The refusal's text ("an empty password is refused", ...).
std::string refusal(NewPasswordFault fault);

// A crypto_pwhash_str hash of `password`. Throws std::runtime_error when
// hashing fails (out of memory).
std::string hashPassword(const std::string& password, HashCost cost);
// The same at a work of the caller's choice (one of an existing hash).
std::string hashPassword(const std::string& password, HashWork work);

// True when `hash` is a well-formed hash of `password`. A malformed or empty
// hash never verifies.
bool verifyPassword(const std::string& hash, const std::string& password);

// True when `text` is a whole hash this module can verify: argon2id or
// argon2i, its parameters within what verification accepts, its salt and
// digest of valid encoding and length.
bool isPasswordHash(const std::string& text);

// The BLAKE2b-256 digest of `text` as 64 hexadecimal digits. The store keeps
// tokens and client identifiers only as such digests, so a copy of the
// database holds nothing a client could present.
std::string digestHex(const std::string& text);

// `bytes` random bytes as 2*bytes hexadecimal digits.
std::string randomHex(std::size_t bytes);

}  // namespace ambrix::server
