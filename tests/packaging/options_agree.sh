#!/usr/bin/env bash
# The options --help lists, those the manual page describes and those the README's command
# line shows are the same:
#   options_agree.sh PROGRAM MANPAGE README
set -u
program=$1 manpage=$2 readme=$3
options() { grep -o -- '--[a-z][a-z-]*' | sed 's/-$//' | sort -u; }

help=$(env -u DISPLAY -u WAYLAND_DISPLAY "$program" --help | options)
# The manual page writes each dash of an option as \-; its examples (between .nf and .fi)
# show other programs' options.
manual=$(awk '/^\.nf/ { skip = 1 } !skip { print } /^\.fi/ { skip = 0 }' "$manpage" |
         sed 's/\\-/-/g' | options)
# The README's command line: the first code block after the line that introduces it.
readme=$(awk '/^The command line is the same/ { found = 1 } found && /^```/ { n++; next }
              found && n == 1 { print } n == 2 { exit }' "$readme" | options)

status=0
for source in manual readme; do
  if [ "${!source}" != "$help" ]; then
    echo "the options of the $source differ from --help's:"
    diff <(echo "$help") <(echo "${!source}") | sed -n 's/^[<>]/  &/p'
    echo "  (< --help only, > the $source only)"
    status=1
  fi
done
[ -n "$help" ] || { echo "--help lists no option"; status=1; }
exit $status
