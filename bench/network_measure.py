"""Measures the game served one per connection by systemd-socket-activate on
loopback, as the socket unit serves it:

- connect -> whole main menu, for the game and for the floor program writing
  the same menu lines through the same activation, alternated in one run:
  one connection at a time, and 1,000 connections at once;
- 1,000 concurrent sessions, each playing a short game choice by choice: the
  share that completes, connect -> whole menu, and send choice -> whole
  answer (median and 99th percentile);
- the private memory of one session, from /proc/PID/smaps_rollup.

Usage, with the tests' harness on PYTHONPATH (PYTHONPATH=tests from the source tree):
  network_measure.py GAME FLOOR MENU_FILE NODELAY_MODULE [ROUNDS]

Each is measured twice: as systemd-socket-activate serves it, and with
the module NODELAY_MODULE preloaded, which sets TCP_NODELAY on the
connection as the socket unit's NoDelay=yes does.
Every figure comes from the run itself; nothing here is a test."""

import multiprocessing
import os
import resource
import socket
import statistics
import sys
import time

from harness import proc
from harness.clients import FAREWELL, MAIN_MENU, PROMPT_ENDS, Client, pump
from harness.figures import percentile
from harness.pipe import played_on_pipe
from harness.ports import LOOPBACK
from harness.served import ServedGame

