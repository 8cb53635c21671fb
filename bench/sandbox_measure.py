"""What the game's sandbox costs a host, measured under a real systemd: the
package installed in a minimal Debian 12 booted under systemd-nspawn (the
booted test's container, tests/booted/container.py), its socket enabled, and
the game's unit replaced in turn by each variant below (a unit of the same
name in /etc/systemd/system, daemon-reload). For each variant, from the host
over the veth link:

- connect to the whole main menu, one connection at a time (then 0 and the
  farewell): median and p99 of ROUNDS connections;
- a burst of 60 connections from 8 addresses at once, until each has the
  whole menu: median and slowest of BURSTS bursts;
- the CPU time the container spends per connection of the one-at-a-time
  run, from the cgroups' cpu.stat: PID 1 (init.scope, which forks and
  tracks every instance), the instances themselves (their slice: the
  sandbox's set-up in the forked child, then the game), and the container
  as a whole (PID 1, the instances, the journal and the rest).

A variant is the installed unit with its sandbox replaced: the lines of
[Service] that are not the game's command line, its console, its run-time
cap and its resource caps (NOT_SANDBOX) are dropped, and the variant's own
put in their place. `floor` keeps none of them, `shipped` all of the
installed unit's, `before` those of the unit the package shipped up to 1.1.0
(BEFORE), and the rest add or take away one group of settings at a time.

  PYTHONPATH=tests sandbox_measure.py --source TREE --work FOLDER [--deb PACKAGE]
      [--rounds N] [--bursts N] [--list] [VARIANT...]

Needs root. Run by bench/run sandbox, or by hand; with no variant named, it
measures those of DEFAULT_VARIANTS.
"""

import argparse
import json
import os
import selectors
import shutil
import signal
import socket
import statistics
import sys
import tempfile
import time

from harness import texts
from harness.figures import percentile
from harness.front import over_telnet

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "booted"))
# pylint: disable=wrong-import-position
import container as booted  # noqa: E402
import packages  # noqa: E402

UNIT_NAME = "mud-battle@.service"
INSTALLED_UNIT = f"/lib/systemd/system/{UNIT_NAME}"
INSTALLED_SOCKET = "/lib/systemd/system/mud-battle.socket"
FIRST_PORT = 4100  # the variants' ports, inside the container's own network
BURST, BURST_SOURCES = 60, 8
STEP_SECONDS = 30  # for any one answer
MENU_END = over_telnet(texts.MAIN_MENU_END.encode())
FAREWELL = over_telnet(texts.FAREWELL.encode())

# The settings of [Service] that are no part of the sandbox: every variant
# keeps them as the installed unit has them.
NOT_SANDBOX = ("ExecStart", "StandardInput", "StandardOutput", "StandardError", "IgnoreSIGPIPE",
               "RuntimeMaxSec", "MemoryMax", "MemorySwapMax", "TasksMax")

# The sandbox of the unit as the package shipped it up to 1.1.0.
BEFORE = """
DynamicUser=yes
PrivateUsers=yes
PrivateNetwork=yes
RestrictAddressFamilies=none
IPAddressDeny=any
PrivateMounts=yes
PrivateIPC=yes
PrivateDevices=yes
ProtectSystem=strict
ProtectHome=yes
ProtectKernelTunables=yes
ProtectKernelModules=yes
ProtectKernelLogs=yes
ProtectControlGroups=yes
ProtectClock=yes
ProtectHostname=yes
ProtectProc=invisible
ProcSubset=pid
NoNewPrivileges=yes
CapabilityBoundingSet=
AmbientCapabilities=
RestrictSUIDSGID=yes
RestrictNamespaces=yes
RestrictRealtime=yes
LockPersonality=yes
MemoryDenyWriteExecute=yes
KeyringMode=private
UMask=0077
SystemCallArchitectures=native
SystemCallFilter=@system-service
SystemCallFilter=~@privileged @resources
SystemCallErrorNumber=EPERM
""".strip().splitlines()

