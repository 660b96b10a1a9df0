#include "passwords.h"

#include <sodium.h>

#include <stdexcept>
#include <vector>

namespace ambrix::server {

HashCost parseHashCost(const std::string& text) {
    if (text == "min") return HashCost::Min;
    if (text == "interactive" || text.empty()) return HashCost::Interactive;
    if (text == "moderate") return HashCost::Moderate;
    throw std::invalid_argument("unknown password hash cost '" + text +
                                "' (min, interactive or moderate)");
}

void initCrypto() {
    if (sodium_init() < 0) throw std::runtime_error("libsodium failed to initialise");
}

std::string hashPassword(const std::string& password, HashCost cost) {
    initCrypto();
    unsigned long long ops = crypto_pwhash_OPSLIMIT_INTERACTIVE;
    size_t mem = crypto_pwhash_MEMLIMIT_INTERACTIVE;
    if (cost == HashCost::Min) {
        ops = crypto_pwhash_OPSLIMIT_MIN;
        mem = crypto_pwhash_MEMLIMIT_MIN;
    } else if (cost == HashCost::Moderate) {
        ops = crypto_pwhash_OPSLIMIT_MODERATE;
        mem = crypto_pwhash_MEMLIMIT_MODERATE;
    }
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(out, password.data(), password.size(), ops, mem) != 0)
        throw std::runtime_error("password hashing ran out of memory");
    return out;
}

bool verifyPassword(const std::string& hash, const std::string& password) {
    if (!isPasswordHash(hash)) return false;
    initCrypto();
    return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

bool isPasswordHash(const std::string& text) {
    return text.size() < crypto_pwhash_STRBYTES &&
           (text.rfind("$argon2id$", 0) == 0 || text.rfind("$argon2i$", 0) == 0);
}

std::string randomHex(std::size_t bytes) {
    initCrypto();
    std::vector<unsigned char> raw(bytes);
    randombytes_buf(raw.data(), raw.size());
    std::string hex(bytes * 2 + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), raw.data(), raw.size());
    hex.pop_back();
    return hex;
}

}  // namespace ambrix::server
