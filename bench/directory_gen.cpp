// SPDX-License-Identifier: MIT
#include "directory_gen.h"

#include <cstdio>
#include <stdexcept>

namespace bench {

namespace {

// Twenty common surnames and given-name characters, UTF-8.
const char* const SURNAMES[] = {"王", "李", "张", "刘", "陈", "杨", "黄", "赵", "吴", "周",
                                "徐", "孙", "马", "朱", "胡", "郭", "何", "高", "林", "罗"};
// Both tables hold exactly 20 strings, the number userName() reduces its indexes by, so a change
// of length here needs the same change there.
const char* const GIVEN[] = {"伟", "芳", "娜", "敏", "静", "丽", "强", "磊", "军", "洋",
                             "勇", "艳", "杰", "娟", "涛", "明", "超", "秀", "霞", "平"};

// Owns the stream. The constructor throws when the path cannot be opened, so a File that exists
// has an open stream, and it is closed on every way out of a writer.
struct File {
    FILE* f;
    explicit File(const std::string& path) : f(std::fopen(path.c_str(), "w")) {
        if (!f) throw std::runtime_error("cannot write " + path);
    }
    ~File() { std::fclose(f); }
};

}  // namespace

// Zero-padded to at least seven digits, so ids sort as text in numeric order up to u9999999: 42
// gives "u0000042".
std::string DirectoryShape::userId(std::size_t i) {
    char id[16];
    std::snprintf(id, sizeof id, "u%07zu", i);
    return id;
}

std::string DirectoryShape::groupId(std::size_t i) { return "g" + std::to_string(i); }

// Reads i as digits in base 20, surname first, so a name repeats only after 20 * 20 * 20 = 8000
// users. For i = 421 the indexes are 1, 1 and 1, which gives 李芳芳.
std::string DirectoryShape::userName(std::size_t i) const {
    return std::string(SURNAMES[i % 20]) + GIVEN[(i / 20) % 20] + GIVEN[(i / 400) % 20];
}

// Both hashes are put between JSON quotes as they stand, so they must need no escaping.
void writeSeed(const DirectoryShape& shape, const std::string& path, const std::string& passwordHash,
               const std::string& checkHash) {
    File out(path);
    std::fprintf(out.f, "{\"users\":[\n");
    for (std::size_t i = 0; i < shape.users; ++i) {
        const std::string id = DirectoryShape::userId(i);
        std::fprintf(out.f,
                     "{\"id\":\"%s\",\"name\":\"%s\",\"passwordHash\":\"%s\",\"attributes\":{"
                     "\"mail\":[\"%s@kelvane.example\"],\"title\":[\"工程师\"],\"employeeNumber\":[\"%zu\"],"
                     "\"mobile\":[\"138%08zu\"]},\"identities\":[{\"id\":\"%s\",\"name\":\"登录名\"}]},\n",
                     id.c_str(), shape.userName(i).c_str(), passwordHash.c_str(), id.c_str(), i, i, id.c_str());
    }
    // Each generated user ends with a comma, so this record closes the array without one, and the
    // JSON stays valid even with zero users. The memberships below cover generated users only, so
    // pw-check is in no group.
    std::fprintf(out.f, "{\"id\":\"pw-check\",\"name\":\"pw\",\"passwordHash\":\"%s\"}\n],\n", checkHash.c_str());

    std::fprintf(out.f, "\"groups\":[{\"id\":\"g0\",\"name\":\"根组\"}");
    for (std::size_t g = 1; g <= shape.groups(); ++g)
        std::fprintf(out.f, ",\n{\"id\":\"g%zu\",\"name\":\"部门%zu\",\"parent\":\"g0\"}", g, g);
    std::fprintf(out.f, "],\n\"memberships\":[\n");
    const std::size_t groups = shape.groups();
    for (std::size_t i = 0; i < shape.users; ++i) {
        const std::string id = DirectoryShape::userId(i);
        for (std::size_t k = 0; k < 3; ++k) {
            // The step groups / 3 + 1 keeps a user's three groups distinct, as groups() is at
            // least 10. With 10 groups the step is 4, so user 0 joins g1, g5 and g9; the leading 1
            // keeps the root g0 without direct members.
            const std::size_t g = 1 + (i + k * (groups / 3 + 1)) % groups;
            std::fprintf(out.f, "%s{\"user\":\"%s\",\"group\":\"g%zu\"}", i || k ? ",\n" : "", id.c_str(), g);
        }
    }
    std::fprintf(out.f, "],\n\"organisations\":[],\"entries\":[]}\n");
}

void writeLdif(const DirectoryShape& shape, const std::string& path, const std::string& suffix) {
    File out(path);
    // Parents are written before their children, suffix, then ou=people, then the users, so that a
    // server can add the entries in file order. The blank line after each record separates it from
    // the next.
    std::fprintf(out.f, "dn: %s\nobjectClass: dcObject\nobjectClass: organization\no: ambrix\ndc: ambrix\n\n",
                 suffix.c_str());
    std::fprintf(out.f, "dn: ou=people,%s\nobjectClass: organizationalUnit\nou: people\n\n", suffix.c_str());
    for (std::size_t i = 0; i < shape.users; ++i) {
        const std::string id = DirectoryShape::userId(i);
        // Non-ASCII values are written base64-free as UTF-8, which LDIF
        // allows only through "::"; encode them.
        const std::string name = shape.userName(i);
        static const char* const B64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        std::string b64;
        for (std::size_t k = 0; k < name.size(); k += 3) {
            // Packs up to three bytes into 24 bits and cuts them into four 6-bit indexes: 王 is E7
            // 8E 8B, giving 57, 56, 58, 11 and so "546L". Generated names are nine bytes long, so
            // they come out as twelve characters without padding.
            unsigned v = (unsigned char)name[k] << 16;
            if (k + 1 < name.size()) v |= (unsigned char)name[k + 1] << 8;
            if (k + 2 < name.size()) v |= (unsigned char)name[k + 2];
            b64 += B64[(v >> 18) & 63];
            b64 += B64[(v >> 12) & 63];
            b64 += k + 1 < name.size() ? B64[(v >> 6) & 63] : '=';
            b64 += k + 2 < name.size() ? B64[v & 63] : '=';
        }
        // Only cn takes the double colon that marks base64. The other values are ASCII, which is
        // why sn holds the id and not the Chinese surname.
        std::fprintf(out.f,
                     "dn: uid=%s,ou=people,%s\nobjectClass: inetOrgPerson\nuid: %s\ncn:: %s\nsn: %s\n"
                     "mail: %s@kelvane.example\ntitle: engineer\nemployeeNumber: %zu\nmobile: 138%08zu\n\n",
                     id.c_str(), suffix.c_str(), id.c_str(), b64.c_str(), id.c_str(), id.c_str(), i, i);
    }
}

}  // namespace bench
