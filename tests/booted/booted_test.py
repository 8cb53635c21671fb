"""The Debian package on a booted Debian: the freshly built .deb installed in
a minimal Debian 12 or 13 (bookworm or trixie, --suite) under
systemd-nspawn, its units run by a real systemd as PID 1, and played from
the host over the container's veth link: games over TCP byte for byte as on
a pipe, Debian's telnet at a terminal inside, the connection limits, the
page and a game over a WebSocket, the sandbox of a live game and a probe
that tries under it each thing it forbids, an upgrade while a player is in
a fight, and a purge that leaves nothing behind. Then
the journal: every game ended cleanly, no unit failed, and nothing at warning
or worse but the lines listed in JOURNAL_ALLOWED.

Needs root (skipped without it) and Debian's archive the first time, for the
root of each suite that debootstrap makes and caches (MUD_BATTLE_BOOTED_CACHE,
by default /var/cache/mud-battle-booted). The package is built on this
machine, whatever the suite. MUD_BATTLE_DEB names a built package to test
instead of building one from the tree; the upgrade is always built from the
tree, one version above the package tested.

  booted_test.py --suite SUITE --source TREE --work FOLDER --script-generator PROGRAM
                 --transcripts FOLDER --probe PROGRAM
"""

import argparse
import asyncio
import errno
import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import types

from harness import booted, packages, texts
from harness.checks import HarnessError, difference
from harness.front import over_telnet, telnet_session
from harness.telnet import OFFERS
from harness.units import allowed_syscalls

GAME = "/usr/games/mud-battle"  # the installed game, played on a pipe inside
GAME_PORT = 4000                # mud-battle.socket as shipped
WEB_PORT = 8080                 # mud-battle-web.service as shipped
WEB_FILES = "/usr/share/mud-battle/web"
MAX_CONNECTIONS = 64            # the socket's MaxConnections=
MAX_PER_SOURCE = 8              # and its MaxConnectionsPerSource=
# The transcripts whose sessions roll nothing, so read no clock: a game
# served with the real clock must write them exactly.
NO_CLOCK_TRANSCRIPTS = ("exit_at_once", "empty_input", "word_at_first_prompt",
                        "screens_on_one_line", "ignored_choices", "out_of_range_choice",
                        "difficulty_table", "word_at_combat_menu")
# The benchmark's long script. Its rolls come from the clock in whole
# seconds, so a game over TCP writes what a game on a pipe writes if both
# ran within one second; an attempt that a second's tick fell into is made
# again, up to CLOCK_ATTEMPTS times.
SCRIPT_TURNS, SCRIPT_SEED = 300, 11
CLOCK_ATTEMPTS = 10
INTO_A_FIGHT = b"1\n1\n1\n"          # begin combat, easy, the troll
# As the game writes them on a pipe.
MENU_END = texts.MAIN_MENU_END.encode()
COMBAT_MENU_END = texts.COMBAT_MENU_END.encode()
FAREWELL = texts.FAREWELL.encode()
SECURITY_LIMITS = {"instance": 0.5, "mud-battle-web.service": 1.5}
INSTALLED_UNIT = "/lib/systemd/system/mud-battle@.service"
GAME_ROOT_FOLDER = "/run/mud-battle"  # where each game's empty root lies
GAMES_USER = "mud-battle"  # the dynamic user all games share: DynamicUser= names it so
PROBE_COPY = "mud-battle-probe@.service"  # the game's unit, copied, with the probe as its program
PROBE_INSIDE = "/mud-battle-sandbox-probe"  # where the probe is bound in the game's root
# The call outside the filter that the probe makes (it needs no privilege).
OUTSIDE_THE_FILTER = "setpriority"
# Folders of the game's root where no one, root included, can make a file:
# /dev/pts, and /run/host, where systemd 257 (trixie) binds the host's
# os-release into a service's own root, and which systemd-nspawn makes
# read-only for the whole container.
NO_FILES_ANYWHERE = ("/dev/pts", "/run/host")

# Lines at warning or worse the journal may hold: what the container itself
# causes, and what the test does on purpose. (identifier, message, why, how
# often it must appear: None for any number of times.)
JOURNAL_ALLOWED = (
    ("dbus-daemon", r"\[system\] org\.freedesktop\.DBus\.Error\.AccessDenied: Failed to set fd "
     r"limit to 65536: Operation not permitted",
     "the container has no CAP_SYS_RESOURCE (systemd-nspawn drops it), so the bus cannot "
     "raise its own descriptor limit at start", None),
    ("systemd", r"mud-battle\.socket: Too many incoming connections \(64\), dropping connection\.",
     "the test's 65th connection, refused on purpose", 1),
    # (It counts the refused connection too.)
    ("systemd", r"mud-battle\.socket: Too many incoming connections \(9\) from source "
     r"[0-9.]+, dropping connection\.",
     "the test's 9th connection from one address, refused on purpose", 1),
)

STEP_SECONDS = 30   # for any one answer; a game answers in far less
POLL_SECONDS = 0.02


def check(condition, message):
    if not condition:
        raise HarnessError(message)


def check_same_bytes(got, expected, what):
    parted = difference(bytes(got), bytes(expected))
    if parted:
        raise HarnessError(f"{what}: {parted}")


def say(text):
    print(text, flush=True)


def wait_until(condition, what, timeout=STEP_SECONDS):
    deadline = time.monotonic() + timeout
    while not (result := condition()):
        if time.monotonic() > deadline:
            raise HarnessError(f"gave up after {timeout} s waiting for {what}")
        time.sleep(POLL_SECONDS)
    return result


# ---- the game's port, from the host

class Session:
    """One TCP connection to the game's port from one of the host's
    addresses on the link, read with bounded waits."""

    def __init__(self, run, source=None):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.settimeout(STEP_SECONDS)
        self.sock.bind((source or run.container.host_address, 0))
        self.sock.connect((run.container.container_address, GAME_PORT))
        self.source, self.port = self.sock.getsockname()
        self.received = bytearray()
        self.ended = False

    def send(self, data):
        self.sock.sendall(data)

    def _receive(self):
        try:
            data = self.sock.recv(1 << 16)
        except ConnectionResetError:
            data = b""
        if not data:
            self.ended = True
        self.received += data

    def read_until(self, marker, start=0):
        """Receives until `marker` has come at or after `start`; where it ends."""
        while (found := self.received.find(marker, start)) < 0:
            check(not self.ended, f"the connection ended before {marker!r} came; "
                                  f"received {bytes(self.received[-300:])!r}")
            self._receive()
        return found + len(marker)

    def read_to_end(self):
        while not self.ended:
            self._receive()
        return bytes(self.received)

    def refused(self):
        """Whether the connection was dropped without a byte of the game
        (systemd accepts it, then closes it at once)."""
        self._receive()
        return self.ended and not self.received

    def close(self):
        self.sock.close()


