"""The balancer's benchmarks on the TLS tests' network (harness.front): three
namespace hosts serving the telnet unit's command line (systemd-socket-activate)
and the web unit's bridge, behind HAProxy with the project's file and a
certificate of a CA made for the run; every session checked whole by its line
count, each from the next of thousands of addresses. Needs root.

cluster: 64 players at once directly to one host and through the balancer
with one, two and three hosts, round after round; one player alone; then
host1's link pulled and its services killed, timed until marked down.
front: telnet plain (4000) and TLS (4443), the page's game over ws: to one
bridge and wss: (443): one player alone, then 64 at once.

  PYTHONPATH=tests balancer_measure.py cluster|front GAME SCRIPT_GENERATOR SERVED \\
      TELNET_UNIT WEB_UNIT PAGE_DIR HAPROXY_CFG [ROUNDS]"""

import asyncio
import multiprocessing
import os
import signal
import ssl
import statistics
import sys
import time

from harness import cluster, front, proc, texts
from harness.cluster import BALANCER_ADDRESS, HOST_ADDRESSES, PORT, client_address, play
from harness.figures import percentile, session_figures
from harness.front import BRIDGE_PORT, TLS_PORT, WEB_PORT, Front
from harness.pipe import played_on_pipe, scripted_game

TURNS = 20            # one session: about 400 lines, a few fights
CLIENT_PROCESSES = 8  # the players' side, so that it is not the bottleneck
PLAYERS = 64          # at once: each plays its sessions one after another
ADDRESSES = 4000      # client addresses, taken in turn: a few sessions each per 10 s
FAILURES = 5          # host failures timed, of each kind
# Sessions per player at once, and of one player alone, per measurement.
SESSIONS = {"cluster": (50, 300), "front": (20, 200)}
MENU_END_LINE = texts.MAIN_MENU_LINES[-1]


async def web_session(source, direct, tls, script):
    """(lines, seconds to the whole menu) over the page's WebSocket: ws: to
    host1's bridge, or wss: through the balancer. The game's lines are
    counted, not the vitals beside them."""
    import websockets  # pylint: disable=import-outside-toplevel
    from harness.websocket_play import is_side, next_line  # pylint: disable=import-outside-toplevel
    started = time.monotonic()
    if direct:
        origin = f"http://{HOST_ADDRESSES[0]}:{BRIDGE_PORT}"
        connecting = websockets.connect(f"ws://{HOST_ADDRESSES[0]}:{BRIDGE_PORT}/", origin=origin,
                                        local_addr=(source, 0), max_size=None, max_queue=None)
    else:
        connecting = websockets.connect(front.WSS_URL, ssl=tls, host=BALANCER_ADDRESS, port=WEB_PORT,
                                        local_addr=(source, 0), origin=front.WEB_ORIGIN,
                                        max_size=None, max_queue=None)
    lines, menu_seconds = 0, None
    try:
        client = await asyncio.wait_for(connecting, 60)
    except (OSError, asyncio.TimeoutError, websockets.InvalidStatusCode):
        return 0, None
    try:
        while True:
            line = await asyncio.wait_for(next_line(client), 60)
            lines += 1
            if line == MENU_END_LINE:
                menu_seconds = time.monotonic() - started
                break
        # One message a line, the last one too when it has no line end.
        messages = script.decode().split("\n")
        for message in messages[:-1] if messages[-1] == "" else messages:
            await client.send(message)
        async for line in client:
            lines += not is_side(line)
    except (websockets.ConnectionClosed, OSError, asyncio.TimeoutError):
        pass
    finally:
        # websocketd ends a game's connection without a closing handshake:
        # nothing to wait for.
        client.transport.abort()
    return lines, menu_seconds


async def one_session(kind, target, source, script, tls):
    """(lines, seconds to the whole menu) of one session of the kind."""
    if kind in ("ws direct", "wss"):
        return await web_session(source, kind == "ws direct", tls, script)
    session = await play(source, target, script, port=TLS_PORT if kind == "tls" else PORT,
                         tls=tls if kind == "tls" else None)
    whole = session.error is None and not session.closed_early
    return session.received.count(b"\n") if whole else -1, session.menu_seconds


def players_work(job):
    """One client process: its players, each its sessions back to back, each
    session from the next address of its own run of addresses."""
    kind, target, first_player, players, sessions_each, scripts, lines, ca = job
    tls = ssl.create_default_context(cafile=ca)

    async def player(index):
        results = []
        for n in range(sessions_each):
            pick = (index + n) % len(scripts)
            source = client_address((index * sessions_each + n) % ADDRESSES)
            got, menu = await one_session(kind, target, source, scripts[pick], tls)
            results.append((got == lines[pick], menu))
        return results

    async def all_players():
        return await asyncio.gather(*(player(first_player + i) for i in range(players)))

    return [r for rs in asyncio.run(all_players()) for r in rs]


