// SPDX-License-Identifier: MIT
// Log lines that any client can cause at will (refused calls), bounded: the
// first of a kind in a window is logged as it comes, the rest of that window
// are only counted and said in one line with the last of them when the
// window has passed (by a thread of the summary's own, or at the next
// refusal after it, or when the summary ends).
// Under systemd a flood of lines would make the journal drop the service's
// other messages, the "error N in ..." that clients point operators to.
#pragma once

#include <Ice/Ice.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace ambrix::server {

class LogSummary {
public:
    using Clock = std::chrono::steady_clock;
    // How long one kind is counted after its logged line, unless told.
    static constexpr std::chrono::seconds WINDOW{10};
    // Kinds open at once; past it the others share one count, so that a
    // client of many addresses cannot have a line said for each either.
    static constexpr std::size_t MAX_KINDS = 256;

    explicit LogSummary(Clock::duration window = WINDOW);
    // Says every count still open.
    ~LogSummary();
    LogSummary(const LogSummary&) = delete;
    LogSummary& operator=(const LogSummary&) = delete;

    // One refusal of kind `kind` (the refusal, and the account or peer its
    // line names). The first of its window goes to `logger` as the warning
    // `line`; the others of the window are counted and said as
    // "refused N more <what> in the last 10 s (last <last>)", `what` and
    // `last` being those of the latest (one alone is said as its `line`).
    void note(const std::string& kind, const Ice::LoggerPtr& logger, const std::string& line,
              const std::string& what, const std::string& last);
    // Says the counts whose window has passed. A thread of the summary's
    // own calls it as each window ends.
    void sweep();

    // Tests run the windows on a clock of their own; the counts are then
    // said only by sweep(), note() and the end, never by that thread.
    void setClock(std::function<Clock::time_point()> clock);

private:
    struct Open {
        Clock::time_point since;
        unsigned long count = 0;  // after the line logged
        std::string line, what, last;
        Ice::LoggerPtr logger;
    };
    struct Said {
        Ice::LoggerPtr logger;
        std::string line;
    };
    // Under mutex_: the summaries of the windows that ended by `now` (all
    // when `all`), taken out of open_.
    void close(Clock::time_point now, bool all, std::vector<Said>& said);
    static void say(const std::vector<Said>& said);
    void sayAtWindowsEnd();

    const Clock::duration window_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::function<Clock::time_point()> clock_;
    std::map<std::string, Open> open_;
    Clock::time_point nextEnd_ = Clock::time_point::max();  // the earliest window end in open_
    std::size_t counting_ = 0;  // open kinds with a count to say
    bool ending_ = false;
    bool realClock_ = true;  // the thread runs on the real clock only
    std::thread sayer_;     // started with the first count
};

}  // namespace ambrix::server
