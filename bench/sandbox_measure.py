"""What the game's sandbox costs a host under a real systemd: the package in
the booted test's Debian container (tests/harness/booted.py, of the suite
that --suite or MUD_BATTLE_BOOTED_SUITE names), its game unit copied twice,
`shipped` as installed and `floor` with no sandbox (the
rest kept), each behind a copy of the package's socket on a port of its own,
measured by turns from the host over the veth link: connect to the whole
menu one at a time (ROUNDS), bursts of 60 from 8 addresses (BURSTS), the
container's CPU time per connection from its cgroups' cpu.stat (PID 1, the
instances, the whole), and `systemd-analyze security --offline=true`. Then
the web unit as installed and with its sandbox reset: `systemctl start` to
the page's first answer, and connect to the whole menu over a WebSocket.

  PYTHONPATH=tests sandbox_measure.py --source TREE --work FOLDER [--deb PACKAGE]
      [--suite SUITE] [--rounds N] [--bursts N]

Needs root. Run by `bench/run sandbox`.
"""

import argparse
import asyncio
import http.client
import os
import shutil
import signal
import socket
import statistics
import sys
import tempfile
import time

from harness import booted, packages, texts, websocket_play
from harness.checks import HarnessError
from harness.clients import Client, pump
from harness.figures import percentile
from harness.front import over_telnet

UNITS = "/lib/systemd/system"
INSTALLED_UNIT = f"{UNITS}/mud-battle@.service"
INSTALLED_SOCKET = f"{UNITS}/mud-battle.socket"
WEB_UNIT = "mud-battle-web.service"
WEB_PORT = 8080
FIRST_PORT = 4100  # the variants' ports, inside the container's own network
BURST, BURST_SOURCES = 60, 8
STEP_SECONDS = 30  # for any one answer
BLOCK = 20  # connections of one variant between two readings of the CPU time
MENU_END = over_telnet(texts.MAIN_MENU_END.encode())
FAREWELL = over_telnet(texts.FAREWELL.encode())

# The settings of [Service] that are no part of the sandbox: every variant
# keeps them as the installed unit has them.
NOT_SANDBOX = ("ExecStart", "StandardInput", "StandardOutput", "StandardError", "IgnoreSIGPIPE",
               "RuntimeMaxSec", "MemoryMax", "MemorySwapMax", "TasksMax")


def key_of(line):
    return line.split("=", 1)[0]


def say(text):
    print(text, flush=True)


def load_average():
    """The host's load average over the last minute: other work beside the
    measurement."""
    with open("/proc/loadavg", encoding="ascii") as load:
        return load.read().split()[0]


class Unit:
    """A unit, split into what both variants keep and its sandbox."""

    def __init__(self, text):
        self.head, self.service, self.sandbox, self.tail = [], [], [], []
        section = None
        for line in text.splitlines():
            if not line.strip() or line.startswith(("#", ";")):
                continue
            if line.startswith("["):
                section = line.strip()
            if section == "[Install]":
                self.tail.append(line)
            elif section != "[Service]" or line.startswith("["):
                (self.head if section != "[Service]" else self.service).append(line)
            elif key_of(line) in NOT_SANDBOX or key_of(line).startswith(("Environment", "Restart")):
                self.service.append(line)
            else:
                self.sandbox.append(line)

    def with_sandbox(self, lines):
        return "\n".join([*self.head, *self.service, *lines, *self.tail]) + "\n"


# ---- the measurements

class Machine:
    """The booted container with the package installed, as the host sees
    it: its cgroups, its addresses, commands inside."""

    def __init__(self, container):
        self.container = container
        unified = next(path for path in container.cgroups
                       if os.path.exists(os.path.join(path, "cgroup.controllers")))
        self.cgroup = os.path.join(unified, "payload")
        self.sources = container.extra_addresses[:BURST_SOURCES]

    def usage(self, group=""):
        """CPU time of a cgroup of the container, in microseconds."""
        try:
            with open(os.path.join(self.cgroup, group, "cpu.stat"), encoding="ascii") as stat:
                return next(int(line.split()[1]) for line in stat if line.startswith("usage_usec "))
        except FileNotFoundError:
            return 0  # not made yet: nothing spent

    def running(self, variants):
        """The instances of the variants' units that are still there."""
        found = []
        for variant in variants:
            try:
                found += [name for name in os.listdir(os.path.join(self.cgroup, variant.slice))
                          if name.endswith(".service")]
            except FileNotFoundError:
                continue
        return found

    def quiet(self, variants):
        """Waits until every game has ended and its unit is gone, then a
        little more for PID 1 to finish with them."""
        deadline = time.monotonic() + STEP_SECONDS
        while left := self.running(variants):
            if time.monotonic() > deadline:
                raise booted.ContainerError(f"games still running: {left}")
            time.sleep(0.02)
        time.sleep(0.3)


