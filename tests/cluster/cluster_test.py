# The game served by three separate hosts behind HAProxy with the project's
# configuration, each host in a network namespace of its own on a bridge this
# test makes: many players at once, a host that fails (its link pulled, or its
# socket activation and games killed) and comes back, the per-address limit
# at the balancer, each host's places and its pace of new games, the health
# checks' games, a host drained for an upgrade, and the hosts' firewall file.
# Run as root, one case per call:
#
#   cluster_test.py GAME FROZEN_CLOCK SCRIPT_GENERATOR HAPROXY_CFG HOST_NFT CASE
#
# CASE is one of: sessions, link_down, host_killed, source_limit, places,
# full_host, rate, checks, drain, reload, firewall. Exit 77 (skipped) when not
# root.
import asyncio
import ipaddress
import os
import re
import signal
import socket
import sys
import time

from harness import cluster
from harness.cluster import BALANCER_ADDRESS, Cluster, client_address, play, wait_async, wait_for

TURNS = 20  # a short but whole session: a few fights, every action
# Bounds that only guard against a hang; nothing here is timed.
CHECK_BOUND = 60


def expect(condition, message):
    if not condition:
        raise AssertionError(message)


def expect_complete(sessions, transcripts, what):
    for index, (session, transcript) in enumerate(zip(sessions, transcripts)):
        expect(session.error is None and not session.closed_early,
               f"{what}: player {index} was cut: {session.error!r}, "
               f"{len(session.received)} of {len(transcript)} bytes")
        expect(session.received == transcript,
               f"{what}: player {index} got other lines than its own game's")


async def play_all(pairs, sources, hold=None, at_menu=None):
    return await asyncio.gather(*(
        play(source, BALANCER_ADDRESS, script, hold=hold, at_menu=at_menu)
        for source, (script, _) in zip(sources, pairs)))


def case_sessions(hosts, pairs):
    """300 players at once, each a whole scripted session of its own."""
    before = hosts.server_counts("stot")
    sessions = asyncio.run(play_all(pairs, [client_address(i) for i in range(len(pairs))]))
    expect_complete(sessions, [t for _, t in pairs], "300 at once")
    after = hosts.server_counts("stot")
    served = {name: after[name] - before[name] for name in after}
    print("sessions per host:", served)
    expect(sum(served.values()) == len(pairs), f"every session went to a host: {served}")
    for name, count in served.items():
        expect(count * 5 >= len(pairs), f"{name} served at least a fifth: {served}")


def case_failover(hosts, pairs, fail, restore, failure):
    """host1 fails with players on every host, then comes back. With
    `failure` "killed" its socket is gone, so players who connect right after
    are refused there, before the checks notice, and must play on anyway."""
    holding, soon, later, back = (pairs[i:i + 30] for i in range(0, 120, 30))
    addresses = [client_address(i) for i in range(len(pairs))]

    async def fail_during_sessions():
        hold, at_menu = asyncio.Event(), []
        players = asyncio.ensure_future(play_all(holding, addresses[:30], hold, at_menu))
        # Every player has the whole main menu in front of it, from its host.
        await wait_async(lambda: len(at_menu) == len(holding), CHECK_BOUND, "every held player has its menu")
        expect(sum(hosts.server_counts("scur").values()) == len(holding),
               "every held player is on a host")
        on_failed = hosts.server_counts("scur")["host1"]
        expect(on_failed >= 1, "the failing host has players on it")
        fail()
        failed = time.monotonic()
        right_after = None
        if failure == "killed":
            right_after = await play_all(soon, addresses[30:60])
            row = hosts.servers()["host1"]
            print(f"right after the kill: {row['wretr']} connections retried and"
                  f" {row['wredis']} sent on from host1")
        await wait_async(lambda: hosts.servers()["host1"]["status"].startswith("DOWN"), CHECK_BOUND,
                         "the balancer takes the failed host out")
        # For the log only: how long it took is measured by bench/run cluster.
        print(f"host1 taken out {time.monotonic() - failed:.1f} s after it was {failure},"
              f" with {on_failed} players on it")
        hold.set()
        return on_failed, await players, right_after

    on_failed, sessions, right_after = asyncio.run(fail_during_sessions())
    cut = [s for s in sessions if s.closed_early]
    for session in cut:
        expect(not isinstance(session.error, TimeoutError),
               "a cut player's connection was closed or reset, not left hanging")
        # Cut right after the menu, before any of the script's lines.
        expect(session.received.endswith(cluster.MENU_END + b"\n") or
               session.received.endswith(cluster.MENU_END),
               f"a cut player got nothing after the menu: {session.received[-80:]!r}")
    expect(len(cut) == on_failed,
           f"exactly the failed host's {on_failed} players were cut, not {len(cut)}")
    kept = [(s, t) for s, (_, t) in zip(sessions, holding) if not s.closed_early]
    expect_complete([s for s, _ in kept], [t for _, t in kept], "players on the other hosts")
    if right_after is not None:
        expect_complete(right_after, [t for _, t in soon], "players right after the failure")

    before = hosts.server_counts("stot")
    sessions = asyncio.run(play_all(later, addresses[60:90]))
    expect_complete(sessions, [t for _, t in later], "sessions while a host is out")
    expect(hosts.server_counts("stot")["host1"] == before["host1"],
           "no session went to the host that is out")

    restore()
    wait_for(lambda: hosts.servers()["host1"]["status"] == "UP", CHECK_BOUND,
             "the host that came back is up again")
    before = hosts.server_counts("stot")
    sessions = asyncio.run(play_all(back, addresses[90:120]))
    expect_complete(sessions, [t for _, t in back], "sessions once the host is back")
    served = hosts.server_counts("stot")["host1"] - before["host1"]
    print("sessions on the host that came back:", served, "of", len(back))
    expect(served >= 1, "the host that came back serves new sessions")


