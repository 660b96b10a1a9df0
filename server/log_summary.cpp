// SPDX-License-Identifier: MIT
#include "log_summary.h"

#include "quiet_thread.h"

#include <algorithm>
#include <system_error>

namespace ambrix::server {

namespace {

// Where the kinds past MAX_KINDS are counted together.
const std::string OTHERS;

}  // namespace

LogSummary::LogSummary(Clock::duration window) : window_(window), clock_([] { return Clock::now(); }) {}

LogSummary::~LogSummary() {
    std::vector<Said> said;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the lock that sayAtWindowsEnd() tests it with, so the notify below cannot fall
        // between its test and its wait.
        ending_ = true;
        close(clock_(), true, said);
    }
    wake_.notify_all();
    // Joined with mutex_ free, since the thread must take it again to leave its wait.
    if (sayer_.joinable()) sayer_.join();
    say(said);
}

// To be called before the first count: the flag keeps note() from starting the thread but does not
// stop one already running.
void LogSummary::setClock(std::function<Clock::time_point()> clock) {
    std::lock_guard<std::mutex> lock(mutex_);
    clock_ = std::move(clock);
    realClock_ = false;
}

void LogSummary::note(const std::string& kind, const Ice::LoggerPtr& logger, const std::string& line,
                      const std::string& what, const std::string& last) {
    if (!logger) return;
    std::vector<Said> said;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const Clock::time_point now = clock_();
        // A window that has passed is said first, so that its count comes
        // before the line that opens the next one.
        if (now >= nextEnd_) close(now, false, said);
        // A kind already open keeps its own entry at the limit. With 256 open, a 257th has its
        // line logged and opens the shared entry; a 258th is only counted there.
        const bool others = open_.count(kind) == 0 && open_.size() >= MAX_KINDS;
        const auto [entry, fresh] = open_.try_emplace(others ? OTHERS : kind);
        Open& open = entry->second;
        if (fresh) {
            open.since = now;
            nextEnd_ = std::min(nextEnd_, now + window_);
            said.push_back({logger, line});
        } else {
            if (open.count++ == 0) ++counting_;
            open.line = line;
            open.what = others ? "calls of other kinds, accounts or peers" : what;
            open.last = last;
            open.logger = logger;
            if (sayer_.joinable()) {
                // The thread waits without a time limit only while nothing is counted. Otherwise
                // it already waits for nextEnd_, and a window opened since ends no earlier.
                if (counting_ == 1 && open.count == 1) wake_.notify_all();
            } else if (realClock_) {
                try {
                    // The new thread blocks on mutex_ until this call releases it. If none starts,
                    // sayer_ stays unjoinable and the next counted refusal tries again.
                    sayer_ = quietThread([this] { sayAtWindowsEnd(); });
                } catch (const std::system_error&) {
                    // No thread to be had: the counts are said at the next
                    // refusal after their window, or at the end.
                }
            }
        }
    }
    say(said);
}

void LogSummary::sweep() {
    std::vector<Said> said;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        close(clock_(), false, said);
    }
    say(said);
}

void LogSummary::close(Clock::time_point now, bool all, std::vector<Said>& said) {
    // Rebuilt from the windows that stay open; with none left it remains at max.
    nextEnd_ = Clock::time_point::max();
    for (auto it = open_.begin(); it != open_.end();) {
        const Open& open = it->second;
        const Clock::time_point end = open.since + window_;
        if (!all && now < end) {
            nextEnd_ = std::min(nextEnd_, end);
            ++it;
            continue;
        }
        // A kind with nothing counted after its logged line is dropped without a word.
        if (open.count > 0) {
            // Said early (the summary ending), the count covers less.
            const auto whole = [](Clock::duration d) {
                return std::max<long long>(1, std::chrono::ceil<std::chrono::seconds>(d).count());
            };
            // With a 10 s window, a count closed after 3.2 s says 4 s, one closed after 10.4 s
            // says 10 s.
            const std::string seconds = std::to_string(std::min(whole(now - open.since), whole(window_)));
            said.push_back({open.logger, open.count == 1 ? open.line
                                                         : "refused " + std::to_string(open.count) + " more " +
                                                               open.what + " in the last " + seconds + " s (last " +
                                                               open.last + ")"});
            --counting_;
        }
        it = open_.erase(it);
    }
}

void LogSummary::say(const std::vector<Said>& said) {
    // Outside the lock: a slow log holds up only the caller.
    for (const Said& one : said) one.logger->warning(one.line);
}

void LogSummary::sayAtWindowsEnd() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!ending_) {
        if (counting_ == 0) {
            wake_.wait(lock);
            continue;
        }
        // A count means an open entry, so nextEnd_ is a real time here; an end already past gives
        // 1 ms, not a negative wait.
        const auto wait = std::clamp<Clock::duration>(nextEnd_ - clock_(), std::chrono::milliseconds(1), window_);
        wake_.wait_for(lock, wait);
        // The wait can end early, or note() or sweep() may have closed the window and moved
        // nextEnd_ on.
        if (ending_ || clock_() < nextEnd_) continue;
        std::vector<Said> said;
        close(clock_(), false, said);
        lock.unlock();
        say(said);
        lock.lock();
    }
}

}  // namespace ambrix::server
