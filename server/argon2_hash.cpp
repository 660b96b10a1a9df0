// SPDX-License-Identifier: MIT
#include "argon2_hash.h"

#include <argon2.h>
#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace ambrix::server::argon2 {

namespace {

// Bounds on what a stored hash may ask for: generous beside the costs this
// service makes (at most 256 MiB, 4 passes, one lane), small enough that a
// planted hash cannot make one check take the machine.
constexpr std::uint32_t MAX_KIB = 4u << 20;  // 4 GiB
constexpr std::uint32_t MAX_PASSES = 1024;
constexpr std::uint32_t MAX_LANES = 64;
constexpr std::size_t MIN_SALT = 8, MAX_SALT = 64;
constexpr std::size_t MIN_DIGEST = 16, MAX_DIGEST = 64;
constexpr std::size_t NEW_SALT = 16, NEW_DIGEST = 32;
constexpr std::size_t MAX_BYTES = MAX_SALT > MAX_DIGEST ? MAX_SALT : MAX_DIGEST;

// Memory a thread keeps between hashes, up to this size; a costlier hash
// gets memory of its own for its duration.
constexpr std::size_t KEEP_LIMIT = std::size_t(64) << 20;

// One block per thread, freed when the thread ends. size is the length of block, and 0 while there
// is none, so the first hash always allocates.
struct KeptMemory {
    std::uint8_t* block = nullptr;
    std::size_t size = 0;
    ~KeptMemory() { std::free(block); }
};
thread_local KeptMemory kept;

// Callback through which the library gets its working memory. A block that is large enough is used
// again: after a 32 MiB hash, one of 16 MiB gets the same block, and one of 48 MiB replaces it.
// One of 100 MiB exceeds KEEP_LIMIT and leaves the kept block alone.
int allocate(std::uint8_t** memory, std::size_t bytes) {
    if (bytes <= kept.size) {
        *memory = kept.block;
        return ARGON2_OK;
    }
    void* block = nullptr;
    // The new block is obtained before the old one goes, so a failure here leaves the kept memory
    // usable.
    if (posix_memalign(&block, 64, bytes) != 0) return ARGON2_MEMORY_ALLOCATION_ERROR;
    if (bytes <= KEEP_LIMIT) {
        // Nothing is using the old block: a thread computes one hash at a time, and each hash asks
        // for its memory once, at the start.
        std::free(kept.block);
        kept.block = static_cast<std::uint8_t*>(block);
        kept.size = bytes;
    }
    *memory = static_cast<std::uint8_t*>(block);
    return ARGON2_OK;
}

}  // namespace

void releaseKeptMemory() {
    std::free(kept.block);
    kept.block = nullptr;
    kept.size = 0;
}

namespace {

// The library has wiped the memory before it hands it back.
void release(std::uint8_t* memory, std::size_t) {
    // Freeing the kept block here would leave kept.block dangling for the thread's next hash.
    if (memory != kept.block) std::free(memory);
}

std::string base64(const std::string& raw) {
    const int variant = sodium_base64_VARIANT_ORIGINAL_NO_PADDING;
    // The encoded length includes a closing NUL: 16 bytes need 22 characters and the NUL, 23 in
    // all. The resize below cuts the NUL off.
    std::string text(sodium_base64_ENCODED_LEN(raw.size(), variant), '\0');
    sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(raw.data()), raw.size(),
                      variant);
    text.resize(std::strlen(text.c_str()));
    return text;
}

// Decoded on the stack: an import checks every stored hash of its seed, and
// the copies and buffers on the heap were a tenth of its reading.
bool unbase64(const char* text, std::size_t size, std::size_t maxBytes, std::string& raw) {
    unsigned char bytes[MAX_BYTES];
    std::size_t length = 0;
    const char* end = nullptr;
    if (sodium_base642bin(bytes, std::min(maxBytes, MAX_BYTES), text, size, nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0 ||
        end != text + size)
        return false;
    raw.assign(reinterpret_cast<const char*>(bytes), length);
    return true;
}

// Reads "<key><decimal>" at `at`, moving past it.
bool number(const std::string& text, std::size_t& at, const char* key, std::uint32_t& value) {
    const std::size_t keyLength = std::strlen(key);
    if (text.compare(at, keyLength, key) != 0) return false;
    at += keyLength;
    std::uint64_t n = 0;
    std::size_t digits = 0;
    // Ten digits hold any 32-bit value and cannot overflow n. 4294967296 also has ten, and the
    // range check below refuses it; an eleventh digit stays unread and fails the caller's test for
    // the next separator.
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && digits < 10) {
        n = n * 10 + static_cast<std::uint64_t>(text[at] - '0');
        ++at;
        ++digits;
    }
    if (digits == 0 || n > UINT32_MAX) return false;
    value = static_cast<std::uint32_t>(n);
    return true;
}

