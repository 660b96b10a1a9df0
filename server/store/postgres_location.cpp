#include "postgres_location.h"

namespace ambrix::server {

bool isPostgresLocation(const std::string& location) {
    return location.rfind("postgresql://", 0) == 0 || location.rfind("postgres://", 0) == 0;
}

}  // namespace ambrix::server