class Variant:
    """One sandbox, served on a port of its own."""

    def __init__(self, index, name, lines):
        self.name = name
        self.lines = lines
        self.prefix = f"bench-{index}"
        self.port = FIRST_PORT + index
        # The slice systemd makes for the template's instances.
        self.slice = f"system.slice/system-{self.prefix.replace('-', chr(92) + 'x2d')}.slice"

    def install(self, machine, unit, socket_text):
        folder = machine.container.path("/etc/systemd/system")
        with open(os.path.join(folder, f"{self.prefix}@.service"), "w", encoding="utf-8") as written:
            written.write(unit.with_sandbox(self.lines))
        listen = [line for line in socket_text.splitlines() if line.startswith("ListenStream=")]
        if len(listen) != 1:
            raise booted.ContainerError(f"mud-battle.socket has {len(listen)} ListenStream= lines")
        with open(os.path.join(folder, f"{self.prefix}.socket"), "w", encoding="utf-8") as written:
            written.write(socket_text.replace(listen[0], f"ListenStream={self.port}")
                          .split("[Install]")[0])


def played_to_farewell(clients):
    """Each game is sent 0 and read to its farewell and the end of its
    connection."""
    for client in clients:
        client.queue(b"0\r\n")
    pump(clients, lambda: all(client.ended is not None for client in clients), STEP_SECONDS)
    unended = [client for client in clients if client.ended != "eof" or not client.received.endswith(FAREWELL)]
    if unended:
        raise HarnessError(f"{len(unended)} games did not end with the farewell: "
                           f"{bytes(unended[0].received[-200:])!r}")


def one_game(machine, variant, source):
    """Connect to the whole main menu: the seconds it took; then the game
    played to its farewell."""
    started = time.perf_counter()
    client = Client(socket.create_connection((machine.container.container_address, variant.port),
                                             timeout=STEP_SECONDS, source_address=(source, 0)))
    try:
        client.read_until(MENU_END, timeout=STEP_SECONDS)
        elapsed = time.perf_counter() - started
        played_to_farewell([client])
    finally:
        client.close()
    return elapsed


def burst(machine, variant):
    """BURST connections at once from BURST_SOURCES addresses: the seconds
    until every one has the whole main menu; then each game is played to its
    farewell."""
    clients = []
    started = time.perf_counter()
    try:
        for index in range(BURST):
            client = Client(socket.socket(socket.AF_INET, socket.SOCK_STREAM))
            clients.append(client)
            client.sock.bind((machine.sources[index % len(machine.sources)], 0))
            client.sock.connect_ex((machine.container.container_address, variant.port))
        pump(clients, lambda: all(MENU_END in client.received or client.ended for client in clients),
             STEP_SECONDS)
        elapsed = time.perf_counter() - started
        unserved = [client for client in clients if MENU_END not in client.received]
        if unserved:
            raise HarnessError(f"{len(unserved)} of a burst of {BURST} ended with no menu: "
                               f"{bytes(unserved[0].received)!r}")
        played_to_farewell(clients)
    finally:
        for client in clients:
            client.close()
    return elapsed