def per_source_limit(config):
    with open(config) as text:
        # The limit of places, whose refusals are logged; not the flood guard's.
        match = re.search(r'"refused:places@[^"]*" if \{ sc0_conn_cur gt (\d+) \}', text.read())
    expect(match is not None, "the configuration limits connections per address")
    return int(match.group(1))


def case_source_limit(hosts, pairs, config):
    """One address over the limit is refused at the balancer; others play on.
    An IPv6 client counts by its /64."""
    limit = per_source_limit(config)
    crowd = client_address(0)
    players = pairs[:20]

    async def crowd_and_others():
        hold, at_menu = asyncio.Event(), []
        held = [asyncio.ensure_future(play(crowd, BALANCER_ADDRESS, pairs[20 + i][0], hold=hold,
                                           at_menu=at_menu))
                for i in range(limit)]
        await wait_async(lambda: len(at_menu) == limit, CHECK_BOUND,
                         "the crowding address holds its limit of sessions")
        # Refused once it has a log line: a denied request in the statistics.
        denied_before = int(hosts.frontend()["dreq"] or 0)
        sessions_before = sum(hosts.server_counts("stot").values())
        one_more = await play(crowd, BALANCER_ADDRESS, pairs[20][0])
        expect(one_more.received == b"" and one_more.closed_early,
               f"the connection above the limit got nothing: {one_more.received[:80]!r}")
        expect(int(hosts.frontend()["dreq"] or 0) == denied_before + 1,
               "the balancer counts it as refused")
        expect(sum(hosts.server_counts("stot").values()) == sessions_before,
               "no host saw the refused connection")
        others = await play_all(players, [client_address(1 + i) for i in range(len(players))])
        hold.set()
        return others, await asyncio.gather(*held)

    others, crowd_sessions = asyncio.run(crowd_and_others())
    expect_complete(others, [t for _, t in players], "other addresses while one is refused")
    expect_complete(crowd_sessions, [t for _, t in pairs[20:20 + limit]],
                    "the crowding address's sessions within its limit")
    # The limit counts connections open now: once they have ended, the address plays again.
    again = asyncio.run(play(crowd, BALANCER_ADDRESS, pairs[0][0]))
    expect_complete([again], [pairs[0][1]], "the address once its sessions have ended")

    # On IPv6 one subscriber has a whole /64: its addresses share the limit.
    same_64, other_64 = cluster.CLIENT_ADDRESSES6[:3], cluster.CLIENT_ADDRESSES6[3]

    async def one_subscriber():
        hold, at_menu = asyncio.Event(), []
        held = [asyncio.ensure_future(play(same_64[i % 2], cluster.BALANCER_ADDRESS6,
                                           pairs[i][0], hold=hold, at_menu=at_menu))
                for i in range(limit)]
        await wait_async(lambda: len(at_menu) == limit, CHECK_BOUND,
                         "two addresses of one /64 hold its limit of sessions")
        one_more = await play(same_64[2], cluster.BALANCER_ADDRESS6, pairs[limit][0])
        neighbour = await play(other_64, cluster.BALANCER_ADDRESS6, pairs[limit][0])
        hold.set()
        return one_more, neighbour, await asyncio.gather(*held)

    one_more, neighbour, held = asyncio.run(one_subscriber())
    expect(one_more.received == b"" and one_more.closed_early,
           "a third address of the same /64 is refused")
    expect_complete([neighbour], [pairs[limit][1]], "an address of another /64")
    expect_complete(held, [t for _, t in pairs[:limit]], "the /64's sessions within its limit")


def config_seconds(config, pattern):
    """A number of seconds the configuration gives, found by `pattern`."""
    with open(config) as text:
        match = re.search(pattern, text.read())
    expect(match is not None, f"the configuration has {pattern}")
    return int(match.group(1))


def is_refused(session):
    """The balancer accepted the connection and closed it without a byte."""
    return session.received == b"" and session.closed_early and session.error is None


PLACES = 2  # each host's places in the places case, so that three hosts fill at once
HERE = os.path.dirname(os.path.abspath(__file__))
SOCKET_UNIT = os.path.join(HERE, "..", "..", "systemd", "mud-battle.socket")
LOAD_SCRIPT = os.path.join(HERE, "..", "..", "deploy", "haproxy", "mud-battle-haproxy-load")
FRONT_LIMITS = os.path.join(HERE, "..", "..", "deploy", "nftables", "mud-battle-front-limits.nft")