class Run:
    """One booted run: the container, what the checks compare with, and what
    they found along the way."""

    def __init__(self, container_, script_generator, transcripts, probe):
        self.container = container_
        self.script_generator = script_generator
        self.transcripts = transcripts
        self.probe = probe
        self.accepted = 0         # connections that got a game
        self.not_shown = []       # what this boot could not show, and why

    @staticmethod
    def port_text(pipe_text):
        """What the port sends for the lines the game writes on a pipe."""
        return over_telnet(pipe_text)

    @staticmethod
    def port_session(pipe_text):
        """What the port sends for a whole session: the offers, then the lines."""
        return telnet_session(pipe_text)

    def session(self, source=None):
        session = Session(self, source)
        self.accepted += 1
        return session

    def refused_session(self, source, what):
        session = Session(self, source)
        refused = session.refused()
        got = bytes(session.received[:120])
        session.close()
        if not refused:
            self.accepted += 1
        check(refused, f"{what} was not refused: it got {got!r}")

    def on_pipe(self, typed):
        """What the installed game writes on a pipe for `typed`, inside."""
        done = self.container.run([GAME], input_bytes=typed, text=False)
        check(not done.stderr, f"the game on a pipe wrote to standard error: {done.stderr!r}")
        return done.stdout

    def instance_of(self, session):
        """The mud-battle@ instance serving `session`: its name ends with the
        client's address and port."""
        suffix = f"-{session.source}:{session.port}.service"

        def find():
            listed = self.container.run(["systemctl", "list-units", "--plain", "--no-legend",
                                         "--all", "mud-battle@*"]).stdout
            return next((line.split()[0] for line in listed.splitlines()
                         if line.split() and line.split()[0].endswith(suffix)), None)
        return wait_until(find, f"the instance of client port {session.port}")

    def unit_processes(self, unit):
        group = self.container.run(["systemctl", "show", "-P", "ControlGroup", unit]).stdout.strip()
        check(group, f"{unit} has no cgroup")
        procs = self.container.run(["cat", f"/sys/fs/cgroup{group}/cgroup.procs"]).stdout
        return group, [int(pid) for pid in procs.split()]


def typed_at_telnet(typed):
    """Telnet ends the lines a player types with CR LF."""
    return typed.replace(b"\n", b"\r\n")


def line_ends(run):
    """The port ends the game's lines as the harness says the service does:
    the first line of a game is a blank one, after the offers."""
    line_end = run.port_text(b"\n")
    session = run.session()
    end = session.read_until(b"\n")
    check_same_bytes(session.received[:end], OFFERS + line_end, "the offers and a game's first line")
    session.send(b"0\r\n")
    session.read_to_end()
    session.close()
    say(f"the port ends lines with {line_end!r}, as the service's own")


def no_clock_transcripts(run):
    """{name: (typed, written)} of the golden transcripts that read no clock."""
    sessions = {}
    for name in NO_CLOCK_TRANSCRIPTS:
        with open(os.path.join(run.transcripts, f"{name}.in"), "rb") as typed, \
                open(os.path.join(run.transcripts, f"{name}.out"), "rb") as written:
            sessions[name] = (typed.read(), written.read())
    return sessions


def over_tcp(run, typed):
    """What the port sends for a whole session typed as telnet types it, the
    input then ended."""
    session = run.session()
    session.send(typed_at_telnet(typed))
    session.sock.shutdown(socket.SHUT_WR)
    got = session.read_to_end()
    session.close()
    return got


def in_one_second(run, typed):
    """(on a pipe, over TCP) for the session `typed`, both played within one
    second of the clock, so with the same rolls."""
    for _ in range(CLOCK_ATTEMPTS):
        second = int(time.time())  # the container's clock is the host's
        on_pipe = run.on_pipe(typed)
        got = over_tcp(run, typed)
        if int(time.time()) == second:
            return on_pipe, got
    raise HarnessError(f"no {CLOCK_ATTEMPTS} attempts of the long script fitted in one second each")


def play_scripted_games(run):
    """Whole sessions typed as telnet types them, the input then ended. The
    sessions that read no clock: every byte the port sends is what the game
    writes on a pipe (the golden transcript, which the installed game on a
    pipe writes too). The benchmark's long script, whose rolls come from the
    clock: the same bytes as on a pipe within the same second."""
    sessions = no_clock_transcripts(run)
    for name, (typed, golden) in sessions.items():
        check_same_bytes(run.on_pipe(typed), golden, f"{name}: the installed game on a pipe")
        check_same_bytes(over_tcp(run, typed), run.port_session(golden), f"{name}: the game over TCP")
    script = subprocess.run([run.script_generator, str(SCRIPT_TURNS), str(SCRIPT_SEED)],
                            stdout=subprocess.PIPE, check=True, timeout=60).stdout
    on_pipe, got = in_one_second(run, script)
    check_same_bytes(got, run.port_session(on_pipe), "the long script: the game over TCP")
    say(f"{len(sessions)} sessions that read no clock over TCP byte for byte as on a pipe "
        f"({', '.join(sessions)}); the long script ({len(script)} bytes typed) byte for byte "
        "as on a pipe in the same second")


def proc_status(run, pid):
    fields = {}
    for line in run.container.run(["cat", f"/proc/{pid}/status"]).stdout.splitlines():
        name, _, value = line.partition(":")
        fields[name] = value.split()
    return fields


def exposure(run, unit):
    report = run.container.run(["systemd-analyze", "security", "--no-pager", unit]).stdout
    found = re.search(r"Overall exposure level for \S+: ([0-9.]+)", report)
    check(found, f"systemd-analyze security {unit} gave no overall level:\n{report[-500:]}")
    return float(found[1])


