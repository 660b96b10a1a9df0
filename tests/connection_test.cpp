// SPDX-License-Identifier: MIT
// Connection state: configuration, authentication, teardown and the error
// log entries of their failures.
#include "servant_fixture.h"

#include "ambrix_im.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

using namespace fixture;
using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

namespace {

// The fixed texts of the two connection entries, as GB2312 bytes.
const std::string INIT_MESSAGE = "\xb3\xf5\xca\xbc\xbb\xaf" "ICE" "\xc5\xe4\xd6\xc3\xce\xca\xcc\xe2!";  // 初始化ICE配置问题!
const std::string SERVER_MESSAGE = "\xd3\xeb" "server" "\xb6\xcb\xcd\xa8\xd1\xb6\xb3\xf6\xb4\xed!";  // 与server端通讯出错!
// Starts with the colon because the tests compare the whole of stderr with this text: no program
// name or other prefix comes before it.
const std::string NO_PROXY_LINE = ": property `IdentityManager.Proxy' not set\n";

// One error-log entry: asterisks and the ctime text, the message, the detail
// (every line after the message up to the next header, newlines kept).
struct Entry {
    // Length of the asterisk run. The tests tell the failures apart by it: 6 when the
    // configuration cannot be read, 8 when the server cannot be reached or authentication fails.
    int stars = 0;
    std::string header, message, detail;
};

// A header line: a run of asterisks directly followed by the ctime text.
const std::regex HEADER(
    "^(\\*+)(Mon|Tue|Wed|Thu|Fri|Sat|Sun) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
    "[ 123][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{4}$");

// Splits the log in one pass, line by line: a header opens an entry, the line after it becomes the
// message, and the rest is collected as detail. An empty log gives an empty vector. Text before
// the first header is recorded as a test failure and ends the parse, so callers still check the
// number of entries themselves.
std::vector<Entry> parseEntries(const std::string& log) {
    std::vector<Entry> entries;
    std::istringstream in(log);
    std::string line;
    // True only between a header and the line after it.
    bool wantMessage = false;
    while (std::getline(in, line)) {
        std::smatch match;
        // Headers are tested first, so a header that directly follows another opens a new entry
        // and leaves the earlier message empty.
        if (std::regex_match(line, match, HEADER)) {
            Entry entry;
            entry.stars = static_cast<int>(match[1].length());
            entry.header = line;
            entries.push_back(entry);
            wantMessage = true;
        } else if (entries.empty()) {
            // ADD_FAILURE and a return, since gtest's ASSERT macros cannot be used in a function
            // that returns a value.
            ADD_FAILURE() << "log does not start with an entry header: " << line;
            return entries;
        } else if (wantMessage) {
            entries.back().message = line;
            wantMessage = false;
        } else {
            // getline drops the newline. It is put back so that the detail can be compared byte
            // for byte with what went to stderr.
            entries.back().detail += line + "\n";
        }
    }
    return entries;
}

class Connection : public ServantTest {
protected:
    // The configured password appears in nothing the library writes.
    void expectNoPassword(const std::string& text, const char* where) {
        EXPECT_EQ(text.find(PASSWORD), std::string::npos) << "password on " << where;
    }
    void expectNoPasswordAnywhere(const std::string& out, const std::string& err) {
        expectNoPassword(out, "stdout");
        expectNoPassword(err, "stderr");
        expectNoPassword(errorLog(), "the error log");
    }
    // abx_Init's code and message, and what it wrote on stderr.
    struct InitOutcome {
        abx_Error code;
        std::string message, err;
    };
    InitOutcome initCapturingStderr() {
        CaptureStdout();
        CaptureStderr();
        abx_Init();
        InitOutcome outcome{abx_LastError(), abx_LastErrorMessage(), GetCapturedStderr()};
        GetCapturedStdout();
        return outcome;
    }
    // The configuration is taken: a call is answered, nothing on stderr.
    void expectAnsweredWithNothingOnStderr() {
        CaptureStdout();
        CaptureStderr();
        script().flag["isUserExist"] = true;
        EXPECT_EQ(abx_IsUserExist("u1"), 1);
        EXPECT_EQ(GetCapturedStderr(), "");
        GetCapturedStdout();
    }
    std::string nameOf(const char* userId) {
        char* name = abx_GetUserNameByID(userId);
        std::string text = name ? name : "<null>";
        abx_FreeString(name);
        return text;
    }
};

TEST_F(Connection, FirstOperationAuthenticatesWithConfiguredCredentials) {
    script().text["getUserNameByID"] = "Bob";
    CaptureStdout();
    char* name = abx_GetUserNameByID("u1");
    std::string out = GetCapturedStdout();
    ASSERT_STREQ(name, "Bob");
    abx_FreeString(name);
    // The whole of stdout is compared: configuration is announced once, and authentication and the
    // query print nothing.
    EXPECT_EQ(out, "use config " + configPath() + "\n");

    auto auth = servant().callsOf("setAuthIdentity");
    ASSERT_EQ(auth.size(), 1u);
    // The first argument is the identifier held from an earlier connection; on the first one there
    // is none, so it is empty.
    EXPECT_EQ(auth[0].texts.at(0), "");
    EXPECT_EQ(auth[0].credentials.reserved1, "");
    EXPECT_EQ(auth[0].credentials.reserved2, "");
    EXPECT_EQ(auth[0].credentials.userName, USER);
    EXPECT_EQ(auth[0].credentials.password, PASSWORD);
    EXPECT_EQ(auth[0].encoding, Ice::Encoding_1_0);

    auto query = servant().callsOf("getUserNameByID");
    ASSERT_EQ(query.size(), 1u);
    // The identifier issued by setAuthIdentity leads the arguments of the query, ahead of the
    // caller's own.
    EXPECT_EQ(query[0].texts, (std::vector<std::string>{"client-1", "u1"}));
    EXPECT_EQ(query[0].encoding, Ice::Encoding_1_0);
}

// Teardown drops the configuration and the connection but keeps the last identifier, which is
// offered again when the library authenticates anew.
TEST_F(Connection, AfterDestoryTheNextOperationAuthenticatesWithThePreviousIdentifier) {
    script().text["getUserNameByID"] = "Bob";
    CaptureStdout();
    EXPECT_EQ(nameOf("u1"), "Bob");
    abx_Destory();
    auto goodbye = servant().callsOf("destroyAtuthIdentity");
    ASSERT_EQ(goodbye.size(), 1u);
    EXPECT_EQ(goodbye[0].texts, std::vector<std::string>{"client-1"});

    // A different identifier for the second round separates the two roles: client-1 must appear in
    // the second authentication, client-2 in the query after it.
    script().clientIdToIssue = "client-2";
    EXPECT_EQ(nameOf("u2"), "Bob");
    std::string out = GetCapturedStdout();
    // Two lines, because the operation after the teardown reads the configuration again.
    EXPECT_EQ(out, "use config " + configPath() + "\nuse config " + configPath() + "\n");

    auto auth = servant().callsOf("setAuthIdentity");
    ASSERT_EQ(auth.size(), 2u);
    EXPECT_EQ(auth[0].texts.at(0), "");
    EXPECT_EQ(auth[1].texts.at(0), "client-1");
    EXPECT_EQ(auth[1].credentials.userName, USER);
    EXPECT_EQ(auth[1].credentials.password, PASSWORD);
    auto queries = servant().callsOf("getUserNameByID");
    ASSERT_EQ(queries.size(), 2u);
    EXPECT_EQ(queries[0].texts.at(0), "client-1");
    EXPECT_EQ(queries[1].texts.at(0), "client-2");
}

TEST_F(Connection, FailedGoodbyeStillTearsDown) {
    script().failing.insert("destroyAtuthIdentity");
    CaptureStdout();
    EXPECT_EQ(nameOf("u1"), "<null>");  // empty answer
    abx_Destory();
    EXPECT_EQ(servant().callsOf("destroyAtuthIdentity").size(), 1u);
    // The answer does not matter here; the call only has to trigger the new connection.
    nameOf("u1");
    std::string out = GetCapturedStdout();
    // The state went back to Unconfigured: configuration read again, and a
    // fresh authentication that carries the previous identifier.
    EXPECT_EQ(out, "use config " + configPath() + "\nuse config " + configPath() + "\n");
    auto auth = servant().callsOf("setAuthIdentity");
    ASSERT_EQ(auth.size(), 2u);
    EXPECT_EQ(auth[1].texts.at(0), "client-1");
    EXPECT_EQ(errorLog(), "");  // swallowed, not reported
}

// A missing proxy is a state of its own: the file was read, so the configuration is kept, yet each
// operation fails and says so on stderr.
TEST_F(Connection, EmptyProxyPropertyIsReportedOnStderrOnEveryCall) {
    writeConfig("");
    CaptureStdout();
    CaptureStderr();
    EXPECT_EQ(abx_GetUserNameByID("u1"), nullptr);
    EXPECT_EQ(abx_IsUserExist("u1"), 0);
    std::string err = GetCapturedStderr();
    std::string out = GetCapturedStdout();
    EXPECT_EQ(err, NO_PROXY_LINE + NO_PROXY_LINE);
    EXPECT_EQ(out, "use config " + configPath() + "\n");  // configured once
    EXPECT_EQ(errorLog(), "");
    // Without a proxy not even an authentication goes out.
    EXPECT_TRUE(servant().calls().empty());
    expectNoPasswordAnywhere(out, err);
}

// A proxy that cannot lead to the service whatever it does is refused at the
// set-up, naming the fault; nothing reaches the servant. A secure-only proxy
// stays secure-only: the login would send the service password.
TEST_F(Connection, ProxyThatCannotLeadToTheServiceIsRefusedUnsent) {
    const std::string plain = servantProxy();
    const std::string endpoints = plain.substr(plain.find(':'));
    const struct {
        std::string proxy, named;
    } cases[] = {{"IdentityManager -s" + endpoints, "secure endpoints only (-s)"},
                 {"IdentityManager@Directory", "no locator is set (Ice.Default.Locator)"}};
    for (const auto& row : cases) {
        SCOPED_TRACE(row.proxy);
        abx_Destory();
        std::remove(errorLogPath().c_str());
        writeConfig(row.proxy);
        CaptureStdout();
        CaptureStderr();
        EXPECT_EQ(abx_GetUserNameByID("u1"), nullptr);
        EXPECT_EQ(abx_LastError(), ABX_NOT_CONFIGURED);
        EXPECT_NE(std::string(abx_LastErrorMessage()).find(row.named), std::string::npos) << abx_LastErrorMessage();
        const std::string err = GetCapturedStderr(), out = GetCapturedStdout();
        EXPECT_NE(err.find(row.named), std::string::npos) << err;
        EXPECT_NE(errorLog().find(row.named), std::string::npos) << errorLog();
        EXPECT_TRUE(servant().calls().empty());
        expectNoPasswordAnywhere(out, err);
    }
}

// A locator that knows no adapter and no object of the names it is asked.
class EmptyLocator : public Ice::Locator {
public:
    void findObjectById_async(const Ice::AMD_Locator_findObjectByIdPtr& answer, const Ice::Identity&,
                              const Ice::Current&) const override {
        answer->ice_exception(Ice::ObjectNotFoundException());
    }
    void findAdapterById_async(const Ice::AMD_Locator_findAdapterByIdPtr& answer, const std::string&,
                               const Ice::Current&) const override {
        answer->ice_exception(Ice::AdapterNotFoundException());
    }
    Ice::LocatorRegistryPrx getRegistry(const Ice::Current&) const override { return 0; }
};

// A replica group or object the locator does not know is a setting to mend,
// not a service out of reach.
TEST_F(Connection, NameTheLocatorDoesNotKnowIsToldAsSuch) {
    Ice::CommunicatorPtr registry = Ice::initialize();
    Ice::ObjectAdapterPtr adapter = registry->createObjectAdapterWithEndpoints("Registry", "tcp -h 127.0.0.1 -p 0");
    Ice::ObjectPrx locator = adapter->add(new EmptyLocator(), Ice::stringToIdentity("Locator"));
    adapter->activate();
    for (const char* proxy : {"IdentityManager@NoSuchGroup", "NoSuchObject"}) {
        SCOPED_TRACE(proxy);
        abx_Destory();
        writeConfig(proxy, "Ice.Default.Locator=" + registry->proxyToString(locator) + "\n");
        CaptureStdout();
        EXPECT_EQ(abx_GetUserNameByID("u1"), nullptr);
        GetCapturedStdout();
        EXPECT_EQ(abx_LastError(), ABX_NOT_CONFIGURED);
        EXPECT_NE(std::string(abx_LastErrorMessage()).find("the locator knows no such object or replica group"),
                  std::string::npos)
            << abx_LastErrorMessage();
    }
    abx_Destory();
    registry->destroy();
}

TEST_F(Connection, UnreachableServerLogsOneEntryPerAttemptedOperation) {
    writeConfig(unreachableProxy());
    // Cleared so that the range check below can only pass if the library stamps the time itself; a
    // leftover 0 would fall below `before`.
    tval = 0;
    const time_t before = std::time(nullptr);
    CaptureStdout();
    CaptureStderr();
    EXPECT_EQ(abx_GetUserNameByID("u1"), nullptr);
    EXPECT_EQ(abx_IsUserExist("u1"), 0);
    std::string err = GetCapturedStderr();
    std::string out = GetCapturedStdout();
    const time_t after = std::time(nullptr);

    std::vector<Entry> entries = parseEntries(errorLog());
    ASSERT_EQ(entries.size(), 2u) << errorLog();
    // The fixture's own count has to agree with the parsed entries.
    EXPECT_EQ(errorLogEntries(), 2);
    for (const Entry& entry : entries) {
        EXPECT_EQ(entry.stars, 8) << entry.header;
        EXPECT_EQ(entry.message, SERVER_MESSAGE);
        EXPECT_NE(entry.detail.find("ConnectionRefusedException"), std::string::npos) << entry.detail;
    }
    EXPECT_GE(tval, before);
    EXPECT_LE(tval, after);
    EXPECT_EQ(err, "");  // this failure goes to the log only
    expectNoPasswordAnywhere(out, err);
}

// A service that takes connections but never speaks (a stopped process, a
// black-holed address): every set-up attempt ends at the connect timeout.
// Threads that waited while an attempt failed take its failure, so none is
// held for more than about one attempt; a later call tries again.
TEST_F(Connection, ThreadsWaitingOnAFailedSetUpTakeItsFailure) {
    writeConfig(silentProxy(), "Ice.Override.ConnectTimeout=250\n");
    using Clock = std::chrono::steady_clock;
    auto timed = [](abx_Error& code) {
        const auto started = Clock::now();
        EXPECT_EQ(abx_IsUserExist("u1"), 0);
        code = abx_LastError();
        return std::chrono::duration<double>(Clock::now() - started).count();
    };

    abx_Error alone = ABX_OK;
    const double one = timed(alone);
    EXPECT_NE(alone, ABX_OK);

    constexpr int THREADS = 8;
    std::vector<double> took(THREADS);
    std::vector<abx_Error> codes(THREADS, ABX_OK);
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i) threads.emplace_back([&, i] { took[i] = timed(codes[i]); });
    for (std::thread& thread : threads) thread.join();

