#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The bash completion offers the tool's families, a family's commands and
# the options, taken from the built tool itself.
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
[ "$fail" -eq 0 ] && echo "completion offers families, commands and options"
exit $fail