def ip_firewall(run, group):
    """IPAddressDeny=any in force: a datagram sent from the game's own cgroup
    is refused (EPERM from the BPF egress filter), while the same send from
    outside that cgroup reaches the host. The game itself may open no
    socket at all, so a shell joins its cgroup to try."""
    host = run.container.host_address
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as listener:
        listener.bind((host, 0))
        listener.settimeout(STEP_SECONDS)
        port = listener.getsockname()[1]
        send = f"exec 3>/dev/udp/{host}/{port} && echo"
        run.container.run(["bash", "-c", f"{send} outside >&3"])
        check(listener.recv(64) == b"outside\n", "the datagram from outside the game's cgroup")
        inside = run.container.run(
            ["bash", "-c", f'echo $$ >"/sys/fs/cgroup{group}/cgroup.procs" && {send} inside >&3'],
            check=False)
        check(inside.returncode != 0 and "Operation not permitted" in inside.stderr,
              f"a datagram from the game's cgroup was not refused: {inside.returncode}, "
              f"{inside.stderr!r}")
        # And it never arrived: the next datagram from outside is next.
        run.container.run(["bash", "-c", f"{send} again >&3"])
        check(listener.recv(64) == b"again\n", "a datagram from the game's cgroup arrived")


def v1_controllers():
    """The controllers this host binds to cgroup v1 hierarchies."""
    bound = set()
    for line in booted.open_mounts():
        fields = line.split()
        if len(fields) > 3 and fields[2] == "cgroup":
            bound.update(fields[3].split(","))
    return bound


def resource_caps(run, group, what, expected):
    """MemoryMax= and TasksMax= as the cgroup holds them, where the cgroup
    has the controllers; where not, what could not be shown and why."""
    files = set(run.container.run(["ls", f"/sys/fs/cgroup{group}"]).stdout.split())
    for file, (setting, want) in expected.items():
        if file in files:
            got = run.container.run(["cat", f"/sys/fs/cgroup{group}/{file}"]).stdout.strip()
            check(got == want, f"{what}: {file} is {got}, not {want}")
            continue
        controller = file.split(".")[0]
        why = (f"this host binds the {controller} controller to a cgroup v1 hierarchy, so it "
               "never reaches the container's cgroup2 tree" if controller in v1_controllers()
               else f"the container's cgroup2 tree has no {controller} controller")
        run.not_shown.append(f"{setting} of {what}: {why}")


def run_limits(run, unit, pid):
    """The live game's own run limit, from its command line as systemd
    started it, and the instance's RuntimeMaxSec= as systemd holds it: a
    backstop a little after the limit (five minutes at most), so that a game
    ends with its own line and farewell, never by systemd's SIGTERM."""
    words = run.container.run(["cat", f"/proc/{pid}/cmdline"]).stdout.split("\0")
    limits = [word.split("=", 1)[1] for word in words if word.startswith("--run-limit=")]
    check(len(limits) == 1 and limits[0].isdigit(), f"{unit}: no one --run-limit= in {words}")
    shown = run.container.run(["systemctl", "show", "--value", "--property=RuntimeMaxUSec",
                               unit]).stdout.strip()
    span = run.container.run(["systemd-analyze", "timespan", shown], check=False).stdout
    found = re.search(r"μs: ([0-9]+)", span)
    check(found, f"{unit}: RuntimeMaxUSec={shown!r} is no time span: {span!r}")
    limit, backstop = int(limits[0]), int(found[1]) / 1e6
    check(limit < backstop <= limit + 300,
          f"{unit}: RuntimeMaxSec {shown} is not a little after --run-limit={limit}")
    return limit, shown


def live_game_sandbox(run):
    """A game in progress, as systemd runs it: a dynamic user, no capability,
    seccomp, a network namespace of its own and a firewall that drops all;
    its and the web service's exposure as systemd-analyze scores them."""
    session = run.session()
    session.read_until(run.port_text(MENU_END))
    unit = run.instance_of(session)
    group, pids = run.unit_processes(unit)
    check(pids, f"{unit} has no process")
    host_network = run.container.run(["readlink", "/proc/1/ns/net"]).stdout.strip()
    for pid in pids:
        status = proc_status(run, pid)
        uid = int(status["Uid"][0])
        check(61184 <= uid <= 65519, f"{unit}: process {pid} runs as uid {uid}, not a dynamic user")
        for capabilities in ("CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"):
            check(int(status[capabilities][0], 16) == 0, f"{unit}: {pid} has {capabilities} "
                                                         f"{status[capabilities][0]}")
        check(status["NoNewPrivs"] == ["1"] and status["Seccomp"] == ["2"],
              f"{unit}: {pid} NoNewPrivs {status['NoNewPrivs']}, Seccomp {status['Seccomp']}")
        network = run.container.run(["readlink", f"/proc/{pid}/ns/net"]).stdout.strip()
        check(network != host_network, f"{unit}: {pid} shares the system's network namespace")
    ip_firewall(run, group)
    resource_caps(run, group, "a game", {"memory.max": ("MemoryMax=32M", str(32 << 20)),
                                         "pids.max": ("TasksMax=2", "2")})
    web_group, _ = run.unit_processes("mud-battle-web.service")
    resource_caps(run, web_group, "the web service",
                  {"memory.max": ("MemoryMax=256M", str(256 << 20)), "pids.max": ("TasksMax=164", "164")})
    run_limit, backstop = run_limits(run, unit, pids[0])
    scores = {"instance": exposure(run, unit),
              "mud-battle-web.service": exposure(run, "mud-battle-web.service")}
    for name, limit in SECURITY_LIMITS.items():
        check(scores[name] <= limit, f"systemd-analyze security of {name}: {scores[name]} > {limit}")
    session.send(b"0\r\n")
    check(session.read_to_end().endswith(run.port_text(FAREWELL)), "the live game's farewell")
    session.close()
    say(f"a live game: {len(pids)} processes as dynamic users, no capability, seccomp, a network "
        f"of their own, IPAddressDeny=any in force; exposure {scores['instance']} "
        f"(<= {SECURITY_LIMITS['instance']}), the web service {scores['mud-battle-web.service']} "
        f"(<= {SECURITY_LIMITS['mud-battle-web.service']}); its own run limit {run_limit} s, "
        f"RuntimeMaxSec {backstop} behind it")


def sandbox_folders(run, pid):
    """Every folder a live game's root has (seen from the container through
    /proc/PID/root), but /proc and /sys, the kernel's own interfaces, and
    NO_FILES_ANYWHERE."""
    top = f"/proc/{pid}/root"
    listed = run.container.run(["find", f"{top}/", "(", "-path", f"{top}/proc", "-o", "-path",
                                f"{top}/sys", ")", "-prune", "-o", "-type", "d", "-print"]).stdout
    folders = sorted({"/" + line[len(top):].strip("/") for line in listed.splitlines()})
    return [folder for folder in folders if folder not in NO_FILES_ANYWHERE]


