"""The served game as the socket unit serves it: its unit's ExecStart= (the
built program in the installed one's place) behind systemd-socket-activate
--accept --inetd on loopback, against the floor writing the main menu as the
game sends it (CR LF) through the same activation, the two alternated.

telnet, with TCP_NODELAY as NoDelay=yes sets it: connect -> whole menu one at
a time; SESSIONS scripted games at once, the clock frozen, each exact when
byte for byte the bare game's on a pipe (in CR LF) after the offers of end of
record and GMCP; an idle session's memory; and what GMCP and end of record
cost a turn: one scripted game answered a line at a time by a client that says
DO to both (each answer sent once its prompt's mark has come) and by one that
says nothing (once as much text has come), alternated, the bytes and the time
from an answer to its whole reply.
network, with Nagle's algorithm on and with TCP_NODELAY: SESSIONS connections
at once to the whole menu; SESSIONS sessions at once of CHOICES, each sent
once the last answer is whole, and one session alone: choice -> answer.

  PYTHONPATH=tests served_measure.py telnet|network UNIT SERVED FLOOR MENU_FILE NODELAY \\
      ROUNDS SESSIONS [CONNECTIONS SAMPLES FROZEN_CLOCK GAME GENERATOR]

The last five are telnet's. Run by `bench/run telnet` and `bench/run network`."""

import multiprocessing
import os
import resource
import socket
import statistics
import sys
import time

from harness import proc
from harness.clients import FAREWELL, PROMPT_ENDS, Client, pump
from harness.figures import percentile
from harness.front import over_telnet
from harness.pipe import played_on_pipe, scripted_game
from harness.ports import LOOPBACK
from harness.served import ServedGame
from harness.telnet import DO_BOTH, MARK, OFFERS, read_stream
from harness.units import service_command

