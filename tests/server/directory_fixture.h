// SPDX-License-Identifier: MIT
// A small directory shared by the service's suites, and a temporary folder.
#pragma once

#include <sqlite3.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace servertest {

// Root g0 with g1 (g11 below it) and g2 (faulty); organisation o1 owns g1.
// u3 is faulty; u2 has no password; u1's password is "pw1".
inline const char* const DIRECTORY = R"JSON({
  "users": [
    {"id": "u1", "name": "张三", "password": "pw1",
     "attributes": {"mail": ["a@x", "b@x", "c@x"], "title": "工程师"},
     "identities": [{"id": "zhangsan", "name": "登录名"}, {"id": "z@x", "name": "邮箱"}]},
    {"id": "u2", "name": "李四", "attributes": {"mail": ["l@x"]}},
    {"id": "u3", "name": "王五", "password": "pw3", "faulty": true}
  ],
  "groups": [
    {"id": "g0", "name": "集团"},
    {"id": "g1", "name": "研发中心", "parent": "g0"},
    {"id": "g11", "name": "后端组", "parent": "g1"},
    {"id": "g2", "name": "财务部", "parent": "g0", "faulty": true},
    {"id": "g12", "name": "前端组", "parent": "g1"}
  ],
  "memberships": [
    {"user": "u1", "group": "g11"}, {"user": "u1", "group": "g2"},
    {"user": "u2", "group": "g11"}, {"user": "u3", "group": "g11"}
  ],
  "organisations": [
    {"id": "o1", "name": "科技公司", "group": "g1", "attributes": {"phone": ["021-1", "021-2"]}},
    {"id": "o2", "name": "空公司"}
  ],
  "entries": [{"id": "cn=oa", "attributes": {"url": "https://oa.example/"}}]
})JSON";

// A fresh temporary folder, removed with the object.
class TempDir {
public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "ambrix-server-test-XXXXXX").string();
        path_ = mkdtemp(pattern.data()) ? pattern : std::string();
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Holds a SQLite store's one write lock from a connection of its own, as a
// long transaction would: the store's writer waits for it.
class WriteLock {
public:
    explicit WriteLock(const std::string& store) {
        sqlite3_open(store.c_str(), &db_);
        held_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    ~WriteLock() { release(); }
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;
    bool held() const { return held_; }
    void release() {
        if (db_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr), sqlite3_close(db_);
        db_ = nullptr;
    }

private:
    sqlite3* db_ = nullptr;
    bool held_ = false;
};

// While it lives, no file of this process grows beyond the size that the
// store's log has now (RLIMIT_FSIZE, with SIGXFSZ ignored so that the write
// fails with EFBIG): the next commit that needs a longer log fails.
class LogLimit {
public:
    explicit LogLimit(const std::string& store) {
        struct stat wal {};
        if (stat((store + "-wal").c_str(), &wal) != 0) return;
        getrlimit(RLIMIT_FSIZE, &previous_);
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit = previous_;
        limit.rlim_cur = static_cast<rlim_t>(wal.st_size);
        set_ = setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~LogLimit() { lift(); }
    LogLimit(const LogLimit&) = delete;
    LogLimit& operator=(const LogLimit&) = delete;
    bool set() const { return set_; }
    void lift() {
        if (set_) setrlimit(RLIMIT_FSIZE, &previous_);
        set_ = false;
    }

private:
    rlimit previous_{};
    bool set_ = false;
};

}  // namespace servertest
