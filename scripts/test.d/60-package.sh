#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Packaging stage. The Debian packages are built from debian/ with
# dpkg-buildpackage in a copy of the tree and checked with lintian (no error,
# no warning). The same build is installed with `cmake --install` into a
# temporary prefix, checked file by file, and C and C++ programs built
# outside the source tree against it (find_package(Ambrix), pkg-config) run
# against its ambrix-server. Then the packages are installed with apt-get,
# the unit checked with systemd-analyze, the service started by hand the way
# its unit starts it (its user, umask, state folder, readiness
# notification), reloaded, called, stopped, and the packages purged.
set -euo pipefail
cd "$(dirname "$0")/../.."
# The stage installs and purges packages of the machine: runs of it from
# several trees of one machine take turns.
exec 9>/tmp/ambrix-package-stage.lock
flock -w 900 9 || { echo "60-package: FAIL: another run holds /tmp/ambrix-package-stage.lock" >&2; exit 1; }
src=$PWD
# The release: debian/changelog's version, which must be the CMake project's.
version=$(dpkg-parsechangelog -S Version)
cmake_version=$(sed -n 's/^project(Ambrix VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
[ "$version" = "$cmake_version" ] \
  || { echo "60-package: FAIL: debian/changelog says $version, CMakeLists.txt $cmake_version" >&2; exit 1; }
jobs=$(nproc)
work=$(mktemp -d /tmp/ambrix-package.XXXXXX)
prefix=$work/prefix
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

server_pid="" notify_pid=""
debs_installed=0 state_made=0
packages=(ambrix-server ambrix-tools libambrix-dev libambrix1
          ambrix-server-dbgsym ambrix-tools-dbgsym libambrix1-dbgsym)
cleanup() {
  for pid in $server_pid $notify_pid; do
    $SUDO kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [ "$debs_installed" -eq 1 ]; then
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get purge -y "${packages[@]}" >/dev/null || true
  fi
  [ "$state_made" -eq 0 ] || $SUDO rm -rf /var/lib/ambrix
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "60-package: FAIL: $*" >&2; exit 1; }

echo "-- Debian packages: dpkg-buildpackage in a copy of the tree"
mkdir -p "$work/src"
tar --exclude=./build --exclude=./.git -cf - . | tar -C "$work/src" -xf -
if ! (cd "$work/src" && DEB_BUILD_OPTIONS="parallel=$jobs" dpkg-buildpackage -b -us -uc) \
     >"$work/build.log" 2>&1; then
  tail -n 60 "$work/build.log" >&2
  fail "dpkg-buildpackage"
fi
debs=("$work"/*.deb)
[ ${#debs[@]} -eq 7 ] || fail "expected 4 packages and 3 -dbgsym, got: ${debs[*]##*/}"
for deb in "${debs[@]}"; do
  echo "$(basename "$deb"): $(dpkg-deb -f "$deb" Depends)"
done

echo "-- lintian (overrides, if any, are listed)"
lintian_status=0
lintian --fail-on error,warning --pedantic --display-info --show-overrides "$work"/*.changes \
  >"$work/lintian.txt" 2>&1 || lintian_status=$?
grep -v '^running with root privileges' "$work/lintian.txt" || true
[ "$lintian_status" -eq 0 ] || fail "lintian reports an error or a warning"

echo "-- cmake --install of the same build into $prefix"
cmake --install "$work/src/build/debian" --prefix "$prefix" >/dev/null
libdir=$(dirname "$(find "$prefix" -name libAmbrix.so.$version -print -quit)")
[ "$libdir" != . ] || fail "libAmbrix.so.$version not installed"
rel=${libdir#"$prefix"/}
for f in \
  "$rel/libAmbrix.so.$version" "$rel/libAmbrix.so.1" "$rel/libAmbrix.so" \
  "$rel/pkgconfig/ambrix.pc" "$rel/pkgconfig/ambrix-contract.pc" \
  "$rel/cmake/Ambrix/AmbrixConfig.cmake" "$rel/cmake/Ambrix/AmbrixConfigVersion.cmake" \
  "$rel/cmake/Ambrix/AmbrixTargets.cmake" \
  include/ambrix/ambrix_im.h include/ambrix/IdentityManager.h \
  share/ambrix/slice/IdentityManager.ice \
  share/ambrix/examples/client.properties share/ambrix/examples/server.properties \
  share/ambrix/examples/directory.json share/ambrix/examples/connlimit.nft \
  bin/ambrix sbin/ambrix-server share/man/man1/ambrix.1 share/man/man8/ambrix-server.8 \
  share/bash-completion/completions/ambrix \
  sbin/ambrix-admin share/man/man8/ambrix-admin.8 \
  share/doc/libambrix-dev/api.md; do
  [ -e "$prefix/$f" ] || fail "missing from the installed tree: $f"
done
[ "$(readlink "$libdir/libAmbrix.so.1")" = libAmbrix.so.$version ] || fail "libAmbrix.so.1 link"
[ "$(readlink "$libdir/libAmbrix.so")" = libAmbrix.so.1 ] || fail "libAmbrix.so link"
objdump -p "$libdir/libAmbrix.so.$version" | grep -q 'SONAME *libAmbrix.so.1$' || fail "soname"
bash tests/packaging/check_symbols.sh "$libdir/libAmbrix.so.$version" "$prefix/include/ambrix/ambrix_im.h" cmake/libAmbrix.map
bash tests/packaging/check_header_docs.sh "$prefix/include/ambrix/ambrix_im.h" "$libdir/libAmbrix.so.$version"
export LD_LIBRARY_PATH=$libdir

echo "-- consumers built against the installed tree"
cp -r tests/packaging/consumer "$work/consumer"
cmake -S "$work/consumer" -B "$work/consumer/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/consumer/cmake-build" >/dev/null
pc="env PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config"
[ "$($pc --modversion ambrix)" = "$version" ] || fail "pkg-config version"
# shellcheck disable=SC2046
cc -Wall -Werror -o "$work/consumer/pc_c" "$work/consumer/consumer.c" $($pc --cflags --libs ambrix)
# shellcheck disable=SC2046
c++ -std=c++17 -Wall -Werror -o "$work/consumer/pc_cxx" "$work/consumer/consumer.cpp" $($pc --cflags --libs ambrix-contract)
# A C program needs nothing but -lAmbrix.
cc -Wall -Werror -o "$work/consumer/plain_c" "$work/consumer/consumer.c" \
  -I"$prefix/include/ambrix" -L"$libdir" -lAmbrix
# C programs depend on libAmbrix only, however they were linked; the tool too.
bash tests/packaging/check_no_ice.sh "$work/consumer/cmake-build/consumer_c" "$work/consumer/pc_c" \
  "$work/consumer/plain_c" "$prefix/bin/ambrix"
readelf -d "$work/consumer/pc_cxx" | grep -q 'NEEDED.*\[libIce' || fail "the C++ consumer does not link Ice"

# wait_for <file> <extended regex>: up to 30 s, while the server lives.
wait_for() {
  for _ in $(seq 1 300); do
    grep -Eq "$2" "$1" 2>/dev/null && return 0
    kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.out" >&2; fail "ambrix-server exited"; }
    sleep 0.1
  done
  cat "$work/server.out" >&2
  fail "no '$2' in $1"
}
# point_client <examples dir>: the sample client configuration, on the port
# that the server reported.
point_client() {
  port=$(sed -n 's/^ambrix-server: listening on .*-p \([0-9][0-9]*\).*/\1/p' "$work/server.out" | head -n1)
  sed -e "s/^IdentityManager.Proxy=.*/IdentityManager.Proxy=IdentityManager:tcp -h 127.0.0.1 -p $port/" \
    "$1/client.properties" >"$work/client.properties"
  echo "Ice.Default.InvocationTimeout=10000" >>"$work/client.properties"
}
stop_server() {
  $SUDO kill -TERM "$server_pid"
  local status=0
  wait "$server_pid" || status=$?
  server_pid=""
  [ "$status" -eq 0 ] || { cat "$work/server.out" >&2; fail "ambrix-server exited with $status"; }
  grep -q '^ambrix-server: stopped' "$work/server.out" || fail "no clean stop"
}

