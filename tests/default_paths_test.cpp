// SPDX-License-Identifier: MIT
// The fixed default paths: without AMBRIX_CONFIG and AMBRIX_ERROR_LOG the
// library reads /opt/ambrix/etc/client.properties when it can, else
// /etc/client.properties, and logs to /tmp/ambrixError.txt. The C client runs
// in a private mount namespace in which those three places are the test's
// own: /opt and /tmp are bind mounts of test folders, /etc is an overlay whose
// upper layer the test fills. Needs root; skipped elsewhere.
#include "servant_fixture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

using namespace fixture;

namespace {

constexpr int SETUP_FAILED = 77;

struct Layout {
    const char* optConfig = nullptr;  // content of /opt/ambrix/etc/client.properties, null: absent
    const char* etcConfig = nullptr;  // content of /etc/client.properties, null: absent
};

struct Outcome {
    int exitCode = -1;
    std::string out, err, log;
    bool logExists = false;
};

class DefaultPaths : public ServantTest {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "needs root for a private mount namespace (not root here)";
        struct stat info;
        if (stat("/opt", &info) != 0 || !S_ISDIR(info.st_mode))
            GTEST_SKIP() << "no /opt folder to mount over";
        ServantTest::SetUp();
        ready = true;
    }
    void TearDown() override {
        if (ready) ServantTest::TearDown();
    }
    bool ready = false;

    std::string config(const std::string& proxy) const {
        return "IdentityManager.Proxy=" + proxy + "\nabx.UserName=" + USER + "\nabx.Password=" + PASSWORD + "\n";
    }

    // Runs the C client for "u1" with the default paths laid out as given.
    // Sets `skipped` with the reason when the namespace cannot be had.
    Outcome run(const Layout& layout, std::string& skipped) {
        Outcome outcome;
        const std::string opt = dir() + "/opt", tmp = dir() + "/tmp";
        const std::string upper = dir() + "/etc-upper", work = dir() + "/etc-work";
        for (const std::string& d : {opt, opt + "/ambrix", opt + "/ambrix/etc", tmp, upper, work})
            mkdir(d.c_str(), 0755);
        if (layout.optConfig) std::ofstream(opt + "/ambrix/etc/client.properties") << layout.optConfig;
        const std::string etcFile = upper + "/client.properties";
        if (layout.etcConfig) {
            std::ofstream(etcFile) << layout.etcConfig;
        } else if (access("/etc/client.properties", F_OK) == 0) {
            // The machine has one: hide it in the overlay (a whiteout).
            if (mknod(etcFile.c_str(), S_IFCHR | 0600, makedev(0, 0)) != 0) {
                skipped = "cannot hide the machine's /etc/client.properties";
                return outcome;
            }
        }

        // Everything the child needs is prepared here: between fork and exec
        // it makes system calls only.
        const std::string overlay = "lowerdir=/etc,upperdir=" + upper + ",workdir=" + work;
        const std::string outPath = dir() + "/stdout", errPath = dir() + "/stderr";
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string entry = *e;
            if (entry.rfind("AMBRIX_CONFIG=", 0) == 0 || entry.rfind("AMBRIX_ERROR_LOG=", 0) == 0 ||
                entry.rfind("ICE_CONFIG=", 0) == 0)
                continue;
            env.push_back(entry);
        }
        std::vector<char*> envp;
        for (std::string& entry : env) envp.push_back(&entry[0]);
        envp.push_back(nullptr);
        char program[] = AMBRIX_C_CLIENT;
        char user[] = "u1";
        char* argv[] = {program, user, nullptr};

        // The build tree itself may live under /tmp or /opt (a CI clone
        // does): keep a handle on its top folder and bind it back in after
        // the mounts that would hide it.
        std::string hiddenTop;
        for (const std::string prefix : {"/tmp/", "/opt/"}) {
            const std::string path = program;
            if (path.rfind(prefix, 0) == 0) hiddenTop = path.substr(0, path.find('/', prefix.size()));
        }
        // The handle is opened in the child, inside its namespace (a mount of
        // the parent's namespace cannot be bound there), as this descriptor.
        const int keptTree = hiddenTop.empty() ? -1 : 100;
        const std::string keptTreePath = "/proc/self/fd/" + std::to_string(keptTree);

