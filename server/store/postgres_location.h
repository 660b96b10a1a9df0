// Ambrix.Store values that name a PostgreSQL database.
#pragma once

#include <string>

namespace ambrix::server {

// True for a libpq connection URI: postgresql://... or postgres://...
bool isPostgresLocation(const std::string& location);

}  // namespace ambrix::server
