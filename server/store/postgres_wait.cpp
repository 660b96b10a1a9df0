// SPDX-License-Identifier: MIT
#include "postgres_wait.h"

#include <poll.h>

#include <cerrno>
#include <cstdio>

namespace ambrix::server {

namespace {

using Clock = std::chrono::steady_clock;

// What poll() is given until `deadline` (-1: no deadline).
int pollTimeout(Bound bound, Clock::time_point deadline) {
    if (bound == UNBOUNDED) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for `events` on `socket` (or `wake`) until `deadline`.
Waited waitOn(int socket, short events, int wake, Bound bound, Clock::time_point deadline, short& revents) {
    for (;;) {
        pollfd fds[2] = {{socket, events, 0}, {wake, POLLIN, 0}};
        const int timeout = pollTimeout(bound, deadline);
        const int n = ::poll(fds, wake >= 0 ? 2 : 1, timeout);
        if (n < 0 && errno == EINTR) continue;
        if (n > 0 && wake >= 0 && (fds[1].revents & POLLIN)) return Waited::Woken;
        if (n == 0) return Waited::Silent;
        revents = n > 0 ? fds[0].revents : POLLERR;  // a failed poll: libpq finds the fault
        return Waited::Ready;
    }
}

}  // namespace

PGconn* connectWithin(const std::string& uri, const char* application, Bound bound, PQnoticeProcessor notices,
                      void* noticeArgument, int wake) {
    // Keep-alives end an idle connection to a host gone without closing
    // in about 9 s, and TCP_USER_TIMEOUT one whose data stays
    // unacknowledged as long. Neither applies on a Unix socket.
    const char* keys[] = {"keepalives_idle", "keepalives_interval", "keepalives_count", "tcp_user_timeout",
                          "client_encoding", "fallback_application_name", "dbname", nullptr};
    const char* values[] = {"5", "2", "2", "9000", "UTF8", application, uri.c_str(), nullptr};
    PGconn* conn = PQconnectStartParams(keys, values, 1);
    if (!conn) return nullptr;
    PQsetNoticeProcessor(conn, notices, noticeArgument);
    PQsetErrorContextVisibility(conn, PQSHOW_CONTEXT_NEVER);
    if (PQstatus(conn) == CONNECTION_BAD) return conn;
    const Clock::time_point deadline = Clock::now() + bound;
    for (PostgresPollingStatusType state = PGRES_POLLING_WRITING;;) {
        if (state == PGRES_POLLING_OK) break;
        if (state == PGRES_POLLING_FAILED) return conn;
        short revents = 0;
        const Waited waited = waitOn(PQsocket(conn), state == PGRES_POLLING_READING ? POLLIN : POLLOUT, wake, bound,
                                     deadline, revents);
        if (waited != Waited::Ready) {
            PQfinish(conn);
            return nullptr;
        }
        state = PQconnectPoll(conn);
    }
    // A statement whose bytes do not fit the socket's buffer waits in
    // libpq, not in send(), until awaitResult flushes it.
    PQsetnonblocking(conn, 1);
    return conn;
}

Waited awaitResult(PGconn* conn, Bound bound, int wake) {
    // The bound is on silence: each byte that comes in starts it again.
    Clock::time_point deadline = Clock::now() + bound;
    for (;;) {
        const int unsent = PQflush(conn);  // 0: all sent; 1: more to send; -1: failed
        if (unsent < 0 || (unsent == 0 && !PQisBusy(conn))) return Waited::Ready;
        if (PQsocket(conn) < 0) return Waited::Ready;
        short revents = 0;
        const Waited waited = waitOn(PQsocket(conn), static_cast<short>(POLLIN | (unsent ? POLLOUT : 0)), wake,
                                     bound, deadline, revents);
        if (waited != Waited::Ready) return waited;
        if ((revents & (POLLIN | POLLERR | POLLHUP | POLLNVAL)) && !PQconsumeInput(conn))
            return Waited::Ready;  // lost: PQgetResult says so
        deadline = Clock::now() + bound;  // it answered, or took more of what we send
    }
}

PGresult* collectWithin(PGconn* conn, Bound bound, Waited& waited, int wake) {
    PGresult* kept = nullptr;
    for (;;) {
        waited = awaitResult(conn, bound, wake);
        if (waited != Waited::Ready) {
            PQclear(kept);
            return nullptr;
        }
        PGresult* next = PQgetResult(conn);
        if (!next) return kept;
        const ExecStatusType status = PQresultStatus(next);
        if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH) {
            PQclear(kept);
            return next;
        }
        const ExecStatusType keptStatus = kept ? PQresultStatus(kept) : PGRES_EMPTY_QUERY;
        if (kept && (keptStatus == PGRES_FATAL_ERROR || keptStatus == PGRES_BAD_RESPONSE)) {
            PQclear(next);
        } else {
            PQclear(kept);
            kept = next;
        }
    }
}

PGresult* execWithin(PGconn* conn, const char* sql, const std::vector<std::string>& params, Bound bound,
                     Waited& waited, int wake) {
    std::vector<const char*> values;
    for (const std::string& param : params) values.push_back(param.c_str());
    waited = Waited::Ready;
    const bool sent = params.empty() ? PQsendQuery(conn, sql)
                                     : PQsendQueryParams(conn, sql, static_cast<int>(values.size()), nullptr,
                                                         values.data(), nullptr, nullptr, 0);
    return sent ? collectWithin(conn, bound, waited, wake) : nullptr;
}

std::string boundText(Bound bound) {
    char text[32];
    const long long ms = bound.count();
    if (ms % 1000 == 0) std::snprintf(text, sizeof text, "%lld s", ms / 1000);
    else std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(ms) / 1000);
    return text;
}

}  // namespace ambrix::server