echo "-- ambrix-server from the installed tree"
examples=$prefix/share/ambrix/examples
(cd "$work" && exec "$prefix/sbin/ambrix-server" --create --config "$examples/server.properties" \
   --Ambrix.Store="$work/store.db" --Ambrix.PasswordHashCost=min \
   --IdentityManager.Endpoints="tcp -h 127.0.0.1 -p 0") >"$work/server.out" 2>&1 &
server_pid=$!
wait_for "$work/server.out" '^ambrix-server: listening on'
grep -q "imported $examples/directory.json" "$work/server.out" \
  || fail "the sample configuration did not find its directory: $(cat "$work/server.out")"
point_client "$examples"
export AMBRIX_CONFIG=$work/client.properties AMBRIX_ERROR_LOG=$work/error.log

expected=$(printf '张三' | iconv -f UTF-8 -t GB2312)
check_c() { # <program>: the user's name comes back, as GB2312
  out=$("$1" u1001) || fail "$1 u1001: $out"
  LC_ALL=C grep -qxF "name: $expected" <<<"$out" && grep -qx 'exists: 1' <<<"$out" \
    || fail "$1 answered: $out"
  if "$1" no-such-user >/dev/null; then fail "$1 found a user that does not exist"; fi
}
check_cxx() {
  out=$("$1" "$work/client.properties" u1001) || fail "$1: $out"
  LC_ALL=C grep -qxF 'contract: ::com::kelvane::is::ambrix::Identity 张三' <<<"$out" \
    && LC_ALL=C grep -qxF "c api: $expected" <<<"$out" || fail "$1 answered: $out"
}
check_c "$work/consumer/cmake-build/consumer_c"
check_cxx "$work/consumer/cmake-build/consumer_cxx"
check_c "$work/consumer/pc_c"
check_cxx "$work/consumer/pc_cxx"
check_c "$work/consumer/plain_c"
"$prefix/bin/ambrix" user name u1001 >/dev/null || fail "installed ambrix could not ask for a user"
stop_server
unset LD_LIBRARY_PATH