def measure(machine, variants, rounds, bursts):
    """Both variants by turns, so that whatever else the host does falls on
    both alike: blocks of BLOCK connections one at a time, a block of each in
    turn (who goes first changes each time), the CPU time of the container's
    cgroups read before and after each block; then a burst of each in turn,
    BURSTS times."""
    sources = machine.sources
    for variant in variants:  # warm the caches
        for index in range(5):
            one_game(machine, variant, sources[index % len(sources)])
    machine.quiet(variants)
    times = {variant.name: [] for variant in variants}
    spent = {variant.name: {"init.scope": 0, variant.slice: 0, "": 0} for variant in variants}
    for block in range(0, rounds, BLOCK):
        size = min(BLOCK, rounds - block)
        turn = block // BLOCK % len(variants)
        for variant in variants[turn:] + variants[:turn]:
            before = {group: machine.usage(group) for group in spent[variant.name]}
            for index in range(size):
                times[variant.name].append(one_game(machine, variant, sources[index % len(sources)]))
            machine.quiet(variants)
            for group, used in before.items():
                spent[variant.name][group] += machine.usage(group) - used
    burst_times = {variant.name: [] for variant in variants}
    for index in range(bursts):
        for variant in variants[index % len(variants):] + variants[:index % len(variants)]:
            burst_times[variant.name].append(burst(machine, variant))
            machine.quiet(variants)
    results = []
    for variant in variants:
        used = spent[variant.name]
        results.append({
            "name": variant.name,
            "median_ms": statistics.median(times[variant.name]) * 1e3,
            "p99_ms": percentile(times[variant.name], 0.99) * 1e3,
            "burst_s": statistics.median(burst_times[variant.name]),
            "burst_max_s": max(burst_times[variant.name]),
            "pid1_ms": used["init.scope"] / rounds / 1e3,
            "instance_ms": used[variant.slice] / rounds / 1e3,
            "all_ms": used[""] / rounds / 1e3, "exposure": exposure(machine, variant)})
    return results


def table(results):
    rows = ["| variant | connect to menu, median | p99 | burst of 60, median (slowest) "
            "| CPU per connection: PID 1 | the instance | the container | exposure |",
            "|---|---|---|---|---|---|---|---|"]
    for result in results:
        rows.append(f"| `{result['name']}` | {result['median_ms']:.1f} ms | {result['p99_ms']:.1f} ms "
                    f"| {result['burst_s']:.3f} s ({result['burst_max_s']:.3f} s) "
                    f"| {result['pid1_ms']:.2f} ms | {result['instance_ms']:.2f} ms "
                    f"| {result['all_ms']:.2f} ms | {result['exposure']} |")
    return "\n".join(rows)


def exposure(machine, variant):
    """How systemd-analyze security rates the variant's unit, offline."""
    report = machine.container.run(["systemd-analyze", "security", "--offline=true", "--no-pager",
                                    f"/etc/systemd/system/{variant.prefix}@.service"]).stdout
    found = [line.rsplit(": ", 1)[1].split()[0] for line in report.splitlines()
             if "Overall exposure level" in line]
    return found[0] if found else "?"


def prepare(machine):
    """The two variants' units in the container, their sockets listening."""
    with open(machine.container.path(INSTALLED_UNIT), encoding="utf-8") as installed:
        unit = Unit(installed.read())
    with open(machine.container.path(INSTALLED_SOCKET), encoding="utf-8") as installed:
        socket_text = installed.read()
    variants = [Variant(0, "floor", []), Variant(1, "shipped", unit.sandbox)]
    for variant in variants:
        variant.install(machine, unit, socket_text)
    machine.container.run(["systemctl", "daemon-reload"])
    machine.container.run(["systemctl", "start", *[f"{variant.prefix}.socket" for variant in variants]])
    return variants


# ---- the web bridge

def page_answers(address):
    connection = http.client.HTTPConnection(address, WEB_PORT, timeout=1)
    try:
        connection.request("GET", "/")
        return connection.getresponse().status == 200
    except OSError:
        return False
    finally:
        connection.close()


async def web_game(address):
    """Connect to the whole menu over a WebSocket: the seconds it took; then
    the game played to its farewell."""
    bridge = type("Bridge", (), {"ws_url": f"ws://{address}:{WEB_PORT}/",
                                 "origin": f"http://{address}:{WEB_PORT}"})
    started = time.perf_counter()
    client = await websocket_play.connect(bridge)
    async for line in client:
        if line == texts.MAIN_MENU_LINES[-1]:
            break
    elapsed = time.perf_counter() - started
    lines = await websocket_play.play(client, ["0"])
    if not lines or lines[-1] != texts.FAREWELL_LINE:
        raise booted.ContainerError(f"no farewell over the WebSocket: {lines[-3:]!r}")
    return elapsed


