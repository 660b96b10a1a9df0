// Which backend an Ambrix.Store value names: a PostgreSQL connection URI
// (postgresql://... or postgres://...), or else the path of an SQLite file.
#pragma once

#include <string>

namespace ambrix::server {

inline bool isPostgresLocation(const std::string& location) {
    return location.rfind("postgresql://", 0) == 0 || location.rfind("postgres://", 0) == 0;
}

}  // namespace ambrix::server
