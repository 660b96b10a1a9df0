// SPDX-License-Identifier: MIT
#include "passwords.h"

#include "argon2_hash.h"
#include "request_guard.h"

#include <sodium.h>

#include <optional>
#include <stdexcept>
#include <vector>

namespace ambrix::server {

// Makes and checks argon2 password hashes, and writes digests and random bytes as hexadecimal. A
// named cost is first turned into memory and passes, and both ways of hashing end in argon2::hash.
// Whatever reads a stored hash starts with argon2::decode, so accepting, measuring and comparing
// hashes follow one parser. Hashing, verifying, digests and random bytes start libsodium
// themselves, so callers need no set-up for them. Hashing does not check a new password:
// newPasswordFault must be asked before it.
HashWork workOf(HashCost cost) {
    // Memory is recorded in KiB.
    switch (cost) {
    case HashCost::Min: return {crypto_pwhash_MEMLIMIT_MIN / 1024, crypto_pwhash_OPSLIMIT_MIN};
    case HashCost::Baseline: return {19 * 1024, 2};
    case HashCost::Interactive: return {crypto_pwhash_MEMLIMIT_INTERACTIVE / 1024, crypto_pwhash_OPSLIMIT_INTERACTIVE};
    case HashCost::Moderate: return {crypto_pwhash_MEMLIMIT_MODERATE / 1024, crypto_pwhash_OPSLIMIT_MODERATE};
    }
    return {crypto_pwhash_MEMLIMIT_MODERATE / 1024, crypto_pwhash_OPSLIMIT_MODERATE};
}

std::optional<HashWork> workOf(const std::string& hash) {
    const std::optional<argon2::Parameters> p = argon2::decode(hash);
    if (!p) return std::nullopt;
    return HashWork{p->kib, p->passes};
}

HashCost parseHashCost(const std::string& text) {
    if (text == "min") return HashCost::Min;
    if (text == "baseline" || text.empty()) return HashCost::Baseline;
    if (text == "interactive") return HashCost::Interactive;
    if (text == "moderate") return HashCost::Moderate;
    throw std::invalid_argument("unknown password hash cost '" + text +
                                "' (min, baseline, interactive or moderate)");
}

bool weakerThan(const std::string& hash, HashCost cost) {
    const std::optional<argon2::Parameters> p = argon2::decode(hash);
    if (!p) return false;
    if (!p->id) return true;
    const HashWork wanted = workOf(cost);
    // One shortfall is enough: 65536 KiB with 1 pass is weaker than Baseline's 19456 KiB with 2,
    // though its product is the larger.
    return p->kib < wanted.kib || p->passes < wanted.passes;
}

void initCrypto() {
    // sodium_init returns 1 when the library is already running, so only a negative result is a
    // failure.
    if (sodium_init() < 0) throw std::runtime_error("libsodium failed to initialise");
}

std::string hashPassword(const std::string& password, HashCost cost) { return hashPassword(password, workOf(cost)); }

std::string hashPassword(const std::string& password, HashWork work) {
    initCrypto();
    // Passes go before memory here, the reverse of HashWork's fields; both have the same type, so
    // a swap would still compile.
    return argon2::hash(password, work.passes, work.kib);
}

bool verifyPassword(const std::string& hash, const std::string& password) {
    if (!isPasswordHash(hash)) return false;
    initCrypto();
    return argon2::verify(hash, password);
}

bool isPasswordHash(const std::string& text) {
    // The whole of it, as verification reads it: a hash cut short or
    // mistyped would otherwise be taken and then refuse every password.
    return argon2::decode(text).has_value();
}

namespace {
std::string hex(const unsigned char* raw, std::size_t size) {
    // sodium_bin2hex also writes a closing NUL: 32 bytes need 65 characters, and pop_back leaves
    // the 64 digits.
    std::string text(size * 2 + 1, '\0');
    sodium_bin2hex(text.data(), text.size(), raw, size);
    text.pop_back();
    return text;
}
}  // namespace

std::string digestHex(const std::string& text) {
    initCrypto();
    unsigned char digest[crypto_generichash_BYTES];
    // No key is given, so equal texts give equal digests and a digest can be compared with a
    // stored one.
    crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                       nullptr, 0);
    return hex(digest, sizeof digest);
}

std::string randomHex(std::size_t bytes) {
    initCrypto();
    std::vector<unsigned char> raw(bytes);
    randombytes_buf(raw.data(), raw.size());
    return hex(raw.data(), raw.size());
}

NewPasswordFault newPasswordFault(const std::string& password) {
    if (password.empty()) return NewPasswordFault::Empty;
    // A NUL is valid UTF-8, so the last check would let it through.
    if (password.find('\0') != std::string::npos) return NewPasswordFault::HoldsNul;
    // Counts bytes, not characters: exactly 65536 pass. Standing before the UTF-8 scan, it also
    // bounds that scan.
    if (password.size() > MAX_PASSWORD_BYTES) return NewPasswordFault::TooLong;
    if (!isUtf8(password.data(), password.data() + password.size())) return NewPasswordFault::NotUtf8;
    return NewPasswordFault::None;
}

std::string refusal(NewPasswordFault fault) {
    switch (fault) {
    case NewPasswordFault::None: return "";
    case NewPasswordFault::Empty: return "an empty password is refused";
    case NewPasswordFault::HoldsNul: return "a password holding a NUL character is refused: no client could give it";
    case NewPasswordFault::TooLong:
        return "a password longer than " + std::to_string(MAX_PASSWORD_BYTES) + " bytes is refused; choose a shorter one";
    case NewPasswordFault::NotUtf8: return "a password that is not UTF-8 text is refused; use a UTF-8 locale";
    }
    return "";
}

}  // namespace ambrix::server
