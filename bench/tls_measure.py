# The TLS front's benchmark: the release game on three namespace hosts, each
# serving the telnet service's own command line and the web bridge as the web
# unit runs it, behind HAProxy with the project's file, as the TLS tests set
# them up (a CA and certificate made for the run). Round after round, in
# turn, it measures
#   - telnet through the balancer: plain on 4000 against TLS on 4443,
#   - the page's game: ws: straight to one host's bridge against wss: through
#     the balancer on 443,
# each as connect to the whole main menu one player alone (median, p99), then
# many players at once (whole sessions per second) with the balancer's CPU
# time per session. Every session is checked whole by its line count. Each
# session comes from another of thousands of client addresses, so that the
# per-address limits never refuse a player. Needs root.
#
#   PYTHONPATH=tests /usr/bin/python3 -B bench/tls_measure.py GAME SCRIPT_GENERATOR \
#       SERVED TELNET_UNIT WEB_UNIT PAGE_DIR HAPROXY_CFG [ROUNDS]
import asyncio
import multiprocessing
import os
import signal
import ssl
import statistics
import subprocess
import sys
import time

from cluster_measure import cpu_seconds  # beside this file
from harness import front, texts
from harness.cluster import BALANCER_ADDRESS, HOST_ADDRESSES, PORT, client_address, play
from harness.figures import session_figures
from harness.front import BRIDGE_PORT, TLS_PORT, WEB_PORT, Front

TURNS = 20            # one session: about 400 lines, a few fights
CLIENT_PROCESSES = 8  # the players' side, so that it is not the bottleneck
PLAYERS = 64          # at once: each plays its sessions one after another
SESSIONS_EACH = 20    # per player and measurement: 1,280 sessions a measurement
ALONE_SESSIONS = 200  # one player alone, for the latency without load
ADDRESSES = 4000      # client addresses, taken in turn: a few sessions each per 10 s
MENU_END_LINE = texts.MAIN_MENU_LINES[-1]
FAREWELL_LINE = texts.FAREWELL_LINE


def client_tls(ca):
    return ssl.create_default_context(cafile=ca)


async def telnet_session(source, port, tls, script):
    """(whole line count, seconds to the whole menu) of one telnet session."""
    session = await play(source, BALANCER_ADDRESS, script, port=port, tls=tls)
    return session.received.count(b"\n"), session.menu_seconds


async def web_session(source, direct, tls, script):
    """The same over the page's WebSocket: ws: to host1's bridge, or wss:
    through the balancer. The game's lines are counted, not the vitals
    beside them."""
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


def players_work(job):
    """One client process: its players, each its sessions back to back, each
    session from the next address of its own run of addresses."""
    kind, first_player, players, sessions_each, scripts, lines, ca = job
    tls = client_tls(ca)

    async def one(index, n, pick):
        source = client_address((index * sessions_each + n) % ADDRESSES)
        if kind in ("plain", "tls"):
            return await telnet_session(source, TLS_PORT if kind == "tls" else PORT,
                                        tls if kind == "tls" else None, scripts[pick])
        return await web_session(source, kind == "ws direct", tls, scripts[pick])

    async def player(index):
        results = []
        for n in range(sessions_each):
            pick = (index + n) % len(scripts)
            got, menu = await one(index, n, pick)
            results.append((got == lines[pick], menu))
        return results

    async def all_players():
        return await asyncio.gather(*(player(first_player + i) for i in range(players)))

    return [r for rs in asyncio.run(all_players()) for r in rs]


def measure(pool, kind, scripts, lines, hosts, players, sessions_each):
    processes = min(players, CLIENT_PROCESSES)
    per_process = players // processes
    jobs = [(kind, p * per_process, per_process, sessions_each, scripts, lines, hosts.authority.ca)
            for p in range(processes)]
    balancer_cpu = cpu_seconds(hosts.balancer)
    started = time.monotonic()
    results = [r for part in pool.map(players_work, jobs) for r in part]
    wall = time.monotonic() - started
    balancer_cpu = cpu_seconds(hosts.balancer) - balancer_cpu
    whole = sum(1 for ok, _ in results if ok)
    menus = sorted(m for _, m in results if m is not None)
    return {"sessions": len(results), "whole": whole, "per_second": whole / wall,
            "balancer_ms": balancer_cpu * 1000 / len(results),
            "menu_median": statistics.median(menus),
            "menu_p99": menus[min(len(menus) - 1, int(len(menus) * 0.99))]}


