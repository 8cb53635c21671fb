#!/bin/sh
# Stands in for the game in the browser test: lines that would be markup if
# the page ever inserted text as HTML, then the farewell, and the end.
printf '%s\n' '<b id="bold">not bold</b>' '<img src="x" onerror="document.title=1">' '&amp; &lt;' \
    '' 'Perhaps I might find braver warriors elsewhere...'
