// SPDX-License-Identifier: MIT
// What a start made at its store's path, taken away again when the start
// fails before the store holds its directory. Left behind, an empty store
// would be served by the next start (which imports no seed into a store it
// finds), and the lock file alone would make --create refuse the path as
// one a server had used.
#pragma once

#include "store_file.h"

#include <string>

namespace ambrix::server {

class StoreLock;

class StoreMadeNow {
public:
    // `found` is what was at `location` before the start, `lockMadeNow`
    // whether its lock file was missing; `lock` is this start's hold on it.
    StoreMadeNow(std::string location, StoreFile found, bool lockMadeNow, StoreLock& lock);
    // Unless kept: when no other server holds the store, removes the store
    // (a file that was empty becomes empty again) and its lock file, each
    // only if this start made it. Another server's hold leaves both to it.
    ~StoreMadeNow();
    StoreMadeNow(const StoreMadeNow&) = delete;
    StoreMadeNow& operator=(const StoreMadeNow&) = delete;

    // The store holds its directory (or is meant to be empty): it stays.
    void keep() { kept_ = true; }

private:
    std::string location_;
    StoreFile found_;
    bool lockMadeNow_;
    StoreLock& lock_;
    bool kept_ = false;
};

}  // namespace ambrix::server