def probe_results(text, what):
    """{try: (allowed, the error it was denied with)} of the probe's lines."""
    results = {}
    for line in text.splitlines():
        name, _, outcome = line.rpartition(": ")
        check(name and (outcome == "allowed" or outcome.startswith("denied (")),
              f"{what}: a line that is no outcome: {line!r}")
        results[name] = (outcome == "allowed", outcome.removeprefix("denied (").removesuffix(")"))
    check(results, f"{what}: the probe said nothing")
    return results


def run_the_probe(run, game):
    """The probe's outcomes, {"sandboxed": ..., "open": ...}, beside the game
    whose process ID is `game`; and the folders it tried to write in."""
    folders = sandbox_folders(run, game)
    probe = "/root/mud-battle-sandbox-probe"
    outputs = {"sandboxed": "/root/mud-battle-probe.sandboxed", "open": "/root/mud-battle-probe.open"}
    units = run.container.path("/etc/systemd/system")
    drop_in = os.path.join(units, f"{PROBE_COPY}.d")
    shutil.copy(run.probe, run.container.path(probe))
    shutil.copy(run.container.path(INSTALLED_UNIT), os.path.join(units, PROBE_COPY))
    os.makedirs(drop_in, exist_ok=True)
    arguments = " ".join([str(game), *folders])
    with open(os.path.join(drop_in, "probe.conf"), "w", encoding="utf-8") as written:
        # The games' own user: DynamicUser= names it after their template.
        written.write(f"[Service]\nUser={GAMES_USER}\nExecStart=\n"
                      f"ExecStart={PROBE_INSIDE} {arguments}\n"
                      "StandardInput=null\n"
                      f"StandardOutput=truncate:{outputs['sandboxed']}\n"
                      f"BindReadOnlyPaths={probe}:{PROBE_INSIDE}\n")
    try:
        run.container.run(["systemctl", "daemon-reload"])
        run.container.run(["systemctl", "--wait", "start", PROBE_COPY.replace("@", "@sandboxed")])
        run.container.run(["systemd-run", "--wait", "--collect", "--quiet",
                           f"--property=StandardOutput=truncate:{outputs['open']}",
                           probe, str(game), *folders])
        found = {}
        for name, path in outputs.items():
            with open(run.container.path(path), encoding="utf-8") as written:
                found[name] = probe_results(written.read(), f"the probe {name}")
    finally:
        shutil.rmtree(drop_in, ignore_errors=True)
        for path in [probe, *outputs.values(), f"/etc/systemd/system/{PROBE_COPY}"]:
            if os.path.exists(run.container.path(path)):
                os.unlink(run.container.path(path))
        run.container.run(["systemctl", "daemon-reload"])
    return found, folders


def probe_the_sandbox(run):
    """The probe, started as a game is (the installed unit, copied, with a
    drop-in that makes the probe its program, bound into the same empty
    root, as the games' own user), tries each thing the sandbox forbids in
    turn while a game is at its menu: read /etc/passwd and /home, make a
    file in every folder the game's root has, open an AF_INET and an AF_UNIX
    socket, ptrace, mount, setuid, a call outside the filter, see and signal
    PID 1, see the game in /proc and open its memory. Every try fails. The
    same probe run by the same systemd without the sandbox succeeds at each,
    so the test bites."""
    allowed = allowed_syscalls(run.container.path(INSTALLED_UNIT))
    check(OUTSIDE_THE_FILTER not in allowed, f"{OUTSIDE_THE_FILTER} is inside the unit's filter")
    game = run.session()
    game.read_until(run.port_text(MENU_END))
    _, pids = run.unit_processes(run.instance_of(game))
    try:
        found, folders = run_the_probe(run, pids[0])
    finally:
        game.send(b"0\r\n")
        game.read_to_end()
        game.close()
    check(found["sandboxed"].keys() == found["open"].keys(),
          f"the probe tried other things in and out of the sandbox: {found}")
    let_through = [name for name, (allowed_, _) in found["sandboxed"].items() if allowed_]
    check(not let_through, f"the sandbox let the probe: {let_through}")
    check(found["sandboxed"][OUTSIDE_THE_FILTER][1] == os.strerror(errno.EPERM),
          f"{OUTSIDE_THE_FILTER} was not refused by the filter: {found['sandboxed'][OUTSIDE_THE_FILTER]}")
    # Outside, each try succeeds; a folder of the game's root that the
    # system has not is no place to write.
    existing = set(run.container.run(["sh", "-c", 'for folder; do [ -d "$folder" ] && echo "$folder"; done',
                                      "sh", *folders], check=False).stdout.split())
    refused = [f"{name}: {error}" for name, (allowed_, error) in found["open"].items()
               if not allowed_ and not (name.startswith("write in ")
                                        and name.removeprefix("write in ") not in existing)]
    check(not refused, "without the sandbox the probe could not: " + "; ".join(refused))
    say(f"the probe under the game's sandbox was refused all {len(found['sandboxed'])} "
        f"tries (files in each of {len(folders)} folders of its root: "
        f"{', '.join(folders)}); without it, it succeeded at them")


def connection_limits(run):
    """Eight games from one address, and its ninth refused while another
    address still gets one; then 64 games at once, and the 65th refused."""
    menu_end = run.port_text(MENU_END)
    sources = [run.container.host_address, *run.container.extra_addresses]
    games = []

    def open_game(source):
        session = run.session(source)
        session.read_until(menu_end)
        games.append(session)

    for _ in range(MAX_PER_SOURCE):
        open_game(sources[0])
    run.refused_session(sources[0], f"a {MAX_PER_SOURCE + 1}th connection from {sources[0]}")
    for source in sources[1:]:
        while len(games) < MAX_CONNECTIONS and sum(game.source == source for game in games) < MAX_PER_SOURCE:
            open_game(source)
    check(len(games) == MAX_CONNECTIONS, f"only {len(games)} games from {len(sources)} addresses")
    spare = next(source for source in sources
                 if sum(game.source == source for game in games) < MAX_PER_SOURCE)
    run.refused_session(spare, f"the {MAX_CONNECTIONS + 1}th connection")
    for session in games:
        session.send(b"0\r\n")
    for session in games:
        check(session.read_to_end().endswith(run.port_text(FAREWELL)),
              f"game from {session.source}:{session.port} did not end with the farewell")
        session.close()
    say(f"{MAX_PER_SOURCE} games from one address and the next refused, another address "
        f"served; {MAX_CONNECTIONS} at once and the {MAX_CONNECTIONS + 1}th refused; all "
        "played to the farewell")


