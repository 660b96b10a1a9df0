# SPDX-License-Identifier: MIT
# Turns a program's --help text into the roff of its manual page, so that
# the page's synopsis, commands and options are the program's own table.
#   awk -v part=synopsis|body -f help_to_roff.awk < help.txt
# The help text follows one layout:
#   usage: PROG ...          the synopsis; more forms indented below it
#   Heading:                 a heading of its own line (.SS)
#     TERM  TEXT             an entry: two spaces in, two or more spaces
#     TERM                   between term and text, or the text on the
#         TEXT               lines below, indented further (.TP)
#   Other lines              paragraphs; a blank line ends one
function esc(s) {
    gsub(/\\/, "\\e", s)
    gsub(/-/, "\\-", s)
    sub(/^[.']/, "\\\\\\&&", s)
    return s
}
function flush_usage() { in_usage = 0 }
BEGIN { in_usage = 0; seen_usage = 0; in_entry = 0 }
{
    line = $0
    sub(/\r$/, "", line)
}
!seen_usage && line ~ /^[Uu]sage: / {
    seen_usage = 1; in_usage = 1
    sub(/^[Uu]sage: +/, "", line)
    if (part == "synopsis") print ".nf\n" esc(line)
    next
}
in_usage && line ~ /^ +[^ ]/ {
    sub(/^ +/, "", line)
    if (part == "synopsis") print esc(line)
    next
}
in_usage {
    in_usage = 0
    if (part == "synopsis") print ".fi"
}
part != "body" { next }
line ~ /^$/ { in_entry = 0; pending_pp = 1; next }
line ~ /^[A-Z][^:]*:$/ {
    sub(/:$/, "", line)
    print ".SS " esc(line)
    in_entry = 0; pending_pp = 0
    next
}
line ~ /^  [^ ]/ {
    sub(/^  /, "", line)
    term = line; text = ""
    if (match(line, /[^ ]  +[^ ]/)) {
        term = substr(line, 1, RSTART)
        text = substr(line, RSTART + 1)
        sub(/^ +/, "", text)
    }
    print ".TP\n\\fB" esc(term) "\\fR"
    if (text != "") print esc(text)
    in_entry = 1; pending_pp = 0
    next
}
in_entry && line ~ /^   +[^ ]/ {
    sub(/^ +/, "", line)
    print esc(line)
    next
}
{
    if (pending_pp || in_entry) print ".PP"
    pending_pp = 0; in_entry = 0
    print esc(line)
}
END { if (in_usage && part == "synopsis") print ".fi" }
