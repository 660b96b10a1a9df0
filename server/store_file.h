// SPDX-License-Identifier: MIT
// What the server finds at its store's path before opening it.
#pragma once

#include <string>

namespace ambrix::server {

enum class StoreFile {
    Missing,  // no file there
    Empty,    // a file of 0 bytes (truncated, or made by someone else)
    Present,  // anything else; opening it tells whether it is a store
};

// An in-memory store (":memory:") and a connection URI count as Present.
StoreFile inspectStoreFile(const std::string& path);

}  // namespace ambrix::server