def telnet_at_a_terminal(run):
    """Debian's telnet in tmux inside the container: into a fight, Ctrl-C.
    The client sends IAC IP and a timing mark; the game's input ends, it
    winds down to the farewell, which the player sees, and the client
    reports the closed connection and exits 0."""
    # Under /root, which lies on the copy of the root that the host sees
    # (/run and /tmp inside are the container's own tmpfs).
    config = "/root/mud-battle-booted.tmux.conf"
    status_file = "/root/mud-battle-booted.telnet-status"
    with open(run.container.path(config), "w", encoding="ascii") as written:
        # The pane stays, and its screen readable, after telnet has exited.
        written.write("set-option -g remain-on-exit on\nset-option -g history-limit 10000\n")
    tmux = ["tmux", "-S", "/run/mud-battle-booted.tmux", "-f", config]

    def screen():
        return run.container.run([*tmux, "capture-pane", "-p", "-J", "-S", "-", "-E", "-",
                                  "-t", "play"]).stdout

    def keys(*typed):
        run.container.run([*tmux, "send-keys", "-t", "play", *typed])

    run.container.run([*tmux, "new-session", "-d", "-s", "play", "-x", "120", "-y", "50",
                       f"telnet 127.0.0.1 {GAME_PORT}; echo $? >{status_file}"])
    run.accepted += 1
    menu_end = texts.MAIN_MENU_LINES[-1]
    combat_menu_end = texts.COMBAT_MENU_LINES[-2]  # its last line but the blank one
    banner = texts.MAIN_MENU_LINES[1]
    farewell = texts.FAREWELL_LINE
    closed = "Connection closed by foreign host."  # telnet's own
    try:
        wait_until(lambda: menu_end in screen(), "the main menu at the terminal")
        for typed in ("1", "1", "1"):
            keys("-l", typed)
            keys("Enter")
        wait_until(lambda: combat_menu_end in screen(), "the combat menu")
        keys("C-c")
        wait_until(lambda: closed in screen(), "the closed connection")
        wait_until(lambda: os.path.exists(run.container.path(status_file)), "telnet to exit")
        shown = screen()
        after = shown.split(combat_menu_end, 1)[1]
        check(banner in after, f"the main menu is not shown after Ctrl-C:\n{shown}")
        check(farewell in after and after.index(farewell) < after.index(closed),
              f"the farewell is not shown before the closed connection:\n{shown}")
        with open(run.container.path(status_file), encoding="ascii") as status:
            check(status.read().strip() == "0", "telnet did not exit 0")
    finally:
        run.container.run([*tmux, "kill-server"], check=False)
        for path in (config, status_file):
            if os.path.exists(run.container.path(path)):
                os.unlink(run.container.path(path))
    say("Debian's telnet at a terminal: Ctrl-C in a fight, the main menu and the farewell "
        "shown, the connection closed")


def web_page_and_game(run):
    """The page's files as installed, with the service's headers; a whole
    game over a WebSocket as on a pipe; a foreign origin refused with 403."""
    from harness import websocket_play  # pylint: disable=import-outside-toplevel
    address = run.container.container_address
    # The page itself is served as / (websocketd redirects /index.html there).
    names = sorted(name for name in os.listdir(run.container.path(WEB_FILES)) if name != "index.html")
    for name in ["", *names]:
        connection = http.client.HTTPConnection(address, WEB_PORT, timeout=STEP_SECONDS)
        try:
            connection.request("GET", f"/{name}")
            response = connection.getresponse()
            body = response.read()
        finally:
            connection.close()
        check(response.status == 200, f"GET /{name}: {response.status}")
        with open(run.container.path(f"{WEB_FILES}/{name or 'index.html'}"), "rb") as installed:
            check_same_bytes(body, installed.read(), f"GET /{name}")
        if not name:
            check(response.getheader("X-Frame-Options") == "DENY"
                  and response.getheader("X-Content-Type-Options") == "nosniff",
                  f"the page's headers: {response.getheaders()}")
    # The sessions that end by themselves (the page never ends its input).
    sessions = {name: sides for name, sides in no_clock_transcripts(run).items() if sides[0]}
    # The bridge as the harness's WebSocket players know one.
    bridge = types.SimpleNamespace(ws_url=f"ws://{address}:{WEB_PORT}/",
                                   origin=f"http://{address}:{WEB_PORT}")

    async def play_all():
        status = await websocket_play.refused_with(bridge, websocket_play.FOREIGN_ORIGIN)
        check(status == 403, f"a WebSocket from a foreign origin got {status}, not 403")
        for name, (typed, golden) in sessions.items():
            client = await websocket_play.connect(bridge)
            # One message a line, without its end, which websocketd adds.
            lines = await websocket_play.play(client, typed.decode().split("\n")[:-1])
            got = "".join(f"{line}\n" for line in lines).encode()
            check_same_bytes(got, golden, f"{name}: the game over a WebSocket")

    asyncio.run(asyncio.wait_for(play_all(), STEP_SECONDS * 4))
    say(f"the page and its {len(names)} files as installed; {len(sessions)} games over a WebSocket "
        "byte for byte as on a pipe; a foreign origin refused with 403")


def installed_version(run):
    return run.container.run(["dpkg-query", "-W", "-f=${Version}", "mud-battle"]).stdout


def identities(run, unit):
    """(device, inode) of the program each process of the unit runs."""
    _, pids = run.unit_processes(unit)
    return {run.container.run(["stat", "-L", "-c", "%d:%i", f"/proc/{pid}/exe"]).stdout.strip()
            for pid in pids}


def installed_identities(run, unit):
    """(device, inode) of the installed programs the unit's processes are."""
    _, pids = run.unit_processes(unit)
    found = set()
    for pid in pids:
        program = run.container.run(["readlink", f"/proc/{pid}/exe"]).stdout.strip()
        program = program.removesuffix(" (deleted)")
        found.add(run.container.run(["stat", "-c", "%d:%i", program]).stdout.strip())
    return found