def socket_cap():
    """The games a host's socket unit takes at once (MaxConnections=)."""
    with open(SOCKET_UNIT, encoding="utf-8") as unit:
        match = re.search(r"^MaxConnections=(\d+)$", unit.read(), re.M)
    expect(match is not None, "the socket unit caps its connections")
    return int(match.group(1))


def default_places(config):
    """Each host's places when MUD_BATTLE_HOST_PLACES is not set."""
    with open(config, encoding="utf-8") as text:
        match = re.search(r"^\s*presetenv MUD_BATTLE_HOST_PLACES (\d+)", text.read(), re.M)
    expect(match is not None, "the configuration gives each host's places")
    return int(match.group(1))


def socket_gap(config):
    """How many of a host's socket places the front leaves free (for its
    checks, and the game that has just ended)."""
    gap = socket_cap() - default_places(config)
    expect(gap >= 1, f"the front keeps a place of the socket's free for its checks, not {gap}")
    return gap


def case_places(hosts, pairs, config):
    """With one host full the next player goes to another; with all full a
    player waits for a place, and is refused once the queue's bound is up."""
    queue_bound = config_seconds(config, r"timeout queue (\d+)s")
    addresses = [client_address(i) for i in range(len(pairs))]
    full = PLACES * len(hosts.hosts)

    async def fill_wait_refuse():
        first_out, rest, at_menu = asyncio.Event(), asyncio.Event(), []
        held = [asyncio.ensure_future(play(addresses[0], BALANCER_ADDRESS, pairs[0][0],
                                           hold=first_out, at_menu=at_menu))]
        # Four players on three hosts of two places: one host is full.
        held += [asyncio.ensure_future(play(addresses[i], BALANCER_ADDRESS, pairs[i][0],
                                            hold=rest, at_menu=at_menu)) for i in range(1, 4)]
        await wait_async(lambda: len(at_menu) == 4, CHECK_BOUND, "four players have their menus")
        open_now = hosts.server_counts("scur")
        expect(sorted(open_now.values()) == [1, 1, 2], f"one host is full: {open_now}")
        full_host = next(name for name, count in open_now.items() if count == PLACES)
        # The next ones go where there is room, until every host is full.
        held += [asyncio.ensure_future(play(addresses[i], BALANCER_ADDRESS, pairs[i][0],
                                            hold=rest, at_menu=at_menu)) for i in range(4, full)]
        await wait_async(lambda: len(at_menu) == full, CHECK_BOUND, "every place is taken")
        open_now = hosts.server_counts("scur")
        expect(all(count == PLACES for count in open_now.values()),
               f"the players past the full {full_host} went to the others: {open_now}")
        # With every host full the next player waits, with nothing sent to it ...
        waiting_menu = []
        waiting = asyncio.ensure_future(play(addresses[full], BALANCER_ADDRESS, pairs[full][0],
                                             at_menu=waiting_menu))
        await wait_async(lambda: int(hosts.backend()["qcur"] or 0) == 1, CHECK_BOUND,
                         "the player past every place waits in the queue")
        expect(not waiting_menu and sum(hosts.server_counts("scur").values()) == full,
               "the waiting player is on no host yet")
        # ... and takes the place of the first game that ends.
        first_out.set()
        served_after_wait = await waiting
        # Every place taken again, and nobody leaves: the next one waits out
        # the queue's bound, then is closed without a byte.
        held.append(asyncio.ensure_future(play(addresses[full + 1], BALANCER_ADDRESS,
                                               pairs[full + 1][0], hold=rest, at_menu=at_menu)))
        await wait_async(lambda: len(at_menu) == full + 1, CHECK_BOUND, "every place is taken again")
        started = time.monotonic()
        refused = await play(addresses[full + 2], BALANCER_ADDRESS, pairs[full + 2][0],
                             bound=queue_bound + CHECK_BOUND)
        waited = time.monotonic() - started
        rest.set()
        return served_after_wait, refused, waited, await asyncio.gather(*held)

    served_after_wait, refused, waited, held = asyncio.run(fill_wait_refuse())
    expect_complete([served_after_wait], [pairs[full][1]], "the player who waited for a place")
    expect(is_refused(refused), f"the player past the queue's bound got nothing: {refused.error!r}, "
                                f"{refused.received[:80]!r}")
    # A lower bound only: the balancer never gives up on a player sooner.
    expect(waited >= queue_bound - 0.5, f"the refused player waited the queue's {queue_bound} s, "
                                        f"not {waited:.1f} s")
    # Its line says the queue's bound ended it ("sQ"), not the player's own.
    wait_for(lambda: any(line.split("]: ", 1)[1].startswith(f"{addresses[full + 2]}:") and " sQ " in line
                         for line in hosts.front_log()), CHECK_BOUND,
             "the refused player's line, sQ:\n" + "\n".join(hosts.front_log()[-5:]))
    expect_complete(held, [pairs[i][1] for i in [*range(full), full + 1]], "the seated players")
    print(f"refused after {waited:.1f} s in the queue; backend: "
          f"{ {k: hosts.backend()[k] for k in ('qmax', 'econ', 'dreq', 'stot')} }")


CHECK_CYCLES = 3  # a full host passes this many checks with every place taken


