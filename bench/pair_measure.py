"""The pair of fronts (harness.fronts): two namespace fronts running HAProxy
with the project's file and keepalived with deploy/keepalived/keepalived.conf
as shipped (and the fronts' firewall file), in front of namespace hosts
serving the telnet unit's command line and the web unit's bridge. Needs root.

failover: the holder's HAProxy killed, and its link pulled, `rounds` times
each; timed from the failure to the first whole main menu on a new
connection to the virtual address (tried every 10 ms, each try bounded to
0.2 s, as a client that retries at once).
scale: 20 hosts behind the pair, 1,000 players at once through the virtual
address, each playing whole sessions one after another at a person's pace,
every game checked byte for byte; the holder's HAProxy killed in the
middle. The cut players connect again (after a pause of their own) and play
on; the new connections' time to the menu before, during and after.

  PYTHONPATH=tests pair_measure.py GAME FROZEN_CLOCK SCRIPT_GENERATOR SERVED TELNET_UNIT \\
      WEB_UNIT PAGE_DIR HAPROXY_CFG KEEPALIVED_CFG VRRP_SCRIPT FRONT_NFT ROUNDS [PLAYERS HOSTS SECONDS]"""

import asyncio
import multiprocessing
import random
import re
import signal
import socket
import ssl
import statistics
import sys
import tempfile
import time

from harness import certificates, cluster
from harness.cluster import MENU_END_CRLF, client_address, wait_for
from harness.figures import percentile
from harness.front import TLS_PORT, telnet_session
from harness.fronts import VIRTUAL_ADDRESS, Fronts, front_name

TRY_EVERY = 0.01    # s between a failover's tries
TRY_BOUND = 0.2     # s a try may take, connection and menu
TURNS = 20          # a session of 30 lines
PACE = 0.4          # s between a scale player's lines: a session lasts about 12 s
COMEBACK = (0.5, 3.0)  # s a cut player waits before connecting again, at random within
TLS_SHARE = 4       # one scale player in this many plays over TLS
CLIENT_PROCESSES = 8
DURING = 10.0       # s after the failure that count as "during"
MAX_HOSTS = 20


def first_menu(source):
    """Whether a new connection from `source` to the virtual address reads
    the whole main menu within TRY_BOUND; it then leaves the game with 0."""
    sock = socket.socket()
    sock.settimeout(TRY_BOUND)
    received = b""
    try:
        sock.bind((source, 0))
        sock.connect((VIRTUAL_ADDRESS, cluster.PORT))
        while MENU_END_CRLF not in received:
            chunk = sock.recv(65536)
            if not chunk:
                return False
            received += chunk
        sock.sendall(b"0\r\n")
        return True
    except OSError:
        return False
    finally:
        sock.close()


def time_failover(hosts, how, round_number):
    """Seconds from the holder's failure `how` to the first whole menu on a
    new connection, then the old holder restored as the backup."""
    holder = hosts.holder()
    states_before = len(hosts.states(holder))
    if how == "haproxy killed":
        hosts.kill_front_haproxy(holder)
    else:
        hosts.set_front_link(holder, up=False)
    failed = time.monotonic()
    tries = 0
    while not first_menu(client_address(round_number % 200)):
        tries += 1
        if time.monotonic() - failed > 60:
            raise AssertionError(f"{how}: no menu within 60 s")
        time.sleep(TRY_EVERY)
    taken = time.monotonic() - failed
    if hosts.holder() != 1 - holder:
        raise AssertionError(f"{how}: the menu came, but {front_name(1 - holder)} does not hold the address")
    if how == "haproxy killed":
        hosts.start_front(holder)
    else:
        hosts.set_front_link(holder, up=True)
    wait_for(lambda: hosts.states(holder)[states_before:][-1:] == ["BACKUP"], 60,
             f"{front_name(holder)} the backup again")
    return taken


def failover_mode(hosts, rounds):
    print(f"\n| Failure of the holder | Seconds to the first menu ({rounds} each) | Median | Worst |\n"
          "|---|---|---|---|")
    for how in ("haproxy killed", "link pulled"):
        taken = []
        for round_number in range(rounds):
            # Each failure at another point of the advertisements' cycle.
            time.sleep(0.5 + 0.137 * round_number)
            taken.append(time_failover(hosts, how, round_number))
        print(f"| {how} | {', '.join(f'{t:.2f}' for t in taken)} | {statistics.median(taken):.2f} s "
              f"| {max(taken):.2f} s |", flush=True)


