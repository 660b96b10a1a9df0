// SPDX-License-Identifier: MIT
// Password hashes: the stored form stays the one libsodium writes and
// verifies, whichever side made it, and a damaged hash never verifies.
#include "argon2_hash.h"
#include "passwords.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>
#include <thread>
#include <vector>

using namespace ambrix::server;

namespace {

std::string sodiumHash(const std::string& password, unsigned long long passes, std::size_t bytes, int algorithm) {
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str_alg(out, password.data(), password.size(), passes, bytes, algorithm) != 0) return {};
    return out;
}

}  // namespace

TEST(PasswordHash, StoredFormsVerifyBothWays) {
    initCrypto();
    const std::string password = "张三的 passw0rd";
    // Hashes as stored by earlier versions of the service, of every cost.
    for (const std::string& stored :
         {sodiumHash(password, 1, 8192, crypto_pwhash_ALG_ARGON2ID13),
          sodiumHash(password, 2, std::size_t(19) << 20, crypto_pwhash_ALG_ARGON2ID13),
          sodiumHash(password, 3, std::size_t(1) << 20, crypto_pwhash_ALG_ARGON2I13)}) {
        ASSERT_FALSE(stored.empty());
        EXPECT_TRUE(verifyPassword(stored, password)) << stored;
        EXPECT_FALSE(verifyPassword(stored, password + "x")) << stored;
        EXPECT_FALSE(verifyPassword(stored, "")) << stored;
    }
    // New hashes read back by libsodium, so a store can move either way.
    for (HashCost cost : {HashCost::Min, HashCost::Baseline}) {
        const std::string made = hashPassword(password, cost);
        EXPECT_EQ(crypto_pwhash_str_verify(made.c_str(), password.data(), password.size()), 0) << made;
        EXPECT_NE(crypto_pwhash_str_verify(made.c_str(), "other", 5), 0) << made;
        EXPECT_TRUE(verifyPassword(made, password));
        EXPECT_FALSE(weakerThan(made, cost)) << made;
    }
    EXPECT_NE(hashPassword(password, HashCost::Min), hashPassword(password, HashCost::Min)) << "fresh salt each time";
}

TEST(PasswordHash, DamagedOrExcessiveHashesNeverVerify) {
    initCrypto();
    const std::string good = hashPassword("pw", HashCost::Min);
    const std::size_t lastDollar = good.rfind('$');
    std::string flipped = good;
    flipped[lastDollar + 3] = flipped[lastDollar + 3] == 'A' ? 'B' : 'A';
    for (const std::string& bad : {
             std::string(),
             std::string("$argon2id$"),
             good.substr(0, lastDollar),                              // no digest
             good.substr(0, lastDollar + 1),                          // empty digest
             good + "=",                                              // padding is not written
             good + "$",                                              // a field too many
             std::string("$argon2id$v=19$m=8,t=1,p=1$$AAAAAAAAAAAAAAAAAAAAAA"),  // no salt
             std::string("$argon2id$v=18$m=8,t=1,p=1$c2FsdHNhbHQ$AAAAAAAAAAAAAAAAAAAAAA"),
             std::string("$argon2id$v=19$m=4294967295,t=1,p=1$c2FsdHNhbHQ$AAAAAAAAAAAAAAAAAAAAAA"),
             std::string("$argon2id$v=19$m=8,t=99999999,p=1$c2FsdHNhbHQ$AAAAAAAAAAAAAAAAAAAAAA"),
             std::string("$argon2id$v=19$m=8,t=1,p=0$c2FsdHNhbHQ$AAAAAAAAAAAAAAAAAAAAAA"),
             std::string("$argon2d$v=19$m=8,t=1,p=1$c2FsdHNhbHQ$AAAAAAAAAAAAAAAAAAAAAA"),
             std::string("$argon2id$v=19$m=-8,t=1,p=1$c2FsdHNhbHQ$AAAAAAAAAAAAAAAAAAAAAA"),
         }) {
        EXPECT_FALSE(verifyPassword(bad, "pw")) << bad;
        EXPECT_FALSE(argon2::decode(bad).has_value()) << bad;
    }
    EXPECT_TRUE(argon2::decode(flipped).has_value());
    EXPECT_FALSE(verifyPassword(flipped, "pw")) << "another digest";
    EXPECT_TRUE(verifyPassword(good, "pw"));
}

// A setting or seed is taken only with a hash that can verify: one cut
// short or mistyped is refused where it is given, not at every login.
TEST(PasswordHash, OnlyAWholeHashIsTakenForOne) {
    initCrypto();
    // Every form the service writes or has written, at every cost.
    std::vector<std::string> made;
    for (HashCost cost : {HashCost::Min, HashCost::Baseline, HashCost::Interactive, HashCost::Moderate})
        made.push_back(hashPassword("pw", cost));
    made.push_back(sodiumHash("pw", 1, 8192, crypto_pwhash_ALG_ARGON2ID13));
    made.push_back(sodiumHash("pw", 3, std::size_t(1) << 20, crypto_pwhash_ALG_ARGON2I13));
    made.push_back("$argon2i$v=19$m=65536,t=4,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYXNoaGFzaA");  // 8-byte salt, 16-byte digest
    for (const std::string& hash : made) EXPECT_TRUE(isPasswordHash(hash)) << hash;

    const std::string good = made.front();
    const std::size_t digestAt = good.rfind('$') + 1;
    std::vector<std::string> bad = {
        "$argon2id$v=19$m=8,t=1,p=1$UdNtv5Mdv0f3Q",                            // cut inside the salt
        "$argon2id$v=19$m=8,t=1,p=1$abc",
        "$argon2id$v=19$m=8,t=1,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYXNoaGFza",        // 16 bytes but a stray bit
        "$argon2id$v=19$m=8,t=1,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYXNo",             // digest of 12 bytes
        "$argon2id$v=19$m=8,t=1,p=1$c2Fsd*NhbHQ$aGFzaGhhc2hoYXNoaGFzaA",       // not base64
        "$argon2id$v=19$m=8,t=1,p=2$c2FsdHNhbHQ$aGFzaGhhc2hoYXNoaGFzaA",       // less than 8 KiB a lane
        "$argon2id$v=19$m=8,t=0,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYXNoaGFzaA",
        "$argon2id$v=19$m=8,t=1,p=1,x=1$c2FsdHNhbHQ$aGFzaGhhc2hoYXNoaGFzaA",
        good + "$",
    };
    // Every cut before the digest is 16 bytes long.
    for (std::size_t length = 0; length < digestAt + 22; ++length) bad.push_back(good.substr(0, length));
    for (const std::string& hash : bad) EXPECT_FALSE(isPasswordHash(hash)) << hash;
}

TEST(PasswordHash, ThreadsKeepTheirMemoryAcrossCostsAndVerifyAtOnce) {
    initCrypto();
    // Each thread's kept memory grows and is reused across costs; every
    // answer stays right while all of them hash at once.
    const std::string small = hashPassword("a", HashCost::Min);
    const std::string large = sodiumHash("b", 1, std::size_t(4) << 20, crypto_pwhash_ALG_ARGON2ID13);
    std::vector<std::thread> threads;
    std::vector<int> wrong(8, 0);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 4; ++round) {
                wrong[t] += !verifyPassword(small, "a") + !verifyPassword(large, "b") + verifyPassword(large, "a") +
                            !verifyPassword(small, "a");
            }
        });
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
}
