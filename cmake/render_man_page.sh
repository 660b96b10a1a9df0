#!/bin/sh
# SPDX-License-Identifier: MIT
# Writes a manual page from its template and the program's own --help: the
# template's lines @SYNOPSIS@ and @HELP@ become the help text's usage lines
# and the rest of it (commands, options), in roff; @VERSION@ the version.
#   render_man_page.sh PROGRAM TEMPLATE OUTPUT VERSION
set -eu
program=$1 template=$2 output=$3 version=$4
here=$(dirname "$0")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$program" --help >"$tmp/help"
awk -v part=synopsis -f "$here/help_to_roff.awk" "$tmp/help" >"$tmp/synopsis"
awk -v part=body -f "$here/help_to_roff.awk" "$tmp/help" >"$tmp/body"
awk -v version="$version" -v synopsis="$tmp/synopsis" -v body="$tmp/body" '
  $0 == "@SYNOPSIS@" { while ((getline l < synopsis) > 0) print l; next }
  $0 == "@HELP@" { while ((getline l < body) > 0) print l; next }
  { gsub(/@VERSION@/, version); print }' "$template" >"$tmp/page"
mv "$tmp/page" "$output"
