// SPDX-License-Identifier: MIT
#include "postgres_location.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace ambrix::server {

namespace {

// The user-information part of the URI (before '@' in its authority), or "".
std::string userInfo(const std::string& uri, std::string::size_type& begin, std::string::size_type& end) {
    begin = uri.find("://");
    // A string without a scheme is searched from its start.
    begin = begin == std::string::npos ? 0 : begin + 3;
    std::string::size_type authorityEnd = uri.find_first_of("/?", begin);
    if (authorityEnd == std::string::npos) authorityEnd = uri.size();
    // Searching backwards from the authority's end picks its last '@', so an '@' inside the
    // password stays in the user information, while one in the path or query is not considered.
    end = uri.rfind('@', authorityEnd);
    if (end == std::string::npos || end < begin) {
        end = begin;
        return "";
    }
    return uri.substr(begin, end - begin);
}

std::string passwordOf(const std::string& uri) {
    std::string::size_type begin, end;
    std::string info = userInfo(uri, begin, end);
    // Split at the first colon: "ann:x:y" gives "x:y", and no colon means no password.
    std::string::size_type colon = info.find(':');
    return colon == std::string::npos ? "" : info.substr(colon + 1);
}

}  // namespace

bool isPostgresLocation(const std::string& location) {
    return location.rfind("postgresql://", 0) == 0 || location.rfind("postgres://", 0) == 0;
}

bool looksLikeConninfo(const std::string& location) {
    std::string::size_type at = location.find_first_not_of(" \t");
    if (at == std::string::npos || !(std::isalpha(static_cast<unsigned char>(location[at])) || location[at] == '_'))
        return false;
    while (at < location.size() && (std::isalpha(static_cast<unsigned char>(location[at])) || location[at] == '_')) ++at;
    at = location.find_first_not_of(" \t", at);
    return at != std::string::npos && location[at] == '=';
}

const char* const CONNINFO_REFUSED = "looks like a PostgreSQL key=value connection string; give a postgresql:// URI";

std::string redactedLocation(const std::string& uri) {
    std::string::size_type begin, end;
    std::string info = userInfo(uri, begin, end);
    std::string shown = uri.substr(0, uri.find('?'));
    if (info.empty()) return shown;
    std::string user = info.substr(0, info.find(':'));
    return shown.substr(0, begin) + user + shown.substr(end);
}

namespace {

// `text` with %XX escapes decoded, as libpq reads a URI's parts.
std::string percentDecoded(const std::string& text) {
    std::string out;
    for (std::string::size_type i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

bool wordCharacter(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Every occurrence of `secret` in `text` that stands as a whole word (no
// letter, digit or '_' right before or after it) replaced by "***": the
// secret's letters inside libpq's own words stay as they are.
void redactWhole(std::string& text, const std::string& secret) {
    for (std::string::size_type at = 0; (at = text.find(secret, at)) != std::string::npos;) {
        const std::string::size_type end = at + secret.size();
        if ((at > 0 && wordCharacter(text[at - 1])) || (end < text.size() && wordCharacter(text[end]))) {
            ++at;
            continue;
        }
        text.replace(at, secret.size(), "***");
        at += 3;
    }
}

}  // namespace

std::string withoutPassword(std::string text, const std::string& uri) {
    std::vector<std::string> secrets{passwordOf(uri)};
    std::string::size_type query = uri.find("password=");
    if (query != std::string::npos) secrets.push_back(uri.substr(query + 9, uri.find('&', query) - query - 9));
    // libpq ends the user information at the first '@' where we take the
    // last: a password holding an unencoded '@' (or ':') reaches its
    // messages in pieces, as a host or a port.
    for (std::size_t i = 0, given = secrets.size(); i < given; ++i) {
        secrets.push_back(percentDecoded(secrets[i]));
        for (std::string::size_type from = 0, cut; from < secrets[i].size(); from = cut + 1) {
            cut = std::min(secrets[i].find_first_of("@:", from), secrets[i].size());
            if (cut - from < secrets[i].size()) secrets.push_back(secrets[i].substr(from, cut - from));
        }
    }
    // The longest first, so that a piece does not break up its whole.
    std::sort(secrets.begin(), secrets.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const std::string& secret : secrets)
        if (!secret.empty()) redactWhole(text, secret);
    return text;
}

std::string libpqMessage(const char* message, const std::string& uri) {
    std::string line = message ? message : "";
    // Done before the trimming, so that a final line break goes as a blank.
    for (char& c : line)
        if (c == '\n' || c == '\t') c = ' ';
    while (!line.empty() && line.back() == ' ') line.pop_back();
    return withoutPassword(line, uri);
}

}  // namespace ambrix::server
