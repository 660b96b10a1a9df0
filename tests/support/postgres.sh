#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# A private PostgreSQL server for tests, in a folder of its own:
#
#   postgres.sh start DIR   initdb in DIR/data, start it on a unix socket in
#                           DIR (no TCP), and write its URI to DIR/uri
#   postgres.sh stop DIR    stop it, by the pid in its postmaster.pid
#   postgres.sh restart DIR stop, then start the same cluster again
#
# The superuser "ambrix" has a random password (scram-sha-256 on the
# socket; nothing listens on TCP); DIR/uri (mode 0600) is its only copy.
# PostgreSQL refuses to run as root: run as root, this script runs the
# server as Debian's "postgres" user and gives it DIR. When the server
# cannot start, "start" writes the reason to DIR/unavailable, prints it
# and exits 0, so that the tests that need it skip with that reason.
# Tests run it without fsync (nothing they check survives a machine
# crash); AMBRIX_PG_DURABLE=1 keeps PostgreSQL's durable defaults, for
# timing writes beside a store that syncs.
set -euo pipefail

bin=/usr/lib/postgresql/15/bin
command=${1:?usage: postgres.sh start|stop|restart DIR}
dir=${2:?usage: postgres.sh start|stop|restart DIR}

durability="-c fsync=off -c full_page_writes=off"
[ "${AMBRIX_PG_DURABLE:-0}" = 1 ] && durability=""

as_owner() {
  if [ "$(id -u)" = 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

unavailable() {
  echo "$*" >"$dir/unavailable"
  echo "postgres.sh: PostgreSQL unavailable: $*" >&2
  exit 0
}

server_up() {
  as_owner "$bin/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 30 \
    -o "-k $dir -c listen_addresses= -c max_connections=500 $durability" \
    start >/dev/null || unavailable "the server did not start (see $dir/server.log)"
}

server_down() {
  local pidfile=$dir/data/postmaster.pid pid
  [ -s "$pidfile" ] || return 0
  pid=$(head -n1 "$pidfile")
  kill -INT "$pid" 2>/dev/null || return 0
  for _ in $(seq 300); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
}

case $command in
start)
  # What a run that was killed left behind goes first.
  [ -d "$dir/data" ] && { server_down; rm -rf "$dir/data"; }
  rm -f "$dir/uri"
  mkdir -p "$dir"
  chmod 0700 "$dir"
  rm -f "$dir/unavailable"
  [ -x "$bin/initdb" ] || unavailable "$bin/initdb is not installed"
  if [ "$(id -u)" = 0 ]; then
    id postgres >/dev/null 2>&1 || unavailable "there is no 'postgres' user to run the server as"
    chown postgres: "$dir"
    runuser -u postgres -- test -x "$dir" ||
      unavailable "user postgres cannot reach $dir: a folder above it is closed to others (chmod o+x)"
  fi
  password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
  umask 077
  printf '%s\n' "$password" >"$dir/password"
  [ "$(id -u)" = 0 ] && chown postgres: "$dir/password"
  as_owner "$bin/initdb" -D "$dir/data" -U ambrix --pwfile="$dir/password" -E UTF8 --locale=C \
    --auth-local=scram-sha-256 --auth-host=reject >"$dir/initdb.log" 2>&1 ||
    unavailable "initdb failed (see $dir/initdb.log)"
  rm -f "$dir/password"
  server_up
  printf 'postgresql://ambrix:%s@/postgres?host=%s\n' "$password" "$dir" >"$dir/uri"
  ;;
stop)
  server_down
  ;;
restart)
  server_down
  server_up
  ;;
*)
  echo "usage: postgres.sh start|stop|restart DIR" >&2
  exit 2
  ;;
esac
