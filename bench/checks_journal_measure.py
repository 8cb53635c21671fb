"""What the balancer's health checks write into a game host's journal, under
a real systemd: the package installed in the booted test's container
(tests/harness/booted.py), its socket and web unit on, and HAProxy on this
machine running the two game-host backends of each HAProxy file given (its
checks as they stand, its server lines pointed at the container) for a
while, one file after the other. For each: how many check games were
started and how each ended (systemd's own line about it), the journal lines
they added (every entry of their game instances: systemd's about the unit,
and any the game writes), and the web unit's lines in the same time; then
the same per hour of checks.

  PYTHONPATH=tests /usr/bin/python3 bench/checks_journal_measure.py
      --source TREE --work FOLDER [--deb PACKAGE] [--suite SUITE] [--seconds N] HAPROXY_CFG...

Needs root. Each file's backends run with nothing but a frontend on a Unix
socket in the work folder (HAProxy will not start without one), so no port
of this machine is taken.
"""

import argparse
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from harness import booted, packages

GAME_PORT = 4000  # the socket unit's own port
WEB_PORT = 8080   # and the web unit's
WEB_UNIT = "mud-battle-web.service"
SETTLE_SECONDS = 5  # for the last check games' ends to reach the journal
# The telnet and web defaults of the files, with the timeouts the checks use.
FRAME = """defaults
    mode tcp
    timeout connect 3s
    timeout client 1m
    timeout server 1m
    timeout check 5s
frontend unused
    bind "unix@{socket}"
    default_backend mud_battle_hosts
{telnet}
defaults web
    mode http
    timeout connect 3s
    timeout client 30s
    timeout server 30s
    timeout check 5s
{web}
"""


def say(text):
    print(text, flush=True)


def section(config, name):
    """The lines of `backend NAME` in an HAProxy file, up to the next section
    (its .if blocks of servers included)."""
    lines = config.splitlines()
    first = lines.index(next(line for line in lines if line.split("#")[0].split() == ["backend", name]))
    taken = []
    for line in lines[first:]:
        words = line.split()
        if taken and words and not line[0].isspace() and words[0] in (
                "backend", "frontend", "defaults", "listen", "global"):
            break
        taken.append(line)
    # A closing .endif of a block around the section is not its own.
    opened = sum(1 for line in taken if line.startswith(".if"))
    while sum(1 for line in taken if line.startswith(".endif")) > opened:
        taken.pop(max(i for i, line in enumerate(taken) if line.startswith(".endif")))
    return "\n".join(taken)


def backends_only(config_path, socket_path):
    with open(config_path, encoding="utf-8") as text:
        config = text.read()
    return FRAME.format(socket=socket_path, telnet=section(config, "mud_battle_hosts"),
                        web=section(config, "mud_battle_web_hosts"))


def journal(container):
    """Every entry of this boot, as (unit it is about or from, message)."""
    done = container.run(["journalctl", "-b", "-o", "json", "--no-pager"])
    entries = []
    for line in done.stdout.splitlines():
        entry = json.loads(line)
        unit = entry.get("UNIT") or entry.get("_SYSTEMD_UNIT") or ""
        message = entry.get("MESSAGE", "")
        if isinstance(message, list):  # not valid text: bytes
            message = bytes(message).decode(errors="replace")
        entries.append((unit, message))
    return entries


def game_lines(entries):
    """The journal lines of each game instance, by its name."""
    by_unit = {}
    for unit, message in entries:
        if re.fullmatch(r"mud-battle@.+\.service", unit):
            by_unit.setdefault(unit, []).append(message)
    return by_unit


def ending(lines):
    if any(line.endswith("Deactivated successfully.") for line in lines):
        return "exit 0"
    if any("status=13/PIPE" in line for line in lines):
        return "SIGPIPE"
    return "other"


