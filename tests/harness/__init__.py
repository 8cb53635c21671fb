"""The harness of the tests that serve the game, and of the benchmarks that
measure it served: the game's fixed texts read from its sources, the units'
command lines and system call filter, processes as /proc shows them, the game
on a pipe, behind socket activation and behind websocketd, a tmux terminal,
the page in headless Chromium, the hosts of a cluster in network
namespaces, and the package built from the tree on a Debian booted under
systemd-nspawn.

Found through PYTHONPATH=<source tree>/tests (CTest sets it); run by
/usr/bin/python3, whose Debian modules (websockets, Selenium) it uses."""
