# A pair of fronts with one address: two namespaces each running HAProxy
# with the project's file (sharing their tables as peers), keepalived with
# deploy/keepalived/keepalived.conf (VRRP between them on the bridge) and
# the front's firewall file, in front of three namespace hosts serving the
# telnet service's command line and the web bridge. The front that holds
# the address loses its HAProxy, or its link, with players on it (a page's
# game among them goes on through the other front); the old
# holder comes back; one address's limits through the other front; the
# certificate renewed on one front and passed on to the other. Run as root,
# one case per call:
#
#   pair_test.py GAME FROZEN_CLOCK SCRIPT_GENERATOR SERVED TELNET_UNIT WEB_UNIT \
#       PAGE_DIR HAPROXY_CFG HOOK KEEPALIVED_CFG VRRP_SCRIPT FRONT_NFT CASE
#
# CASE is one of: haproxy_killed, link_pulled, limits, certificate.
# Exit 77 (skipped) when not root.
import asyncio
import logging
import os
import shlex
import signal
import subprocess
import sys
import tempfile
import time

from harness import certificates, cluster, records
from harness.cluster import client_address, play, wait_async, wait_for
from harness.front import TLS_PORT
from harness.pipe import pipe_steps
from harness.fronts import FRONT_ADDRESSES, FRONT_ADDRESSES6, VIRTUAL_ADDRESS, VIRTUAL_ADDRESS6, Fronts, front_name
from harness.websocket_play import is_side
from tls_test import (CHECK_BOUND, TURNS, expect, expect_bytes, expect_telnet_sessions, expect_web_sessions,
                      renewed_lineages, web_connect, web_play)

PLAYER_FRONTENDS = ("mud_battle", "mud_battle_tls", "mud_battle_web")
RECORD_MARK = (records.SIDE_MARK + records.RECORD).decode()


def served_by(hosts, index):
    """The sessions front `index` has taken on each players' port so far."""
    return {name: hosts.front_sessions(index, name) for name in PLAYER_FRONTENDS}


def new_players(hosts, pairs, first_address):
    """A new telnet, TLS and page player at the virtual address, each a
    whole game; fails unless every game is exact."""
    (telnet, tls, web) = pairs

    async def together():
        return await asyncio.gather(
            play(client_address(first_address), VIRTUAL_ADDRESS, telnet[0]),
            play(client_address(first_address + 1), VIRTUAL_ADDRESS, tls[0], port=TLS_PORT,
                 tls=hosts.client_tls()),
            web_play(hosts, client_address(first_address + 2), web[0]))

    telnet_session, tls_session, web_session = asyncio.run(together())
    expect_telnet_sessions([telnet_session, tls_session], [telnet, tls], "new telnet and TLS players")
    expect_web_sessions([web_session], [web], "a new page player")


# A page's game through a failover: into a fight, three turns, held there
# while the address moves, then two more turns and the farewell.
PAGE_STEPS = ["1", "1", "1", "3", "2", "4", "2", "3", "0", "0"]
PAGE_STEPS_BEFORE = 6


class PickedUp:
    """What a page that picked its game up got: the game's bytes over both
    connections, and the second's first answer."""

    def __init__(self):
        self.game = bytearray()
        self.answer = None