    // Without the rule the last thread waits for seven attempts before its own.
    EXPECT_LT(*std::max_element(took.begin(), took.end()), 2 * one + 0.5) << "one attempt: " << one << " s";
    for (abx_Error code : codes) EXPECT_EQ(code, alone);
}

// Unlike an empty proxy property, a file that cannot be read leaves the library unconfigured, so
// every further call tries the file again, with a new announcement and a new log entry.
TEST_F(Connection, UnreadableConfigurationIsLoggedAndRetriedOnTheNextCall) {
    const std::string missing = dir() + "/missing.properties";
    setenv("AMBRIX_CONFIG", missing.c_str(), 1);
    CaptureStdout();
    CaptureStderr();
    EXPECT_EQ(abx_GetUserNameByID("u1"), nullptr);
    std::string err = GetCapturedStderr();
    std::string out = GetCapturedStdout();
    EXPECT_EQ(out, "use config " + missing + "\n");
    std::vector<Entry> entries = parseEntries(errorLog());
    ASSERT_EQ(entries.size(), 1u) << errorLog();
    EXPECT_EQ(entries[0].stars, 6);
    EXPECT_EQ(entries[0].message, INIT_MESSAGE);
    EXPECT_NE(entries[0].detail.find(missing), std::string::npos) << entries[0].detail;
    // The exception goes to stderr as the log's detail has it.
    EXPECT_EQ(err, entries[0].detail);
    expectNoPasswordAnywhere(out, err);

    CaptureStdout();
    CaptureStderr();
    EXPECT_EQ(abx_IsUserExist("u1"), 0);
    err = GetCapturedStderr();
    out = GetCapturedStdout();
    EXPECT_EQ(out, "use config " + missing + "\n");
    EXPECT_NE(err, "");
    // The log is appended to: the first call's entry is still there beside the second.
    EXPECT_EQ(parseEntries(errorLog()).size(), 2u);
    EXPECT_TRUE(servant().calls().empty());

    // Once the file can be read, the next call connects.
    setenv("AMBRIX_CONFIG", configPath().c_str(), 1);
    script().flag["isUserExist"] = true;
    CaptureStdout();
    EXPECT_EQ(abx_IsUserExist("u1"), 1);
    EXPECT_EQ(GetCapturedStdout(), "use config " + configPath() + "\n");
}

