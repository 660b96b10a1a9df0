#!/usr/bin/env bash
# Packaging stage: a Release build installed into a temporary prefix, checked
# file by file; a C and a C++ program built outside the source tree against
# that tree (once through find_package(Ambrix), once through pkg-config) and
# run against ambrix-server started from the same tree; then the Debian
# packages built with CPack, installed with apt-get, checked, and removed.
set -euo pipefail
cd "$(dirname "$0")/../.."
src=$PWD
jobs=$(nproc)
build=$src/build/package
work=$(mktemp -d /tmp/ambrix-package.XXXXXX)
prefix=$work/prefix
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

server_pid=""
debs_installed=0
packages=(ambrix-tools libambrix-dev libambrix1)
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  if [ "$debs_installed" -eq 1 ]; then
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get purge -y "${packages[@]}" >/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "60-package: FAIL: $*" >&2; exit 1; }

echo "-- release build, installed into $prefix"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DAMBRIX_BUILD_TESTS=OFF -DAMBRIX_SANITIZER= >/dev/null
cmake --build "$build" -j"$jobs" >/dev/null
cmake --install "$build" --prefix "$prefix" >/dev/null

libdir=$(dirname "$(find "$prefix" -name libAmbrix.so.1.1.0 -print -quit)")
[ "$libdir" != . ] || fail "libAmbrix.so.1.1.0 not installed"
rel=${libdir#"$prefix"/}
for f in \
  "$rel/libAmbrix.so.1.1.0" "$rel/libAmbrix.so.1" "$rel/libAmbrix.so" \
  "$rel/pkgconfig/ambrix.pc" "$rel/pkgconfig/ambrix-contract.pc" \
  "$rel/cmake/Ambrix/AmbrixConfig.cmake" "$rel/cmake/Ambrix/AmbrixConfigVersion.cmake" \
  "$rel/cmake/Ambrix/AmbrixTargets.cmake" \
  include/ambrix/ambrix_im.h include/ambrix/IdentityManager.h \
  share/ambrix/slice/IdentityManager.ice \
  share/ambrix/examples/client.properties share/ambrix/examples/server.properties \
  share/ambrix/examples/directory.json \
  bin/ambrix bin/ambrix-server share/man/man1/ambrix.1 share/man/man8/ambrix-server.8 \
  share/bash-completion/completions/ambrix \
  share/doc/libambrix-dev/api.md; do
  [ -e "$prefix/$f" ] || fail "missing from the installed tree: $f"
done
[ "$(readlink "$libdir/libAmbrix.so.1")" = libAmbrix.so.1.1.0 ] || fail "libAmbrix.so.1 link"
[ "$(readlink "$libdir/libAmbrix.so")" = libAmbrix.so.1 ] || fail "libAmbrix.so link"
objdump -p "$libdir/libAmbrix.so.1.1.0" | grep -q 'SONAME *libAmbrix.so.1$' || fail "soname"
bash tests/packaging/check_symbols.sh "$libdir/libAmbrix.so.1.1.0" "$prefix/include/ambrix/ambrix_im.h" cmake/libAmbrix.map
bash tests/packaging/check_header_docs.sh "$prefix/include/ambrix/ambrix_im.h" "$libdir/libAmbrix.so.1.1.0"
export LD_LIBRARY_PATH=$libdir

echo "-- consumers built against the installed tree"
cp -r tests/packaging/consumer "$work/consumer"
cmake -S "$work/consumer" -B "$work/consumer/cmake-build" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/consumer/cmake-build" >/dev/null
pc="env PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config"
[ "$($pc --modversion ambrix)" = 1.1.0 ] || fail "pkg-config version"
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

echo "-- ambrix-server from the installed tree"
examples=$prefix/share/ambrix/examples
start_server() { # <ambrix-server binary> <examples dir>
  (cd "$work" && exec "$1" --config "$2/server.properties" \
     --Ambrix.Store="$work/store.db" --Ambrix.Seed="$2/directory.json" \
     --Ambrix.PasswordHashCost=min \
     --IdentityManager.Endpoints="tcp -h 127.0.0.1 -p 0") >"$work/server.out" 2>&1 &
  server_pid=$!
  port=""
  for _ in $(seq 1 300); do
    port=$(sed -n 's/^ambrix-server: listening on .*-p \([0-9][0-9]*\).*/\1/p' "$work/server.out" | head -n1)
    [ -n "$port" ] && break
    kill -0 "$server_pid" 2>/dev/null || { cat "$work/server.out" >&2; fail "ambrix-server exited"; }
    sleep 0.1
  done
  [ -n "$port" ] || { cat "$work/server.out" >&2; fail "ambrix-server did not start listening"; }
  sed -e "s/^IdentityManager.Proxy=.*/IdentityManager.Proxy=IdentityManager:tcp -h 127.0.0.1 -p $port/" \
    "$2/client.properties" >"$work/client.properties"
  echo "Ice.Default.InvocationTimeout=10000" >>"$work/client.properties"
}
stop_server() {
  kill "$server_pid" && wait "$server_pid" 2>/dev/null || true
  server_pid=""
}
start_server "$prefix/bin/ambrix-server" "$examples"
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

echo "-- Debian packages"
rm -rf "$build/packages"
(cd "$build" && cpack -G DEB >/dev/null)
debs=("$build"/packages/*.deb)
[ ${#debs[@]} -eq 3 ] || fail "expected 3 packages, got: ${debs[*]}"
for deb in "${debs[@]}"; do
  echo "$(basename "$deb"): $(dpkg-deb -f "$deb" Depends)"
done
for p in "${packages[@]}"; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    fail "$p is installed already; remove it before this stage"
  fi
done
debs_installed=1
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y "${debs[@]}" >/dev/null
dpkg -L libambrix1 | grep -q '/libAmbrix.so.1.1.0$' || fail "dpkg -L libambrix1"
dpkg -L libambrix-dev | grep -q '^/usr/include/ambrix/ambrix_im.h$' || fail "dpkg -L libambrix-dev"
dpkg -L ambrix-tools | grep -q '^/usr/bin/ambrix-server$' || fail "dpkg -L ambrix-tools"
libs=$(pkg-config --libs ambrix); [ "${libs% }" = "-lAmbrix" ] || fail "pkg-config against /usr: $(pkg-config --libs ambrix)"
libs=$(pkg-config --libs ambrix-contract); [[ "$libs" == *-lAmbrix* && "$libs" == *-lIce* ]] \
  || fail "pkg-config ambrix-contract against /usr: $libs"
# shellcheck disable=SC2046
cc -Wall -Werror -o "$work/consumer/sys_c" "$work/consumer/consumer.c" $(pkg-config --cflags --libs ambrix)
cmake -S "$work/consumer" -B "$work/consumer/sys-build" >/dev/null
cmake --build "$work/consumer/sys-build" >/dev/null
start_server /usr/bin/ambrix-server /usr/share/ambrix/examples
bash tests/packaging/check_no_ice.sh "$work/consumer/sys_c" "$work/consumer/sys-build/consumer_c"
check_c "$work/consumer/sys_c"
check_cxx "$work/consumer/sys-build/consumer_cxx"
/usr/bin/ambrix user name u1001 >/dev/null || fail "packaged ambrix could not ask for a user"
stop_server
DEBIAN_FRONTEND=noninteractive $SUDO apt-get purge -y "${packages[@]}" >/dev/null
debs_installed=0
for p in "${packages[@]}"; do
  if dpkg-query -W "$p" >/dev/null 2>&1; then fail "$p is still known to dpkg after purging"; fi
done
[ ! -e /usr/include/ambrix/ambrix_im.h ] || fail "headers left behind after removal"
echo "60-package: installed tree, consumers, and packages all passed"
