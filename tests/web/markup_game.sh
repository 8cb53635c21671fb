#!/bin/sh
# Stands in for the game in the browser test: lines that would be markup if
# the page ever inserted text as HTML, then the farewell, and the end.
# The farewell as the game has it, read from its sources by the tests' harness
# (websocketd hands this script no PYTHONPATH: it is found from here).
farewell=$(PYTHONPATH="$(dirname "$0")/.." /usr/bin/python3 -B -m harness text kFarewellLine) || exit 1
printf '%s\n' '<b id="bold">not bold</b>' '<img src="x" onerror="document.title=1">' '&amp; &lt;' \
    '' "$farewell"