def cpu_seconds(namespace):
    """User and system time of every process in the namespace so far."""
    ticks = sum(proc.cpu_ticks(pid)
                for pid in cluster.run("ip", "netns", "pids", namespace).stdout.split())
    return ticks / os.sysconf("SC_CLK_TCK")


def measure(pool, hosts, kind, target, players, sessions_each, scripts, lines):
    processes = min(players, CLIENT_PROCESSES)
    per_process = players // processes
    jobs = [(kind, target, p * per_process, per_process, sessions_each, scripts, lines, hosts.authority.ca)
            for p in range(processes)]
    balancer_cpu = cpu_seconds(hosts.balancer)
    started = time.monotonic()
    results = [r for part in pool.map(players_work, jobs) for r in part]
    wall = time.monotonic() - started
    balancer_cpu = cpu_seconds(hosts.balancer) - balancer_cpu
    whole = sum(1 for ok, _ in results if ok)
    menus = [m for _, m in results if m is not None]
    return {"sessions": len(results), "whole": whole, "per_second": whole / wall,
            "balancer_ms": balancer_cpu * 1000 / len(results),
            "menu_median": statistics.median(menus), "menu_p99": percentile(menus, 0.99)}


def median_of(runs, key, scale=1):
    return statistics.median(r[key] for r in runs) * scale


def whole_of(runs):
    return f"{sum(r['whole'] for r in runs)}/{sum(r['sessions'] for r in runs)}"


def balance(hosts, count):
    """The balancer restarted in front of the first `count` hosts."""
    hosts.stop_balancer()
    for index in range(len(HOST_ADDRESSES)):
        hosts.balancer_environment.pop(f"MUD_BATTLE_WEB{index + 1}", None)
        if index < count:
            hosts.balancer_environment[f"MUD_BATTLE_WEB{index + 1}"] = f"{HOST_ADDRESSES[index]}:{BRIDGE_PORT}"
    hosts.start_balancer(count)


def time_failures(hosts, fail, restore, label):
    """Seconds from each failure of host1 to the balancer marking it down."""
    taken = []
    for attempt in range(FAILURES):
        time.sleep(2.0 * attempt)  # each failure at another point of the checks' 10 s cycle
        fail()
        failed = time.monotonic()
        cluster.wait_for(lambda: hosts.servers()["host1"]["status"].startswith("DOWN"), 60,
                         "host1 marked down", step=0.01)
        taken.append(time.monotonic() - failed)
        restore()
        cluster.wait_for(lambda: hosts.servers()["host1"]["status"] == "UP", 60,
                         "host1 up again", step=0.05)
    print(f"| {label} | {', '.join(f'{t:.2f}' for t in taken)} s | {statistics.median(taken):.2f} s |")


def cluster_mode(hosts, rounds, measured):
    setups = [("one host directly", 1, HOST_ADDRESSES[0]), ("the balancer, 1 host", 1, BALANCER_ADDRESS),
              ("the balancer, 2 hosts", 2, BALANCER_ADDRESS), ("the balancer, 3 hosts", 3, BALANCER_ADDRESS)]
    figures = {name: [] for name, _, _ in setups}
    balanced = len(HOST_ADDRESSES)
    for round_number in range(rounds):
        shift = round_number % len(setups)
        for name, count, target in setups[shift:] + setups[:shift]:
            if target == BALANCER_ADDRESS and count != balanced:
                balance(hosts, count)
                balanced = count
            figures[name].append(measured("plain", target, PLAYERS, SESSIONS["cluster"][0]))
            print(f"round {round_number + 1}, {name}: " +
                  session_figures(figures[name][-1], "whole", "rate", "menu", "balancer"), flush=True)
    if balanced != len(HOST_ADDRESSES):
        balance(hosts, len(HOST_ADDRESSES))
    print("\nmedians of the rounds:\n| Players connect to | Whole sessions | Sessions/s | Connect to menu, "
          "median | 99th percentile | Balancer CPU a session |\n|---|---|---|---|---|---|")
    for name, _, _ in setups:
        runs = figures[name]
        print(f"| {name} | {whole_of(runs)} | {median_of(runs, 'per_second'):.0f} "
              f"| {median_of(runs, 'menu_median', 1000):.2f} ms | {median_of(runs, 'menu_p99', 1000):.2f} ms "
              f"| {median_of(runs, 'balancer_ms'):.3f} ms |")
    for name, target in (("directly", HOST_ADDRESSES[0]), ("the balancer, 3 hosts", BALANCER_ADDRESS)):
        alone = measured("plain", target, 1, SESSIONS["cluster"][1])
        print(f"| one player alone, {name} | {whole_of([alone])} | "
              f"| {alone['menu_median'] * 1000:.2f} ms | {alone['menu_p99'] * 1000:.2f} ms | |")
    print("\n| Failure of host1 | Taken out after | Median |\n|---|---|---|")
    time_failures(hosts, lambda: hosts.set_host_link(0, up=False),
                  lambda: hosts.set_host_link(0, up=True), "link pulled")
    time_failures(hosts, lambda: hosts.kill_host(0), lambda: hosts.start_host(0),
                  "activation and games killed")