async def page_picked_up(hosts, source, answers, hold, at_menu):
    """A page's game over wss: at the virtual address, as the page plays it:
    PAGE_STEPS a line at a time, each once the answer before it has come
    whole (`answers`, as on a pipe), the record's pieces kept; mid-fight it
    joins `at_menu` and waits for `hold` (the address moved), then connects
    again, hands the record over first and plays on. The served game's own
    lines are not the game's."""
    got, pieces = PickedUp(), []
    own_line = records.OWN_LINE.decode()

    async def take(client, answer):
        """Until the game's bytes hold `answer` too; None at the close."""
        wanted = len(got.game) + len(answer.encode())
        own = False  # the next text line is the served game's own
        while len(got.game) < wanted:
            line = await asyncio.wait_for(client.recv(), CHECK_BOUND)
            if line.startswith(RECORD_MARK):
                pieces.append(f"{line}\n".encode())
            elif is_side(line):
                own = own or line.startswith(own_line)
            elif own:
                own = False
            else:
                got.game += f"{line}\n".encode()

    first = await web_connect(hosts, source)
    await take(first, answers[0])
    for step, answer in zip(PAGE_STEPS[:PAGE_STEPS_BEFORE], answers[1:]):
        await first.send(step)
        await take(first, answer)
    at_menu.append(got)
    await asyncio.wait_for(hold.wait(), CHECK_BOUND)
    first.transport.abort()  # its front is gone: nothing more comes on it
    again = await web_connect(hosts, source)
    await again.send(records.resume_line(records.record_of(pieces), bytes(got.game)).decode().rstrip("\n"))
    # As the page does: what the new game writes before the answer to the
    # record is held back, and dropped once the game is picked up.
    answers_to_records = (records.RESUMED, records.REFUSED)
    while got.answer is None:
        line = await asyncio.wait_for(again.recv(), CHECK_BOUND)
        if f"{line}\n".encode() in answers_to_records:
            got.answer = line
    for step, answer in zip(PAGE_STEPS[PAGE_STEPS_BEFORE:], answers[PAGE_STEPS_BEFORE + 1:]):
        await again.send(step)
        await take(again, answer)
    await again.close()
    return got


def held_at_menus(hosts, pairs, first_address, fail, moved_to, picking_up=None):
    """Telnet, TLS and page players at their menus on the holder; `fail()`
    is done to it; once the front `moved_to` holds the address, the held
    players send their games. With `picking_up`, a pair of its own, a page
    that picks its game up again after the move (page_picked_up) plays
    beside them. Returns their sessions, and what that page got."""
    async def run():
        hold, at_menu = asyncio.Event(), []
        tls = hosts.client_tls()
        players = asyncio.ensure_future(asyncio.gather(*[
            play(client_address(first_address + i), VIRTUAL_ADDRESS, pair[0], hold=hold, at_menu=at_menu,
                 port=TLS_PORT if i % 2 else cluster.PORT, tls=tls if i % 2 else None)
            for i, pair in enumerate(pairs[:-1])],
            web_play(hosts, client_address(first_address + len(pairs)), pairs[-1][0], hold, at_menu)))
        page = None
        if picking_up is not None:
            page = asyncio.ensure_future(page_picked_up(
                hosts, client_address(first_address + len(pairs) + 1), picking_up, hold, at_menu))
        held = len(pairs) + (picking_up is not None)
        await wait_async(lambda: len(at_menu) == held, CHECK_BOUND, "every held player has its menu")
        fail()
        await wait_async(lambda: hosts.holder() == moved_to, CHECK_BOUND,
                         f"{front_name(moved_to)} takes the address over")
        hold.set()
        return await players, (await page if page is not None else None)
    return asyncio.run(run())


def expect_cut(sessions, what):
    """Each held player lost its connection (closed or reset, not left
    hanging) after its menu, and got nothing of its game."""
    for index, session in enumerate(sessions):
        expect(session.closed_early, f"{what}: held player {index} played on")
        expect(not isinstance(session.error, (TimeoutError, asyncio.TimeoutError)),
               f"{what}: held player {index} was left hanging, not cut")


def expect_stays(hosts, pairs, holder, back, first_address):
    """The old holder `back()` again: it ends as the backup, and a game
    held at its menu on the front that holds the address all the while
    plays to its end; the address stays there, and so do new players."""
    states_before = len(hosts.states(1 - holder))

    async def run():
        hold, at_menu = asyncio.Event(), []
        player = asyncio.ensure_future(play(client_address(first_address), VIRTUAL_ADDRESS, pairs[0][0],
                                            hold=hold, at_menu=at_menu, port=TLS_PORT,
                                            tls=hosts.client_tls()))
        await wait_async(lambda: len(at_menu) == 1, CHECK_BOUND, "the held player has its menu")
        await asyncio.to_thread(back)
        await wait_async(lambda: hosts.states(1 - holder)[states_before:][-1:] == ["BACKUP"], CHECK_BOUND,
                         "the old holder is the backup again")
        hold.set()
        return await player

    session = asyncio.run(run())
    expect_telnet_sessions([session], [pairs[0]], "the game held on the holder while the other came back")
    expect(hosts.holder() == holder, "the address moved back")
    came_back = hosts.states(1 - holder)[states_before:]
    expect("MASTER" not in came_back, f"the old holder took the address again: {came_back}")
    before = served_by(hosts, holder)
    new_players(hosts, pairs[1:4], first_address + 1)
    after = served_by(hosts, holder)
    expect(all(after[name] > before[name] for name in PLAYER_FRONTENDS),
           f"the holder serves the new players: {before} then {after}")
    print(f"{front_name(1 - holder)} back: it is the backup ({' '.join(came_back)}); the game held on "
          f"{front_name(holder)} played to its end, and the address stayed there")


