// SPDX-License-Identifier: MIT
// Where the server's settings come from: file, command line, defaults, and
// which changes a running server takes over.
#include "directory_fixture.h"

#include "server_config.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

using namespace ambrix::server;
using servertest::TempDir;

namespace {

// These cases write a properties file, read it with readServerProperties() and check the resulting
// values. Each call takes the arguments, the path of the file and an output list for arguments
// that set no property. The second case rewrites the file between two reads, as an edit under a
// running server would, and passes both results to restartOnlyChanges().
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
    // The program's name stays in the list, and both options that set a property are gone from it.
    EXPECT_EQ(rest, (Ice::StringSeq{"ambrix-server", "stray"}));

    // On the command line a relative path stays the caller's; a URI is no path.
    p = readServerProperties({"ambrix-server", "--Ambrix.Store=here.db"}, file, rest);
    EXPECT_EQ(p->getProperty("Ambrix.Store"), "here.db");
    // Opening the stream empties the file first, so the location is now its only setting.
    std::ofstream(file) << "Ambrix.Store=postgresql://db/ambrix\n";
    EXPECT_EQ(readServerProperties({"ambrix-server"}, file, rest)->getProperty("Ambrix.Store"), "postgresql://db/ambrix");

    // Nothing configured: the packaged layout, never the current directory.
    p = readServerProperties({"ambrix-server"}, "", rest);
    EXPECT_EQ(p->getProperty("Ambrix.Store"), "/var/lib/ambrix/directory.db");
    EXPECT_EQ(p->getProperty("Ice.Default.EncodingVersion"), "1.0");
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

}  // namespace
