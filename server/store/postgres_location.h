// SPDX-License-Identifier: MIT
// Ambrix.Store values that name a PostgreSQL database, and how they are
// shown in messages.
#pragma once

#include <string>

namespace ambrix::server {

// True for a libpq connection URI: postgresql://... or postgres://...
bool isPostgresLocation(const std::string& location);

// True for a libpq key=value connection string ("dbname=x user=y ..."),
// which is no file name either: it would make an SQLite file named after
// its password. Refused with "Ambrix.Store " + CONNINFO_REFUSED, which does
// not repeat it.
bool looksLikeConninfo(const std::string& location);
extern const char* const CONNINFO_REFUSED;

// The URI without its password or query (which may carry one), for messages:
// postgresql://ambrix:secret@db/ambrix?sslmode=require -> postgresql://ambrix@db/ambrix
std::string redactedLocation(const std::string& uri);

// `text` with the URI's password replaced by "***" wherever it stands as a
// whole word, as given and percent-decoded, and so are the pieces of it
// that an unencoded '@' or ':' makes libpq read as a host or a port.
std::string withoutPassword(std::string text, const std::string& uri);

// A message of libpq's about a connection to `uri`, for one line of ours:
// its line breaks and trailing blanks gone, and without the password.
std::string libpqMessage(const char* message, const std::string& uri);

}  // namespace ambrix::server
