#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The bash completion offers the tool's families, a family's commands and
# the options (each command's own only after it), taken from the built tool
# itself; --config=FILE is one word to it.
#   check_completion.sh <completion file> <ambrix>
set -euo pipefail
source "$1"
tool=$2
complete_words() { # <words...>: COMPREPLY for the last word
    COMP_WORDS=("$tool" "$@")
    COMP_CWORD=$(($# ))
    COMPREPLY=()
    _ambrix
    echo "${COMPREPLY[*]}"
}
fail=0
expect() { # <what> <got> <wanted>
    [ "$2" = "$3" ] || { echo "FAIL: $1: got '$2', wanted '$3'" >&2; fail=1; }
}
expect "families from to" "$(complete_words to)" "token"
expect "commands of token" "$(complete_words token "")" "create validate user destroy"
expect "commands after an option" "$(complete_words --json --config x.properties group member)" "members member-names"
expect "options" "$(complete_words user name --js)" "--json"
expect "one-command family" "$(complete_words login-url "")" ""
# A command's own options only after it; none of them before a command.
expect "no --raw or --password-stdin before a command" "$(complete_words user --)" \
    "--config --json --verbose --help --version"
expect "no --password-stdin after user name" "$(complete_words user name --p)" ""
expect "--password-stdin after password check" "$(complete_words password check u1001 --p)" "--password-stdin"
expect "--raw after group members" "$(complete_words group members g1 --r)" "--raw"
expect "no --raw after group list" "$(complete_words group list --r)" ""
# --config=FILE comes as three words ('=' breaks words in bash).
expect "commands after --config=FILE" "$(complete_words --config = x.properties token "")" \
    "create validate user destroy"
expect "options after --config=FILE" "$(complete_words --config = x.properties password check u1 --p)" \
    "--password-stdin"
here=$(mktemp -d)
trap 'rm -rf "$here"' EXIT
touch "$here/client.properties"
expect "files after --config=" "$(complete_words --config = "$here/cl")" "$here/client.properties"
expect "files after --config" "$(complete_words --config "$here/cl")" "$here/client.properties"
[ "$fail" -eq 0 ] && echo "completion offers families, commands and options"
exit $fail
