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

namespace {
std::string hex(const unsigned char* raw, std::size_t size) {
    std::string text(size * 2 + 1, '\0');
    sodium_bin2hex(text.data(), text.size(), raw, size);
    text.pop_back();
    return text;
}
}  // namespace

std::string digestHex(const std::string& text) {
    initCrypto();
    unsigned char digest[crypto_generichash_BYTES];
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

}  // namespace ambrix::server