def measure(container, config_path, seconds, scratch):
    """The checks of one file for `seconds`: (games by how they ended,
    their journal lines, the web unit's lines)."""
    config = os.path.join(scratch, "backends.cfg")
    with open(config, "w", encoding="utf-8") as text:
        text.write(backends_only(config_path, os.path.join(scratch, "unused.sock")))
    environment = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin",
                   "MUD_BATTLE_HOST1": f"{container.container_address}:{GAME_PORT}",
                   "MUD_BATTLE_WEB1": f"{container.container_address}:{WEB_PORT}"}
    # The backends' settings as the file's global section gives them (its
    # presetenv lines), since that section is not among those kept.
    with open(config_path, encoding="utf-8") as text:
        for name, value in re.findall(r"^\s*presetenv (MUD_BATTLE_\w+) (\S+)", text.read(), re.M):
            environment.setdefault(name, value)
    before = journal(container)
    games_before = set(game_lines(before))
    web_before = sum(1 for unit, _ in before if unit == WEB_UNIT)
    with open(os.path.join(scratch, "haproxy.log"), "wb") as log:
        haproxy = subprocess.Popen(  # pylint: disable=consider-using-with
            ["haproxy", "-db", "-f", config], env=environment,
            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
    try:
        time.sleep(seconds)
    finally:
        haproxy.terminate()
        haproxy.wait(30)
    time.sleep(SETTLE_SECONDS)
    after = journal(container)
    games = {unit: lines for unit, lines in game_lines(after).items() if unit not in games_before}
    endings = {}
    for lines in games.values():
        endings[ending(lines)] = endings.get(ending(lines), 0) + 1
    web = sum(1 for unit, _ in after if unit == WEB_UNIT) - web_before
    return endings, sum(len(lines) for lines in games.values()), web


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n", 1)[0])
    parser.add_argument("--source", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--deb")
    parser.add_argument("--suite", choices=booted.SUITES,
                        help=f"the Debian suite booted (MUD_BATTLE_BOOTED_SUITE, else {booted.SUITES[0]})")
    parser.add_argument("--seconds", type=int, default=120)
    parser.add_argument("configs", nargs="+")
    arguments = parser.parse_args()
    if os.geteuid() != 0:
        raise SystemExit("checks_journal_measure.py: booting a container needs root")
    os.makedirs(arguments.work, exist_ok=True)
    scratch = tempfile.mkdtemp(prefix="checks-", dir=arguments.work)
    signal.signal(signal.SIGTERM, lambda number, frame: sys.exit(f"stopped by signal {number}"))
    container = None
    try:
        deb = arguments.deb
        if deb is None:
            say("building the package from the tree")
            deb = packages.Build(arguments.source, scratch, "bench", jobs=os.cpu_count() or 2).start().result()
        booted.fresh_root(os.path.join(scratch, "root"), say, arguments.suite)
        container = booted.on_free_subnet(os.path.join(scratch, "root"), f"mud-checks-{os.getpid()}",
                                          os.path.join(scratch, "nspawn.log"), 0)
        container.start()
        shutil.copy(deb, container.path("/root/"))
        container.run(["apt-get", "install", "-y", "-q", f"/root/{os.path.basename(deb)}"])
        container.run(["systemctl", "enable", "--now", "mud-battle.socket", WEB_UNIT])
        say(f"{os.path.basename(deb)} in a booted {container.described()}; "
            f"each file's checks for {arguments.seconds} s")
        hour = 3600 / arguments.seconds
        say("| file | check games | how they ended | their journal lines | lines per game "
            "| web unit's lines | per hour: game lines | web lines |")
        say("|---|---|---|---|---|---|---|---|")
        for config_path in arguments.configs:
            endings, lines, web = measure(container, config_path, arguments.seconds, scratch)
            games = sum(endings.values())
            said = ", ".join(f"{count} {name}" for name, count in sorted(endings.items()))
            say(f"| {config_path} | {games} | {said} | {lines} | {lines / max(games, 1):.2f} "
                f"| {web} | {lines * hour:.0f} | {web * hour:.0f} |")
    finally:
        if container is not None:
            container.stop()
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