# The groups of settings that the one-at-a-time variants add to the floor
# (`+NAME`) or take from the shipped unit (`-NAME`): the settings of the
# unit in force, shipped or before, whose names are listed.
GROUPS = {
    "user": ("DynamicUser", "User", "Group"),
    "users": ("PrivateUsers",),
    "network": ("PrivateNetwork",),
    "families": ("RestrictAddressFamilies",),
    "firewall": ("IPAddressDeny",),
    "mounts": ("PrivateMounts",),
    "ipc": ("PrivateIPC",),
    "tmp": ("PrivateTmp",),
    "devices": ("PrivateDevices",),
    "root": ("TemporaryFileSystem", "BindReadOnlyPaths", "RootDirectory", "MountAPIVFS"),
    "system": ("ProtectSystem", "ProtectHome"),
    "kernel": ("ProtectKernelTunables", "ProtectKernelModules", "ProtectKernelLogs",
               "ProtectControlGroups"),
    "clock": ("ProtectClock",),
    "hostname": ("ProtectHostname",),
    "proc": ("ProtectProc", "ProcSubset"),
    "privileges": ("NoNewPrivileges", "CapabilityBoundingSet", "AmbientCapabilities"),
    "restrict": ("RestrictSUIDSGID", "RestrictNamespaces", "RestrictRealtime",
                 "LockPersonality", "MemoryDenyWriteExecute"),
    "syscalls": ("SystemCallArchitectures", "SystemCallFilter", "SystemCallErrorNumber"),
    "misc": ("KeyringMode", "UMask", "RemoveIPC"),
}

DEFAULT_VARIANTS = ("floor", "before", "shipped")


def say(text):
    print(text, flush=True)


def key_of(line):
    return line.split("=", 1)[0]


class Unit:
    """The installed unit, split into what every variant keeps and its
    sandbox."""

    def __init__(self, text):
        self.head, self.service, self.sandbox = [], [], []
        section = None
        for line in text.splitlines():
            if not line.strip() or line.startswith(("#", ";")):
                continue
            if line.startswith("["):
                section = line.strip()
                if section != "[Service]":
                    self.head.append(line)
                continue
            if section != "[Service]":
                self.head.append(line)
            elif key_of(line) in NOT_SANDBOX:
                self.service.append(line)
            else:
                self.sandbox.append(line)

    def with_sandbox(self, lines):
        return "\n".join([*self.head, "[Service]", *self.service, *lines]) + "\n"


def variant_lines(unit, name):
    """The sandbox of a variant: floor, shipped, before; +GROUP (the floor and
    the shipped unit's settings of GROUP), -GROUP (the shipped unit less
    them), before+GROUP, before-GROUP; or settings given whole, one
    `Key=value` a `;` apart (`=Key=value;Key=value`)."""
    if name.startswith("="):
        return [line for line in name[1:].split(";") if line]
    if name in ("floor", "shipped", "before"):
        return {"floor": [], "shipped": unit.sandbox, "before": BEFORE}[name]
    base, sign, group = name.rpartition("+") if "+" in name else name.rpartition("-")
    if group not in GROUPS or base not in ("", "shipped", "before"):
        raise SystemExit(f"sandbox_measure.py: no variant {name!r} (--list lists them)")
    lines = BEFORE if base == "before" else unit.sandbox
    picked = [line for line in lines if key_of(line) in GROUPS[group]]
    if sign == "+":
        return picked
    return [line for line in lines if key_of(line) not in GROUPS[group]]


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
    """One sandbox, served on a port of its own by a copy of the package's
    socket (bench-N.socket and bench-N@.service in /etc/systemd/system), so
    that all variants can be measured by turns."""

    def __init__(self, index, name, lines):
        self.name = name
        self.lines = lines
        self.prefix = f"bench-{index}"
        self.port = FIRST_PORT + index
        # The slice systemd makes for the template's instances.
        self.slice = f"system.slice/system-{self.prefix.replace('-', chr(92) + 'x2d')}.slice"
        self.results = {}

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