// The ids of this process's threads; a communicator left alive keeps its own.
std::set<std::string> threadIds() {
    // Linux lists each thread of the process as a directory named by its id under /proc/self/task.
    std::set<std::string> ids;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ids.insert(task.path().filename());
    return ids;
}

// How many of the threads `ids` have ended, waiting up to two seconds for
// `wanted` of them: the kernel may list a thread for a moment after
// pthread_join returned. Threads started meanwhile (the servant's pool
// growing) do not count.
std::size_t endedOf(const std::set<std::string>& ids, std::size_t wanted) {
    // A steady clock, so that a change of the system time cannot stretch or cut the wait.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (;;) {
        const std::set<std::string> now = threadIds();
        std::size_t ended = 0;
        // The comparison adds 1 for each id that is no longer listed.
        for (const auto& id : ids) ended += now.count(id) == 0;
        // The threads are counted before the deadline is looked at, so there is at least one
        // count. After a timeout the result may be smaller than `wanted`; the caller has to
        // compare it.
        if (ended >= wanted || std::chrono::steady_clock::now() > until) return ended;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// A line that is no property is skipped, as the middleware always skipped
// it, but named by its number only: the middleware's own warning quoted it,
// and it may be a password mistyped.
TEST_F(Connection, ConfigurationLineThatIsNoPropertyIsSkippedAndNamedByItsNumber) {
    const struct {
        const char* what;
        std::string line;
    } skipped[] = {
        {"a colon for the '='", "abx.Password: SECRETPW"},
        {"a value without a key", "  = SECRETPW"},
        {"an escaped '=' only", "abx.Password\\=SECRETPW"},
        {"binary bytes", std::string("\x7f" "ELF\x01\x00SECRETPW\xff", 15)},
    };
    for (const auto& c : skipped) {
        abx_Destory();
        writeConfig(servantProxy(), "# fine\n\n" + c.line + "\nlater=1\n");
        const auto [code, message, err] = initCapturingStderr();
        EXPECT_EQ(code, ABX_OK) << c.what << ": " << message;
        EXPECT_NE(err.find("line 6 is not a property (key=value); it is ignored"), std::string::npos)
            << c.what << ": " << err;
        for (const std::string& written : {message, err, errorLog()})
            EXPECT_EQ(written.find("SECRETPW"), std::string::npos) << c.what << ": " << written;
        script().flag["isUserExist"] = true;
        EXPECT_EQ(abx_IsUserExist("u1"), 1) << c.what;  // the rest of the file is in force
    }

    abx_Destory();
    writeConfig(servantProxy(), "  # indented comment\n\t\r\n\\ \nkey\\=with\\#escapes = v # note\nempty=\n");
    expectAnsweredWithNothingOnStderr();
}

// A numeric setting the library relies on that is no whole number would
// silently become the middleware's default (no call bound at all, for the
// invocation timeout): refused, naming the property.
TEST_F(Connection, NumericSettingThatIsNoWholeNumberIsRefused) {
    const struct {
        const char* line;
        const char* property;
    } refused[] = {
        {"Ice.Default.InvocationTimeout=2s", "Ice.Default.InvocationTimeout"},
        {"Ice.Default.InvocationTimeout=banana", "Ice.Default.InvocationTimeout"},
        {"Ice.Override.ConnectTimeout=0.5", "Ice.Override.ConnectTimeout"},
        {"Ice.Override.CloseTimeout=3000ms", "Ice.Override.CloseTimeout"},
        {"Ice.MessageSizeMax=1e3", "Ice.MessageSizeMax"},
        {"abx.Connections=four", "abx.Connections"},
        {"abx.Connections=99999999999", "abx.Connections"},
    };
    for (const auto& c : refused) {
        abx_Destory();
        writeConfig(servantProxy(), std::string(c.line) + "\n");
        const auto [code, message, err] = initCapturingStderr();
        EXPECT_EQ(code, ABX_NOT_CONFIGURED) << c.line;
        EXPECT_NE(message.find(c.property), std::string::npos) << c.line << ": " << message;
        EXPECT_NE(err.find(c.property), std::string::npos) << c.line << ": " << err;
    }

    abx_Destory();
    writeConfig(servantProxy(), "Ice.Default.InvocationTimeout=-1\nabx.Connections=+2\nIce.MessageSizeMax= 2048 \n");
    expectAnsweredWithNothingOnStderr();
}

TEST_F(Connection, SecondInitAndDestoryBeforeAnyOperationAreQuiet) {
    // Taken before abx_Init, so that the threads of gtest and the servant can be subtracted from
    // the later list.
    const std::set<std::string> before = threadIds();
    CaptureStdout();
    abx_Init();
    abx_Init();
    EXPECT_EQ(GetCapturedStdout(), "use config " + configPath() + "\n");
    std::set<std::string> communicator;
    for (const auto& id : threadIds())
        if (!before.count(id)) communicator.insert(id);
    // Without this check an empty set would let the later one pass as 0 == 0.
    EXPECT_GT(communicator.size(), 0u) << "the communicator runs threads of its own";
    abx_Destory();  // configured but never connected: nothing to tell the service
    EXPECT_TRUE(servant().calls().empty());
    EXPECT_EQ(endedOf(communicator, communicator.size()), communicator.size()) << "the communicator was not destroyed";

    CaptureStdout();
    EXPECT_EQ(nameOf("u1"), "<null>");
    EXPECT_EQ(GetCapturedStdout(), "use config " + configPath() + "\n");  // configured anew
    auto auth = servant().callsOf("setAuthIdentity");
    ASSERT_EQ(auth.size(), 1u);
    // The earlier teardown came before any authentication, so there is no previous identifier to
    // send.
    EXPECT_EQ(auth[0].texts.at(0), "");
    // The servant's pool may grow meanwhile; the library's own threads
    // must all end.
    const std::set<std::string> connected = threadIds();
    abx_Destory();
    // The snapshot also holds threads that live on, such as the servant's, so only a minimum can
    // be asked for. If the first communicator ran five threads, at least five of the listed ones
    // must have ended.
    EXPECT_GE(endedOf(connected, communicator.size()), communicator.size())
        << "the connected communicator was not destroyed";
}

TEST_F(Connection, DestoryWithoutInitChangesNothing) {
    CaptureStdout();
    CaptureStderr();
    abx_Destory();
    abx_Destory();
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_TRUE(servant().calls().empty());
    EXPECT_EQ(errorLog(), "");

    script().text["getUserNameByID"] = "Bob";
    CaptureStdout();
    EXPECT_EQ(nameOf("u1"), "Bob");
    // The text is dropped, but the capture must still be ended: gtest allows only one capture of
    // stdout at a time.
    GetCapturedStdout();
    auto auth = servant().callsOf("setAuthIdentity");
    ASSERT_EQ(auth.size(), 1u);
    EXPECT_EQ(auth[0].texts.at(0), "");
}

// A failed authentication keeps the configuration and the communicator; only the authentication is
// repeated by the next operation.
TEST_F(Connection, FailedAuthenticationIsLoggedAndRetriedByTheNextOperation) {
    script().failing.insert("setAuthIdentity");
    script().text["getUserNameByID"] = "Bob";
    CaptureStdout();
    CaptureStderr();
    EXPECT_EQ(nameOf("u1"), "<null>");
    std::string err = GetCapturedStderr();
    std::string out = GetCapturedStdout();
    std::vector<Entry> entries = parseEntries(errorLog());
    ASSERT_EQ(entries.size(), 1u) << errorLog();
    EXPECT_EQ(entries[0].stars, 8);
    EXPECT_EQ(entries[0].message, SERVER_MESSAGE);
    EXPECT_NE(entries[0].detail.find("UnknownException"), std::string::npos) << entries[0].detail;
    EXPECT_TRUE(servant().callsOf("getUserNameByID").empty()) << "called without an identifier";
    expectNoPasswordAnywhere(out, err);

    script().failing.clear();
    CaptureStdout();
    EXPECT_EQ(nameOf("u1"), "Bob");
    // An empty stdout shows that the configuration was not read a second time.
    EXPECT_EQ(GetCapturedStdout(), "");  // the communicator was kept
    auto auth = servant().callsOf("setAuthIdentity");
    ASSERT_EQ(auth.size(), 2u);
    EXPECT_EQ(auth[1].texts.at(0), "");  // no identifier was issued
    auto queries = servant().callsOf("getUserNameByID");
    ASSERT_EQ(queries.size(), 1u);
    EXPECT_EQ(queries[0].texts.at(0), "client-1");
}

TEST_F(Connection, EncodingIs10UnlessTheFileSetsIt) {
    writeConfig(servantProxy(), "Ice.Default.EncodingVersion=1.1\n");
    CaptureStdout();
    nameOf("u1");
    GetCapturedStdout();
    auto calls = servant().calls();
    // The authentication and the query; the encoding from the file must apply to both.
    ASSERT_EQ(calls.size(), 2u);
    for (const Call& call : calls) EXPECT_EQ(call.encoding, Ice::Encoding_1_1) << call.operation;
}

// Ice can take its properties from the file named in ICE_CONFIG. Each value in this host file
// would show if it were picked up: the proxy as a failed call, the encoding in both requests, the
// user name in the credentials.
TEST_F(Connection, HostApplicationsIceConfigDoesNotLeakIn) {
    const std::string hostConfig = dir() + "/host.properties";
    {
        // The inner block closes the stream, so the file is complete before the library could read
        // it.
        std::ofstream host(hostConfig);
        host << "IdentityManager.Proxy=" << unreachableProxy() << "\n"
             << "Ice.Default.EncodingVersion=1.1\n"
             << "abx.UserName=intruder\n";
    }
    setenv("ICE_CONFIG", hostConfig.c_str(), 1);
    script().text["getUserNameByID"] = "Bob";
    CaptureStdout();
    EXPECT_EQ(nameOf("u1"), "Bob");
    GetCapturedStdout();
    // Environment variables last for the whole process. This is cleared ahead of the ASSERT below,
    // which would leave the test early.
    unsetenv("ICE_CONFIG");
    auto calls = servant().calls();
    ASSERT_EQ(calls.size(), 2u);
    for (const Call& call : calls) EXPECT_EQ(call.encoding, Ice::Encoding_1_0) << call.operation;
    EXPECT_EQ(calls[0].credentials.userName, USER);
    EXPECT_EQ(errorLog(), "");
}

TEST_F(Connection, ErrorLogIsPrivateToItsOwner) {
    writeConfig(unreachableProxy());
    // A usual mask could hide a mode that is too wide: 0666 asked for under a mask of 077 also
    // ends up as 0600.
    const mode_t saved = umask(0);  // the mode asked for shows unmasked
    CaptureStdout();
    EXPECT_EQ(abx_GetUserNameByID("u1"), nullptr);
    GetCapturedStdout();
    // Restored before the first ASSERT, since the mask belongs to the whole process.
    umask(saved);
    struct stat info;
    ASSERT_EQ(stat(errorLogPath().c_str(), &info), 0);
    // The mask 07777 removes the file type from st_mode and keeps the permission and special bits.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(errorLogEntries(), 1);
}

TEST_F(Connection, PlantedLinkAtTheErrorLogIsNotFollowed) {
    writeConfig(unreachableProxy());
    const std::string victim = dir() + "/victim";
    const std::string nowhere = dir() + "/nowhere";
    { std::ofstream(victim) << "keep\n"; }

    CaptureStdout();
    // An existing target would show writing through the link, a missing one would show creation
    // through it.
    for (const std::string& target : {victim, nowhere}) {
        // symlink fails if the name exists, so a log or the link of the previous round has to go
        // first. The result is ignored because there may be nothing to remove.
        unlink(errorLogPath().c_str());
        ASSERT_EQ(symlink(target.c_str(), errorLogPath().c_str()), 0);
        tval = 0;
        EXPECT_EQ(abx_GetUserNameByID("u1"), nullptr);
        EXPECT_NE(tval, 0) << "the connection failure is stamped even when nothing is written";
        struct stat info;
        // lstat looks at the link itself, where stat would follow it; the link must not have been
        // replaced by a regular file.
        ASSERT_EQ(lstat(errorLogPath().c_str(), &info), 0);
        EXPECT_TRUE(S_ISLNK(info.st_mode));
    }
    GetCapturedStdout();
    EXPECT_EQ(readFile(victim), "keep\n");
    EXPECT_NE(access(nowhere.c_str(), F_OK), 0) << "a dangling link made the file";
}

TEST_F(Connection, ObjectOfAnotherTypeGivesNoProxyAndNoReport) {
    // A contract class has no operations, but it is an Ice object of a type
    // other than IdentityManager: the checked cast refuses it.
    Ice::CommunicatorPtr other = Ice::initialize();
    // Port 0 lets the system pick a free port; the proxy string written to the configuration below
    // carries the real one.
    Ice::ObjectAdapterPtr adapter = other->createObjectAdapterWithEndpoints("Other", "tcp -h 127.0.0.1 -p 0");
    Ice::ObjectPrx stranger = adapter->add(new ::com::kelvane::is::ambrix::Identity(), Ice::stringToIdentity("Stranger"));
    // Requests are answered only once the adapter is active; the checked cast has to reach the
    // object to learn its type.
    adapter->activate();
    writeConfig(other->proxyToString(stranger));

    CaptureStdout();
    CaptureStderr();
    EXPECT_EQ(abx_GetUserNameByID("u1"), nullptr);
    EXPECT_EQ(abx_IsUserExist("u1"), 0);
    std::string err = GetCapturedStderr();
    GetCapturedStdout();
    // Destroyed only after both calls, which need the object to answer, and ahead of the checks.
    other->destroy();
    EXPECT_EQ(err, "");
    EXPECT_EQ(errorLog(), "");
    EXPECT_TRUE(servant().calls().empty());
}

TEST_F(Connection, UncreatableErrorLogStillReportsOnStderr) {
    // The folders do not exist, so the log file cannot be created at this path.
    setenv("AMBRIX_ERROR_LOG", (dir() + "/no/such/folder/error.log").c_str(), 1);
    setenv("AMBRIX_CONFIG", (dir() + "/missing.properties").c_str(), 1);
    tval = 0;
    CaptureStdout();
    CaptureStderr();
    EXPECT_EQ(abx_GetUserNameByID("u1"), nullptr);
    std::string err = GetCapturedStderr();
    GetCapturedStdout();
    EXPECT_NE(err.find("missing.properties"), std::string::npos) << err;
    // Here a configuration failure leaves the stamp at zero, whereas the connection failure in the
    // planted link test sets it without writing.
    EXPECT_EQ(tval, 0) << "no entry was written";
}

}  // namespace
