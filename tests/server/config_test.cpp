// SPDX-License-Identifier: MIT
// Where the server's settings come from: file, command line, defaults, and
// which changes a running server takes over; which values --check-config
// and the server refuse.
#include "directory_fixture.h"

#include "IdentityManagerI.h"
#include "config_check.h"
#include "server_config.h"
#include "store.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

using namespace ambrix::server;
using servertest::TempDir;

namespace {

TEST(ServerConfig, CommandLineWinsOverTheFileAndRelativePathsFollowTheFile) {
    TempDir tmp;
    const std::string file = tmp.file("server.properties");
    std::ofstream(file) << "Ambrix.Store=store.db\n"
                           "Ambrix.Seed=/abs/seed.json\n"
                           "Ambrix.LoginURL=https://file/\n"
                           "Ice.ThreadPool.Server.Size=2\n"
                           "Ice.Trace.Network=1\n"
                           "Ice.Warn.Dispatch=1\n";
    Ice::StringSeq rest;
    Ice::PropertiesPtr p = readServerProperties(
        {"ambrix-server", "--Ambrix.LoginURL=https://cli/", "--Ice.ThreadPool.Server.Size=9", "stray"}, file, rest);
    EXPECT_EQ(p->getProperty("Ambrix.Store"), tmp.file("store.db"));  // from the file's folder
    EXPECT_EQ(p->getProperty("Ambrix.Seed"), "/abs/seed.json");
    EXPECT_EQ(p->getProperty("Ambrix.LoginURL"), "https://cli/");
    EXPECT_EQ(p->getProperty("Ice.ThreadPool.Server.Size"), "9");
    EXPECT_EQ(p->getProperty("Ice.Trace.Network"), "1");
    EXPECT_EQ(p->getProperty("Ice.Warn.Dispatch"), "1");  // the operator's own, over the server's default
    EXPECT_EQ(p->getProperty("IdentityManager.Endpoints"), "tcp -h 127.0.0.1 -p 4063");
    EXPECT_EQ(rest, (Ice::StringSeq{"ambrix-server", "stray"}));

    // On the command line a relative path stays the caller's; a URI is no path.
    p = readServerProperties({"ambrix-server", "--Ambrix.Store=here.db"}, file, rest);
    EXPECT_EQ(p->getProperty("Ambrix.Store"), "here.db");
    std::ofstream(file) << "Ambrix.Store=postgresql://db/ambrix\n";
    EXPECT_EQ(readServerProperties({"ambrix-server"}, file, rest)->getProperty("Ambrix.Store"), "postgresql://db/ambrix");

    // Nothing configured: the packaged layout, never the current directory.
    p = readServerProperties({"ambrix-server"}, "", rest);
    EXPECT_EQ(p->getProperty("Ambrix.Store"), "/var/lib/ambrix/directory.db");
    EXPECT_EQ(p->getProperty("Ice.Default.EncodingVersion"), "1.0");
    // Refusals are logged by the service itself, bounded (request_guard.h).
    EXPECT_EQ(p->getProperty("Ice.Warn.Dispatch"), "0");
}

// A file Ice reads itself (--Ice.Config, ICE_CONFIG) is a configuration
// file like --config's: its relative paths are taken from its folder, that
// of the file whose value wins; the command line's stay the caller's.
TEST(ServerConfig, RelativePathsOfIceConfigFilesFollowTheirFile) {
    TempDir tmp;
    std::filesystem::create_directories(tmp.file("a"));
    std::filesystem::create_directories(tmp.file("b"));
    const std::string a = tmp.file("a/one.properties"), b = tmp.file("b/two.properties");
    std::ofstream(a) << "Ambrix.Store=a.db\nAmbrix.Seed=seed.json\n";
    std::ofstream(b) << "Ambrix.Store=b.db\n";
    Ice::StringSeq rest;
    Ice::PropertiesPtr p = readServerProperties({"ambrix-server", "--Ice.Config=" + a}, "", rest);
    EXPECT_EQ(p->getProperty("Ambrix.Store"), tmp.file("a/a.db"));
    EXPECT_EQ(p->getProperty("Ambrix.Seed"), tmp.file("a/seed.json"));
    p = readServerProperties({"ambrix-server", "--Ice.Config=" + a + "," + b}, "", rest);
    EXPECT_EQ(p->getProperty("Ambrix.Store"), tmp.file("b/b.db"));
    EXPECT_EQ(p->getProperty("Ambrix.Seed"), tmp.file("a/seed.json"));
    p = readServerProperties({"ambrix-server", "--Ice.Config=" + a, "--Ambrix.Store=here.db"}, "", rest);
    EXPECT_EQ(p->getProperty("Ambrix.Store"), "here.db");
    ::setenv("ICE_CONFIG", b.c_str(), 1);
    p = readServerProperties({"ambrix-server"}, "", rest);
    ::unsetenv("ICE_CONFIG");
    EXPECT_EQ(p->getProperty("Ambrix.Store"), tmp.file("b/b.db"));
}

// Between the two reads an account is swapped, the token lifetime changes, one URL goes and
// another comes; none of these may be reported. The trace setting disappears and the endpoints
// leave their default, so a removed setting counts as changed, and so does one that was absent
// from the first file.
TEST(ServerConfig, OnlyRestartOnlySettingsAreReportedAsChanged) {
    Ice::StringSeq rest;
    TempDir tmp;
    const std::string file = tmp.file("server.properties");
    std::ofstream(file) << "Ambrix.Account.a=x\nAmbrix.TokenLifetime=60\nAmbrix.LoginURL=u\nIce.Trace.Network=1\n";
    Ice::PropertiesPtr before = readServerProperties({"ambrix-server"}, file, rest);
    std::ofstream(file) << "Ambrix.Account.b=y\nAmbrix.TokenLifetime=90\nAmbrix.LogoutURL=v\n"
                           "IdentityManager.Endpoints=tcp -p 1\n";
    Ice::PropertiesPtr after = readServerProperties({"ambrix-server"}, file, rest);
    std::vector<std::string> changed = restartOnlyChanges(before, after);
    // Sorted so that the test does not depend on the order of the report.
    std::sort(changed.begin(), changed.end());
    EXPECT_EQ(changed, (std::vector<std::string>{"Ice.Trace.Network", "IdentityManager.Endpoints"}));
    EXPECT_TRUE(restartOnlyChanges(after, after).empty());
}

// Values the service cannot honour are faults of the check and refused at
// start, each naming its property: sizes beyond the password pool's bounds,
// lifetimes beyond 100 years (whose dates would overflow), hashes cut short.
TEST(ConfigCheck, ValuesBeyondWhatTheServiceCanHonourAreFaults) {
    struct Case {
        const char* name;
        std::string value;
        bool sound;
    };
    const std::string max = std::to_string(INT64_MAX);
    const Case cases[] = {
        {"Ambrix.PasswordPool.Size", "1024", true},
        {"Ambrix.PasswordPool.Size", "1025", false},
        {"Ambrix.PasswordPool.Size", "9000000000000000000", false},
        {"Ambrix.PasswordPool.Queue", "1048576", true},
        {"Ambrix.PasswordPool.Queue", "1048577", false},
        {"Ambrix.ListingPool.Size", "64", true},
        {"Ambrix.ListingPool.Size", "65", false},
        {"Ambrix.ListingPool.Queue", "0", false},
        {"Ambrix.TokenLifetime", "3155760000", true},
        {"Ambrix.TokenLifetime", "3155760001", false},
        {"Ambrix.TokenLifetime", "1000000000000", false},
        {"Ambrix.TokenLifetime", max, false},
        {"Ambrix.ClientLifetime", "0", true},
        {"Ambrix.ClientLifetime", "3155760000", true},
        {"Ambrix.ClientLifetime", "3155760001", false},
        {"Ambrix.ClientLifetime", max, false},
        {"Ambrix.StalledWriteSeconds", max, false},
        {"Ambrix.Account.demo", "$argon2id$v=19$m=8,t=1,p=1$UdNtv5Mdv0f3Q", false},
        {"Ambrix.Account.demo", "$argon2id$v=19$m=8,t=1,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYXNoaGFzaA", true},
        // Numbers Ice would read as its default, with a warning only.
        {"Ice.ThreadPool.Server.Size", "9999999999", false},
        {"Ice.ThreadPool.Server.SizeMax", "abc", false},
        {"Ice.ThreadPool.Server.SizeMax", "+8", true},
        {"Ice.MessageSizeMax", "abc", false},
        {"Ice.MessageSizeMax", "1e3", false},
        {"Ice.MessageSizeMax", "-1", true},
        {"Ice.ACM.Server.Timeout", "abc", false},
        {"Ice.ACM.Server.Timeout", "30s", false},
        {"Ice.ACM.Server.Timeout", "0", true},
        {"Ice.ACM.Server.Close", "5", false},
        {"Ice.Override.CloseTimeout", "5000ms", false},
        {"Ice.Warn.Dispatch", "off", false},
        {"Ice.Warn.Dispatch", "1", true},
    };
    for (const Case& c : cases) {
        Ice::PropertiesPtr properties = Ice::createProperties();
        properties->setProperty(c.name, c.value);
        const std::vector<std::string> faults = checkConfiguration(properties);
        if (c.sound) {
            EXPECT_TRUE(faults.empty()) << c.name << "=" << c.value << ": " << (faults.empty() ? "" : faults[0]);
            continue;
        }
        ASSERT_EQ(faults.size(), 1u) << c.name << "=" << c.value;
        EXPECT_EQ(faults[0].rfind(std::string(c.name) + ": ", 0), 0u) << faults[0];
        // At start: the servant's settings throw, the seconds are no seconds,
        // Ice's numbers are refused as the check refuses them.
        if (std::string(c.name) == "Ambrix.ClientLifetime" || std::string(c.name) == "Ambrix.StalledWriteSeconds")
            EXPECT_FALSE(wholeSeconds(c.value)) << c.value;
        else if (std::string(c.name).rfind("Ice.", 0) == 0)
            EXPECT_EQ(iceNumberFaults(properties), faults);
        else
            EXPECT_THROW(ServiceSettings::fromProperties(properties), std::invalid_argument) << c.name << "=" << c.value;
    }
}

// Ice drops a line it cannot read with a warning and goes on: the check
// finds every such line, and only those, by its number.
TEST(ConfigCheck, LinesIceDropsAreFaultsWithTheirNumbers) {
    struct Warnings : Ice::Logger {
        std::set<std::string> lines;
        void print(const std::string&) override {}
        void trace(const std::string&, const std::string&) override {}
        void warning(const std::string& text) override {
            const std::string lead = "invalid config file entry: \"";
            if (text.rfind(lead, 0) == 0) lines.insert(text.substr(lead.size(), text.size() - lead.size() - 1));
        }
        void error(const std::string&) override {}
        std::string getPrefix() override { return ""; }
        Ice::LoggerPtr cloneWithPrefix(const std::string&) override { return this; }
    };
    const std::vector<std::string> lines = {
        "Ambrix.LoginURL=https://sso/",
        "Ambrix.TokenLifetime 60",  // dropped
        "# Ambrix.LogoutURL",
        "   ",
        "",
        "=value",  // dropped
        "\\ =value",  // dropped: an escaped space before a name is no name
        "Ice.Trace.Network\\=1",  // dropped: the '=' is part of the name
        "Ambrix#Store=x",  // dropped: a comment before the '='
        "Ambrix.Seed=a#b",
        "  Ice.Trace.Protocol = 1  ",
        "tail\\",  // dropped
        "\\#Name=1",
        "\tAmbrix.Store\t",  // dropped
    };
    TempDir tmp;
    const std::string file = tmp.file("server.properties");
    {
        std::ofstream out(file);
        for (const auto& line : lines) out << line << "\n";
    }
    IceUtil::Handle<Warnings> ice = new Warnings;
    const Ice::LoggerPtr before = Ice::getProcessLogger();
    Ice::setProcessLogger(ice);
    Ice::createProperties()->load(file);
    Ice::setProcessLogger(before);
    ASSERT_EQ(ice->lines.size(), 7u) << ::testing::PrintToString(ice->lines);

    // The same lines, by number, and never their text (a mistyped secret).
    std::set<std::string> dropped, found;
    for (const std::string& text : ice->lines)
        dropped.insert(std::to_string(std::find(lines.begin(), lines.end(), text) - lines.begin() + 1));
    for (const std::string& fault : droppedLines(file)) {
        const std::size_t lineAt = file.size() + 1;
        ASSERT_EQ(fault.rfind(file + ":", 0), 0u) << fault;
        found.insert(fault.substr(lineAt, fault.find(':', lineAt) - lineAt));
        for (const std::string& text : ice->lines) EXPECT_EQ(fault.find(text), std::string::npos) << fault;
    }
    EXPECT_EQ(found, dropped);

    // The program's check: the --config file, and the files of Ice.Config.
    Ice::PropertiesPtr properties = Ice::createProperties();
    EXPECT_EQ(reportConfigCheck(properties, "test"), 0);
    EXPECT_EQ(reportConfigCheck(properties, "test", file), 1);
    properties->setProperty("Ice.Config", tmp.file("missing") + " , " + file);
    EXPECT_EQ(reportConfigCheck(properties, "test"), 1);
}

// Ice that cannot start with the settings (its TLS plug-in, here) is a
// fault with Ice's own reason, as a start would say it, and never the key's
// password.
TEST(ConfigCheck, IceThatCannotStartGivesItsReasonWithoutThePassword) {
    TempDir tmp;
    const std::string script = "set -e; cd '" + tmp.file("") + "'; exec >openssl.log 2>&1\n"
                               "for who in a b; do openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=$who "
                               "-keyout $who.key -out $who.pem; done\n"
                               "openssl pkey -in a.key -aes256 -passout pass:right-Secret9 -out a-locked.key\n";
    std::ofstream(tmp.file("certs.sh")) << script;
    ASSERT_EQ(std::system(("bash '" + tmp.file("certs.sh") + "'").c_str()), 0);
    const struct {
        const char* key;
        const char* password;
        const char* reason;
    } cases[] = {
        {"a-locked.key", "Wrong-Secret7", "invalid password"},
        {"b.key", "", "key values mismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        Ice::PropertiesPtr properties = Ice::createProperties();
        properties->setProperty("IdentityManager.Endpoints", "ssl -h 127.0.0.1 -p 0");
        properties->setProperty("Ice.Plugin.IceSSL", "IceSSL:createIceSSL");
        properties->setProperty("IceSSL.DefaultDir", tmp.file(""));
        properties->setProperty("IceSSL.CertFile", "a.pem");
        properties->setProperty("IceSSL.KeyFile", c.key);
        properties->setProperty("IceSSL.Password", c.password);
        const std::vector<std::string> faults = checkConfiguration(properties);
        ASSERT_EQ(faults.size(), 1u) << ::testing::PrintToString(faults);
        EXPECT_EQ(faults[0].rfind("Ice: cannot start with these settings: ", 0), 0u) << faults[0];
        EXPECT_NE(faults[0].find(c.reason), std::string::npos) << faults[0];
        EXPECT_EQ(faults[0].find('\n'), std::string::npos) << faults[0];
        EXPECT_EQ(faults[0].find("Secret"), std::string::npos) << faults[0];
    }
}

// A file that holds a secret and that others may read is warned of, by
// name, never with the secret; the packaged file's mode (0640, group
// ambrix) is no such file, nor is one without a secret.
TEST(ConfigCheck, ASecretInAFileOthersMayReadIsWarnedOf) {
    TempDir tmp;
    const std::string hash = "$argon2id$v=19$m=8,t=1,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYXNoaGFzaA";
    const struct {
        std::string text;
        mode_t mode;
        const char* secret;  // what the warning names; nullptr: no warning
    } cases[] = {
        {"Ambrix.Account.svc=" + hash + "\n", 0644, "service-account hashes"},
        {"Ambrix.Account.svc=" + hash + "\n", 0640, nullptr},
        {"Ambrix.Account.svc=" + hash + "\n", 0604, "service-account hashes"},
        {"Ambrix.Store=postgresql://ambrix:pg-Secret1@db/ambrix\n", 0644, "a PostgreSQL password"},
        {"Ambrix.Store=postgresql://ambrix@db/ambrix?password=pg-Secret1\n", 0644, "a PostgreSQL password"},
        {"Ambrix.Store=postgresql://ambrix@db/ambrix\n", 0644, nullptr},
        {"IceSSL.Password=tls-Secret1\n", 0644, "IceSSL.Password"},
        {"Ambrix.LoginURL=https://sso/\nAmbrix.Store=store.db\n", 0644, nullptr},
    };
    const std::string file = tmp.file("server.properties");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " mode " + std::to_string(c.mode));
        std::ofstream(file) << c.text;
        ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
        const std::string warning = secretsExposedBy(file);
        if (!c.secret) {
            EXPECT_EQ(warning, "");
            continue;
        }
        EXPECT_EQ(warning.rfind(file + " is readable by others and holds " + c.secret, 0), 0u) << warning;
        for (const char* secret : {"Secret1", "c2FsdHNhbHQ"})
            EXPECT_EQ(warning.find(secret), std::string::npos) << warning;

        // --check-config says it once, for the --config file or one of
        // Ice.Config, and is not failed by it.
        for (bool viaIce : {false, true}) {
            Ice::PropertiesPtr properties = Ice::createProperties();
            if (viaIce) properties->setProperty("Ice.Config", file);
            ::testing::internal::CaptureStderr();
            const int status = reportConfigCheck(properties, "test", viaIce ? "" : file);
            const std::string said = ::testing::internal::GetCapturedStderr();
            EXPECT_EQ(said, "test: warning: " + warning + "\n");
            EXPECT_EQ(status, 0);
        }
    }
}

// A client lifetime longer than the clock reaches back ends nothing; it
// must not wrap round and end every client at once.
TEST(ConfigCheck, TheLongestClientLifetimeEndsNoClient) {
    TempDir tmp;
    Store store(tmp.file("d.db"));
    store.addClient("c", "svc");
    for (std::int64_t lifetime : {MAX_SECONDS, INT64_MAX}) {
        store.setClientLifetime(lifetime);
        EXPECT_EQ(store.liveClient("c"), std::optional<std::string>("svc")) << lifetime;
        EXPECT_EQ(store.tendClients(), 0) << lifetime;
    }
}

}  // namespace