def case_full_host(hosts, pairs, config):
    """A host whose socket takes as many games as the shipped unit does,
    behind the front with the file's own places, filled to its last place:
    it keeps every player and stays up through CHECK_CYCLES checks, whose
    games each find room; the next player waits in the queue and takes the
    place of the first game to end, which the socket has freed by then; no
    connection is dropped for a full socket, and every game plays whole."""
    places = default_places(config)
    addresses = [client_address(i) for i in range(len(pairs))]

    async def fill_and_check():
        first_out, rest, at_menu = asyncio.Event(), asyncio.Event(), []
        held = [asyncio.ensure_future(play(addresses[i], BALANCER_ADDRESS, pairs[i][0],
                                           hold=first_out if i == 0 else rest, at_menu=at_menu))
                for i in range(places)]
        await wait_async(lambda: len(at_menu) == places, CHECK_BOUND, f"{places} players at their menus")
        expect(hosts.server_counts("scur")["host1"] == places, "every player is on the host")
        checked = hosts.host_connections(0) - places
        failed = int(hosts.servers()["host1"]["chkfail"] or 0)
        # Through CHECK_CYCLES more checks, each game started and ended.
        await wait_async(lambda: hosts.host_connections(0) - places >= checked + CHECK_CYCLES and
                         len(hosts.host_exits(0)) >= checked + CHECK_CYCLES, CHECK_BOUND,
                         f"{CHECK_CYCLES} checks of the full host")
        row = hosts.servers()["host1"]
        expect(row["status"] == "UP" and int(row["chkfail"] or 0) == failed,
               f"the full host stays up, its checks passing: {row['status']}, {row['chkfail']} failed")
        # One more waits, and takes the first place freed.
        waiting = asyncio.ensure_future(play(addresses[places], BALANCER_ADDRESS, pairs[places][0]))
        await wait_async(lambda: int(hosts.backend()["qcur"] or 0) == 1, CHECK_BOUND,
                         "the player past the last place waits in the queue")
        first_out.set()
        served_after_wait = await waiting
        rest.set()
        return served_after_wait, await asyncio.gather(*held)

    served_after_wait, held = asyncio.run(fill_and_check())
    expect_complete(held, [t for _, t in pairs[:places]], "the players of the full host")
    expect_complete([served_after_wait], [pairs[places][1]], "the player who waited for a place")
    expect(hosts.host_dropped(0) == 0, f"the host's socket dropped {hosts.host_dropped(0)} connections")
    expect(hosts.servers()["host1"]["status"] == "UP", "the host is up after all")
    print(f"a host of {socket_cap()} socket places with {places} players: up through {CHECK_CYCLES} "
          f"checks, no connection dropped, the next player seated once a game ended")