// The digest of `password` under `p`, `length` bytes long.
std::string compute(const Parameters& p, const std::string& password, std::size_t length) {
    std::string digest(length, '\0');
    std::string salt = p.salt;
    std::string secret = password;  // the library takes a writable pointer
    argon2_context context{};
    context.out = reinterpret_cast<std::uint8_t*>(digest.data());
    context.outlen = static_cast<std::uint32_t>(digest.size());
    context.pwd = reinterpret_cast<std::uint8_t*>(secret.data());
    context.pwdlen = static_cast<std::uint32_t>(secret.size());
    context.salt = reinterpret_cast<std::uint8_t*>(salt.data());
    context.saltlen = static_cast<std::uint32_t>(salt.size());
    context.t_cost = p.passes;
    context.m_cost = p.kib;
    context.lanes = p.lanes;
    // The calling thread works through all lanes itself. The digest depends on the number of
    // lanes, not of threads, so hashes made with several lanes still verify.
    context.threads = 1;
    context.version = p.version;
    context.allocate_cbk = allocate;
    context.free_cbk = release;
    context.flags = ARGON2_DEFAULT_FLAGS;
    const int result = argon2_ctx(&context, p.id ? Argon2_id : Argon2_i);
    // The default flags leave the password copy uncleared, so it is wiped here, before the throw,
    // to cover failure as well.
    sodium_memzero(secret.data(), secret.size());
    if (result != ARGON2_OK) throw std::runtime_error(std::string("password hashing failed: ") + argon2_error_message(result));
    return digest;
}

}  // namespace

std::optional<Parameters> decode(const std::string& encoded) {
    Parameters p;
    std::size_t at = 0;
    if (encoded.rfind("$argon2id$", 0) == 0) {
        at = 10;
    } else if (encoded.rfind("$argon2i$", 0) == 0) {
        p.id = false;
        at = 9;
    } else {
        return std::nullopt;
    }
    if (encoded.compare(at, 2, "v=") == 0) {
        if (!number(encoded, at, "v=", p.version) || at >= encoded.size() || encoded[at++] != '$') return std::nullopt;
        if (p.version != ARGON2_VERSION_10 && p.version != ARGON2_VERSION_13) return std::nullopt;
    } else {
        p.version = ARGON2_VERSION_10;  // hashes written before versions were recorded
    }
    if (!number(encoded, at, "m=", p.kib) || !number(encoded, at, ",t=", p.passes) ||
        !number(encoded, at, ",p=", p.lanes) || at >= encoded.size() || encoded[at++] != '$')
        return std::nullopt;
    const std::size_t split = encoded.find('$', at);
    if (split == std::string::npos) return std::nullopt;
    if (!unbase64(encoded.data() + at, split - at, MAX_SALT, p.salt) ||
        !unbase64(encoded.data() + split + 1, encoded.size() - split - 1, MAX_DIGEST, p.digest))
        return std::nullopt;
    if (p.lanes < 1 || p.lanes > MAX_LANES || p.passes < 1 || p.passes > MAX_PASSES || p.kib < 8 * p.lanes ||
        p.kib > MAX_KIB || p.salt.size() < MIN_SALT || p.digest.size() < MIN_DIGEST)
        return std::nullopt;
    return p;
}

std::string hash(const std::string& password, std::uint32_t passes, std::uint32_t kib) {
    Parameters p;
    p.passes = passes;
    p.kib = kib;
    p.salt.resize(NEW_SALT);
    randombytes_buf(p.salt.data(), p.salt.size());
    const std::string digest = compute(p, password, NEW_DIGEST);
    // The literal v=19 and p=1 must match the defaults in Parameters that compute just used, or
    // verify would recompute with other values. With 3 passes and 65536 KiB the text starts
    // "$argon2id$v=19$m=65536,t=3,p=1$", followed by 22 characters of salt, '$' and 43 of digest.
    return "$argon2id$v=19$m=" + std::to_string(kib) + ",t=" + std::to_string(passes) + ",p=1$" + base64(p.salt) +
           "$" + base64(digest);
}

bool verify(const std::string& encoded, const std::string& password) {
    const std::optional<Parameters> p = decode(encoded);
    if (!p) return false;
    std::string digest;
    try {
        // Asking for the stored digest's length makes both sides equally long, as the comparison
        // below requires.
        digest = compute(*p, password, p->digest.size());
    } catch (const std::runtime_error&) {
        // A hash that cannot be computed, for want of memory for instance, counts as a mismatch.
        return false;
    }
    const bool same = sodium_memcmp(digest.data(), p->digest.data(), digest.size()) == 0;
    sodium_memzero(digest.data(), digest.size());
    return same;
}

}  // namespace ambrix::server::argon2