def upgrade_in_a_fight(run, upgrade_deb):
    """The package upgraded while a player is in a fight: the game plays on
    to its farewell, the port listens again, and the next game runs the new
    programs."""
    old_version = installed_version(run)
    typed = INTO_A_FIGHT + b"2\n0\n0\n"  # the status, leave the fight, leave
    player = run.session()
    player.send(typed_at_telnet(INTO_A_FIGHT))
    player.read_until(run.port_text(COMBAT_MENU_END))
    unit = run.instance_of(player)
    before = identities(run, unit)
    check(before == installed_identities(run, unit), "the fight does not run the installed programs")
    shutil.copy(upgrade_deb, run.container.path("/root/"))
    run.container.run(["apt-get", "install", "-y", "-q", f"/root/{os.path.basename(upgrade_deb)}"])
    os.unlink(run.container.path(f"/root/{os.path.basename(upgrade_deb)}"))
    new_version = installed_version(run)
    check(new_version == packages.deb_field(upgrade_deb, "Version"),
          f"after the upgrade from {old_version} the version is {new_version}")
    check(run.container.run(["systemctl", "is-active", unit], check=False).stdout.strip() == "active",
          "the game in a fight did not survive the upgrade")
    check(identities(run, unit) == before, "the game in a fight changed programs")
    player.send(typed_at_telnet(b"2\n0\n0\n"))
    check_same_bytes(player.read_to_end(), run.port_session(run.on_pipe(typed)),
                     "the game in a fight through the upgrade")
    player.close()
    for unit_name, state in (("mud-battle.socket", "active"), ("mud-battle-web.service", "active")):
        got = run.container.run(["systemctl", "is-active", unit_name], check=False).stdout.strip()
        check(got == state, f"after the upgrade {unit_name} is {got}, not {state}")
    newcomer = run.session()
    newcomer.read_until(run.port_text(MENU_END))
    new_unit = run.instance_of(newcomer)
    after = identities(run, new_unit)
    check(after == installed_identities(run, new_unit), "the next game does not run the installed programs")
    check(not after & before, "the next game runs the programs of before the upgrade")
    newcomer.send(b"0\r\n")
    check(newcomer.read_to_end().endswith(run.port_text(FAREWELL)), "the next game's farewell")
    newcomer.close()
    say(f"upgraded {old_version} -> {new_version} in a fight: the game played on to its "
        "farewell, the port and the page stayed up, the next game ran the new programs")


def purge_leaves_nothing(run, listed):
    """apt-get purge: no unit loaded or installed, no link, no file of the
    package left, and the package unknown to dpkg."""
    run.container.run(["apt-get", "purge", "-y", "-q", "mud-battle"])
    status = run.container.run(["dpkg-query", "-W", "-f=${db:Status-Status}", "mud-battle"],
                               check=False).stdout
    check(status in ("", "not-installed"), f"after purge the package is {status!r}")
    units = run.container.run(["systemctl", "list-units", "--all", "--plain", "--no-legend",
                               "mud-battle*"]).stdout.strip()
    check(not units, f"units left after purge:\n{units}")
    # (It exits 1 when no unit file matches.)
    unit_files = run.container.run(["systemctl", "list-unit-files", "--plain", "--no-legend",
                                    "mud-battle*"], check=False).stdout.strip()
    check(not unit_files, f"unit files left after purge:\n{unit_files}")
    left = [path for path in listed if os.path.lexists(run.container.path(path))
            and not os.path.isdir(run.container.path(path))]
    check(not left, f"files of the package left after purge: {left}")
    named = run.container.run(["find", "/", "-xdev", "(", "-name", "*mud-battle*", "-o", "-lname",
                               "*mud-battle*", ")", "-print"]).stdout.split()
    check(not named, f"left after purge: {named}")
    # The games' empty root lies in /run, apart from the rest.
    left = run.container.run(["ls", "-d", GAME_ROOT_FOLDER], check=False)
    check(left.returncode != 0, f"{GAME_ROOT_FOLDER} left after purge")
    say(f"purged: no unit, link or file of the package left ({len(listed)} paths checked)")


def journal_entries(run, *selection):
    done = run.container.run(["journalctl", "-b", "-o", "json", "--no-pager", *selection])
    entries = []
    for line in done.stdout.splitlines():
        entry = json.loads(line)
        message = entry.get("MESSAGE", "")
        if isinstance(message, list):  # not valid text: bytes
            message = bytes(message).decode(errors="replace")
        entry["MESSAGE"] = message
        entries.append(entry)
    return entries


def journal_is_clean(run):
    """Every game started ended "Deactivated successfully", no unit failed,
    and nothing at warning or worse but JOURNAL_ALLOWED."""
    started, ended, faults = {}, {}, []
    for entry in journal_entries(run, "_PID=1"):
        unit = entry.get("UNIT", "")
        if not unit.startswith("mud-battle@"):
            continue
        message = entry["MESSAGE"]
        if message.startswith("Started "):
            started[unit] = started.get(unit, 0) + 1
        elif message == f"{unit}: Deactivated successfully.":
            ended[unit] = ended.get(unit, 0) + 1
        elif message.startswith((f"{unit}: Failed", f"{unit}: Main process exited",
                                 f"{unit}: Killing", f"{unit}: State ")):
            faults.append(message)
    check(not faults, "games did not end cleanly:\n" + "\n".join(faults))
    check(started and started == ended and set(started.values()) == {1},
          f"{len(started)} games started, {len(ended)} ended \"Deactivated successfully\": "
          f"{sorted(set(started) ^ set(ended))}")
    check(len(started) == run.accepted,
          f"{len(started)} games started for {run.accepted} connections that got one")
    # The games write to the journal (their standard error) only on a fault,
    # and at any priority.
    written = [f"{entry['_SYSTEMD_UNIT']}: {entry['MESSAGE']}"
               for entry in journal_entries(run, "--unit", "mud-battle@*")
               if entry.get("_SYSTEMD_UNIT", "").startswith("mud-battle@")]
    check(not written, "games wrote to the journal:\n" + "\n".join(written))
    failed = run.container.run(["systemctl", "--failed", "--plain", "--no-legend"]).stdout.strip()
    check(not failed, f"failed units:\n{failed}")
    seen = [0] * len(JOURNAL_ALLOWED)
    sample = [None] * len(JOURNAL_ALLOWED)
    unexpected = []
    for entry in journal_entries(run, "-p", "warning"):
        identifier = entry.get("SYSLOG_IDENTIFIER", entry.get("_COMM", "?"))
        for index, (allowed_identifier, pattern, _, _) in enumerate(JOURNAL_ALLOWED):
            if identifier == allowed_identifier and re.fullmatch(pattern, entry["MESSAGE"]):
                seen[index] += 1
                sample[index] = f"{identifier}: {entry['MESSAGE']}"
                break
        else:
            unexpected.append(f"{identifier}: {entry['MESSAGE']}")
    check(not unexpected, "the journal holds at warning or worse:\n" + "\n".join(unexpected))
    for count, (identifier, pattern, why, times) in zip(seen, JOURNAL_ALLOWED):
        check(times is None or count == times,
              f"{identifier}: {pattern!r} ({why}) appears {count} times, not {times}")
    say(f"the journal: {len(started)} games, each \"Deactivated successfully\", none wrote a "
        "line; no failed unit; at warning or worse only:")
    for count, line, (_, _, why, _) in zip(seen, sample, JOURNAL_ALLOWED):
        if count:
            say(f"  {count} x {line}\n      ({why})")