def case_rate(hosts, pairs):
    """New games above each host's share of the rate are closed before any
    host sees them; those within it play. 40 players arrive at once, each
    from its own address (the per-address limits stay out of it), against
    a rate of one a second a host."""
    before = sum(hosts.server_counts("stot").values())
    sessions = asyncio.run(play_all(pairs, [client_address(i) for i in range(len(pairs))]))
    refused = [s for s in sessions if is_refused(s)]
    played = [(s, t) for s, (_, t) in zip(sessions, pairs) if not is_refused(s)]
    print(f"{len(played)} played, {len(refused)} refused of {len(pairs)} at once")
    expect(len(played) >= len(hosts.hosts), "the first players within the rate play")
    expect(len(refused) >= len(pairs) // 2, f"most of a burst past the rate is refused: {len(refused)}")
    expect_complete([s for s, _ in played], [t for _, t in played], "the players within the rate")
    expect(sum(hosts.server_counts("stot").values()) - before == len(played),
           "no host saw a refused player")
    # Each refusal has its log line, naming the hosts' pace, not the address.
    wait_for(lambda: sum("refused:hosts-rate" in line for line in hosts.front_log()) == len(refused),
             CHECK_BOUND, f"{len(refused)} log lines naming refused:hosts-rate")


CHECK_SPACING = 10  # seconds: at most one check game a host in each


def case_checks(hosts):
    """Every game a health check starts ends as a player's does, exit status
    0, and a host gets at most one such game every CHECK_SPACING seconds."""
    count = len(hosts.hosts)
    before = [hosts.host_connections(i) for i in range(count)]
    started = time.monotonic()
    # Two spacings, and two more checks on every host, their games ended.
    wait_for(lambda: time.monotonic() - started >= 2 * CHECK_SPACING and
             all(hosts.host_connections(i) >= before[i] + 2 and
                 len(hosts.host_exits(i)) == hosts.host_connections(i) for i in range(count)),
             4 * CHECK_SPACING + CHECK_BOUND, "two more checks on every host")
    elapsed = time.monotonic() - started
    for index in range(count):
        checks = hosts.host_connections(index) - before[index]
        # At most one start in each spacing of the window, and one more for a
        # check begun just before it and logged just after.
        expect(checks <= elapsed / CHECK_SPACING + 2,
               f"host{index + 1}: {checks} check games in {elapsed:.0f} s, not {CHECK_SPACING} s apart")
        exits = hosts.host_exits(index)
        expect(exits and all(code == 0 for code in exits),
               f"host{index + 1}: every check game ended with exit status 0: {exits}")
        print(f"host{index + 1}: {len(exits)} check games, all exit 0; {checks} in {elapsed:.0f} s")
    expect(all(row["status"] == "UP" for row in hosts.servers().values()), "every host stays up")


def case_drain(hosts, pairs):
    """A host drained through the master socket keeps its games to their end
    and gets no new ones; once empty it goes into maintenance for its
    upgrade (its checks may fail meanwhile), and is ready again after."""
    addresses = [client_address(i) for i in range(len(pairs))]
    holding, during, after = pairs[:9], pairs[9:21], pairs[21:33]

    async def drain_with_games():
        hold, at_menu = asyncio.Event(), []
        players = asyncio.ensure_future(play_all(holding, addresses[:9], hold, at_menu))
        await wait_async(lambda: len(at_menu) == len(holding), CHECK_BOUND, "every held player has its menu")
        on_drained = hosts.server_counts("scur")["host1"]
        expect(on_drained >= 1, "the host to drain has players on it")
        hosts.set_server_state("host1", "drain")
        started = hosts.server_counts("stot")["host1"]
        # New players while it drains: all on the others.
        new = await play_all(during, addresses[9:21])
        expect_complete(new, [t for _, t in during], "new players while a host drains")
        expect(hosts.server_counts("stot")["host1"] == started, "no new player went to the drained host")
        expect(hosts.server_counts("scur")["host1"] == on_drained, "the drained host keeps its games")
        hold.set()
        return await players

    sessions = asyncio.run(drain_with_games())
    expect_complete(sessions, [t for _, t in holding], "the games on every host, the drained one's too")
    wait_for(lambda: hosts.server_counts("scur")["host1"] == 0, CHECK_BOUND, "the drained host is empty")
    # The upgrade: no game left to lose, and the checks' verdict meanwhile no matter.
    hosts.set_server_state("host1", "maint")
    hosts.kill_host(0)
    hosts.start_host(0)
    hosts.set_server_state("host1", "ready")
    wait_for(lambda: hosts.servers()["host1"]["status"] == "UP" and
             hosts.servers()["host1"]["check_status"] == "L7OK", CHECK_BOUND, "the upgraded host is up")
    before = hosts.server_counts("stot")["host1"]
    sessions = asyncio.run(play_all(after, addresses[21:33]))
    expect_complete(sessions, [t for _, t in after], "players once the host is ready")
    expect(hosts.server_counts("stot")["host1"] > before, "the upgraded host takes new players")


def per_source_rate(config):
    """New telnet connections one address may open within the rate's window."""
    with open(config) as text:
        match = re.search(r'"refused:rate@[^"]*" if \{ sc0_conn_rate gt (\d+) \}', text.read())
    expect(match is not None, "the configuration limits new connections per address")
    return int(match.group(1))


def kernel_places(chain):
    """The connections at once that the front's kernel file lets one address,
    or one /64, hold on the ports of its `chain` (telnet, web)."""
    with open(FRONT_LIMITS, encoding="utf-8") as text:
        blocks = re.findall(rf"^    chain {chain} {{\n(.*?)^    }}", text.read(), re.M | re.S)
    counts = {int(n) for block in blocks for n in re.findall(r"ct count over (\d+)", block)}
    expect(len(counts) == 1, f"the kernel file has one number of places for {chain}, IPv4 and IPv6: {counts}")
    return counts.pop()


def connection_outcome(source, target):
    """How the front meets one more telnet connection from `source`: "reset"
    by the kernel at the handshake, "closed" by HAProxy without a byte (its
    refusal), or "served" with the game's first bytes."""
    with socket.socket(socket.AF_INET6 if ":" in target else socket.AF_INET) as raw:
        raw.settimeout(CHECK_BOUND)
        raw.bind((source, 0))
        try:
            raw.connect((target, cluster.PORT))
        except ConnectionRefusedError:
            return "reset"
        try:
            return "served" if raw.recv(64) else "closed"
        except ConnectionResetError:
            return "closed"


def counted_as(source):
    """What the front counts a source as, as its log lines name it: the IPv4
    address, or the IPv6 /64."""
    return str(ipaddress.ip_network(f"{source}/64", strict=False)) if ":" in source else source


def reload_limits(hosts, pairs, config):
    """The per-address limits across a reload, with the front's kernel file
    loaded as on a real front. An address (and a /64) holding its places:
    the next connection is HAProxy's to refuse, with its line. After a
    reload, with those games on the old worker (and the kernel file loaded
    again, as its unit's reload does), the new worker, which does not see
    them, serves that address only the kernel's place more; the next is
    reset, another address plays meanwhile, and every game held plays to its
    end. An address's count of new connections goes on in the new worker:
    the next one past the rate is refused there."""
    places, kernel = per_source_limit(config), kernel_places("telnet")
    expect(places < kernel, f"the kernel's {kernel} places leave HAProxy's {places} its own refusal")
    hosts.balancer_nft("-f", FRONT_LIMITS)
    crowds = [  # what, the crowd's addresses, the one that tries once more, a neighbour's, the front's address
        ("an IPv4 address", [client_address(100)], client_address(100), client_address(101), BALANCER_ADDRESS),
        ("an IPv6 /64", cluster.CLIENT_ADDRESSES6[:2], cluster.CLIENT_ADDRESSES6[2], cluster.CLIENT_ADDRESSES6[3],
         cluster.BALANCER_ADDRESS6)]

    async def across_a_reload():
        hold, at_menu = asyncio.Event(), []

        def held(sources, target, first, count):
            return [asyncio.ensure_future(play(sources[i % len(sources)], target, pairs[first + i][0], hold=hold,
                                               at_menu=at_menu)) for i in range(count)]

        old = [held(sources, target, 0, places) for _, sources, _, _, target in crowds]
        await wait_async(lambda: len(at_menu) == places * len(crowds), CHECK_BOUND, "each crowd holds its places")
        by_haproxy = [await asyncio.to_thread(connection_outcome, over, target) for _, _, over, _, target in crowds]
        await asyncio.to_thread(hosts.balancer_nft, "-f", FRONT_LIMITS)
        old_worker, _ = hosts.workers()
        await asyncio.to_thread(hosts.reload_balancer)
        expect(old_worker in hosts.workers()[1], "the old worker serves the crowds' games on")
        new = [held([over], target, places, kernel - places) for _, _, over, _, target in crowds]
        await wait_async(lambda: len(at_menu) == kernel * len(crowds), CHECK_BOUND,
                         "the new worker serves each crowd up to the kernel's places")
        by_kernel = [await asyncio.to_thread(connection_outcome, over, target) for _, _, over, _, target in crowds]
        neighbours = await asyncio.gather(*(play(neighbour, target, pairs[kernel][0])
                                            for _, _, _, neighbour, target in crowds))
        hold.set()
        return by_haproxy, by_kernel, neighbours, [await asyncio.gather(*a, *b) for a, b in zip(old, new)]

    by_haproxy, by_kernel, neighbours, games = asyncio.run(across_a_reload())
    log = "\n".join(hosts.front_log())
    for (what, _, over, _, _), refused, reset, neighbour, held in zip(crowds, by_haproxy, by_kernel, neighbours, games):
        expect(refused == "closed" and f"refused:places@{counted_as(over)}" in log,
               f"{what}: connection {places + 1} was {refused}, not refused by HAProxy with its line")
        expect(reset == "reset", f"{what}: after the reload connection {kernel + 1} was {reset}, not reset")
        expect_complete([neighbour], [pairs[kernel][1]], f"{what}: another address meanwhile")
        expect_complete(held, [t for _, t in pairs[:kernel]], f"{what}: the games held across the reload")
        print(f"reload, {what}: connection {places + 1} refused by HAProxy; after the reload, {places} on the old "
              f"worker, {kernel - places} more on the new one, connection {kernel + 1} reset by the kernel")
    resets = [int(n) for n in re.findall(r"counter packets (\d+)", hosts.balancer_nft(
        "list", "chain", "inet", "mud_battle_front_limits", "telnet"))]
    expect(len(resets) == 2 and all(resets), f"the kernel counts its resets, IPv4 and IPv6: {resets}")

    # The rate: new games one after another up to it, a reload, then one more.
    rate, hammer = per_source_rate(config), client_address(102)
    for _ in range(rate):
        session = asyncio.run(play(hammer, BALANCER_ADDRESS, b"0\r\n"))
        expect(not session.closed_early, f"a new game within the rate was not served: {session.received[-80:]!r}")
    hosts.reload_balancer()
    taught = wait_for(lambda: re.search(r"conn_rate\(\d+\)=(\d+)",
                                        hosts.command(f"show table telnet_sources key ::ffff:{hammer}")),
                      CHECK_BOUND, "the new worker is taught the old one's entries")
    new_worker, _ = hosts.workers()
    outcome = connection_outcome(hammer, BALANCER_ADDRESS)
    expect(outcome == "closed" and re.search(rf"haproxy\[{new_worker}\]: .* refused:rate@{re.escape(hammer)}$",
                                             "\n".join(hosts.front_log()), re.M),
           f"new connection {rate + 1} after the reload was {outcome}, not refused by the new worker's rate")
    print(f"reload: {rate} new games, then the new worker taught a rate of {taught.group(1)}, "
          f"and refused connection {rate + 1}")


def case_reload(hosts, pairs, config):
    """Reloads as the unit's drop-in does them (its load script, then the
    master's USR2). A changed setting applies, and one taken out goes; a
    refused one stops the reload with one line, the front serving on. The
    hosts' states are kept: a host drained before a reload is drained
    in the new worker, while the old one keeps serving its games to their
    end; the drain waits for the sessions of every worker, then maintenance,
    the upgrade, ready. A host that was up needs its `fall` failed checks
    after a reload to be taken out, not one. First the per-address limits
    across a reload."""
    reload_limits(hosts, pairs, config)
    addresses = [client_address(i) for i in range(len(pairs))]
    places = default_places(config)

    # The settings: the places changed, the third host taken out, both applied.
    expect(hosts.server_counts("slim") == {f"host{i}": places for i in (1, 2, 3)},
           f"each host has the file's places at first: {hosts.server_counts('slim')}")
    hosts.reload_balancer({"MUD_BATTLE_HOST_PLACES": "3", "MUD_BATTLE_HOST3": None})
    expect(hosts.server_counts("slim") == {"host1": 3, "host2": 3},
           f"the reload applied the new places and took host3 out: {hosts.server_counts('slim')}")
    refused = hosts.reload_balancer({"MUD_BATTLE_HOST_PLACES": "0", "MUD_BATTLE_HOST3": None})
    said = refused.stdout.strip()
    expect(refused.returncode == 1 and said.count("\n") == 0 and "MUD_BATTLE_HOST_PLACES is 0" in said,
           f"a refused setting stops the reload with one line: {refused.returncode} {said!r}")
    expect(hosts.server_counts("slim") == {"host1": 3, "host2": 3}, "the front serves on as it was")
    print(f"reload: places 3 and host3 out applied; places 0 refused: {said!r}")
    hosts.reload_balancer()  # back to the settings of the start
    expect(hosts.server_counts("slim") == {f"host{i}": places for i in (1, 2, 3)},
           "a setting taken out of the file goes back to the file's own")
    wait_for(lambda: all(row["status"] == "UP" for row in hosts.servers().values()), CHECK_BOUND,
             "every host up again")

    # Drain, reload, wait, maintenance, with the games on the old worker.
    holding, during, after = pairs[:9], pairs[9:15], pairs[15:21]

    async def drain_across_a_reload():
        hold, at_menu = asyncio.Event(), []
        players = asyncio.ensure_future(play_all(holding, addresses[:9], hold, at_menu))
        await wait_async(lambda: len(at_menu) == len(holding), CHECK_BOUND, "every held player has its menu")
        on_drained = hosts.server_counts("scur")["host1"]
        expect(on_drained >= 1, "the host to drain has players on it")
        hosts.set_server_state("host1", "drain")
        old_worker, _ = hosts.workers()
        await asyncio.to_thread(hosts.reload_balancer)
        row = hosts.servers()["host1"]
        expect(row["status"] == "DRAIN" and int(row["scur"] or 0) == 0,
               f"the new worker has host1 drained, none of its games: {row['status']} {row['scur']}")
        expect(old_worker in hosts.workers()[1], "the old worker serves on")
        expect(hosts.sessions_everywhere("host1") == on_drained,
               "the sessions of every worker count host1's games")
        new = await play_all(during, addresses[9:15])
        expect_complete(new, [t for _, t in during], "new players after the reload")
        expect(hosts.server_counts("stot")["host1"] == 0, "no new player went to the drained host")
        hold.set()
        return await players

    sessions = asyncio.run(drain_across_a_reload())
    expect_complete(sessions, [t for _, t in holding], "the games begun before the reload")
    wait_for(lambda: hosts.sessions_everywhere("host1") == 0, CHECK_BOUND, "the drained host is empty")
    hosts.set_server_state("host1", "maint")
    hosts.kill_host(0)
    hosts.start_host(0)
    hosts.set_server_state("host1", "ready")
    wait_for(lambda: hosts.servers()["host1"]["status"] == "UP" and
             hosts.servers()["host1"]["check_status"] == "L7OK", CHECK_BOUND, "the upgraded host is up")
    sessions = asyncio.run(play_all(after, addresses[15:21]))
    expect_complete(sessions, [t for _, t in after], "players once the host is ready")
    print("reload: host1 drained before it stayed drained, its games played out on the old worker")

    # One failed check after a reload leaves a host up.
    hosts.reload_balancer()
    failed = int(hosts.servers()["host2"]["chkfail"] or 0)
    hosts.set_host_link(1, up=False)
    row = wait_for(lambda: (lambda r: r if int(r["chkfail"] or 0) > failed else None)(hosts.servers()["host2"]),
                   CHECK_BOUND, "a failed check of host2", step=0.02)
    hosts.set_host_link(1, up=True)
    expect(row["status"].startswith("UP"), f"one failed check after a reload took host2 out: {row['status']}")
    wait_for(lambda: hosts.servers()["host2"]["status"] == "UP" and
             hosts.servers()["host2"]["check_status"] == "L7OK", CHECK_BOUND, "host2 passing again")
    print(f"reload: host2 after one failed check is {row['status']!r}, not down")


def connects_directly(address, port):
    """Whether a client reaches a host's port itself; False when refused."""
    try:
        with socket.create_connection((address, port), timeout=CHECK_BOUND,
                                      source_address=(client_address(0), 0)) as connection:
            return connection.recv(64) != b""
    except ConnectionRefusedError:
        return False


def case_firewall(hosts, pairs, nft_file):
    """The hosts' nftables file, with the front's address set: a client that
    goes to a host's game or web port is refused, the front is served, and
    the host's other rules and ports are as they were."""
    host = cluster.HOST_ADDRESSES[0]
    web_port, other_port = 8080, 4001  # as the web unit's default; any other service of the host
    hosts.serve_on_host(0, "host1-web", web_port)
    hosts.serve_on_host(0, "host1-other", other_port)
    wait_for(lambda: connects_directly(host, web_port) and connects_directly(host, other_port),
             CHECK_BOUND, "host1's other ports listen")
    expect(connects_directly(host, cluster.PORT), "without the file a client reaches a host's port")
    # A rule of the host's own, which the file must leave alone.
    own = "table inet host_own {\n chain input {\n  type filter hook input priority filter;" \
          " policy accept;\n  tcp dport 22 counter accept\n }\n}\n"
    hosts.host_nft(0, "-f", "-", stdin=own)
    with open(nft_file) as text:
        rules = text.read()
    rules, set4 = re.subn(r"^define mud_battle_fronts4 = .*$",
                          f"define mud_battle_fronts4 = {{ {BALANCER_ADDRESS} }}", rules, flags=re.M)
    rules, set6 = re.subn(r"^define mud_battle_fronts6 = .*$",
                          f"define mud_battle_fronts6 = {{ {cluster.BALANCER_ADDRESS6} }}", rules, flags=re.M)
    expect(set4 == 1 and set6 == 1, "the file defines the front's addresses at its top")
    for index in range(len(hosts.hosts)):
        hosts.host_nft(index, "-f", "-", stdin=rules)
    hosts.host_nft(0, "-f", "-", stdin=rules)  # loaded again: its table replaced, not doubled
    ruleset = hosts.host_nft(0, "list", "ruleset")
    expect(ruleset.count("table inet mud_battle_host") == 1, "one table of the file's after a reload")
    expect("table inet host_own" in ruleset and "tcp dport 22 counter" in ruleset,
           f"the host's own rules are untouched:\n{ruleset}")
    for port in (cluster.PORT, web_port):
        expect(not connects_directly(host, port), f"a client is refused on the host's port {port}")
    expect(connects_directly(host, other_port), "the host's other ports are untouched")
    # The front: its checks still pass, and its players play.
    checked = [hosts.host_connections(i) for i in range(len(hosts.hosts))]
    wait_for(lambda: all(hosts.host_connections(i) > checked[i] for i in range(len(hosts.hosts))),
             4 * CHECK_BOUND, "a check on every host through the file")
    expect(all(row["status"] == "UP" for row in hosts.servers().values()), "the front's checks pass")
    sessions = asyncio.run(play_all(pairs, [client_address(1 + i) for i in range(len(pairs))]))
    expect_complete(sessions, [t for _, t in pairs], "players through the front")
    counted = re.search(r"counter packets (\d+)", hosts.host_nft(0, "list", "table", "inet", "mud_battle_host"))
    expect(counted is not None and int(counted.group(1)) >= 2, "the refusals are counted")


def main():
    counts = {"sessions": 300, "link_down": 120, "host_killed": 120, "source_limit": 40,
              "places": 3 * PLACES + 3, "full_host": 0, "rate": 40, "checks": 1, "drain": 33,
              "reload": 21, "firewall": 10}
    if len(sys.argv) != 7 or sys.argv[6] not in counts:
        sys.exit("usage: cluster_test.py GAME FROZEN_CLOCK SCRIPT_GENERATOR HAPROXY_CFG HOST_NFT "
                 "{" + ",".join(counts) + "}")
    game, clock, generator, config, nft_file, case = sys.argv[1:]
    if os.geteuid() != 0:
        print("skipped: network namespaces need root")
        sys.exit(77)
    # A stop by CTest's timeout still runs the clean-up below.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("stopped"))
    if case == "full_host":
        counts[case] = default_places(config) + 1
    pairs = cluster.scripts_and_transcripts(game, clock, generator, counts[case], TURNS)
    if case == "places":
        # Each host's socket as the file's places want it: PLACES and the gap.
        hosts = Cluster(game, clock, config, max_connections=PLACES + socket_gap(config))
        hosts.balancer_environment["MUD_BATTLE_HOST_PLACES"] = str(PLACES)
    elif case == "full_host":
        # One host, with the shipped socket's cap and the file's own places,
        # checked every second.
        hosts = Cluster(game, clock, config, hosts=1, max_connections=socket_cap())
        hosts.balancer_environment["MUD_BATTLE_CHECK_INTERVAL"] = "1"
    else:
        hosts = Cluster(game, clock, config)
    if case == "rate":
        hosts.balancer_environment["MUD_BATTLE_HOST_RATE"] = "1"
    elif case == "reload":
        # Started and reloaded as the unit's drop-in does it.
        hosts.load_script = LOAD_SCRIPT
    elif case == "checks":
        # The file's own pace of checks, which this case holds it to.
        hosts.balancer_environment.pop("MUD_BATTLE_CHECK_INTERVAL")
    with hosts:
        hosts.enter_client_namespace()
        if case == "sessions":
            case_sessions(hosts, pairs)
        elif case == "link_down":
            case_failover(hosts, pairs, lambda: hosts.set_host_link(0, up=False),
                          lambda: hosts.set_host_link(0, up=True), "cut off")
        elif case == "host_killed":
            case_failover(hosts, pairs, lambda: hosts.kill_host(0),
                          lambda: hosts.start_host(0), "killed")
        elif case == "source_limit":
            case_source_limit(hosts, pairs, config)
        elif case == "places":
            case_places(hosts, pairs, config)
        elif case == "full_host":
            case_full_host(hosts, pairs, config)
        elif case == "rate":
            case_rate(hosts, pairs)
        elif case == "checks":
            case_checks(hosts)
        elif case == "drain":
            case_drain(hosts, pairs)
        elif case == "reload":
            case_reload(hosts, pairs, config)
        else:
            case_firewall(hosts, pairs, nft_file)
    print(f"cluster.{case}: passed")


if __name__ == "__main__":
    main()
