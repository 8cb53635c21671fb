"""The served game on the telnet port, through the service's own command line
(ExecStart= of its unit, the installed program's path replaced by the built
one) behind systemd-socket-activate --accept --inetd on a loopback port, as
the socket unit serves it, with TCP_NODELAY set as its NoDelay=yes does:

- connect -> whole main menu, one connection at a time, against the floor
  program writing the same menu lines (in CR LF, as the served game sends
  them) through the same activation, alternated connection by connection
  (who goes first changes every round);
- SESSIONS sessions at once, each a scripted game of its own, the clock frozen:
  how many got exactly the bare game's lines on a pipe (in CR LF), and how
  long the whole took;
- the memory of one idle session at the main menu: Private_Dirty (and Rss,
  Pss) of its process, the median of SAMPLES.

  PYTHONPATH=tests telnet_measure.py NODELAY FROZEN_CLOCK FLOOR GAME GENERATOR \\
      CONNECTIONS SESSIONS SAMPLES UNIT SERVED MENU_FILE

CONNECTIONS one at a time each way for the menu; SERVED is the built program
the unit's ExecStart= names; MENU_FILE the main menu in CR LF. Run by
`bench/run telnet`, which builds the release programs first. Every figure
comes from the run itself; nothing here is a test."""

import multiprocessing
import os
import resource
import socket
import statistics
import sys
import time

from harness import proc
from harness.clients import Client, pump
from harness.figures import percentile
from harness.pipe import played_on_pipe, scripted_game
from harness.ports import LOOPBACK
from harness.served import ServedGame
from harness.units import service_command

SESSION_TURNS = 40
WORKERS = max(1, min(8, (os.cpu_count() or 2) // 2))


class Side:
    """The game as its unit serves it, and what its connections get."""

    def __init__(self, unit, served, menu_file):
        self.command = service_command(unit, [served])
        with open(menu_file, "rb") as menu:
            self.menu = menu.read()
        self.menu_file = menu_file

    @staticmethod
    def wire(text):
        return text.replace(b"\n", b"\r\n")


def connect_to_menu(served, menu):
    started = time.perf_counter()
    client = Client(served.connect())
    client.read_until(menu)
    took = time.perf_counter() - started
    client.close()
    return took


def settle(served, timeout=120):
    """Waits until the games of the last connections have ended."""
    deadline = time.monotonic() + timeout
    while served.running_games() and time.monotonic() < deadline:
        time.sleep(0.01)


def summary(values):
    return (f"median {statistics.median(values) * 1e3:7.3f} ms, "
            f"p99 {percentile(values, 0.99) * 1e3:7.3f} ms")


def menus(side, floor, nodelay, rounds):
    """Connect -> whole menu of the side and of the floor, alternated."""
    times = {"served": [], "floor": []}
    with ServedGame(side.command[0], side.command[1:], preload=nodelay) as served, \
            ServedGame(floor, [side.menu_file], preload=nodelay) as floored:
        programs = {"served": served, "floor": floored}
        for _warm_up in range(20):
            for program in programs.values():
                connect_to_menu(program, side.menu)
                settle(program)
        for round_number in range(rounds):
            for name in (("served", "floor") if round_number % 2 == 0 else ("floor", "served")):
                times[name].append(connect_to_menu(programs[name], side.menu))
                settle(programs[name])
    ratio = statistics.median(times["served"]) / statistics.median(times["floor"])
    print(f"  connect -> whole main menu, one at a time, {rounds} each:")
    print(f"    served: {summary(times['served'])}")
    print(f"    floor:  {summary(times['floor'])}")
    print(f"    ratio served/floor of the medians: {ratio:.3f}")


def sessions_batch(port, jobs, start_at):
    """Plays `jobs` (script, expected) at once; how many came exact."""
    time.sleep(max(0.0, start_at - time.monotonic()))
    clients = []
    for script, _ in jobs:
        client = Client(socket.create_connection((LOOPBACK, port)))
        client.queue(script)
        clients.append(client)
    try:
        pump(clients, lambda: all(c.ended for c in clients), timeout=600)
    finally:
        for client in clients:
            client.close()
    return sum(bytes(c.received) == expected and c.ended == "eof"
               for c, (_, expected) in zip(clients, jobs))


def sessions(side, game, generator, clock, nodelay, count, rounds):
    """`count` scripted games at once, each checked whole against the pipe."""
    jobs = []
    for seed in range(1, count + 1):
        script = scripted_game(generator, SESSION_TURNS, seed)
        jobs.append((side.wire(script), side.wire(played_on_pipe(game, script, clock))))
    preload = f"{nodelay}:{clock}"
    print(f"  {count} sessions at once, {SESSION_TURNS} turns each, in {WORKERS} client "
          "processes:")
    with ServedGame(side.command[0], side.command[1:], preload=preload) as served:
        for round_number in range(rounds):
            shares = [jobs[i::WORKERS] for i in range(WORKERS)]
            start_at = time.monotonic() + 1.0
            with multiprocessing.get_context("fork").Pool(WORKERS) as pool:
                exact = sum(pool.starmap(sessions_batch,
                                         [(served.port, share, start_at) for share in shares]))
            took = time.monotonic() - start_at
            settle(served)
            print(f"    round {round_number + 1}: {exact}/{count} exact in {took:.2f} s")


def idle_memory(side, samples):
    """Private_Dirty, Rss and Pss of one session's game waiting at the main
    menu, the median of `samples` sessions, in kB."""
    with ServedGame(side.command[0], side.command[1:]) as served:
        clients = [Client(served.connect()) for _ in range(samples)]
        try:
            pump(clients, lambda: all(c.received.endswith(side.menu) for c in clients))
            totals = {"Private_Dirty": [], "Rss": [], "Pss": []}
            for client in clients:
                game = served.game_of(client.sock)
                for field, values in totals.items():
                    values.append(proc.memory(game)[field])
        finally:
            for client in clients:
                client.close()
        settle(served)
    print(f"  one idle session at the main menu (median of {samples}): " +
          ", ".join(f"{field} {statistics.median(values):g} kB" for field, values in totals.items()))


def main():
    if len(sys.argv) != 12:
        print(__doc__, file=sys.stderr)
        return 2
    nodelay, clock, floor, game, generator = sys.argv[1:6]
    connections, count, samples = (int(word) for word in sys.argv[6:9])
    side = Side(*sys.argv[9:12])
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4 * count)), hard))
    print(f"cores: {os.cpu_count()}, load average at the start: "
          f"{' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    print(f"\n== {' '.join(os.path.basename(w) for w in side.command)}")
    menus(side, floor, nodelay, connections)
    sessions(side, game, generator, clock, nodelay, count, 3)
    idle_memory(side, samples)
    print(f"\nload average at the end: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