# ---- a host's own steps of doc/serving.md, as written

STEPS_PAGE = "doc/serving.md"
OWN_TABLE = ("table inet host_own {\n chain input {\n  type filter hook input priority filter; policy accept;\n"
             "  tcp dport 22 counter accept\n }\n}\n")  # a rule of the host's own, to be left alone


def page_steps(source, marker):
    """The lines of the shell block that the page marks with `marker`, each
    as root runs it: a sudo that begins a command dropped."""
    with open(os.path.join(source, STEPS_PAGE), encoding="utf-8") as page:
        text = page.read()
    tag = f"<!-- {marker}: the booted test runs this block as written -->"
    check(tag in text, f"{STEPS_PAGE} has no block marked {tag!r}")
    block = text.split(tag, 1)[1].split("```sh\n", 1)[1].split("```", 1)[0].replace("\\\n", " ")
    return [re.sub(r"(^|\| |&& )sudo ", r"\1", line) for line in block.splitlines()
            if line.strip() and not line.lstrip().startswith("#")]


def run_steps(run, lines, what):
    """Each line in the container, from a copy of the tree's deploy/ folder,
    as an operator types them at the top of the source tree."""
    for line in lines:
        done = run.container.sh(f"cd /root/src && {line}", check=False, timeout=300)
        check(done.returncode == 0, f"{what}: `{line}` failed ({done.returncode}):\n{done.stdout}{done.stderr}")


def tables(run):
    return re.findall(r"^table (\S+ \S+)", run.container.run(["nft", "list", "ruleset"]).stdout, re.M)


def host_steps(run, source):
    """doc/serving.md's fail2ban steps and the game host's nftables steps,
    run as written on this fresh Debian with another table of the host's
    own loaded: fail2ban installs, starts and holds the jail (no sshd log
    here, as on a fresh host); the firewall's unit loads the game's table
    and leaves the other one alone, loads it again after Debian's own rules
    are loaded (their flush), and takes only its own table away."""
    shutil.copytree(os.path.join(source, "deploy"), run.container.path("/root/src/deploy"))
    # apt's question before an install, answered yes as the operator would.
    with open(run.container.path("/etc/apt/apt.conf.d/90mud-battle-booted-yes"), "w", encoding="ascii") as yes:
        yes.write('APT::Get::Assume-Yes "true";\n')
    run.container.run(["apt-get", "install", "-y", "-q", "nftables"])  # for the table of the host's own
    run.container.run(["nft", "-f", "-"], input_bytes=OWN_TABLE)
    run_steps(run, page_steps(source, "fail2ban steps"), "the fail2ban steps")
    active = run.container.run(["systemctl", "is-active", "fail2ban"], check=False).stdout.strip()
    check(active == "active", f"fail2ban is {active} after the steps")
    # The page's status line, once the server has read its jails.
    status = wait_until(lambda: (lambda done: done.returncode == 0 and done.stdout)(
        run.container.run(["fail2ban-client", "status", "mud-battle"], check=False)), "fail2ban's jail")
    check("Journal matches:" in status and "_SYSTEMD_UNIT=haproxy.service" in status,
          f"the jail does not read the front's journal:\n{status}")
    steps = page_steps(source, "nftables steps")
    edit = [line for line in steps if line.startswith("sudoedit ")]
    check(len(edit) == 1, f"the nftables steps edit the file once: {edit}")
    # The edit is the operator's own (the front's addresses); as shipped they are valid.
    run_steps(run, [line for line in steps if not line.startswith("sudoedit ")], "the nftables steps")
    found = tables(run)
    check({"inet host_own", "inet mud_battle_host"} <= set(found),
          f"after the steps the ruleset has {found}")
    run.container.run(["systemctl", "reload", "mud-battle-host-firewall.service"])
    check({"inet host_own", "inet mud_battle_host"} <= set(tables(run)) and
          tables(run).count("inet mud_battle_host") == 1, f"after its reload: {tables(run)}")
    # Debian's own rules, loaded again: their flush drops every table, and
    # the game's comes back after it.
    run.container.run(["systemctl", "enable", "--now", "nftables.service"])
    # Its first start by hand flushes with nothing to follow it: the page
    # has the firewall's unit reloaded then.
    run.container.run(["systemctl", "reload", "mud-battle-host-firewall.service"])
    check("inet mud_battle_host" in tables(run), f"after the unit's reload: {tables(run)}")
    for action in ("reload", "restart"):
        run.container.run(["systemctl", action, "nftables.service"])
        # systemctl waits for that unit's job alone; the firewall's, ordered
        # after it, follows at once.
        wait_until(lambda: "inet mud_battle_host" in tables(run), f"the game's table after nftables.service's {action}")
    run.container.run(["nft", "-f", "-"], input_bytes=OWN_TABLE)
    run.container.run(["systemctl", "stop", "mud-battle-host-firewall.service"])
    check("inet mud_battle_host" not in tables(run) and "inet host_own" in tables(run),
          f"its stop took other tables, or left its own: {tables(run)}")
    say("doc/serving.md's fail2ban steps as written: fail2ban active with the jail on the journal; "
        "its nftables steps: the game's table beside another of the host's, loaded again after "
        "nftables.service's reload and restart, and its stop takes its table alone")


# ---- the run

def write_state(path, state):
    """What the watchdog needs to tear down the run, written whole."""
    with open(path + ".new", "w", encoding="utf-8") as new:
        json.dump({name: value for name, value in state.items() if name != "live"}, new)
    os.rename(path + ".new", path)


def tear_down(state_path, machine=None):
    """Stops whatever of the run the state names and removes its scratch
    folder; the same from the run itself (which passes the container it
    started, to reap it) and from its watchdog."""
    with open(state_path, encoding="utf-8") as saved:
        state = json.load(saved)
    for group in state.get("builds", []):
        try:
            os.killpg(group, signal.SIGKILL)
        except ProcessLookupError:
            pass
    left = []
    if state.get("container"):
        if machine is None:
            machine = booted.Container.from_state(state["container"])
        machine.stop()
        left = machine.leftovers()
    shutil.rmtree(state["scratch"], ignore_errors=True)
    return left