def measure_web(machine, rounds):
    """The web unit as installed and with its sandbox reset, by turns: the
    start to the page's first answer, five times each, and ROUNDS games."""
    container = machine.container
    with open(container.path(f"{UNITS}/{WEB_UNIT}"), encoding="utf-8") as installed:
        unit = Unit(installed.read())
    override = container.path(f"/etc/systemd/system/{WEB_UNIT}")
    address = container.container_address
    starts = {"shipped": [], "floor": []}
    games = {"shipped": [], "floor": []}
    try:
        for index in range(5 * 2):
            name = ("shipped", "floor")[index % 2]
            with open(override, "w", encoding="utf-8") as written:
                written.write(unit.with_sandbox(unit.sandbox if name == "shipped" else []))
            container.run(["systemctl", "daemon-reload"])
            container.run(["systemctl", "stop", WEB_UNIT])
            # Ten starts in a few seconds are past the unit's start limit
            # (systemd's default, five in 10 s); each start here is wanted.
            container.run(["systemctl", "reset-failed", WEB_UNIT])
            started = time.perf_counter()
            container.run(["systemctl", "start", WEB_UNIT])
            deadline = time.monotonic() + STEP_SECONDS
            while not page_answers(address):
                if time.monotonic() > deadline:
                    raise booted.ContainerError(f"{WEB_UNIT} ({name}) serves no page")
                time.sleep(0.005)
            starts[name].append(time.perf_counter() - started)
            for _ in range(rounds // 5):
                games[name].append(asyncio.run(web_game(address)))
    finally:
        if os.path.exists(override):
            os.unlink(override)
        container.run(["systemctl", "daemon-reload"])
        container.run(["systemctl", "reset-failed", WEB_UNIT])
        container.run(["systemctl", "restart", WEB_UNIT])
    rows = ["| web unit | start to the page's first answer, median | connect to menu over a "
            "WebSocket, median | p99 |", "|---|---|---|---|"]
    for name in ("floor", "shipped"):
        rows.append(f"| `{name}` | {statistics.median(starts[name]) * 1e3:.0f} ms "
                    f"| {statistics.median(games[name]) * 1e3:.1f} ms "
                    f"| {percentile(games[name], 0.99) * 1e3:.1f} ms |")
    return "\n".join(rows)


# ---- the container

def boot(arguments, scratch):
    """The container, the package built (or given) to install in it."""
    deb = arguments.deb
    if deb is None:
        say("building the package from the tree")
        deb = packages.Build(arguments.source, scratch, "bench", jobs=os.cpu_count() or 2).start().result()
    booted.fresh_root(os.path.join(scratch, "root"), say, arguments.suite)
    container = booted.on_free_subnet(os.path.join(scratch, "root"), f"mud-bench-{os.getpid()}",
                                      os.path.join(scratch, "nspawn.log"), BURST_SOURCES)
    return container, deb


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n", 1)[0])
    parser.add_argument("--source", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--deb")
    parser.add_argument("--suite", choices=booted.SUITES,
                        help=f"the Debian suite booted (MUD_BATTLE_BOOTED_SUITE, else {booted.SUITES[0]})")
    parser.add_argument("--rounds", type=int, default=200)
    parser.add_argument("--bursts", type=int, default=5)
    arguments = parser.parse_args()
    if os.geteuid() != 0:
        raise SystemExit("sandbox_measure.py: booting a container needs root")
    os.makedirs(arguments.work, exist_ok=True)
    scratch = tempfile.mkdtemp(prefix="sandbox-", dir=arguments.work)
    signal.signal(signal.SIGTERM, lambda number, frame: sys.exit(f"stopped by signal {number}"))
    container = None
    try:
        container, deb = boot(arguments, scratch)
        container.start()
        shutil.copy(deb, container.path("/root/"))
        container.run(["apt-get", "install", "-y", "-q", f"/root/{os.path.basename(deb)}"])
        container.run(["systemctl", "enable", "--now", WEB_UNIT])
        machine = Machine(container)
        variants = prepare(machine)
        say(f"{os.path.basename(deb)} in a booted {container.described()}; "
            f"{os.cpu_count()} cores, load average {load_average()}; "
            f"{arguments.rounds} connections one at a time, {arguments.bursts} bursts of {BURST} "
            f"from {BURST_SOURCES} addresses")
        say("")
        say(table(measure(machine, variants, arguments.rounds, arguments.bursts)))
        say(f"(load average at the end {load_average()})")
        say("")
        say(measure_web(machine, arguments.rounds))
    finally:
        if container is not None:
            container.stop()
            left = container.leftovers()
            if left:
                say(f"left behind: {left}")
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
