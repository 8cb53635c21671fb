#!/usr/bin/env bash
# The licence stands twice: LICENSE for the source tree and debian/copyright
# for the package. Both must grant the same terms, word for word once the
# wrapping and the copyright-format's " ." paragraph marks are set aside, and
# the package's file must name the licence it quotes.
set -euo pipefail
licence=$1 copyright=$2

# The words of a text, one a line, from the permission grant to the end.
words_of_grant() {
    sed -n '/^ *Permission is hereby granted/,$p' | sed 's/^ \.$//' | tr -s ' \t\n' '\n' | sed '/^$/d'
}

# The licence block of debian/copyright: the lines after "License: Expat"
# that stand alone as a paragraph (the block with the full text).
quoted=$(awk '/^License: Expat$/ { block++ ; next } block == 2 && /^ / { print } block == 2 && !/^ / { exit }' "$copyright")
if [ -z "$quoted" ]; then
    echo "$copyright: no stand-alone \"License: Expat\" paragraph with the licence's text" >&2
    exit 1
fi
grep -qx 'Files: \*' "$copyright" || { echo "$copyright: no \"Files: *\" paragraph" >&2; exit 1; }
# The files paragraph names the same licence as the stand-alone one.
awk '/^Files: \*$/ { files = 1 ; next } files && /^License:/ { print ; exit }' "$copyright" |
    grep -qx 'License: Expat' || { echo "$copyright: the files are not under \"License: Expat\"" >&2; exit 1; }
grep -q '^Copyright (c) 2026 the mud-battle developers$' "$licence" ||
    { echo "$licence: no copyright line for the mud-battle developers" >&2; exit 1; }

if ! diff <(words_of_grant <"$licence") <(words_of_grant <<<"$quoted") >/dev/null; then
    echo "$licence and $copyright grant different terms:" >&2
    diff <(words_of_grant <"$licence") <(words_of_grant <<<"$quoted") >&2 || true
    exit 1
fi
echo "LICENSE and debian/copyright grant the same Expat terms"
