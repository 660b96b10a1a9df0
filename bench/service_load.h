// SPDX-License-Identifier: MIT
// The reference service under load from many clients at once: lookups
// during a login storm, writes and reads from 1 to 16 clients, and the same
// writes against a directory server. Each benchmark runs once (one
// iteration) for a fixed time and reports its figures as counters; the
// report turns them into ratios measured in the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace bench {

// How a load thread reaches the service: each opens a connection of its own
// (a communicator of its own), as separate applications would.
struct LoadTarget {
    std::string proxy, properties, account, accountPassword;
};

// The p-th percentile (0..100) of `samples`, which it sorts.
double percentile(std::vector<double>& samples, double p);

// Lookup latency from one client, idle and then while `clients` others
// create tokens for `user` (each a password check) as fast as they can;
// also the logins per second the service answered and one login's time.
void loginStorm(benchmark::State& state, LoadTarget target, std::string user, std::string password, int clients,
                double seconds);

// Calls per second from `clients` clients at once, each its own connection,
// for `seconds`. `operation`: "createStoken" (for users whose password
// hash is cheap) or "updateUserAttribute" (each client its own user).
void parallelWrites(benchmark::State& state, LoadTarget target, std::string operation, std::string password,
                    std::size_t users, int clients, double seconds);

// Token creation from one client on the store as it is, then again once
// `live` more live tokens were written straight into the SQLite file at
// `storePath` (in one transaction, beside the running server).
void tokensAtScale(benchmark::State& state, LoadTarget target, std::string storePath, std::string password,
                   std::size_t users, std::size_t live, double seconds);

// Lookup latency alone, then while one other client loops attribute updates.
void lookupBesideWriter(benchmark::State& state, LoadTarget target, std::size_t users, double seconds);

// abx_GetUserNameByID from `threads` threads through the library's one
// connection: calls per second.
void libraryReads(benchmark::State& state, std::size_t users, int threads, double seconds);

// The same modifications against a directory server (one attribute of a
// user replaced, as ldapmodify does), from `clients` connections bound as
// its administrator: modifications per second.
void ldapModifies(benchmark::State& state, std::string uri, std::string base, std::string adminDn,
                  std::string adminSecret, std::size_t users, int clients, double seconds);

}  // namespace bench
