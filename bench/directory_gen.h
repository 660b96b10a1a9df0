// SPDX-License-Identifier: MIT
// A generated directory of any size, written both as the reference
// service's JSON seed and as LDIF for a directory server, so that both
// answer from the same users.
//
// Users u0000000..: a Chinese name, four attributes, one identity, member of
// three groups. Groups: a root and max(10, users/100) groups under it, so a
// group has about 300 members at every size.
#pragma once

#include <cstddef>
#include <string>

namespace bench {

struct DirectoryShape {
    std::size_t users;
    std::size_t groups() const { return users / 100 > 10 ? users / 100 : 10; }
    static std::string userId(std::size_t i);
    static std::string groupId(std::size_t i);
    std::string userName(std::size_t i) const;
};

// Every user gets `passwordHash`; the user "pw-check" gets `checkHash`.
void writeSeed(const DirectoryShape& shape, const std::string& path, const std::string& passwordHash,
               const std::string& checkHash);
void writeLdif(const DirectoryShape& shape, const std::string& path, const std::string& suffix);

}  // namespace bench