echo "-- packages installed with apt-get"
for p in "${packages[@]}"; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    fail "$p is installed already; remove it before this stage"
  fi
done
[ ! -e /var/lib/ambrix ] || fail "/var/lib/ambrix exists already; remove it before this stage"
debs_installed=1
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y "${debs[@]}" >/dev/null
for f in /usr/lib/x86_64-linux-gnu/libAmbrix.so.1 /usr/include/ambrix/ambrix_im.h \
         /usr/bin/ambrix /usr/sbin/ambrix-server /usr/share/man/man1/ambrix.1.gz \
         /usr/share/bash-completion/completions/ambrix /usr/lib/x86_64-linux-gnu/pkgconfig/ambrix-contract.pc \
         /usr/share/man/man8/ambrix-server.8.gz /usr/share/doc/libambrix1/copyright \
         /usr/sbin/ambrix-admin /usr/share/man/man8/ambrix-admin.8.gz \
         /lib/systemd/system/ambrix-server.service /usr/lib/sysusers.d/ambrix-server.conf; do
  [ -e "$f" ] || fail "not installed: $f"
done
dpkg-query -W -f='${Conffiles}' ambrix-server | grep -q '/etc/ambrix/server.properties' \
  || fail "/etc/ambrix/server.properties is not a conffile"
[ "$(stat -c '%U:%G %a' /etc/ambrix/server.properties)" = "root:ambrix 640" ] \
  || fail "/etc/ambrix/server.properties: $(stat -c '%U:%G %a' /etc/ambrix/server.properties)"
for bin in /usr/sbin/ambrix-server /usr/sbin/ambrix-admin /usr/bin/ambrix /usr/lib/x86_64-linux-gnu/libAmbrix.so.$version; do
  file -L "$bin" | grep -q ', stripped' || fail "$bin is not stripped"
  readelf -d "$bin" | grep -q 'BIND_NOW' || fail "$bin: no BIND_NOW"
  readelf -lW "$bin" | grep -q 'GNU_RELRO' || fail "$bin: no RELRO"
  build_id=$(readelf -n "$bin" | sed -n 's/.*Build ID: \([0-9a-f]*\)/\1/p')
  [ -e "/usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug" ] || fail "$bin: no -dbgsym"
done
readelf -h /usr/sbin/ambrix-server | grep -q 'DYN' || fail "ambrix-server is not position-independent"
[ "$(/usr/sbin/ambrix-server --version)" = "ambrix-server $version" ] || fail "--version"
[ "$(/usr/bin/ambrix --version)" = "ambrix $version (libAmbrix $version)" ] || fail "ambrix --version"

libs=$(pkg-config --libs ambrix); [ "${libs% }" = "-lAmbrix" ] || fail "pkg-config against /usr: $libs"
libs=$(pkg-config --libs ambrix-contract); [[ "$libs" == *-lAmbrix* && "$libs" == *-lIce* ]] \
  || fail "pkg-config ambrix-contract against /usr: $libs"
# shellcheck disable=SC2046
cc -Wall -Werror -o "$work/consumer/sys_c" "$work/consumer/consumer.c" $(pkg-config --cflags --libs ambrix)
cmake -S "$work/consumer" -B "$work/consumer/sys-build" >/dev/null
cmake --build "$work/consumer/sys-build" >/dev/null
bash tests/packaging/check_no_ice.sh "$work/consumer/sys_c" "$work/consumer/sys-build/consumer_c"

echo "-- the unit: systemd-analyze"
unit=/lib/systemd/system/ambrix-server.service
systemd-analyze verify "$unit" || fail "systemd-analyze verify $unit"
systemd-analyze security --offline=yes --threshold=30 "$unit" >"$work/security.txt" 2>&1 \
  || { cat "$work/security.txt" >&2; fail "the unit's exposure is above 3.0"; }
tail -n 1 "$work/security.txt"