# ---- at scale ---------------------------------------------------------------------

def players_work(job):
    """One client process: its players, each playing sessions one after
    another until `until`; every new connection's start, its menu time (or
    None) and how it ended: whole (exact), cut, wrong, or not served."""
    first, count, pairs, until, ca, seed = job
    random.seed(seed)
    tls = ssl.create_default_context(cafile=ca)

    async def session(index, script, expected, use_tls):
        started = time.monotonic()
        writer = None
        received = bytearray()
        menu = None

        async def read_to_the_end(reader):
            while chunk := await asyncio.wait_for(reader.read(65536), 60):
                received.extend(chunk)

        try:
            reader, writer = await asyncio.wait_for(asyncio.open_connection(
                VIRTUAL_ADDRESS, TLS_PORT if use_tls else cluster.PORT, local_addr=(client_address(index), 0),
                ssl=tls if use_tls else None,
                server_hostname=certificates.FRONT_NAME if use_tls else None), 30)
            while MENU_END_CRLF not in received:
                chunk = await asyncio.wait_for(reader.read(65536), 30)
                if not chunk:
                    return started, None, "not served" if not received else "cut"
                received.extend(chunk)
            menu = time.monotonic() - started
            # Read as it comes while typing, as a client does: the game may
            # end before the last lines (its exit, then more), which then
            # meet a closed connection.
            reading = asyncio.ensure_future(read_to_the_end(reader))
            for line in script.splitlines():  # the last one too, when it has no line end
                if reading.done():
                    break
                writer.write(line + b"\r\n")
                await asyncio.sleep(PACE * random.uniform(0.5, 1.5))
            await reading
        except (OSError, asyncio.TimeoutError, ssl.SSLError):
            return started, menu, "cut" if menu is not None else "not served"
        finally:
            if writer is not None:
                writer.close()
        if received == expected:
            return started, menu, "whole"
        return started, menu, "cut" if expected.startswith(received) else "wrong"

    async def player(index):
        results = []
        # Players arrive over the first seconds, not all in one instant.
        await asyncio.sleep(random.uniform(0, 5))
        while time.monotonic() < until:
            script, transcript = pairs[(index + len(results)) % len(pairs)]
            result = await session(index, script, telnet_session(transcript), index % TLS_SHARE == 0)
            results.append(result)
            if result[2] != "whole":
                await asyncio.sleep(random.uniform(*COMEBACK))
        return results

    async def everyone():
        return await asyncio.gather(*(player(first + i) for i in range(count)))

    return asyncio.run(everyone())


def wider_config(config, hosts, folder):
    """The project's file with a host block (telnet and web) for each host
    past eight, as its comment says to add them."""
    with open(config, encoding="utf-8") as text:
        content = text.read()
    for kind, pattern in (("HOST", r'(    server host8 "\$\{MUD_BATTLE_HOST8\}".*\n\.endif.*\n)'),
                          ("WEB", r'(    server web8 "\$\{MUD_BATTLE_WEB8\}".*\n\.endif.*\n)')):
        name = "host" if kind == "HOST" else "web"
        blocks = "".join(f".if defined(MUD_BATTLE_{kind}{n})\n    server {name}{n} \"${{MUD_BATTLE_{kind}{n}}}\"\n"
                         f".endif\n" for n in range(9, hosts + 1))
        content, count = re.subn(pattern, lambda match: match.group(1) + blocks, content)
        if count != 1:
            raise AssertionError(f"no block of {name}8 in {config}")
    path = f"{folder}/mud-battle-{hosts}.cfg"
    with open(path, "w", encoding="utf-8") as text:
        text.write(content)
    return path


def summary(results, failed_at, what, low, high):
    chosen = [r for r in results if low <= r[0] - failed_at < high]
    menus = [r[1] for r in chosen if r[1] is not None]
    ends = {name: sum(1 for r in chosen if r[2] == name) for name in ("whole", "cut", "wrong", "not served")}
    figures = (f"{statistics.median(menus) * 1000:.1f} ms | {percentile(menus, 0.99) * 1000:.1f} ms "
               f"| {max(menus) * 1000:.1f} ms" if menus else "| |")
    print(f"| {what} | {len(chosen)} | {ends['whole']} | {ends['cut']} | {ends['wrong']} | {ends['not served']} "
          f"| {figures} |")