SESSIONS = 1000
ONE_AT_A_TIME = 300  # connections of each program, alternated
# Each choice is answered with a screen that ends at a prompt, whatever the
# rolls: status, the rules, begin, easy, dragon, three defences (the halved
# strikes cannot kill), status, leave the fight, exit.
CHOICES = [b"2\n", b"3\n", b"1\n", b"1\n", b"4\n", b"4\n", b"4\n", b"4\n", b"2\n", b"0\n", b"0\n"]
MEMORY_SAMPLES = 20
WORKERS = max(1, min(8, (os.cpu_count() or 2) // 2))


def now():
    return time.monotonic()  # one clock for every process of the measuring side


def summary(values):
    """Median and 99th percentile in milliseconds."""
    return (f"median {statistics.median(values) * 1e3:8.3f} ms, "
            f"p99 {percentile(values, 0.99) * 1e3:8.3f} ms")


def open_connection(port):
    """Starts a connection without waiting for it; the time it was asked."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setblocking(False)
    started = now()
    sock.connect_ex((LOOPBACK, port))
    return sock, started


class MenuClient(Client):
    """Waits for the whole main menu and notes when it was complete."""

    def __init__(self, sock, started):
        super().__init__(sock)
        self.started = started
        self.menu_at = None

    def on_readable(self):
        super().on_readable()
        if self.menu_at is None and len(self.received) >= len(MAIN_MENU):
            self.menu_at = now()


class SessionClient(MenuClient):
    """Plays CHOICES one by one, each once the last answer is whole."""

    def __init__(self, sock, started):
        super().__init__(sock, started)
        self.next_choice = 0
        self.sent_at = None
        self.answer_latencies = []
        self.complete = False

    def on_readable(self):
        had_menu = self.menu_at is not None
        had = len(self.received)
        super().on_readable()
        if len(self.received) == had:
            pass  # the end of the connection, or nothing yet
        elif not had_menu and self.menu_at is not None:
            self.choose()
        elif self.sent_at is not None and self.next_choice < len(CHOICES) and \
                self.received.endswith(PROMPT_ENDS):
            self.answer_latencies.append(now() - self.sent_at)
            self.choose()
        elif self.next_choice == len(CHOICES) and self.sent_at is not None and \
                self.received.endswith(FAREWELL):
            self.answer_latencies.append(now() - self.sent_at)
            self.sent_at = None
        if self.ended == "eof":
            self.complete = self.received.endswith(FAREWELL) and \
                len(self.answer_latencies) == len(CHOICES)

    def choose(self):
        self.sent_at = now()
        self.queue(CHOICES[self.next_choice])
        self.next_choice += 1


def at_once(batch, served, total):
    """Runs `batch(port, count, start_at)` in WORKERS processes of the
    measuring side, `total` connections in all, all starting together: one
    Python loop serving a thousand sockets would add its own queueing."""
    counts = [total // WORKERS + (i < total % WORKERS) for i in range(WORKERS)]
    start_at = now() + 1.0
    with multiprocessing.get_context("fork").Pool(WORKERS) as pool:
        return pool.starmap(batch, [(served.port, count, start_at) for count in counts])


def wait_until(moment):
    time.sleep(max(0.0, moment - now()))


def menus_batch(port, count, start_at):
    """Connect -> whole menu of `count` connections opened together."""
    wait_until(start_at)
    clients = [MenuClient(*open_connection(port)) for _ in range(count)]
    try:
        pump(clients, lambda: all(c.menu_at or c.ended for c in clients), timeout=300)
    finally:
        for client in clients:
            client.close()
    missing = sum(c.menu_at is None for c in clients)
    if missing:
        raise RuntimeError(f"{missing} of {count} connections got no whole menu")
    return [c.menu_at - c.started for c in clients]


def menus_at_once(served, total):
    return [latency for batch in at_once(menus_batch, served, total) for latency in batch]


def menu_once(served):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.settimeout(60)
    started = now()
    sock.connect((LOOPBACK, served.port))
    received = b""
    while len(received) < len(MAIN_MENU):
        data = sock.recv(4096)
        if not data:
            break
        received += data
    took = now() - started
    sock.close()
    if received != MAIN_MENU:
        raise RuntimeError(f"not the menu: {received!r}")
    return took


def settle(served, timeout=120):
    """Waits until the games of the last round have ended."""
    deadline = time.monotonic() + timeout
    while served.running_games() and time.monotonic() < deadline:
        time.sleep(0.05)


def sessions_batch(port, count, start_at):
    wait_until(start_at)
    clients = [SessionClient(*open_connection(port)) for _ in range(count)]
    try:
        pump(clients, lambda: all(c.ended for c in clients), timeout=300)
    finally:
        for client in clients:
            client.close()
    complete = sum(c.complete for c in clients)
    menus = [c.menu_at - c.started for c in clients if c.menu_at]
    answers = [latency for c in clients for latency in c.answer_latencies]
    return complete, menus, answers, now() - start_at


def sessions_at_once(served):
    batches = at_once(sessions_batch, served, SESSIONS)
    return (sum(b[0] for b in batches), max(b[3] for b in batches),
            [x for b in batches for x in b[1]], [x for b in batches for x in b[2]])


def one_session(served):
    """A session alone: choice -> whole answer without any load."""
    client = SessionClient(*open_connection(served.port))
    try:
        pump([client], lambda: client.ended)
    finally:
        client.close()
    return client.answer_latencies


def private_memory(served):
    """smaps_rollup of games waiting at the combat menu, in KiB."""
    clients = [Client(served.connect(), b"1\n1\n4\n") for _ in range(MEMORY_SAMPLES)]
    try:
        pump(clients, lambda: all(c.received.endswith(PROMPT_ENDS[3]) for c in clients))
        fields = {}
        for client in clients:
            for name, value in proc.memory(served.game_of(client.sock)).items():
                fields.setdefault(name, []).append(value)
        return {name: statistics.median(values) for name, values in fields.items()}
    finally:
        for client in clients:
            client.close()


def compare_menus(programs, measure, what):
    """`measure` of the game and of the floor, alternated: who goes first
    changes every round."""
    got = {name: [] for name in programs}
    for i, _ in enumerate(iter(lambda: len(got["game"]) < measure.count, False)):
        for name in (("game", "floor") if i % 2 == 0 else ("floor", "game")):
            got[name] += measure(programs[name])
            settle(programs[name])
    print(f"  connect -> whole menu, {what}:")
    for name, values in got.items():
        print(f"    {name:5}: {summary(values)}")
    print(f"    ratio game/floor of the medians: "
          f"{statistics.median(got['game']) / statistics.median(got['floor']):.3f}")


def measure_as(label, game, floor, menu_file, preload, rounds):
    print(f"\n== {label}")
    with ServedGame(game, preload=preload) as served_game, \
            ServedGame(floor, args=[menu_file], preload=preload) as served_floor:
        programs = {"game": served_game, "floor": served_floor}

        def one(served):
            return [menu_once(served)]
        one.count = ONE_AT_A_TIME
        compare_menus(programs, one, f"one connection at a time ({ONE_AT_A_TIME} each)")

        def together(served):
            return menus_at_once(served, SESSIONS)
        together.count = rounds * SESSIONS
        compare_menus(programs, together,
                      f"{SESSIONS} connections at once ({rounds} rounds each)")

        alone = [x for _ in range(ONE_AT_A_TIME // len(CHOICES)) for x in one_session(served_game)]
        settle(served_game)
        print(f"  choice -> whole answer, one session at a time ({len(alone)} answers):"
              f" {summary(alone)}")
        print(f"  {SESSIONS} concurrent sessions of {len(CHOICES)} choices each, driven by"
              f" {WORKERS} client processes:")
        all_menus, all_answers, completed = [], [], 0
        for i in range(rounds):
            complete, took, menus, answers = sessions_at_once(served_game)
            settle(served_game)
            print(f"    round {i + 1}: {complete}/{SESSIONS} complete in {took:.2f} s;"
                  f" connect -> menu {summary(menus)};"
                  f" choice -> answer {summary(answers)}")
            all_menus += menus
            all_answers += answers
            completed += complete
        print(f"    all rounds: {completed}/{rounds * SESSIONS} complete;"
              f" connect -> menu {summary(all_menus)}; choice -> answer {summary(all_answers)}")

        memory = private_memory(served_game)
        print(f"  memory of one session at the combat menu (median of {MEMORY_SAMPLES}, KiB): " +
              ", ".join(f"{name} {memory[name]:g}"
                        for name in ("Rss", "Pss", "Private_Clean", "Private_Dirty")))
        settle(served_game)
        left = served_game.running_games() + served_floor.running_games()
        if left:
            raise RuntimeError(f"games still running: {left}")


def main():
    game, floor, menu_file, nodelay = sys.argv[1:5]
    rounds = int(sys.argv[5]) if len(sys.argv) > 5 else 5
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4 * SESSIONS)), hard))
    if played_on_pipe(game, b"0\n") != MAIN_MENU + FAREWELL:
        raise RuntimeError("the game's menu is not the one measured")
    with open(menu_file, "rb") as menu:
        if menu.read() != MAIN_MENU:
            raise RuntimeError(f"{menu_file} is not the main menu")

    print(f"cores: {os.cpu_count()}, {' '.join(os.uname()[2:5:2])}, load average at start:"
          f" {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    measure_as("as systemd-socket-activate serves it (Nagle's algorithm on)",
               game, floor, menu_file, None, rounds)
    measure_as("with TCP_NODELAY on the connection, as the socket unit's NoDelay=yes",
               game, floor, menu_file, nodelay, rounds)
    print(f"\nload average at the end: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()