def case_failover(hosts, pairs, how):
    """(a) or (b): the holder's HAProxy killed, or its link pulled, with
    players at their menus on it; then (c), the old holder back."""
    holder = hosts.holder()
    other = 1 - holder
    if how == "haproxy_killed":
        def fail():
            hosts.kill_front_haproxy(holder)

        def back():
            # Its checks of the hosts need not pass first: as the backup it
            # serves no one, and keepalived's check asks HAProxy alone.
            hosts.start_front(holder, wait=False)
    else:
        def fail():
            hosts.set_front_link(holder, up=False)

        def back():
            hosts.set_front_link(holder, up=True)
    print(f"{front_name(holder)} holds the address; states {hosts.states(0)} and {hosts.states(1)}")
    answers = pipe_steps(hosts.game, hosts.clock, PAGE_STEPS)
    sessions, page = held_at_menus(hosts, pairs[:5], 0, fail, other, picking_up=answers)
    expect_cut(sessions, how)
    print(f"{how}: {front_name(other)} holds the address; the {len(sessions)} players held on "
          f"{front_name(holder)} (telnet, TLS, a page without its record) lost their connections")
    expect(page.answer == records.RESUMED.decode().rstrip("\n"),
           f"{how}: the page's record was answered {page.answer!r}")
    expect_bytes(bytes(page.game), "".join(answers).encode(), f"{how}: the page's game picked up")
    print(f"{how}: a page's game held on {front_name(holder)} was picked up through "
          f"{front_name(other)} and played to its end as on a pipe")
    before = served_by(hosts, other)
    new_players(hosts, pairs[5:8], 10)
    after = served_by(hosts, other)
    expect(all(after[name] == before[name] + 1 for name in PLAYER_FRONTENDS),
           f"{front_name(other)} served the new players: {before} then {after}")
    print(f"{how}: a new telnet, TLS and page player each played a whole game through {front_name(other)}")
    expect_stays(hosts, pairs[8:12], other, back, 20)


def case_limits(hosts, pairs):
    """(d): an address holding its places through the holder gets no more
    at the other front's own address (served only at the virtual one);
    the rate counters go over with the address: the limit's next new
    connection after the address has moved is refused there too, for an
    IPv4 address and an IPv6 /64, while another address plays on."""
    holder = hosts.holder()
    other = 1 - holder
    limit, rate = 8, 16

    async def places():
        hold, at_menu = asyncio.Event(), []
        held = asyncio.ensure_future(asyncio.gather(*(
            play(client_address(0), VIRTUAL_ADDRESS, pairs[i][0], hold=hold, at_menu=at_menu)
            for i in range(limit))))
        await wait_async(lambda: len(at_menu) == limit, CHECK_BOUND, "the address holds its places")
        before = served_by(hosts, other)
        refused = []
        for source, target in ((client_address(0), FRONT_ADDRESSES[other]),
                               (cluster.CLIENT_ADDRESSES6[0], FRONT_ADDRESSES6[other])):
            refused.append(await asyncio.to_thread(refused_at, source, target, cluster.PORT))
        hold.set()
        return refused, before, await held

    refused, before, held = asyncio.run(places())
    expect(all(refused), f"a player got places at {front_name(other)}'s own address: {refused}")
    expect(served_by(hosts, other) == before, f"{front_name(other)} served someone at its own address")
    expect_telnet_sessions(held, pairs[:limit], "the places held through the holder")
    print(f"{limit} places held through {front_name(holder)}: none more at {front_name(other)}'s own "
          "addresses (IPv4 and IPv6), refused unserved")

    # The rate: `rate` new games from one address, and from one /64, on the
    # holder; the address moves (keepalived stopped, as for an upgrade).
    same_64 = cluster.CLIENT_ADDRESSES6[:3]
    quick = b"0\r\n"
    # One after another, so that no more than its places are open at once;
    # the two sources in turn, so that both are within the rate's 10 s.
    sources = [source for i in range(rate) for source in (client_address(1), same_64[i % 2])]
    for source in sources:
        session = asyncio.run(play(source, VIRTUAL_ADDRESS6 if ":" in source else VIRTUAL_ADDRESS, quick))
        expect(not session.closed_early, f"a game within the rate from {source} was not served")
    hosts.stop_keepalived(holder)
    wait_for(lambda: hosts.holder() == other, CHECK_BOUND, f"{front_name(other)} takes the address over")
    for what, source, target in (("an IPv4 address", client_address(1), VIRTUAL_ADDRESS),
                                 ("an IPv6 /64", same_64[2], VIRTUAL_ADDRESS6)):
        expect(refused_at(source, target, cluster.PORT),
               f"{what}: new connection {rate + 1} was served by {front_name(other)}")
        print(f"{what}: {rate} new games through {front_name(holder)}, the address moved, the "
              f"{rate + 1}th refused by {front_name(other)}")
    sessions = cluster_run([play(client_address(2), VIRTUAL_ADDRESS, pairs[limit][0])])
    expect_telnet_sessions(sessions, [pairs[limit]], "another address meanwhile")
    expect("refused:rate" in hosts.log(f"haproxy{other + 1}"), f"{front_name(other)} logged no rate refusal")


