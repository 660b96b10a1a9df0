// SPDX-License-Identifier: MIT
#include "postgres_location.h"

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

std::string redactedLocation(const std::string& uri) {
    std::string::size_type begin, end;
    std::string info = userInfo(uri, begin, end);
    std::string shown = uri.substr(0, uri.find('?'));
    if (info.empty()) return shown;
    std::string user = info.substr(0, info.find(':'));
    return shown.substr(0, begin) + user + shown.substr(end);
}

std::string withoutPassword(std::string text, const std::string& uri) {
    const std::string password = passwordOf(uri);
    std::string::size_type query = uri.find("password=");
    std::string fromQuery;
    // Without a following '&' the count is huge and substr stops at the end of the URI.
    if (query != std::string::npos) fromQuery = uri.substr(query + 9, uri.find('&', query) - query - 9);
    for (const std::string& secret : {password, fromQuery}) {
        // An empty string is found at every position, so the loop below would never end.
        if (secret.empty()) continue;
        for (std::string::size_type at; (at = text.find(secret)) != std::string::npos;) text.replace(at, secret.size(), "***");
    }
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
