# The cluster benchmark's measurement (bench/run cluster builds and starts it):
# the release game on three hosts in network namespaces behind HAProxy with
# the project's configuration, as the cluster tests set them up. In one run,
# round after round in turn, it plays scripted sessions
#   - directly to one host's socket activation, and
#   - through the balancer with one, two and three hosts,
# with the same number of players at once each time, and reports completed
# sessions per second and the latency from connecting to the whole main menu,
# then the same latency for one player alone, directly and through the balancer.
# Then it pulls a host's link (and, apart, kills a host's activation) and
# times how long the balancer takes to mark it down. Needs root.
#
#   PYTHONPATH=tests cluster_measure.py GAME SCRIPT_GENERATOR HAPROXY_CFG [ROUNDS]
import asyncio
import multiprocessing
import os
import statistics
import sys
import time

from harness import cluster, proc
from harness.cluster import BALANCER_ADDRESS, HOST_ADDRESSES, Cluster, client_address, play
from harness.figures import percentile, session_figures
from harness.pipe import played_on_pipe, scripted_game

TURNS = 20           # one session: about 400 lines, a few fights
CLIENT_PROCESSES = 8  # the players' side, so that it is not the bottleneck
PLAYERS = 64         # at once: each plays its sessions one after another
SESSIONS_EACH = 50   # per player and measurement: 3,200 sessions a measurement
ALONE_SESSIONS = 300  # one player alone, for the latency without load
FAILURES = 5         # host failures timed, of each kind
# Client addresses, taken in turn: the balancer allows an address 16 new
# connections in 10 s, and a player here starts dozens a second.
ADDRESSES = 4000


def expected_lines(game, scripts):
    """Lines the game writes for each script: the same whatever its rolls."""
    return [played_on_pipe(game, script).count(b"\n") for script in scripts]


def players_work(job):
    """One client process: its players, each its sessions back to back."""
    target, first_player, players, sessions_each, scripts, lines = job

    async def player(index):
        results = []
        for n in range(sessions_each):
            pick = (index + n) % len(scripts)
            source = client_address((index * sessions_each + n) % ADDRESSES)
            session = await play(source, target, scripts[pick])
            whole = (session.error is None and not session.closed_early and
                     session.received.count(b"\n") == lines[pick])
            results.append((whole, session.menu_seconds))
        return results

    async def all_players():
        return await asyncio.gather(*(player(first_player + i) for i in range(players)))

    return [r for rs in asyncio.run(all_players()) for r in rs]


def cpu_seconds(namespace):
    """User and system time of every process in the namespace so far."""
    ticks = sum(proc.cpu_ticks(pid)
                for pid in cluster.run("ip", "netns", "pids", namespace).stdout.split())
    return ticks / os.sysconf("SC_CLK_TCK")


def measure(pool, target, scripts, lines, balancer, players=PLAYERS,
            sessions_each=SESSIONS_EACH):
    processes = min(players, CLIENT_PROCESSES)
    per_process = players // processes
    jobs = [(target, p * per_process, per_process, sessions_each, scripts, lines)
            for p in range(processes)]
    balancer_cpu = cpu_seconds(balancer)
    started = time.monotonic()
    results = [r for part in pool.map(players_work, jobs) for r in part]
    wall = time.monotonic() - started
    balancer_cpu = cpu_seconds(balancer) - balancer_cpu
    whole = sum(1 for ok, _ in results if ok)
    menus = [m for _, m in results if m is not None]
    return {"sessions": len(results), "whole": whole, "wall": wall,
            "balancer_ms": balancer_cpu * 1000 / len(results),
            "per_second": whole / wall, "menu_median": statistics.median(menus),
            "menu_p99": percentile(menus, 0.99)}


def time_failures(hosts, fail, restore, label):
    """Seconds from each failure of host1 to the balancer marking it down."""
    taken = []
    for attempt in range(FAILURES):
        # Each failure at another point of the checks' 10 s cycle.
        time.sleep(2.0 * attempt)
        fail()
        failed = time.monotonic()
        cluster.wait_for(lambda: hosts.servers()["host1"]["status"].startswith("DOWN"), 60,
                         "host1 marked down", step=0.01)
        taken.append(time.monotonic() - failed)
        restore()
        cluster.wait_for(lambda: hosts.servers()["host1"]["status"] == "UP", 60,
                         "host1 up again", step=0.05)
    print(f"{label}: taken out after " + ", ".join(f"{t:.2f}" for t in taken) +
          f" s (median {statistics.median(taken):.2f} s)")
    return taken


