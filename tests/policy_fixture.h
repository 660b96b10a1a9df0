// SPDX-License-Identifier: MIT
// What an operation writes when the service fails it: the servant fixture,
// plus the exact error-log entry and the middleware's text of the failure.
#pragma once

#include "servant_fixture.h"

#include "ambrix_im.h"

#include <gtest/gtest.h>
#include <Ice/Ice.h>

#include <ctime>
#include <functional>
#include <iconv.h>
#include <sstream>
#include <string>

namespace fixture {

// The GB2312 bytes of a UTF-8 text, converted here independently of the
// library.
inline std::string gb(const std::string& utf8) {
    iconv_t cd = iconv_open("GB2312", "UTF-8");
    std::string out(utf8.size() * 2 + 1, '\0');
    char* in = const_cast<char*>(utf8.data());
    std::size_t inLeft = utf8.size(), outLeft = out.size();
    char* dst = &out[0];
    const bool ok = cd != reinterpret_cast<iconv_t>(-1) &&
                    iconv(cd, &in, &inLeft, &dst, &outLeft) != static_cast<std::size_t>(-1);
    if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
    if (!ok) ADD_FAILURE() << "test text not convertible: " << utf8;
    out.resize(out.size() - outLeft);
    return out;
}

class PolicyTest : public ServantTest {
protected:
    // A call with a rejected argument, true when it gave the failure value.
    struct Rejection {
        const char* what;
        std::function<bool()> rejected;
    };
    // Each call gives its failure value and nothing happens: no call reaches
    // the servant, nothing is written anywhere (not even "use config").
    void expectRejectedSilently(std::initializer_list<Rejection> table) {
        for (const Rejection& c : table) {
            ::testing::internal::CaptureStdout();
            ::testing::internal::CaptureStderr();
            const bool rejected = c.rejected();
            const std::string out = ::testing::internal::GetCapturedStdout();
            const std::string err = ::testing::internal::GetCapturedStderr();
            EXPECT_TRUE(rejected) << c.what;
            EXPECT_EQ(out, "") << c.what;
            EXPECT_EQ(err, "") << c.what;
        }
        EXPECT_TRUE(servant().calls().empty());
        EXPECT_EQ(errorLog(), "");
    }

    // The error-log entry of `formatUtf8` (one %s, the time) written at tval
    // with `detail`.
    static std::string entry(const std::string& formatUtf8, const std::string& detail) {
        char timeText[32] = {};
        time_t at = tval;
        ctime_r(&at, timeText);
        std::string header = gb(formatUtf8);
        header.replace(header.find("%s"), 2, timeText);
        return header + "\n" + detail + "\n";
    }

    // The printed form of the exception a client sees when the servant fails
    // an operation, obtained through a communicator of the test's own.
    std::string failureText() {
        Ice::InitializationData init;
        init.properties = Ice::createProperties();
        init.properties->setProperty("Ice.Default.EncodingVersion", "1.0");
        Ice::CommunicatorPtr communicator = Ice::initialize(init);
        std::string text;
        const bool wasFailing = script().failing.count("getLoginURL") != 0;
        script().failing.insert("getLoginURL");
        try {
            c::IdentityManagerPrx::uncheckedCast(communicator->stringToProxy(servantProxy()))->getLoginURL();
            ADD_FAILURE() << "the scripted failure did not raise";
        } catch (const Ice::Exception& error) {
            std::ostringstream out;
            out << error;
            text = out.str();
        }
        if (!wasFailing) script().failing.erase("getLoginURL");
        communicator->destroy();
        return text;
    }

    // Runs `call` and returns what it added to stderr and to the error log.
    struct Written {
        std::string err, log;
    };
    Written written(const std::function<void()>& call) {
        const std::size_t before = errorLog().size();
        ::testing::internal::CaptureStderr();
        call();
        Written w;
        w.err = ::testing::internal::GetCapturedStderr();
        w.log = errorLog().substr(before);
        return w;
    }
};

}  // namespace fixture