        pid_t child = fork();
        if (child == 0) {
            int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (out < 0 || err < 0) _exit(SETUP_FAILED);
            dup2(out, 1);
            dup2(err, 2);
            auto fail = [](const char* step) {
                const char* reason = strerror(errno);
                (void)!write(2, step, strlen(step));
                (void)!write(2, ": ", 2);
                (void)!write(2, reason, strlen(reason));
                _exit(SETUP_FAILED);
            };
            if (unshare(CLONE_NEWNS) != 0) fail("unshare(CLONE_NEWNS)");
            if (mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0) fail("make / rprivate");
            if (mount("overlay", "/etc", "overlay", 0, overlay.c_str()) != 0) fail("overlay over /etc");
            if (keptTree >= 0) {
                int tree = open(hiddenTop.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
                if (tree < 0 || dup3(tree, keptTree, O_CLOEXEC) < 0) fail("open the build tree");
            }
            if (mount(opt.c_str(), "/opt", "none", MS_BIND, nullptr) != 0) fail("bind over /opt");
            if (mount(tmp.c_str(), "/tmp", "none", MS_BIND, nullptr) != 0) fail("bind over /tmp");
            if (keptTree >= 0) {
                mkdir(hiddenTop.c_str(), 0755);
                if (mount(keptTreePath.c_str(), hiddenTop.c_str(), "none", MS_BIND | MS_REC, nullptr) != 0)
                    fail("bind the build tree back");
            }
            execve(program, argv, envp.data());
            fail("execve");
        }
        if (child < 0) {
            skipped = "fork failed";
            return outcome;
        }
        int status = 0;
        waitpid(child, &status, 0);
        outcome.out = readFile(outPath);
        outcome.err = readFile(errPath);
        if (WIFEXITED(status)) outcome.exitCode = WEXITSTATUS(status);
        if (outcome.exitCode == SETUP_FAILED) {
            skipped = "no private mount namespace here: " + outcome.err;
            return outcome;
        }
        const std::string log = tmp + "/ambrixError.txt";
        outcome.logExists = access(log.c_str(), F_OK) == 0;
        outcome.log = readFile(log);
        return outcome;
    }
};

#define RUN_OR_SKIP(outcome, layout)                     \
    std::string skipped;                                 \
    Outcome outcome = run(layout, skipped);              \
    if (!skipped.empty()) GTEST_SKIP() << skipped;

TEST_F(DefaultPaths, OptConfigurationWinsWhenReadable) {
    script().text["getUserNameByID"] = "Bob";
    const std::string opt = config(servantProxy()), etc = config(unreachableProxy());
    Layout layout;
    layout.optConfig = opt.c_str();
    layout.etcConfig = etc.c_str();
    RUN_OR_SKIP(outcome, layout);
    EXPECT_EQ(outcome.out, "use config /opt/ambrix/etc/client.properties\nname: Bob\n");
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    EXPECT_EQ(servant().callsOf("setAuthIdentity").size(), 1u);
    EXPECT_FALSE(outcome.logExists) << outcome.log;
}

TEST_F(DefaultPaths, EtcConfigurationIsTheFallback) {
    script().text["getUserNameByID"] = "Bob";
    const std::string etc = config(servantProxy());
    Layout layout;
    layout.etcConfig = etc.c_str();
    RUN_OR_SKIP(outcome, layout);
    EXPECT_EQ(outcome.out, "use config /etc/client.properties\nname: Bob\n");
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    auto auth = servant().callsOf("setAuthIdentity");
    ASSERT_EQ(auth.size(), 1u);
    EXPECT_EQ(auth[0].credentials.userName, USER);
}

TEST_F(DefaultPaths, FailuresLandInTheTmpErrorLog) {
    Layout layout;  // neither file
    RUN_OR_SKIP(outcome, layout);
    EXPECT_EQ(outcome.out, "use config /etc/client.properties\nname: (none)\n");
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_NE(outcome.err.find("/etc/client.properties"), std::string::npos) << outcome.err;
    ASSERT_TRUE(outcome.logExists);
    // One entry: six asterisks and the time, then "初始化ICE配置问题!".
    EXPECT_EQ(outcome.log.rfind("******", 0), 0u) << outcome.log;
    EXPECT_NE(outcome.log.find("\n\xb3\xf5\xca\xbc\xbb\xaf" "ICE" "\xc5\xe4\xd6\xc3\xce\xca\xcc\xe2!\n"),
              std::string::npos)
        << outcome.log;
    EXPECT_EQ(outcome.log.find(PASSWORD), std::string::npos);
}

}  // namespace
