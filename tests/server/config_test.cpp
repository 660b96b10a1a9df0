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

#include <algorithm>
#include <cstdint>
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
                           "Ice.Trace.Network=1\n";
    Ice::StringSeq rest;
    Ice::PropertiesPtr p = readServerProperties(
        {"ambrix-server", "--Ambrix.LoginURL=https://cli/", "--Ice.ThreadPool.Server.Size=9", "stray"}, file, rest);
    EXPECT_EQ(p->getProperty("Ambrix.Store"), tmp.file("store.db"));  // from the file's folder
    EXPECT_EQ(p->getProperty("Ambrix.Seed"), "/abs/seed.json");
    EXPECT_EQ(p->getProperty("Ambrix.LoginURL"), "https://cli/");
    EXPECT_EQ(p->getProperty("Ice.ThreadPool.Server.Size"), "9");
    EXPECT_EQ(p->getProperty("Ice.Trace.Network"), "1");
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
}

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
        // At start: the servant's settings throw, the seconds are no seconds.
        if (std::string(c.name) == "Ambrix.ClientLifetime" || std::string(c.name) == "Ambrix.StalledWriteSeconds")
            EXPECT_FALSE(wholeSeconds(c.value)) << c.value;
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