def front_mode(rounds, measured):
    kinds = [("plain", "telnet, balancer, plain (4000)"), ("tls", "telnet, balancer, TLS (4443)"),
             ("ws direct", "web, ws: straight to one bridge"), ("wss", "web, wss: through the balancer (443)")]
    loaded = {kind: [] for kind, _ in kinds}
    alone = {kind: [] for kind, _ in kinds}
    for round_number in range(rounds):
        shift = round_number % len(kinds)
        for kind, name in kinds[shift:] + kinds[:shift]:
            alone[kind].append(measured(kind, BALANCER_ADDRESS, 1, SESSIONS["front"][1]))
            loaded[kind].append(measured(kind, BALANCER_ADDRESS, PLAYERS, SESSIONS["front"][0]))
            print(f"round {round_number + 1}, {name}: alone {session_figures(alone[kind][-1], 'whole', 'menu')};"
                  f" {PLAYERS} at once {session_figures(loaded[kind][-1], 'whole', 'rate', 'balancer')}",
                  flush=True)
    print("\nmedians of the rounds:\n| Players connect with | Connect to menu, alone: median | 99th percentile "
          "| Sessions/s, 64 at once | Whole sessions | Balancer CPU a session |\n|---|---|---|---|---|---|")
    for kind, name in kinds:
        print(f"| {name} | {median_of(alone[kind], 'menu_median', 1000):.2f} ms"
              f" | {median_of(alone[kind], 'menu_p99', 1000):.2f} ms"
              f" | {median_of(loaded[kind], 'per_second'):.0f} | {whole_of(loaded[kind] + alone[kind])}"
              f" | {median_of(loaded[kind], 'balancer_ms'):.3f} ms |")


def main():
    if len(sys.argv) not in (9, 10) or sys.argv[1] not in SESSIONS:
        sys.exit(__doc__)
    mode, game, generator, served, telnet_unit, web_unit, page_dir, config = sys.argv[1:9]
    rounds = int(sys.argv[9]) if len(sys.argv) == 10 else 3
    scripts = [scripted_game(generator, TURNS, seed) for seed in range(1, 17)]
    # Lines the game writes for each script, whatever its rolls.
    lines = [played_on_pipe(game, script).count(b"\n") for script in scripts]
    print(f"cores: {os.cpu_count()}, shared by the hosts, the balancer and the players; {PLAYERS} players "
          f"at once in {CLIENT_PROCESSES} processes, sessions of {TURNS} turns, {rounds} rounds")
    # A stop (timeout, Ctrl-C) still runs the clean-up of the namespaces.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("stopped"))
    with Front(game, None, config, telnet_unit, [served], web_unit, page_dir,
               hosts=len(HOST_ADDRESSES), clients=ADDRESSES) as hosts:
        # The players start thousands of games a second, far past the hosts'
        # pace that the file sets; what is measured is the balancer's cost.
        hosts.balancer_environment["MUD_BATTLE_HOST_RATE"] = "1000000"
        # All the players at once on one host, as its socket here has no cap
        # (the file keeps 4 of a real host's 64 places free for its checks).
        hosts.balancer_environment["MUD_BATTLE_HOST_PLACES"] = str(PLAYERS)
        hosts.balancer_environment["MUD_BATTLE_WEB_PLACES"] = str(PLAYERS)
        # The checks at the file's own pace, which the failover times depend on.
        hosts.balancer_environment.pop("MUD_BATTLE_CHECK_INTERVAL", None)
        balance(hosts, len(HOST_ADDRESSES))
        hosts.enter_client_namespace()
        pool = multiprocessing.get_context("fork").Pool(CLIENT_PROCESSES)
        try:
            def measured(kind, target, players, sessions_each):
                return measure(pool, hosts, kind, target, players, sessions_each, scripts, lines)
            if mode == "cluster":
                cluster_mode(hosts, rounds, measured)
            else:
                front_mode(rounds, measured)
        finally:
            pool.terminate()
            pool.join()


if __name__ == "__main__":
    main()