def watchdog(test_pid, test_start, state_path):
    """Waits for the test to end; if it ended without tearing down (killed
    by a timeout, say), tears down in its place."""
    while booted.start_time(test_pid) == test_start:
        time.sleep(0.5)
    if os.path.exists(state_path):
        tear_down(state_path)
        os.unlink(state_path)


TIMINGS = []  # what each stage of the run took, said at its end


def run_all(arguments, scratch, state_path, state):
    timings = TIMINGS
    started = time.monotonic()

    def lap(what):
        nonlocal started
        timings.append(f"{what} {time.monotonic() - started:.1f} s")
        started = time.monotonic()

    given = os.environ.get("MUD_BATTLE_DEB")
    jobs = max(1, min(4, (os.cpu_count() or 2) // 2))
    builds = []
    if given:
        given = os.path.abspath(given)
        upgrade = packages.Build(arguments.source, scratch, "upgrade", jobs=jobs,
                                 version=packages.deb_field(given, "Version") + "+booted1")
        builds = [upgrade]
    else:
        first = packages.Build(arguments.source, scratch, "first", jobs=jobs)
        upgrade = packages.Build(arguments.source, scratch, "upgrade", jobs=jobs,
                                 version=packages.changelog_field(arguments.source, "Version") + "+booted1")
        builds = [first, upgrade]
    for build in builds:
        build.start()
    state["builds"] = [build.process.pid for build in builds]
    write_state(state_path, state)

    root = os.path.join(scratch, "root")
    booted.fresh_root(root, say, arguments.suite)
    lap("root")
    deb = given or first.result()
    upgrade_deb = upgrade.result()
    lap("packages")
    say(f"testing {os.path.basename(deb)} ({'MUD_BATTLE_DEB' if given else 'built from the tree'}), "
        f"upgrade to {os.path.basename(upgrade_deb)}")

    # Enough addresses beside the host's own for MAX_CONNECTIONS games, and
    # one to spare for the connection beyond them.
    machine = booted.on_free_subnet(root, f"mud-{os.getpid()}", os.path.join(scratch, "nspawn.log"),
                                    extra_addresses=MAX_CONNECTIONS // MAX_PER_SOURCE)
    state["container"] = machine.state()
    state["live"] = machine
    write_state(state_path, state)
    try:
        machine.start()
    finally:
        state["container"] = machine.state()
        write_state(state_path, state)
    lap("boot")
    shutil.copy(deb, machine.path("/root/"))
    machine.run(["apt-get", "install", "-y", "-q", f"/root/{os.path.basename(deb)}"])
    os.unlink(machine.path(f"/root/{os.path.basename(deb)}"))
    listed = machine.run(["dpkg-query", "-L", "mud-battle"]).stdout.split()
    machine.run(["systemctl", "enable", "--now", "mud-battle.socket", "mud-battle-web.service"])
    lap("install")
    systemd = machine.run(["systemctl", "--version"]).stdout.split("\n", 1)[0]
    say(f"Debian {arguments.suite}, {systemd}")

    run = Run(machine, arguments.script_generator, arguments.transcripts, arguments.probe)
    line_ends(run)
    play_scripted_games(run)
    live_game_sandbox(run)
    probe_the_sandbox(run)
    connection_limits(run)
    telnet_at_a_terminal(run)
    web_page_and_game(run)
    lap("games")
    upgrade_in_a_fight(run, upgrade_deb)
    listed = sorted(set(listed) | set(machine.run(["dpkg-query", "-L", "mud-battle"]).stdout.split()))
    purge_leaves_nothing(run, listed)
    journal_is_clean(run)
    lap("upgrade, purge, journal")
    host_steps(run, arguments.source)
    lap("the host's steps")
    for line in run.not_shown:
        say(f"not shown here: {line}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n", 1)[0])
    parser.add_argument("--suite", required=True, choices=booted.SUITES)
    parser.add_argument("--source", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--script-generator", required=True)
    parser.add_argument("--probe", required=True)
    parser.add_argument("--transcripts", required=True)
    if sys.argv[1:2] == ["--watchdog"]:
        watchdog(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4])
        return 0
    arguments = parser.parse_args()
    if os.geteuid() != 0:
        say("skipped: booting a container needs root")
        return 77
    missing = [tool for tool in ("debootstrap", "systemd-nspawn", "nsenter", "ip", "git",
                                 "dpkg-buildpackage") if shutil.which(tool) is None]
    if missing:
        say(f"FAIL: {', '.join(missing)} missing: run .ci/install-tools")
        return 1
    os.makedirs(arguments.work, exist_ok=True)
    scratch = tempfile.mkdtemp(prefix="run-", dir=arguments.work)
    state_path = os.path.join(arguments.work, f"state-{os.path.basename(scratch)}.json")
    state = {"scratch": scratch}
    write_state(state_path, state)
    guard = subprocess.Popen(  # pylint: disable=consider-using-with
        [sys.executable, "-B", os.path.abspath(__file__),
         "--watchdog", str(os.getpid()), str(booted.start_time(os.getpid())), state_path],
        start_new_session=True, stdin=subprocess.DEVNULL)
    # Stopped from outside (a timeout, Ctrl-C), the run still tears down.
    signal.signal(signal.SIGTERM, lambda number, frame: sys.exit(f"stopped by signal {number}"))
    failure = None
    try:
        run_all(arguments, scratch, state_path, state)
    except (HarnessError, booted.ContainerError, packages.PackageError,
            subprocess.SubprocessError, OSError) as error:
        failure = f"{type(error).__name__}: {error}"
        log = os.path.join(scratch, "nspawn.log")
        if os.path.exists(log):
            with open(log, encoding="utf-8", errors="replace") as boot:
                failure += "\n--- systemd-nspawn's log, its end:\n" + "".join(boot.readlines()[-40:])
    finally:
        stopping = time.monotonic()
        left = tear_down(state_path, state.get("live"))
        TIMINGS.append(f"stop {time.monotonic() - stopping:.1f} s")
        os.unlink(state_path)
        guard.kill()
        guard.wait()
    if left:
        failure = (failure or "") + f"\nleft behind after the container stopped: {left}"
    say("times: " + ", ".join(TIMINGS))
    if failure:
        say(f"FAIL: {failure}")
        return 1
    say("the container stopped: no process, mount, link or cgroup of it left")
    return 0


if __name__ == "__main__":
    sys.exit(main())
