"""What the telnet filter adds to a session, served as the socket unit serves
it (systemd-socket-activate --accept --inetd on a loopback port), with the
service's own command line (ExecStart= of the configured unit, the installed
programs' paths replaced by the built ones):

- memory: with SESSIONS sessions open at the main menu at once, the private
  memory and Pss of each filter and each game, from /proc/PID/smaps_rollup;
- latency: from connect() to the whole main menu, for the game behind the
  filter and for the game alone, ROUNDS connections each, alternated one by
  one (who goes first changes every round), one connection at a time.

  PYTHONPATH=tests telnet_measure.py SERVICE_UNIT FILTER GAME ROUNDS SESSIONS

Run by bench/telnet_run, which builds the release programs first.
"""

import statistics
import sys
import time

from harness import texts
from harness.clients import Client
from harness.figures import percentile
from harness.proc import memory as rollup
from harness.served import ServedGame
from harness.units import service_command

MENU_END = texts.MAIN_MENU_END.encode()


def connect_to_menu(served):
    started = time.perf_counter()
    client = Client(served.connect())
    client.read_until(MENU_END)
    elapsed = time.perf_counter() - started
    client.queue(b"0\r\n")
    client.read_to_end()
    client.close()
    return elapsed


def memory(command, filter_program, game, sessions):
    with ServedGame(command[0], command[1:]) as served:
        clients = [Client(served.connect()) for _ in range(sessions)]
        for client in clients:
            client.read_until(MENU_END)
        filters = served.processes_of(filter_program)
        games = served.processes_of(game)
        figures = {"filter": [rollup(pid) for pid in filters],
                   "game": [rollup(pid) for pid in games]}
        for client in clients:
            client.queue(b"0\r\n")
            client.read_to_end()
            client.close()
        served.wait_for_all_to_end()
    print(f"memory, {sessions} sessions at the main menu (median of each, KiB):")
    print(f"{'program':8} {'count':>5} {'Rss':>6} {'Pss':>6} {'Private_Clean':>14} "
          f"{'Private_Dirty':>14} {'Private':>8}")
    for name, rows in figures.items():
        def median(field, rows=rows):
            return statistics.median(row[field] for row in rows)
        private = statistics.median(row["Private_Clean"] + row["Private_Dirty"] for row in rows)
        print(f"{name:8} {len(rows):5} {median('Rss'):6.0f} {median('Pss'):6.0f} "
              f"{median('Private_Clean'):14.0f} {median('Private_Dirty'):14.0f} {private:8.0f}")


def latency(command, game, rounds):
    times = {"filtered": [], "alone": []}
    with ServedGame(command[0], command[1:]) as filtered, ServedGame(game) as alone:
        served = {"filtered": filtered, "alone": alone}
        for _warm_up in range(20):
            for program in served.values():
                connect_to_menu(program)
        for round_number in range(rounds):
            order = ["filtered", "alone"] if round_number % 2 == 0 else ["alone", "filtered"]
            for name in order:
                times[name].append(connect_to_menu(served[name]))
        for program in served.values():
            program.wait_for_all_to_end()
    print(f"connect to the whole main menu, {rounds} connections each, alternated (ms):")
    print(f"{'served':9} {'median':>7} {'p90':>7} {'p99':>7} {'max':>7}")
    for name, values in times.items():
        print(f"{name:9} {statistics.median(values) * 1e3:7.3f} "
              f"{percentile(values, 0.90) * 1e3:7.3f} {percentile(values, 0.99) * 1e3:7.3f} "
              f"{max(values) * 1e3:7.3f}")
    ratio = statistics.median(times["filtered"]) / statistics.median(times["alone"])
    added = statistics.median(times["filtered"]) - statistics.median(times["alone"])
    print(f"median ratio filtered/alone: {ratio:.3f}; the filter adds {added * 1e3:.3f} ms")


def main():
    if len(sys.argv) != 6:
        print(__doc__, file=sys.stderr)
        return 2
    unit, filter_program, game = sys.argv[1:4]
    rounds, sessions = int(sys.argv[4]), int(sys.argv[5])
    command = service_command(unit, [filter_program, game])
    memory(command, filter_program, game, sessions)
    print()
    latency(command, game, rounds)
    return 0


if __name__ == "__main__":
    sys.exit(main())
