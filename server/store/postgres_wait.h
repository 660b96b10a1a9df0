// SPDX-License-Identifier: MIT
// Waiting for a PostgreSQL server within a bound, through libpq's
// asynchronous interface. A server that is stopped (SIGSTOP, a paused
// machine) still has its kernel acknowledge every packet, so neither
// keep-alives nor TCP's own time-outs end a wait for its answer: only our
// own clock does. Keep-alives and TCP_USER_TIMEOUT are for the other case,
// a host that is gone, on a connection that waits for nothing.
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <string>
#include <vector>

namespace ambrix::server {

// How long a wait may last without a byte from the server; zero: as long
// as the server works.
using Bound = std::chrono::milliseconds;
inline constexpr Bound UNBOUNDED{0};

// A new connection to `uri` (its own settings win over ours), made within
// `bound`, in nonblocking mode: what is sent waits in libpq until
// awaitResult() flushes it. Its notices (warnings, the server's farewell)
// go to `notices` from the start. The server's CONTEXT of an error quotes
// the statement's data (a row of a COPY: a user's password hash): never
// in a message. Null when the bound passed, or when `wake` (a descriptor,
// -1 for none) became readable first; else PQstatus tells.
PGconn* connectWithin(const std::string& uri, const char* application, Bound bound, PQnoticeProcessor notices,
                      void* noticeArgument, int wake = -1);

enum class Waited { Ready, Silent, Woken };
// Flushes what was sent on `conn` and waits until its next result can be
// taken without blocking, or the connection failed (PQgetResult then says
// how). Silent once the server sent nothing for `bound`; Woken when `wake`
// became readable first.
Waited awaitResult(PGconn* conn, Bound bound, int wake = -1);

// Every result of what was sent on `conn`, as PQexec answers: the first
// failure, else the last, or a COPY's start at once (a result to PQclear).
// Null when nothing was sent, or when `waited` is Silent or Woken: the
// connection is then in the middle of a command, and of no further use.
PGresult* collectWithin(PGconn* conn, Bound bound, Waited& waited, int wake = -1);

// The same for `sql`, sent with text `params` ($1...).
PGresult* execWithin(PGconn* conn, const char* sql, const std::vector<std::string>& params, Bound bound,
                     Waited& waited, int wake = -1);

// The bound for a message: "2 s", "1.5 s".
std::string boundText(Bound bound);

}  // namespace ambrix::server
