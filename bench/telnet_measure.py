"""The served game on the telnet port, before and after it became one process
(the game itself with its telnet layer, in place of a filter that started the
game behind a pipe), each through the service's own command line (ExecStart=
of its unit, the installed programs' paths replaced by the built ones) behind
systemd-socket-activate --accept --inetd on a loopback port, as the socket
unit serves it, with TCP_NODELAY set as its NoDelay=yes does:

- connect -> whole main menu, one connection at a time, against the floor
  program writing the same menu lines (as each side sends them) through the
  same activation, alternated connection by connection (who goes first
  changes every round);
- SESSIONS sessions at once, each a scripted game of its own, the clock frozen:
  how many got exactly the bare game's lines on a pipe (in the side's line
  ends), and how long the whole took;
- the memory of one idle session at the main menu: Private_Dirty (and Rss,
  Pss) of every process of the session together, the median of SAMPLES;
- for a side that offers GMCP and end of record: a scripted game of
  GMCP_TURNS answered a line at a time, by a client that says DO to both
  (each answer sent once the mark of its prompt has come) and by one that
  says nothing (once as much text has come), the clock frozen, the two
  alternated over three rounds: the bytes received a turn, and the time from
  an answer to the whole of the game's reply.

  PYTHONPATH=tests telnet_measure.py NODELAY FROZEN_CLOCK FLOOR GAME GENERATOR \\
      CONNECTIONS SESSIONS SAMPLES \\
      NAME UNIT PROGRAMS MENU_FILE LINE_END [NAME UNIT PROGRAMS MENU_FILE LINE_END ...]

CONNECTIONS one at a time each way for the menu; PROGRAMS is a
comma-separated list of the built programs the unit's ExecStart= names;
LINE_END is lf or crlf. Run by `bench/run telnet`, which builds both sides'
release programs first. Every figure comes from the run
itself; nothing here is a test."""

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
from harness.telnet import DO_BOTH, MARK, OFFERS, read_stream
from harness.units import service_command

SESSION_TURNS = 40
GMCP_TURNS = 200
WORKERS = max(1, min(8, (os.cpu_count() or 2) // 2))
LINE_ENDS = {"lf": b"\n", "crlf": b"\r\n"}


class Side:
    """One design as its unit serves it, and what its connections get."""

    def __init__(self, name, unit, programs, menu_file, line_end):
        self.name = name
        self.command = service_command(unit, programs.split(","))
        with open(menu_file, "rb") as menu:
            self.menu = menu.read()
        self.menu_file = menu_file
        self.line_end = LINE_ENDS[line_end]

    def wire(self, text):
        return text.replace(b"\n", self.line_end)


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
    # A side that offers GMCP and end of record opens with the offers.
    return sum(bytes(c.received).removeprefix(OFFERS) == expected and c.ended == "eof"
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
    """Private_Dirty, Rss and Pss of every process of one session waiting at
    the main menu, summed, the median of `samples` sessions, in kB."""
    with ServedGame(side.command[0], side.command[1:]) as served:
        clients = [Client(served.connect()) for _ in range(samples)]
        try:
            pump(clients, lambda: all(c.received.endswith(side.menu) for c in clients))
            totals = {"Private_Dirty": [], "Rss": [], "Pss": []}
            counts = set()
            for client in clients:
                first = served.game_of(client.sock)
                session = [first, *proc.children_of(first)]
                counts.add(len(session))
                for field, values in totals.items():
                    values.append(sum(proc.memory(pid)[field] for pid in session))
        finally:
            for client in clients:
                client.close()
        settle(served)
    print(f"  one idle session at the main menu, {'/'.join(map(str, sorted(counts)))} "
          f"process(es), all together (median of {samples}): " +
          ", ".join(f"{field} {statistics.median(values):g} kB" for field, values in totals.items()))


def answered_turns(script):
    """The script's lines as answers, each an empty line or more and the
    line after them: a line that is empty answers nothing."""
    answers, pending = [], b""
    for line in script.split(b"\n")[:-1]:
        pending += line + b"\r\n"
        if line.strip():
            answers.append(pending)
            pending = b""
    return answers


def play_turns(served, answers, gmcp, ends):
    """One game answered a line at a time; the time each answer took to be
    answered whole, and everything received. With GMCP, a turn ends at its
    mark; without, once the text has come as far as `ends` says."""
    client = Client(served.connect())
    took = []
    if gmcp:
        client.queue(DO_BOTH)
        done = client.read_until(MARK)
    else:
        pump([client], lambda: len(client.received) >= len(OFFERS) + ends[0])
    for turn, answer in enumerate(answers[:-1], 1):
        started = time.perf_counter()
        client.queue(answer)
        if gmcp:
            done = client.read_until(MARK, done)
        else:
            pump([client], lambda n=len(OFFERS) + ends[turn]: len(client.received) >= n)
        took.append(time.perf_counter() - started)
    client.queue(answers[-1])
    received = client.read_to_end()
    client.close()
    return took, received


def gmcp_turns(side, generator, clock, nodelay, rounds):
    """The cost of GMCP and end of record a turn: bytes and time, on and off."""
    answers = answered_turns(scripted_game(generator, GMCP_TURNS))
    preload = f"{nodelay}:{clock}"
    times = {True: [], False: []}
    received = {}
    with ServedGame(side.command[0], side.command[1:], preload=preload) as served:
        probe = Client(served.connect())
        probe.read_until(side.menu)
        offered = probe.received.startswith(OFFERS)
        probe.close()
        settle(served)
        if not offered:
            return
        # Where each prompt's text ends, from a game with the marks on.
        _, with_marks = play_turns(served, answers, True, None)
        ends = read_stream(with_marks).marks
        for round_number in range(rounds):
            for gmcp in ((True, False) if round_number % 2 == 0 else (False, True)):
                took, received[gmcp] = play_turns(served, answers, gmcp, ends)
                times[gmcp] += took
                settle(served)
    turns = len(answers)
    shown = read_stream(received[True])
    if shown.text != received[False][len(OFFERS):]:
        print("  GMCP and end of record: the text differs between on and off!")
    print(f"  one game of {turns} answers, a line at a time, {rounds} rounds each way:")
    for gmcp, name in ((True, "DO GMCP, DO EOR"), (False, "nothing said  ")):
        print(f"    {name}: {len(received[gmcp]) / turns:7.1f} bytes a turn "
              f"({len(received[gmcp])} in all), {summary(times[gmcp])} a turn")
    print(f"    with them: {len(shown.messages)} GMCP messages, {len(shown.marks)} marks; "
          f"ratio on/off of the medians: "
          f"{statistics.median(times[True]) / statistics.median(times[False]):.3f}")


def main():
    if len(sys.argv) < 14 or (len(sys.argv) - 9) % 5 != 0:
        print(__doc__, file=sys.stderr)
        return 2
    nodelay, clock, floor, game, generator = sys.argv[1:6]
    connections, count, samples = (int(word) for word in sys.argv[6:9])
    sides = [Side(*sys.argv[at:at + 5]) for at in range(9, len(sys.argv), 5)]
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4 * count)), hard))
    print(f"cores: {os.cpu_count()}, load average at the start: "
          f"{' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    for side in sides:
        print(f"\n== {side.name}: {' '.join(os.path.basename(w) for w in side.command)}")
        menus(side, floor, nodelay, connections)
        sessions(side, game, generator, clock, nodelay, count, 3)
        idle_memory(side, samples)
        gmcp_turns(side, generator, clock, nodelay, 3)
    print(f"\nload average at the end: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