def receive_until(sock, marker):
    received = bytearray()
    while marker not in received:
        data = sock.recv(1 << 16)
        if not data:
            raise booted.ContainerError(f"the connection ended before {marker!r}: {bytes(received)!r}")
        received += data
    return received


def read_farewell(sock):
    rest = bytearray()
    while data := sock.recv(1 << 16):
        rest += data
    if not rest.endswith(FAREWELL):
        raise booted.ContainerError(f"no farewell: {bytes(rest[-200:])!r}")


def one_game(machine, variant, source):
    """Connect to the whole main menu: the seconds it took; then the game
    played to its farewell."""
    started = time.perf_counter()
    with socket.create_connection((machine.container.container_address, variant.port),
                                  timeout=STEP_SECONDS, source_address=(source, 0)) as sock:
        receive_until(sock, MENU_END)
        elapsed = time.perf_counter() - started
        sock.sendall(b"0\r\n")
        read_farewell(sock)
    return elapsed


def burst(machine, variant):
    """BURST connections at once from BURST_SOURCES addresses: the seconds
    until every one has the whole main menu; then each says 0 and reads to
    its farewell."""
    selector = selectors.DefaultSelector()
    sockets = []
    started = time.perf_counter()
    for index in range(BURST):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setblocking(False)
        sock.bind((machine.sources[index % len(machine.sources)], 0))
        sock.connect_ex((machine.container.container_address, variant.port))
        sockets.append(sock)
        selector.register(sock, selectors.EVENT_READ, bytearray())
    waiting = len(sockets)
    deadline = time.monotonic() + STEP_SECONDS
    try:
        while waiting:
            if time.monotonic() > deadline:
                raise booted.ContainerError(f"{waiting} of a burst of {BURST} have no menu")
            for key, _ in selector.select(timeout=1):
                data = key.fileobj.recv(1 << 16)
                if not data:
                    raise booted.ContainerError(f"a connection of the burst ended: {bytes(key.data)!r}")
                key.data.extend(data)
                if MENU_END in key.data:
                    selector.unregister(key.fileobj)
                    waiting -= 1
        elapsed = time.perf_counter() - started
        for sock in sockets:
            sock.setblocking(True)
            sock.settimeout(STEP_SECONDS)
            sock.sendall(b"0\r\n")
        for sock in sockets:
            read_farewell(sock)
    finally:
        for sock in sockets:
            sock.close()
        selector.close()
    return elapsed


def measure(machine, variants, rounds, bursts):
    """Every variant by turns: a connection of each in turn (who goes first
    moves on each round), then a burst of each in turn; then the CPU time of
    each alone, ROUNDS connections one at a time."""
    sources = machine.sources
    everyone = variants
    for variant in variants:  # warm caches; a variant that cannot start a game fails here
        for index in range(5):
            one_game(machine, variant, sources[index % len(sources)])
    machine.quiet(everyone)
    times = {variant.name: [] for variant in variants}
    for index in range(rounds):
        turn = variants[index % len(variants):] + variants[:index % len(variants)]
        for variant in turn:
            times[variant.name].append(one_game(machine, variant, sources[index % len(sources)]))
    machine.quiet(everyone)
    burst_times = {variant.name: [] for variant in variants}
    for index in range(bursts):
        for variant in variants[index % len(variants):] + variants[:index % len(variants)]:
            burst_times[variant.name].append(burst(machine, variant))
            machine.quiet(everyone)
    for variant in variants:
        before = {group: machine.usage(group) for group in ("init.scope", variant.slice, "")}
        for index in range(rounds):
            one_game(machine, variant, sources[index % len(sources)])
        machine.quiet(everyone)
        spent = {group: (machine.usage(group) - used) / rounds for group, used in before.items()}
        variant.results = {
            "name": variant.name, "lines": variant.lines,
            "median_ms": statistics.median(times[variant.name]) * 1e3,
            "p99_ms": percentile(times[variant.name], 0.99) * 1e3,
            "burst_s": statistics.median(burst_times[variant.name]),
            "burst_max_s": max(burst_times[variant.name]),
            "pid1_ms": spent["init.scope"] / 1e3, "instance_ms": spent[variant.slice] / 1e3,
            "all_ms": spent[""] / 1e3}
        say(table([variant.results]).splitlines()[-1])
    return [variant.results for variant in variants]