def main():
    if len(sys.argv) not in (8, 9):
        sys.exit("usage: tls_measure.py GAME SCRIPT_GENERATOR SERVED TELNET_UNIT WEB_UNIT "
                 "PAGE_DIR HAPROXY_CFG [ROUNDS]")
    game, generator, served, telnet_unit, web_unit, page_dir, config = sys.argv[1:8]
    rounds = int(sys.argv[8]) if len(sys.argv) == 9 else 3
    scripts = [subprocess.run([generator, str(TURNS), str(seed)], check=True,
                              stdout=subprocess.PIPE).stdout for seed in range(1, 17)]
    # Lines the game writes for each script, whatever its rolls: a session is
    # whole when it got that many (the web's count the same, a message a line).
    lines = [subprocess.run([game], input=s, stdout=subprocess.PIPE, check=True).stdout.count(b"\n")
             for s in scripts]
    kinds = [("plain", "telnet, balancer, plain (4000)"), ("tls", "telnet, balancer, TLS (4443)"),
             ("ws direct", "web, ws: straight to one bridge"), ("wss", "web, wss: through the balancer (443)")]
    print(f"cores: {os.cpu_count()}, shared by the hosts, the balancer and the players; "
          f"{subprocess.run(['haproxy', '-v'], stdout=subprocess.PIPE, text=True, check=True).stdout.splitlines()[0]}")
    print(f"{PLAYERS} players at once in {CLIENT_PROCESSES} processes, {PLAYERS * SESSIONS_EACH} sessions "
          f"of {TURNS} turns per measurement; {ALONE_SESSIONS} sessions of one player alone; {rounds} rounds")
    loaded = {kind: [] for kind, _ in kinds}
    alone = {kind: [] for kind, _ in kinds}
    # A stop (timeout, Ctrl-C) still runs the clean-up of the namespaces.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("stopped"))
    with Front(game, None, config, telnet_unit, [served], web_unit, page_dir,
               hosts=3, clients=ADDRESSES) as hosts:
        hosts.enter_client_namespace()
        pool = multiprocessing.get_context("fork").Pool(CLIENT_PROCESSES)
        try:
            for round_number in range(rounds):
                # Who goes first changes each round.
                shift = round_number % len(kinds)
                for kind, name in kinds[shift:] + kinds[:shift]:
                    one = measure(pool, kind, scripts, lines, hosts, 1, ALONE_SESSIONS)
                    many = measure(pool, kind, scripts, lines, hosts, PLAYERS, SESSIONS_EACH)
                    alone[kind].append(one)
                    loaded[kind].append(many)
                    print(f"round {round_number + 1}, {name}: alone {session_figures(one, 'whole', 'menu')};"
                          f" {PLAYERS} at once {session_figures(many, 'whole', 'rate', 'balancer')}", flush=True)
        finally:
            pool.terminate()
            pool.join()

    print("\nmedians of the rounds:")
    print("| Players connect with | Connect to menu, alone: median | 99th percentile "
          "| Sessions/s, 64 at once | Whole sessions | Balancer CPU a session |")
    print("|---|---|---|---|---|---|")
    for kind, name in kinds:
        print(f"| {name} | {statistics.median(r['menu_median'] for r in alone[kind]) * 1000:.2f} ms"
              f" | {statistics.median(r['menu_p99'] for r in alone[kind]) * 1000:.2f} ms"
              f" | {statistics.median(r['per_second'] for r in loaded[kind]):.0f}"
              f" | {sum(r['whole'] for r in loaded[kind] + alone[kind])}/"
              f"{sum(r['sessions'] for r in loaded[kind] + alone[kind])}"
              f" | {statistics.median(r['balancer_ms'] for r in loaded[kind]):.3f} ms |")


if __name__ == "__main__":
    main()