def refused_at(source, target, port):
    """connect_refused_or_closed, at any address."""
    import socket  # pylint: disable=import-outside-toplevel
    raw = socket.socket(socket.AF_INET6 if ":" in target else socket.AF_INET)
    raw.settimeout(CHECK_BOUND)
    try:
        raw.bind((source, 0))
        raw.connect((target, port))
        return raw.recv(1) == b""
    except (ConnectionRefusedError, ConnectionResetError, BrokenPipeError):
        return True
    finally:
        raw.close()


def cluster_run(coroutines):
    async def together():
        return await asyncio.gather(*coroutines)
    return asyncio.run(together())


def contents(path):
    with open(path, "rb") as data:
        return data.read()


def served_serial(hosts, index):
    """The serial front `index` serves on its loopback's TLS port."""
    done = subprocess.run(
        ["ip", "netns", "exec", hosts.fronts[index], "openssl", "s_client", "-connect", f"127.0.0.1:{TLS_PORT}",
         "-servername", certificates.FRONT_NAME], input=b"", stdout=subprocess.PIPE,
        stderr=subprocess.DEVNULL, timeout=CHECK_BOUND, check=False)
    return certificates.serial_of(done.stdout) if b"BEGIN CERTIFICATE" in done.stdout else None


def case_certificate(hosts, hook):
    """certbot's condition runs renewals on the holder alone; the hook there
    passes the renewed PEM to the other front, which checks it, reloads and
    serves it too; when the other front cannot take it, the hook says so
    and fails, the renewal kept where it was made."""
    holder = hosts.holder()
    other = 1 - holder
    for index, held in ((holder, 0), (other, 1)):
        done = subprocess.run(["ip", "netns", "exec", hosts.fronts[index], hosts.vrrp_script, "holds"],
                              env=hosts.vrrp_environment(), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                              timeout=CHECK_BOUND, check=False)
        expect(done.returncode == held, f"mud-battle-vrrp holds on {front_name(index)}: {done.returncode}, "
               f"{done.stdout!r}")
    print(f"certbot's condition: renew on {front_name(holder)}, skip on {front_name(other)}")

    # Each front's HAProxy master, for the hook to reload by signal.
    pidfiles = []
    for index in range(2):
        pidfiles.append(os.path.join(hosts.work, f"haproxy{index + 1}.pid"))
        with open(pidfiles[-1], "w", encoding="ascii") as out:
            out.write(f"{hosts.processes[f'haproxy{index + 1}'].pid}\n")
    pems = hosts.front_pems  # each front's own copy, as two machines have

    def environment(index, **more):
        return dict(hosts.front_envs[index], MUD_BATTLE_HAPROXY_PIDFILE=pidfiles[index],
                    MUD_BATTLE_HAPROXY_CONFIG=hosts.config, **more)

    first = certificates.serial_of(contents(hosts.front_pem))
    # What ssh with the other front's forced command does: the hook there,
    # with that front's variables.
    receive = shlex.join(["ip", "netns", "exec", hosts.fronts[other], "env",
                          *(f"{name}={value}" for name, value in environment(other).items()), hook, "--receive"])
    lineages = renewed_lineages(hosts, tempfile.mkdtemp(prefix="renewed-", dir=hosts.work))
    good = lineages[-1][1]
    for what, command, accepted in (("the other front cannot be reached",
                                     "echo 'ssh: connect to host front2 port 22: No route to host' >&2; exit 255",
                                     False),
                                    ("a good renewal", receive, True)):
        done = subprocess.run(["ip", "netns", "exec", hosts.fronts[holder], hook],
                              env=environment(holder, RENEWED_LINEAGE=good, MUD_BATTLE_TLS_PEER_COMMAND=command),
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=CHECK_BOUND * 3,
                              check=False)
        said = done.stdout.decode(errors="replace").strip().splitlines()
        renewed = certificates.serial_of(contents(pems[holder]))
        expect(renewed != first and served_serial(hosts, holder) == renewed,
               f"{what}: {front_name(holder)} does not serve the renewal: {said}")
        if not accepted:
            expect(done.returncode == 1 and said[-1].startswith("mud-battle-certbot-hook: ")
                   and "the other front did not take it (exit 255: ssh: connect to host" in said[-1],
                   f"{what}: not refused with its line (exit {done.returncode}): {said}")
            expect(served_serial(hosts, other) == first, f"{what}: the other front's certificate changed")
            print(f"hook, {what}: {said[-1]!r}")
            continue
        expect(done.returncode == 0, f"{what}: the hook failed: {said}")
        expect(contents(pems[other]) == contents(pems[holder]),
               f"{what}: the other front's PEM is not the renewed one")
        expect(served_serial(hosts, other) == renewed, f"{what}: the other front does not serve it")
        expect(os.stat(pems[other]).st_mode & 0o777 == 0o600, "the other front's PEM is not 0600")
        print(f"hook, {what}: both fronts serve serial {renewed.split('=')[-1]}; {said[-1]!r}")