def main():
    if len(sys.argv) not in (4, 5):
        sys.exit("usage: cluster_measure.py GAME SCRIPT_GENERATOR HAPROXY_CFG [ROUNDS]")
    game, generator, config = sys.argv[1:4]
    rounds = int(sys.argv[4]) if len(sys.argv) == 5 else 3
    scripts = [scripted_game(generator, TURNS, seed) for seed in range(1, 17)]
    lines = expected_lines(game, scripts)
    print(f"cores: {os.cpu_count()}, shared by the hosts, the balancer and the players")
    print(f"{PLAYERS} players at once in {CLIENT_PROCESSES} processes, "
          f"{PLAYERS * SESSIONS_EACH} sessions of {TURNS} turns "
          f"(about {sum(lines) // len(lines)} lines) per measurement, {rounds} rounds")

    setups = [("direct to one host", 1, HOST_ADDRESSES[0]),
              ("balancer, 1 host", 1, BALANCER_ADDRESS),
              ("balancer, 2 hosts", 2, BALANCER_ADDRESS),
              ("balancer, 3 hosts", 3, BALANCER_ADDRESS)]
    figures = {name: [] for name, _, _ in setups}
    with Cluster(game, None, config, hosts=3, clients=ADDRESSES) as hosts:
        hosts.enter_client_namespace()
        pool = multiprocessing.get_context("fork").Pool(CLIENT_PROCESSES)
        try:
            balanced = 3
            for round_number in range(rounds):
                # Who goes first changes each round.
                turn = setups[round_number % len(setups):] + setups[:round_number % len(setups)]
                for name, count, target in turn:
                    if target == BALANCER_ADDRESS and count != balanced:
                        hosts.stop_balancer()
                        hosts.start_balancer(count)
                        balanced = count
                    result = measure(pool, target, scripts, lines, hosts.balancer)
                    figures[name].append(result)
                    print(f"round {round_number + 1}, {name}: "
                          + session_figures(result, "whole", "rate", "menu", "balancer"), flush=True)
            if balanced != 3:
                hosts.stop_balancer()
                hosts.start_balancer(3)
            # One player alone, sessions one after another: the latency unloaded.
            alone = {}
            for name, target in (("direct to one host", HOST_ADDRESSES[0]),
                                 ("balancer, 3 hosts", BALANCER_ADDRESS)):
                alone[name] = measure(pool, target, scripts, lines, hosts.balancer, players=1,
                                      sessions_each=ALONE_SESSIONS)
                print(f"one player alone, {name}: {alone[name]['whole']}/{ALONE_SESSIONS} whole, "
                      f"menu median {alone[name]['menu_median'] * 1000:.2f} ms, "
                      f"p99 {alone[name]['menu_p99'] * 1000:.2f} ms", flush=True)
        finally:
            pool.terminate()
            pool.join()

        print("\nmedians of the rounds:")
        print("| Players connect to | Whole sessions | Sessions/s | Connect to menu, median "
              "| 99th percentile | Balancer CPU a session |")
        print("|---|---|---|---|---|---|")
        for name, _, _ in setups:
            runs = figures[name]
            print(f"| {name} | {sum(r['whole'] for r in runs)}/{sum(r['sessions'] for r in runs)}"
                  f" | {statistics.median(r['per_second'] for r in runs):.0f}"
                  f" | {statistics.median(r['menu_median'] for r in runs) * 1000:.2f} ms"
                  f" | {statistics.median(r['menu_p99'] for r in runs) * 1000:.2f} ms"
                  f" | {statistics.median(r['balancer_ms'] for r in runs):.3f} ms |")

        print()
        time_failures(hosts, lambda: hosts.set_host_link(0, up=False),
                      lambda: hosts.set_host_link(0, up=True), "link pulled")
        time_failures(hosts, lambda: hosts.kill_host(0), lambda: hosts.start_host(0),
                      "activation and games killed")


if __name__ == "__main__":
    main()