def scale_mode(hosts, pairs, players, seconds, pool):
    started = time.monotonic()
    until = started + seconds
    per_process = players // CLIENT_PROCESSES
    jobs = [(p * per_process, per_process, pairs, until, hosts.authority.ca, p) for p in range(CLIENT_PROCESSES)]
    waiting = pool.map_async(players_work, jobs)
    time.sleep(seconds / 2)
    holder = hosts.holder()
    with hosts.on(holder):
        open_sessions = int(hosts.frontend()["scur"]) + int(hosts.frontend("mud_battle_tls")["scur"])
    hosts.kill_front_haproxy(holder)
    failed_at = time.monotonic()
    print(f"{front_name(holder)}'s HAProxy killed {failed_at - started:.1f} s in, with {open_sessions} "
          "players on it", flush=True)
    by_player = [player for part in waiting.get() for player in part]
    results = [r for player in by_player for r in player]
    moved = hosts.holder()
    print(f"{front_name(moved)} holds the address; {len(results)} sessions in {seconds} s\n")
    print("| New connections started | Connections | Whole, exact | Cut | Wrong | Not served "
          "| Menu median | 99th percentile | Worst |\n|---|---|---|---|---|---|---|---|---|")
    summary(results, failed_at, "before the failure", -seconds, 0)
    summary(results, failed_at, f"in the {DURING:.0f} s after it", 0, DURING)
    summary(results, failed_at, "after those", DURING, seconds)
    # Each player cut by the failure: from the failure to its next menu,
    # its own pause before connecting again included.
    back = []
    for player in by_player:
        if any(r[0] < failed_at and r[2] == "cut" for r in player):
            menus = [r[0] + r[1] - failed_at for r in player if r[0] >= failed_at and r[1] is not None]
            back.append(min(menus) if menus else None)
    returned = [b for b in back if b is not None]
    print(f"\n{len(back)} players cut by the failure; {len(returned)} back at a menu, "
          f"{statistics.median(returned):.2f} s after it (median), the last after {max(returned):.2f} s, "
          f"having waited {COMEBACK[0]} to {COMEBACK[1]} s of their own before connecting again")
    wrong = sum(1 for r in results if r[2] == "wrong")
    if wrong:
        raise AssertionError(f"{wrong} sessions got other lines than their game's")


def main():
    if len(sys.argv) not in (13, 16):
        sys.exit(__doc__)
    (game, clock, generator, served, telnet_unit, web_unit, page_dir, config, keepalived_config, vrrp_script,
     front_nft, rounds) = sys.argv[1:13]
    players, host_count, seconds = (int(v) for v in sys.argv[13:16]) if len(sys.argv) == 16 else (1000, 20, 60)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("stopped"))
    print(f"cores: {multiprocessing.cpu_count()}, shared by the hosts, both fronts and the players")

    def pair(hosts_count, clients, wider):
        fronts = Fronts(game, clock, wider, keepalived_config, vrrp_script, telnet_unit, [served], web_unit,
                        page_dir, hosts=hosts_count, clients=clients, firewall=front_nft)
        # The hosts' pace of new games as shipped (20 a second each): what
        # meets the cut players who all connect again at once.
        fronts.balancer_environment.pop("MUD_BATTLE_HOST_RATE")
        return fronts

    with pair(3, 250, config) as hosts:
        hosts.enter_client_namespace()
        failover_mode(hosts, int(rounds))

    # More hosts than the three of the tests: their addresses after theirs.
    cluster.HOST_ADDRESSES.extend(f"198.18.0.{11 + i}" for i in range(len(cluster.HOST_ADDRESSES), MAX_HOSTS))
    pairs = cluster.scripts_and_transcripts(game, clock, generator, 64, TURNS)
    with tempfile.TemporaryDirectory(prefix="mud-battle-pair-bench-") as folder, \
            pair(host_count, players, wider_config(config, host_count, folder)) as hosts:
        print(f"\n{players} players at once through the virtual address, {host_count} hosts, {seconds} s; "
              f"sessions of {TURNS} turns, a line every {PACE} s or so; one in {TLS_SHARE} over TLS")
        hosts.enter_client_namespace()
        pool = multiprocessing.get_context("fork").Pool(CLIENT_PROCESSES)
        try:
            scale_mode(hosts, pairs, players, seconds, pool)
        finally:
            pool.terminate()
            pool.join()


if __name__ == "__main__":
    main()