def main():
    cases = {"haproxy_killed": 12, "link_pulled": 12, "limits": 9, "certificate": 0}
    if len(sys.argv) != 14 or sys.argv[13] not in cases:
        sys.exit("usage: pair_test.py GAME FROZEN_CLOCK SCRIPT_GENERATOR SERVED TELNET_UNIT WEB_UNIT "
                 "PAGE_DIR HAPROXY_CFG HOOK KEEPALIVED_CFG VRRP_SCRIPT FRONT_NFT {" + ",".join(cases) + "}")
    (game, clock, generator, served, telnet_unit, web_unit, page_dir, config, hook, keepalived_config,
     vrrp_script, front_nft, case) = sys.argv[1:]
    if os.geteuid() != 0:
        print("skipped: network namespaces need root")
        sys.exit(77)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("stopped"))
    # A cut page player's script meets a reset connection, which asyncio
    # would report line after line; the sessions tell it once.
    logging.getLogger("asyncio").setLevel(logging.ERROR)
    pairs = cluster.scripts_and_transcripts(game, clock, generator, cases[case], TURNS) if cases[case] else []
    started = time.monotonic()
    with Fronts(game, clock, config, keepalived_config, vrrp_script, telnet_unit, [served], web_unit,
                page_dir, firewall=front_nft) as hosts:
        hosts.enter_client_namespace()
        try:
            if case in ("haproxy_killed", "link_pulled"):
                case_failover(hosts, pairs, case)
            elif case == "limits":
                case_limits(hosts, pairs)
            else:
                case_certificate(hosts, hook)
        except BaseException:
            for index in range(2):
                print(f"--- {front_name(index)}'s keepalived (end):\n{hosts.keepalived_log(index)[-2500:]}\n"
                      f"--- its HAProxy (end):\n{hosts.log(f'haproxy{index + 1}')}", file=sys.stderr)
            raise
    print(f"cluster.pair_{case}: passed ({time.monotonic() - started:.0f} s)")


if __name__ == "__main__":
    main()