SESSION_TURNS = 40
GMCP_TURNS = 200
WORKERS = max(1, min(8, (os.cpu_count() or 2) // 2))
# Each choice is answered with a screen that ends at a prompt, whatever the
# rolls: status, the rules, begin, easy, dragon, four defences (the halved
# strikes cannot kill), status, leave the fight, exit.
CHOICES = [b"2", b"3", b"1", b"1", b"4", b"4", b"4", b"4", b"2", b"0", b"0"]
WIRE_FAREWELL = over_telnet(FAREWELL)
WIRE_PROMPT_ENDS = tuple(over_telnet(end) for end in PROMPT_ENDS)


def now():
    return time.monotonic()  # one clock for every process of the measuring side


def summary(values):
    return (f"median {statistics.median(values) * 1e3:7.3f} ms, "
            f"p99 {percentile(values, 0.99) * 1e3:7.3f} ms")


def settle(served, timeout=120):
    """Waits until the games of the last connections have ended."""
    deadline = now() + timeout
    while served.running_games() and now() < deadline:
        time.sleep(0.01)


def at_once(batch, port, shares):
    """Runs `batch(port, share, start_at)` for each share in a process of its
    own, all starting together: one Python loop serving a thousand sockets
    would add its own queueing."""
    start_at = now() + 1.0
    with multiprocessing.get_context("fork").Pool(len(shares)) as pool:
        return pool.starmap(batch, [(port, share, start_at) for share in shares]), start_at


def split(count):
    return [count // WORKERS + (i < count % WORKERS) for i in range(WORKERS)]


def opened(port):
    """A connection started without waiting for it, and when it was asked."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setblocking(False)
    started = now()
    sock.connect_ex((LOOPBACK, port))
    return sock, started


class SessionClient(Client):
    """Notes when the whole menu came; with `choices`, plays them one by one,
    each once the last answer is whole, and times each answer."""

    def __init__(self, sock, started, menu, choices=()):
        super().__init__(sock)
        self.started, self.menu, self.choices = started, menu, choices
        self.menu_at = self.sent_at = None
        self.answers = []

    def on_readable(self):
        had = len(self.received)
        super().on_readable()
        if len(self.received) == had:
            return  # the end of the connection, or nothing yet
        if self.menu_at is None and self.received.endswith(self.menu):
            self.menu_at = now()
            self.choose()
        elif self.sent_at is not None and self.received.endswith(
                WIRE_FAREWELL if len(self.answers) + 1 == len(self.choices) else WIRE_PROMPT_ENDS):
            self.answers.append(now() - self.sent_at)
            self.choose()

    def choose(self):
        self.sent_at = None
        if len(self.answers) < len(self.choices):
            self.sent_at = now()
            self.queue(self.choices[len(self.answers)] + b"\r\n")

    def complete(self):
        return self.ended == "eof" and len(self.answers) == len(self.choices)


def clients_batch(port, job, start_at):
    """`count` connections opened together, each playing `choices`: their
    menu times, answer times and how many completed."""
    count, menu, choices = job
    time.sleep(max(0.0, start_at - now()))
    clients = [SessionClient(*opened(port), menu, choices) for _ in range(count)]
    try:
        pump(clients, lambda: all(c.ended or (not choices and c.menu_at) for c in clients),
             timeout=300)
    finally:
        for client in clients:
            client.close()
    if any(c.menu_at is None for c in clients):
        raise RuntimeError(f"{sum(c.menu_at is None for c in clients)} of {count} got no whole menu")
    return ([c.menu_at - c.started for c in clients], [a for c in clients for a in c.answers],
            sum(c.complete() for c in clients))


def together(served, count, menu, choices=()):
    batches, _ = at_once(clients_batch, served.port, [(n, menu, choices) for n in split(count)])
    settle(served)
    return ([x for b in batches for x in b[0]], [x for b in batches for x in b[1]],
            sum(b[2] for b in batches))


def compare(programs, measure, rounds, what):
    """`measure` of the game and of the floor, alternated: who goes first
    changes every round."""
    times = {"served": [], "floor": []}
    for round_number in range(rounds):
        for name in (("served", "floor") if round_number % 2 == 0 else ("floor", "served")):
            times[name] += measure(programs[name])
            settle(programs[name])
    ratio = statistics.median(times["served"]) / statistics.median(times["floor"])
    print(f"  connect -> whole main menu, {what}:")
    print(f"    served: {summary(times['served'])}")
    print(f"    floor:  {summary(times['floor'])}")
    print(f"    ratio served/floor of the medians: {ratio:.3f}")


def sessions_batch(port, jobs, start_at):
    """Plays `jobs` (script, expected) at once; how many came exact."""
    time.sleep(max(0.0, start_at - now()))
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
    return sum(bytes(c.received).removeprefix(OFFERS) == expected and c.ended == "eof"
               for c, (_, expected) in zip(clients, jobs))


def telnet(command, floor, menu, nodelay, rounds, count, connections, samples, clock, game,
           generator):
    with ServedGame(command[0], command[1:], preload=nodelay) as served, \
            ServedGame(floor, [menu[1]], preload=nodelay) as floored:
        programs = {"served": served, "floor": floored}

        def one(program):  # connect -> whole menu of one connection alone
            return clients_batch(program.port, (1, menu[0], ()), now())[0]
        for _warm_up in range(20):
            for program in programs.values():
                one(program)
                settle(program)
        compare(programs, one, connections, f"one at a time, {connections} each")
    scripts = [scripted_game(generator, SESSION_TURNS, seed) for seed in range(1, count + 1)]
    jobs = [(over_telnet(script), over_telnet(played_on_pipe(game, script, clock))) for script in scripts]
    print(f"  {count} sessions at once, {SESSION_TURNS} turns each, in {WORKERS} client processes:")
    with ServedGame(command[0], command[1:], preload=f"{nodelay}:{clock}") as served:
        for round_number in range(rounds):
            exact, start_at = at_once(sessions_batch, served.port, [jobs[i::WORKERS] for i in range(WORKERS)])
            took = now() - start_at
            settle(served)
            print(f"    round {round_number + 1}: {sum(exact)}/{count} exact in {took:.2f} s")
    idle = held(command, None, [(b"", menu[0])] * samples)
    print(f"  one idle session at the main menu (median of {samples}): " + ", ".join(
        f"{name} {statistics.median(f[name] for f in idle):g} kB" for name in ("Private_Dirty", "Rss", "Pss")))
    # A whole scripted game but for its last choice, the exit: the game waits at
    # the main menu, having written all but the farewell.
    after = held(command, clock, [(script[:-3], expected[:-len(WIRE_FAREWELL)])
                                  for script, expected in jobs[:samples]])
    print(f"  after a whole game of {SESSION_TURNS} turns (median of {samples}): peak (VmHWM) "
          f"{statistics.median(f['VmHWM'] for f in after):g} kB, Private_Dirty "
          f"{statistics.median(f['Private_Dirty'] for f in after):g} kB")
    gmcp_turns(command, f"{nodelay}:{clock}", generator, 3)


def play_turns(served, answers, gmcp, ends):
    """One game answered a line at a time: the time each answer took to be
    answered whole, and all received. With GMCP a turn ends at its mark;
    without, once the text has come as far as `ends` (the marks' places) says."""
    client = Client(served.connect())
    if gmcp:
        client.queue(DO_BOTH)
        done = client.read_until(MARK)
    else:
        pump([client], lambda: len(client.received) >= len(OFFERS) + ends[0])
    took = []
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


def gmcp_turns(command, preload, generator, rounds):
    """GMCP and end of record on against off, a turn's bytes and time."""
    # An empty line answers nothing: it goes with the answer after it.
    answers, pending = [], b""
    for line in scripted_game(generator, GMCP_TURNS).split(b"\n")[:-1]:
        pending += line + b"\r\n"
        if line.strip():
            answers.append(pending)
            pending = b""
    times, received = {True: [], False: []}, {}
    with ServedGame(command[0], command[1:], preload=preload) as served:
        ends = read_stream(play_turns(served, answers, True, None)[1]).marks
        for round_number in range(rounds):
            for gmcp in ((True, False) if round_number % 2 == 0 else (False, True)):
                took, received[gmcp] = play_turns(served, answers, gmcp, ends)
                times[gmcp] += took
                settle(served)
    shown = read_stream(received[True])
    same = shown.text == received[False][len(OFFERS):]
    print(f"  one game of {len(answers)} answers, a line at a time, {rounds} rounds each way "
          f"({len(shown.messages)} GMCP messages, {len(shown.marks)} marks; text the same: {same}):")
    for gmcp, name in ((True, "DO GMCP, DO EOR"), (False, "nothing said   ")):
        print(f"    {name}: {len(received[gmcp]) / len(answers):.1f} bytes a turn, "
              f"answer -> whole reply {summary(times[gmcp])}")
    print(f"    ratio on/off of the medians: {statistics.median(times[True]) / statistics.median(times[False]):.3f}")


def held(command, preload, inputs):
    """The memory of sessions each sent its input and held once it received
    what it waits for: /proc/PID/smaps_rollup's fields and VmHWM, in kB."""
    with ServedGame(command[0], command[1:], preload=preload) as served:
        clients = [Client(served.connect(), sent) for sent, _ in inputs]
        try:
            pump(clients, lambda: all(c.received.endswith(end) for c, (_, end) in zip(clients, inputs)))
            fields = [{**proc.memory(served.game_of(c.sock)), "VmHWM": proc.peak_memory(served.game_of(c.sock))}
                      for c in clients]
        finally:
            for client in clients:
                client.close()
        settle(served)
    return fields


def network(command, floor, menu, nodelay, rounds, count):
    for label, preload in (("Nagle's algorithm on, as systemd-socket-activate serves", None),
                           ("TCP_NODELAY, as the socket unit's NoDelay=yes", nodelay)):
        print(f"\n== {label}")
        with ServedGame(command[0], command[1:], preload=preload) as served, \
                ServedGame(floor, [menu[1]], preload=preload) as floored:
            compare({"served": served, "floor": floored},
                    lambda program: together(program, count, menu[0])[0], rounds,
                    f"{count} connections at once, {rounds} round(s) each")
            alone = []
            for _ in range(30):
                alone += clients_batch(served.port, (1, menu[0], CHOICES), now())[1]
                settle(served)
            print(f"  choice -> whole answer, one session alone ({len(alone)} answers): {summary(alone)}")
            print(f"  {count} sessions at once of {len(CHOICES)} choices each, in {WORKERS} client processes:")
            for round_number in range(rounds):
                menus, answers, complete = together(served, count, menu[0], CHOICES)
                print(f"    round {round_number + 1}: {complete}/{count} complete; connect -> menu "
                      f"{summary(menus)}; choice -> answer {summary(answers)}")


def main():
    if len(sys.argv) not in (9, 14) or sys.argv[1] not in ("telnet", "network"):
        print(__doc__, file=sys.stderr)
        return 2
    mode, unit, served, floor, menu_file, nodelay = sys.argv[1:7]
    numbers = [int(word) for word in sys.argv[7:9] + sys.argv[9:11]]
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 4 * numbers[1])), hard))
    command = service_command(unit, [served])
    with open(menu_file, "rb") as text:
        menu = (text.read(), menu_file)
    print(f"cores: {os.cpu_count()}, load average at the start: "
          f"{' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    print(f"served: {' '.join(os.path.basename(word) for word in command)}")
    if mode == "telnet":
        telnet(command, floor, menu, nodelay, *numbers, *sys.argv[11:14])
    else:
        network(command, floor, menu, nodelay, *numbers)
    print(f"\nload average at the end: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