def table(results):
    rows = ["| variant | connect to menu, median | p99 | burst of 60, median (slowest) "
            "| CPU per connection: PID 1 | the instance | the container |",
            "|---|---|---|---|---|---|---|"]
    for result in results:
        rows.append(f"| `{result['name']}` | {result['median_ms']:.1f} ms | {result['p99_ms']:.1f} ms "
                    f"| {result['burst_s']:.3f} s ({result['burst_max_s']:.3f} s) "
                    f"| {result['pid1_ms']:.2f} ms | {result['instance_ms']:.2f} ms "
                    f"| {result['all_ms']:.2f} ms |")
    return "\n".join(rows)


def prepare(machine, names):
    """The variants' units in the container, their sockets listening."""
    with open(machine.container.path(INSTALLED_UNIT), encoding="utf-8") as installed:
        unit = Unit(installed.read())
    with open(machine.container.path(INSTALLED_SOCKET), encoding="utf-8") as installed:
        socket_text = installed.read()
    variants = [Variant(index, name, variant_lines(unit, name)) for index, name in enumerate(names)]
    for variant in variants:
        variant.install(machine, unit, socket_text)
    machine.container.run(["systemctl", "daemon-reload"])
    machine.container.run(["systemctl", "start", *[f"{variant.prefix}.socket" for variant in variants]])
    return variants


# ---- the container

def boot(arguments, scratch):
    """The container booted, the package installed and its socket enabled."""
    deb = arguments.deb
    if deb is None:
        say("building the package from the tree")
        deb = packages.Build(arguments.source, scratch, "bench", jobs=os.cpu_count() or 2).start().result()
    cache = os.environ.get("MUD_BATTLE_BOOTED_CACHE", booted.DEFAULT_CACHE)
    cached, lock = booted.cached_root(cache, say)
    try:
        booted.copy_root(cached, os.path.join(scratch, "root"))
    finally:
        lock.close()
    prefix = booted.free_subnet()
    container = booted.Container(os.path.join(scratch, "root"), f"mud-bench-{os.getpid()}",
                                 os.path.join(scratch, "nspawn.log"), host_address=f"{prefix}1",
                                 container_address=f"{prefix}100",
                                 extra_addresses=[f"{prefix}{n}" for n in range(2, 2 + BURST_SOURCES)])
    return container, deb


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n", 1)[0])
    parser.add_argument("--source", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--deb")
    parser.add_argument("--rounds", type=int, default=300)
    parser.add_argument("--bursts", type=int, default=7)
    parser.add_argument("--json", help="also write the results here")
    parser.add_argument("variants", nargs="*")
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
        machine = Machine(container)
        variants = prepare(machine, arguments.variants or DEFAULT_VARIANTS)
        say(f"{os.path.basename(deb)} in a booted Debian 12, "
            f"{container.run(['systemctl', '--version']).stdout.splitlines()[0]}; "
            f"{arguments.rounds} connections one at a time, {arguments.bursts} bursts of {BURST} "
            f"from {BURST_SOURCES} addresses")
        results = measure(machine, variants, arguments.rounds, arguments.bursts)
        say("")
        say(table(results))
        if arguments.json:
            with open(arguments.json, "w", encoding="utf-8") as written:
                json.dump(results, written, indent=1)
    finally:
        if container is not None:
            container.stop()
            left = container.leftovers()
            if left:
                say(f"left behind: {left}")
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
