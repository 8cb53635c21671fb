# The game served by three separate hosts behind HAProxy with the project's
# configuration, each host in a network namespace of its own on a bridge this
# test makes: many players at once, a host that fails (its link pulled, or its
# socket activation and games killed) and comes back, and the per-address
# limit at the balancer. Run as root, one case per call:
#
#   cluster_test.py GAME FROZEN_CLOCK SCRIPT_GENERATOR HAPROXY_CFG CASE
#
# CASE is one of: sessions, link_down, host_killed, source_limit. Exit 77 (skipped) when not root.
import asyncio
import os
import re
import signal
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
        match = re.search(r"str\(refused:places\) if \{ sc0_conn_cur gt (\d+) \}", text.read())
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


def main():
    counts = {"sessions": 300, "link_down": 120, "host_killed": 120, "source_limit": 40}
    if len(sys.argv) != 6 or sys.argv[5] not in counts:
        sys.exit("usage: cluster_test.py GAME FROZEN_CLOCK SCRIPT_GENERATOR HAPROXY_CFG "
                 "{" + ",".join(counts) + "}")
    game, clock, generator, config, case = sys.argv[1:]
    if os.geteuid() != 0:
        print("skipped: network namespaces need root")
        sys.exit(77)
    # A stop by CTest's timeout still runs the clean-up below.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("stopped"))
    pairs = cluster.scripts_and_transcripts(game, clock, generator, counts[case], TURNS)
    with Cluster(game, clock, config) as hosts:
        hosts.enter_client_namespace()
        if case == "sessions":
            case_sessions(hosts, pairs)
        elif case == "link_down":
            case_failover(hosts, pairs, lambda: hosts.set_host_link(0, up=False),
                          lambda: hosts.set_host_link(0, up=True), "cut off")
        elif case == "host_killed":
            case_failover(hosts, pairs, lambda: hosts.kill_host(0),
                          lambda: hosts.start_host(0), "killed")
        else:
            case_source_limit(hosts, pairs, config)
    print(f"cluster.{case}: passed")


if __name__ == "__main__":
    main()