echo "-- the service, started by hand the way its unit starts it"
setting() { sed -n "s/^$1=//p" "$unit" | tail -n 1; }
user=$(setting User)
[ "$user" = ambrix ] && id -u ambrix >/dev/null || fail "the unit's user '$user' does not exist"
[ "$(setting Type)" = notify ] || fail "the unit is not Type=notify"
state=/var/lib/$(setting StateDirectory)
state_made=1
$SUDO install -d -o "$user" -g "$user" -m "$(setting StateDirectoryMode)" "$state"
# The unit's readiness notifications, received as systemd would.
mkdir -m 0755 "$work/run"
chmod 0755 "$work"
perl -MSocket -MIO::Socket::UNIX -e '
  my $s = IO::Socket::UNIX->new(Type => SOCK_DGRAM, Local => $ARGV[0]) or die "notify socket: $!";
  chmod 0666, $ARGV[0];
  open(my $log, ">>", $ARGV[1]) or die; $log->autoflush(1);
  while (defined $s->recv(my $m, 4096)) { print $log "$m\n"; }' "$work/run/notify" "$work/notify.log" &
notify_pid=$!
for _ in $(seq 1 50); do [ -S "$work/run/notify" ] && break; sleep 0.1; done
# shellcheck disable=SC2206
exec_start=($(setting ExecStart))
(cd / && umask "$(setting UMask)" && exec env NOTIFY_SOCKET="$work/run/notify" \
   setpriv --reuid="$user" --regid="$user" --init-groups --no-new-privs --inh-caps=-all \
   "${exec_start[@]}" --Ambrix.Seed=/usr/share/ambrix/examples/directory.json \
   --Ambrix.PasswordHashCost=min "--IdentityManager.Endpoints=tcp -h 127.0.0.1 -p 0") \
  >"$work/server.out" 2>&1 &
server_pid=$!
wait_for "$work/notify.log" '^READY=1'
grep -q 'no service account' "$work/server.out" || fail "no warning about the missing service account"
[ "$(stat -c '%U %a' "$state/directory.db")" = "$user 600" ] \
  || fail "$state/directory.db: $(stat -c '%U %a' "$state/directory.db")"
point_client /usr/share/ambrix/examples
if "$work/consumer/sys_c" u1001 >/dev/null 2>&1; then fail "a client authenticated without an account"; fi

# The operator adds the client's account and reloads: SIGHUP, never a stop.
hash=$(printf 'change-me\n' | /usr/sbin/ambrix-server --hash-password --Ambrix.PasswordHashCost=min)
echo "Ambrix.Account.demo-app=$hash" | $SUDO tee -a /etc/ambrix/server.properties >/dev/null
ready_before=$(grep -c '^READY=1' "$work/notify.log")
eval "$(setting ExecReload | sed "s/\$MAINPID/$server_pid/; s#^/bin/kill#$SUDO kill#")"
wait_for "$work/notify.log" '^RELOADING=1'
for _ in $(seq 1 100); do
  [ "$(grep -c '^READY=1' "$work/notify.log")" -gt "$ready_before" ] && break
  sleep 0.1
done
grep -q 'configuration re-read' "$work/server.out" || fail "the reload was not logged: $(cat "$work/server.out")"
check_c "$work/consumer/sys_c"
check_cxx "$work/consumer/sys-build/consumer_cxx"
/usr/bin/ambrix user name u1001 >/dev/null || fail "packaged ambrix could not ask for a user"
# The operator adds a user with the admin command, as the service's user,
# while the service runs; the service answers for it at once.
as_service() { $SUDO setpriv --reuid="$user" --regid="$user" --init-groups -- "$@"; }
as_service /usr/sbin/ambrix-admin --check-config >/dev/null || fail "ambrix-admin --check-config"
as_service /usr/sbin/ambrix-admin user add u3001 operator-added || fail "ambrix-admin user add"
[ "$(/usr/bin/ambrix user name u3001)" = operator-added ] || fail "the service does not see the added user"
stop_server
grep -q '^STOPPING=1' "$work/notify.log" || fail "no STOPPING=1 notification"
$SUDO kill "$notify_pid" && wait "$notify_pid" 2>/dev/null || true
notify_pid=""

echo "-- purge"
DEBIAN_FRONTEND=noninteractive $SUDO apt-get purge -y "${packages[@]}" >/dev/null
debs_installed=0
for p in "${packages[@]}"; do
  if dpkg-query -W "$p" >/dev/null 2>&1; then fail "$p is still known to dpkg after purging"; fi
done
for f in /usr/include/ambrix/ambrix_im.h /etc/ambrix/server.properties "$unit"; do
  [ ! -e "$f" ] || fail "$f left behind after purging"
done
echo "60-package: packages, lintian, installed tree, consumers and the service all passed"
