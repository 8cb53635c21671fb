# The public front: the project's HAProxy file in front of three namespace
# hosts, each serving the telnet service's own command line and the web
# bridge as the web unit runs it, with a certificate from a CA made for the
# run. Telnet over TLS with openssl s_client and TinTin++, the page in
# headless Chromium over https:, hundreds of TLS and wss: players at once, a
# web host failing, the per-address limits on every port, the certbot hook's
# reload with a game in progress, and a page's game picked up on another
# host while its host is killed and every host is upgraded in turn. Run as root, one case per call:
#
#   tls_test.py GAME FROZEN_CLOCK SCRIPT_GENERATOR SERVED TELNET_UNIT WEB_UNIT \
#       PAGE_DIR HAPROXY_CFG HOOK OUT_DIR CASE
#
# CASE is one of: telnet, browser, many, limits, reload, handshake, log, idle,
# web_places, pick_up. Exit 77 (skipped) when not root.
import asyncio
import contextlib
import http.client
import os
import re
import shutil
import signal
import socket
import ssl
import stat
import subprocess
import sys
import tempfile
import threading
import time

from harness import certificates, cluster, front, texts
from harness.cluster import BALANCER_ADDRESS, BALANCER_ADDRESS6, client_address, play, wait_async, wait_for
from harness.front import (TLS_PORT, WEB_PORT, Front, connect_refused_or_closed, over_telnet,
                           telnet_session)
from harness.pipe import pipe_steps, played_on_pipe
from harness.tmux import Terminal

HERE = os.path.dirname(os.path.abspath(__file__))
TURNS = 20  # a short but whole session: a few fights, every action
CHECK_BOUND = 60  # guards against a hang only; nothing here is timed
FAREWELL_LINE = texts.FAREWELL_LINE
MENU_END_LINE = texts.MAIN_MENU_LINES[-1]


def expect(condition, message):
    if not condition:
        raise AssertionError(message)


def expect_bytes(got, want, what):
    if got == want:
        return
    at = next((i for i, (a, b) in enumerate(zip(got, want)) if a != b), min(len(got), len(want)))
    raise AssertionError(f"{what}: {len(got)} bytes, expected {len(want)}; first difference at "
                         f"byte {at}:\n  got  {got[max(0, at - 80):at + 80]!r}\n"
                         f"  want {want[max(0, at - 80):at + 80]!r}")


def expect_telnet_sessions(sessions, pairs, what):
    for index, (session, (_, transcript)) in enumerate(zip(sessions, pairs)):
        expect(session.error is None, f"{what}: player {index} failed: {session.error!r}")
        expect_bytes(session.received, telnet_session(transcript), f"{what}: player {index}")


def run_together(coroutines):
    """Runs the coroutines at once in a fresh event loop; their results in order."""
    async def together():
        return await asyncio.gather(*coroutines)
    return asyncio.run(together())


# ---- web players --------------------------------------------------------------

def messages_of(script):
    """The script as the page sends it: one message a line, no line end."""
    lines = script.decode().split("\n")
    return lines[:-1] if lines[-1] == "" else lines


class WebSession:
    """What one wss: player got: the game's lines, and how it ended."""

    def __init__(self):
        self.lines = []
        self.status = None  # the HTTP status that refused the upgrade, if one did
        self.error = None

    @property
    def received(self):
        return "".join(f"{line}\n" for line in self.lines).encode()

    @property
    def closed_early(self):
        return not self.lines or self.lines[-1] != FAREWELL_LINE


async def web_connect(hosts, source, origin=front.WEB_ORIGIN):
    import websockets  # pylint: disable=import-outside-toplevel
    target = BALANCER_ADDRESS6 if ":" in source else BALANCER_ADDRESS
    return await websockets.connect(
        front.WSS_URL, ssl=hosts.client_tls(), host=target, port=WEB_PORT,
        local_addr=(source, 0), origin=origin, max_size=None, max_queue=None,
        open_timeout=CHECK_BOUND, close_timeout=1)


async def web_play(hosts, source, script, hold=None, at_menu=None, origin=front.WEB_ORIGIN):
    """One player of the page's game over wss: through the balancer: reads
    the main menu (then joins `at_menu` and waits for `hold`, if given), sends
    the script a line a message, reads until the connection closes (the
    game's lines, without the vitals beside them)."""
    import websockets  # pylint: disable=import-outside-toplevel
    from harness.websocket_play import is_side, next_line  # pylint: disable=import-outside-toplevel
    session = WebSession()
    try:
        client = await web_connect(hosts, source, origin)
    except websockets.InvalidStatusCode as refusal:
        session.status = refusal.status_code
        return session
    except (OSError, asyncio.TimeoutError) as error:
        session.error = error
        return session
    try:
        while session.lines[-1:] != [MENU_END_LINE]:
            session.lines.append(await asyncio.wait_for(next_line(client), CHECK_BOUND))
        if at_menu is not None:
            at_menu.append(session)
        if hold is not None:
            await asyncio.wait_for(hold.wait(), CHECK_BOUND)
        for message in messages_of(script):
            await client.send(message)
        async for line in client:
            if not is_side(line):
                session.lines.append(line)
    except websockets.ConnectionClosed:
        pass  # websocketd ends a game's connection without a closing handshake
    except (OSError, asyncio.TimeoutError) as error:
        session.error = error
    finally:
        await client.close()
    return session


def expect_web_sessions(sessions, pairs, what):
    for index, (session, (_, transcript)) in enumerate(zip(sessions, pairs)):
        expect(session.error is None and session.status is None,
               f"{what}: web player {index} failed: {session.error!r}, status {session.status}")
        expect_bytes(session.received, transcript, f"{what}: web player {index}")


# ---- telnet over TLS ------------------------------------------------------------

def s_client(hosts, *options, data=b""):
    return subprocess.run(
        ["openssl", "s_client", "-connect", f"{BALANCER_ADDRESS}:{TLS_PORT}",
         "-servername", certificates.FRONT_NAME, "-CAfile", hosts.authority.ca,
         "-verify_return_error", *options],
        input=data, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=CHECK_BOUND,
        check=False)


TELNET_IAC, TELNET_DM = 255, 242
INTO_A_FIGHT = b"1\r\n1\r\n1\r\n"  # begin combat, easy, the troll


def read_until(sock, received, marker):
    """Reads from the blocking `sock` (its timeout set) into `received` until
    `marker` has come after what was there before; False if it closed first."""
    start = len(received)
    while marker not in received[start:]:
        chunk = sock.recv(65536)
        if not chunk:
            return False
        received += chunk
    return True


def send_synch_urgent_iac(sock):
    """Synch as Debian's telnet sends it (`send synch`): IAC as urgent data,
    then DM; through the front only the DM comes."""
    sock.send(bytes([TELNET_IAC]), socket.MSG_OOB)
    sock.sendall(bytes([TELNET_DM]))


def send_synch_urgent_dm(sock):
    """Synch with its DM as the urgent byte, as a client that sends IAC DM in
    one urgent send does; through the front only the IAC comes, before the
    player's next byte."""
    sock.send(bytes([TELNET_IAC, TELNET_DM]), socket.MSG_OOB)


def synch_through_the_front(game, clock):
    """Telnet's Synch, with either byte urgent, at the menu and in a fight,
    through the front's telnet port. HAProxy reads without urgent data in
    the stream, so the urgent byte is lost on the way and the other reaches
    the game: the DM alone or the IAC before the next line, each dropped
    there; the fight goes on, and the line after each Synch is read whole,
    its first byte too."""
    typed = INTO_A_FIGHT + b"2\r\n2\r\n0\r\n0\r\n"  # two statuses, leave the fight, leave
    expected = telnet_session(played_on_pipe(game, typed, clock))
    combat_menu_end = over_telnet(texts.COMBAT_MENU_END.encode())
    received = bytearray()
    with socket.create_connection((BALANCER_ADDRESS, cluster.PORT), timeout=CHECK_BOUND,
                                  source_address=(client_address(0), 0)) as sock:
        expect(read_until(sock, received, over_telnet(texts.MAIN_MENU_END.encode())),
               f"the front closed before the menu: {bytes(received)!r}")
        # Each Synch is followed by a wait for the game's answer, but the
        # last, with its IAC urgent: one with its DM urgent right before the
        # FIN was seen to lose the bytes between them in the front, now and
        # then, which is the front's own matter.
        steps = [(send_synch_urgent_dm, INTO_A_FIGHT, combat_menu_end),
                 (send_synch_urgent_iac, b"2\r\n", combat_menu_end),
                 (send_synch_urgent_dm, b"2\r\n", combat_menu_end),
                 (send_synch_urgent_iac, b"0\r\n0\r\n", None)]
        for synch, then, marker in steps:
            synch(sock)
            sock.sendall(then)
            if marker is not None:
                expect(read_until(sock, received, marker),
                       f"the game ended before its combat menu: {bytes(received)!r}")
        sock.shutdown(socket.SHUT_WR)
        while chunk := sock.recv(65536):
            received += chunk
    expect_bytes(bytes(received), expected, "a game with four Synchs through the front's telnet port")
    print(f"Synchs with the IAC and with the DM urgent, at the menu and in a fight, through "
          f"{cluster.PORT}: what came through dropped, the fight and the game played on")


def case_telnet(hosts, pairs, game, clock, out_dir):
    """openssl s_client plays a whole game byte for byte; TLS 1.2 and 1.3
    are taken and 1.1 refused by the front; TinTin++ plays over #ssl; telnet's
    Synch through the front's telnet port does nothing."""
    script, transcript = pairs[0]
    done = s_client(hosts, "-quiet", data=script)
    expect(done.returncode == 0, f"s_client failed: {done.stderr.decode(errors='replace')}")
    expect_bytes(done.stdout, telnet_session(transcript), "s_client's whole game on 4443")
    print(f"s_client -quiet on {TLS_PORT}: {len(done.stdout)} bytes, as the served game sends them")

    # The client offers one version only; for 1.1 its own floor is lowered,
    # so that the refusal must come from the front (its protocol_version alert).
    for option, taken in [("-tls1_1", False), ("-tls1_2", True), ("-tls1_3", True)]:
        extra = ["-cipher", "DEFAULT@SECLEVEL=0"] if option == "-tls1_1" else []
        done = s_client(hosts, option, *extra, data=b"0\n")
        said = done.stderr.decode(errors="replace") + done.stdout.decode(errors="replace")
        if taken:
            expect(done.returncode == 0 and "Verify return code: 0 (ok)" in said,
                   f"{option}: the handshake failed:\n{said[-1500:]}")
        else:
            expect(done.returncode != 0 and "alert protocol version" in said,
                   f"{option}: not refused by the front with a protocol alert:\n{said[-1500:]}")
        print(f"{option}: {'taken' if taken else 'refused with alert protocol version'}")

    # The page's own commands, as written: a line piped through nc -N on 4000
    # plays to the farewell, and step 6's s_client line ends by itself.
    farewell = over_telnet(cluster.FAREWELL)
    for what, command, check in [
            ("printf | nc -N on 4000", f"printf '2\\r\\n' | nc -N {BALANCER_ADDRESS} {cluster.PORT}",
             lambda out: out.endswith(farewell)),
            ("printf | s_client -quiet | head -3 on 4443",
             f"printf '0\\r\\n' | openssl s_client -quiet -connect {BALANCER_ADDRESS}:{TLS_PORT} | head -3",
             lambda out: out == b"".join(telnet_session(transcript).splitlines(keepends=True)[:3]))]:
        done = subprocess.run(["sh", "-c", command], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                              timeout=CHECK_BOUND, check=False)
        expect(check(done.stdout), f"{command}: {done.stdout[-300:]!r}")
        print(f"{what}: ends by itself, with what the page says")

    play_tintin(hosts, pairs[1], out_dir)
    synch_through_the_front(game, clock)


def play_tintin(hosts, pair, out_dir):
    """TinTin++ at a terminal (tmux) connects with #ssl and plays a game: the
    game's screens appear as it is played, the farewell last, and TinTin++
    sees the session end."""
    tintin = shutil.which("tt++") or "/usr/games/tt++"
    expect(os.path.exists(tintin), "TinTin++ is missing: run .ci/install-tools (tintin++)")
    script, transcript = pair
    work = tempfile.mkdtemp(prefix="mud-battle-tintin-", dir=hosts.work)
    command = (f"env HOME={work} TERM=xterm {tintin} -G -e "
               f"'#ssl mud {BALANCER_ADDRESS} {TLS_PORT}'")
    with Terminal(work, command, width=160) as terminal:
        terminal.wait_for("the main menu", lambda screen: MENU_END_LINE in screen)
        lines = messages_of(script)
        # Every menu's prompt appears as the game reaches it: the whole
        # transcript's last line, the farewell, once every line is typed.
        for line in lines:
            terminal.type_line(line)
        terminal.wait_for("the farewell", lambda screen: FAREWELL_LINE in screen)
        terminal.wait_for("TinTin++ seeing the session end",
                          lambda screen: "#SESSION 'MUD' DIED" in screen.upper())
        screen = terminal.screen()
        with open(os.path.join(out_dir, "tintin-tls.txt"), "w", encoding="utf-8") as saved:
            saved.write(screen)
        # The last screens of the game, line for line, as the game wrote them.
        tail = [line for line in transcript.decode().split("\n")[-12:] if line.strip()]
        shown = [line.rstrip() for line in screen.split("\n")]
        for line in tail:
            expect(line.rstrip() in shown, f"TinTin++ does not show {line!r}:\n{screen[-2000:]}")
        print(f"TinTin++ over #ssl: {len(lines)} lines typed, the game played to its farewell")
        terminal.type_line("#end")


# ---- the page in a browser ---------------------------------------------------------

def https_request(hosts, path="/", port=WEB_PORT, tls=True, host=certificates.FRONT_NAME):
    if tls:
        connection = http.client.HTTPSConnection(BALANCER_ADDRESS, port, timeout=CHECK_BOUND,
                                                 context=hosts.client_tls())
    else:
        connection = http.client.HTTPConnection(BALANCER_ADDRESS, port, timeout=CHECK_BOUND)
    try:
        # Checked against the certificate's IP address; asked for by its name.
        connection.putrequest("GET", path, skip_host=True)
        connection.putheader("Host", host)
        connection.endheaders()
        response = connection.getresponse()
        return response.status, dict(response.getheaders()), response.read()
    finally:
        connection.close()


def front_browser(hosts):
    """Chromium with a profile of its own, trusting the front's certificate and
    finding its name at the balancer, and its page driver, whose failing step
    shows the balancer's log."""
    from harness import browser  # pylint: disable=import-outside-toplevel
    profile = tempfile.mkdtemp(prefix="mud-battle-chromium-", dir=hosts.work)
    flags = [f"--ignore-certificate-errors-spki-list={certificates.spki_hash(hosts.front_pem)}",
             f"--host-resolver-rules=MAP {certificates.FRONT_NAME} {BALANCER_ADDRESS}"]
    driver = browser.start_browser(profile, flags)

    class BalancerLog:
        @staticmethod
        def log_text():
            return hosts.log("haproxy")

    return driver, browser.Page(driver, BalancerLog())


def case_browser(hosts, game, clock, out_dir):
    """Chromium, trusting the run's CA by its key, plays a whole game on
    https: through the balancer; http: redirects; the headers and the page's
    policy hold, and another site's page still cannot start a game."""
    # Only these cases need Selenium and Chromium.
    from harness import browser  # pylint: disable=import-outside-toplevel

    status, headers, _ = https_request(hosts, tls=False, port=front.REDIRECT_PORT)
    expect(status == 301 and headers.get("location") == front.WEB_URL,
           f"http: answers {status} to {headers.get('location')!r}, not 301 to {front.WEB_URL}")
    status, headers, body = https_request(hosts)
    expect(status == 200 and b"<title>Quennar's MUD battle simulator</title>" in body,
           f"https: answers {status}")
    wanted = {
        "strict-transport-security": "max-age=63072000",
        "x-frame-options": "DENY",
        "x-content-type-options": "nosniff",
        "content-security-policy": "frame-ancestors 'none'",
        "referrer-policy": "no-referrer",
        "cross-origin-opener-policy": "same-origin",
    }
    lowered = {name.lower(): value for name, value in headers.items()}
    for name, value in wanted.items():
        expect(lowered.get(name) == value, f"the page comes with {name}: {lowered.get(name)!r}")
    expect("server" not in lowered, f"the page names its server: {lowered.get('server')!r}")
    print("http: 301 to https:, and the page with HSTS and its security headers")

    # The bridge's own origin check still holds behind the balancer.
    refused = asyncio.run(web_play(hosts, client_address(5), b"0\n", origin="https://games.example"))
    expect(refused.status == 403, f"another site's page got {refused.status}, not 403")
    print("a WebSocket from another site's page: 403 from the bridge")

    typed = ["1", "2", "1", "2", "3", "0", "0"]
    answers = pipe_steps(game, clock, typed)
    driver, page = front_browser(hosts)

    try:
        driver.get(f"http://{certificates.FRONT_NAME}/")
        expect(driver.current_url == front.WEB_URL,
               f"the browser at http: ended at {driver.current_url}, not {front.WEB_URL}")
        browser.check_page(page)
        browser.play(page, typed, answers, by_buttons=False)
        browser.check_ended(page)
        browser.check_console(page)
    finally:
        with contextlib.suppress(Exception):
            driver.quit()
    served = hosts.web_counts("stot")
    print(f"Chromium on {front.WEB_URL}: every step as on a pipe; sessions per bridge {served}")


# ---- many at once, and a web host failing ----------------------------------------

def case_many(hosts, pairs):
    """200 telnet players over TLS and 100 wss: players at once, each a whole
    session of its own, spread over the three hosts; then a web host's link
    is pulled with players on it, and plugged back."""
    telnet_pairs, web_pairs = pairs[:200], pairs[200:300]
    tls = hosts.client_tls()
    telnet_before, web_before = hosts.server_counts("stot"), hosts.web_counts("stot")

    async def everyone():
        return await asyncio.gather(
            asyncio.gather(*(play(client_address(i), BALANCER_ADDRESS, script, port=TLS_PORT,
                                  tls=tls) for i, (script, _) in enumerate(telnet_pairs))),
            asyncio.gather(*(web_play(hosts, client_address(200 + i), script)
                             for i, (script, _) in enumerate(web_pairs))))

    telnet_sessions, web_sessions = asyncio.run(everyone())
    expect_telnet_sessions(telnet_sessions, telnet_pairs, "200 over TLS at once")
    expect_web_sessions(web_sessions, web_pairs, "100 over wss: at once")
    for what, before, after, count in [
            ("telnet", telnet_before, hosts.server_counts("stot"), len(telnet_pairs)),
            ("web", web_before, hosts.web_counts("stot"), len(web_pairs))]:
        served = {name: after[name] - before[name] for name in after}
        print(f"{what} sessions per host: {served}")
        expect(sum(served.values()) >= count, f"every {what} session went to a host: {served}")
        for name, number in served.items():
            expect(number * 5 >= count, f"{name} served at least a fifth: {served}")

    # A web host's cable pulled with players at their menus on every host.
    holding, later, back = pairs[300:330], pairs[330:360], pairs[360:390]
    addresses = [client_address(i) for i in range(300, 390)]

    async def fail_during_games():
        hold, at_menu = asyncio.Event(), []
        players = asyncio.ensure_future(asyncio.gather(*(
            web_play(hosts, addresses[i], script, hold, at_menu)
            for i, (script, _) in enumerate(holding))))
        await wait_async(lambda: len(at_menu) == len(holding), CHECK_BOUND, "every held web player has its menu")
        on_failed = hosts.web_counts("scur")["web1"]
        expect(on_failed >= 1, "the failing web host has players on it")
        hosts.set_host_link(0, up=False)
        await wait_async(lambda: hosts.web_servers()["web1"]["status"].startswith("DOWN"), CHECK_BOUND,
                         "the balancer takes the failed bridge out")
        hold.set()
        return on_failed, await players

    on_failed, sessions = asyncio.run(fail_during_games())
    cut = [s for s in sessions if s.closed_early]
    expect(len(cut) == on_failed, f"exactly web1's {on_failed} players were cut, not {len(cut)}")
    for session in cut:
        expect(session.lines[-1] == MENU_END_LINE,
               f"a cut player got more than its menu: {session.lines[-3:]!r}")
    kept = [(s, p) for s, p in zip(sessions, holding) if not s.closed_early]
    expect_web_sessions([s for s, _ in kept], [p for _, p in kept], "players on the other bridges")
    print(f"web1's link pulled: its {on_failed} players cut, {len(kept)} on the others played on")

    before = hosts.web_counts("stot")
    sessions = run_together(web_play(hosts, addresses[30 + i], script)
                            for i, (script, _) in enumerate(later))
    expect_web_sessions(sessions, later, "web players while a bridge is out")
    expect(hosts.web_counts("stot")["web1"] == before["web1"], "no game went to the bridge that is out")

    hosts.set_host_link(0, up=True)
    hosts.wait_up(hosts.web_servers, "web1")
    before = hosts.web_counts("stot")
    sessions = run_together(web_play(hosts, addresses[60 + i], script)
                            for i, (script, _) in enumerate(back))
    expect_web_sessions(sessions, back, "web players once the bridge is back")
    served = hosts.web_counts("stot")["web1"] - before["web1"]
    expect(served >= 1, "the bridge that came back serves new games")
    print(f"web1 back: it served {served} of {len(back)} new games")


# ---- one address cannot take every place ---------------------------------------------

def telnet_limit(config):
    import re  # pylint: disable=import-outside-toplevel
    with open(config, encoding="utf-8") as text:
        # The telnet ports' limit of places, not the flood guards (which go on with ||).
        found = re.findall(r'set-var-fmt\(sess.refused\) "refused:places@[^"]*" if \{ sc0_conn_cur gt (\d+) \}',
                           text.read())
    expect(len(found) == 2 and len(set(found)) == 1, f"both telnet ports limit alike: {found}")
    return int(found[0])


def web_limit(config):
    import re  # pylint: disable=import-outside-toplevel
    with open(config, encoding="utf-8") as text:
        found = re.findall(r'set-var-fmt\(txn.refused\) "refused:places@[^"]*" if \{ sc0_conn_cur gt (\d+) \}',
                           text.read())
    expect(len(found) == 2 and len(set(found)) == 1, f"both web ports limit alike: {found}")
    return int(found[0])


def case_limits(hosts, pairs, config):
    """From one address, and from one IPv6 /64, the limit'th+1 connection is
    refused on 4000, 4443 (closed) and 443 (HTTP 429), while other addresses
    play; the two telnet ports count together."""
    telnet, web = telnet_limit(config), web_limit(config)
    tls = hosts.client_tls()
    others = pairs[:4]
    same_64, other_64 = cluster.CLIENT_ADDRESSES6[:3], cluster.CLIENT_ADDRESSES6[3]

    async def crowd(ports_of, sources, limit, over_source, over_port, over_tls, neighbour):
        """`limit` sessions held from `sources` (on the ports `ports_of(i)`),
        one more from `over_source` refused, the neighbours playing."""
        hold, at_menu = asyncio.Event(), []
        held = []
        for i in range(limit):
            port, use_tls = ports_of(i)
            held.append(asyncio.ensure_future(play(
                sources[i % len(sources)], BALANCER_ADDRESS6 if ":" in sources[0] else BALANCER_ADDRESS,
                pairs[4 + i][0], hold=hold, at_menu=at_menu, port=port, tls=use_tls)))
        await wait_async(lambda: len(at_menu) == limit, CHECK_BOUND, "the crowd holds its limit of sessions")
        refused = await asyncio.to_thread(connect_refused_or_closed, over_source, over_port, over_tls)
        played = await asyncio.gather(*(play(neighbour(i), BALANCER_ADDRESS if ":" not in neighbour(i)
                                             else BALANCER_ADDRESS6, script, port=over_port,
                                             tls=over_tls) for i, (script, _) in enumerate(others)))
        hold.set()
        return refused, played, await asyncio.gather(*held)

    plain, secure = (cluster.PORT, None), (TLS_PORT, tls)
    table = [
        # what, ports of the held sessions, their sources, the refused one's source and port
        ("4000", lambda i: plain, [client_address(0)], client_address(0), plain),
        ("4443", lambda i: secure, [client_address(1)], client_address(1), secure),
        ("4000 and 4443 together", lambda i: plain if i % 2 else secure, [client_address(2)],
         client_address(2), secure),
        ("4443 from one /64", lambda i: secure, same_64[:2], same_64[2], secure),
    ]
    for what, ports_of, sources, over_source, (over_port, over_tls) in table:
        neighbour = (lambda i: other_64) if ":" in over_source else (lambda i: client_address(10 + i))
        refused, played, held = asyncio.run(crowd(ports_of, sources, telnet, over_source,
                                                  over_port, over_tls, neighbour))
        expect(refused, f"{what}: connection {telnet + 1} from one address was not refused")
        expect_telnet_sessions(played, others, f"{what}: other addresses meanwhile")
        expect_telnet_sessions(held, pairs[4:4 + telnet], f"{what}: the crowd's own sessions")
        print(f"telnet {what}: connection {telnet + 1} closed unserved; other addresses played")

    # The web: held games from one address (one /64), the next one a 429.
    for what, sources, over_source, neighbours in [
            ("443", [client_address(3)], client_address(3), [client_address(20 + i) for i in range(4)]),
            ("443 from one /64", same_64[:2], same_64[2], [other_64] * 4)]:
        async def web_crowd():
            hold, at_menu = asyncio.Event(), []
            held = [asyncio.ensure_future(web_play(hosts, sources[i % len(sources)],
                                                   pairs[4 + i][0], hold, at_menu))
                    for i in range(web)]
            await wait_async(lambda: len(at_menu) == web, CHECK_BOUND, "the crowd holds its limit of games")
            over = await web_play(hosts, over_source, pairs[0][0])
            played = await asyncio.gather(*(web_play(hosts, source, script) for source, (script, _)
                                            in zip(neighbours, others)))
            hold.set()
            return over, played, await asyncio.gather(*held)

        over, played, held = asyncio.run(web_crowd())
        expect(over.status == 429, f"{what}: game {web + 1} from one address got {over.status}, not 429")
        expect_web_sessions(played, others, f"{what}: other addresses meanwhile")
        expect_web_sessions(held, pairs[4:4 + web], f"{what}: the crowd's own games")
        print(f"web {what}: game {web + 1} refused with 429; other addresses played")

    # The front's own machine is not counted (a TLS scan from there meets no
    # limit): more new connections from its loopback than the rate allows,
    # each served, on 4443 and on 443.
    count = 4 * telnet
    farewell = over_telnet(cluster.FAREWELL)
    for index in range(count):
        done = subprocess.run(["ip", "netns", "exec", hosts.balancer, "openssl", "s_client", "-quiet",
                               "-connect", f"127.0.0.1:{TLS_PORT}"], input=b"0\n", stdout=subprocess.PIPE,
                              stderr=subprocess.DEVNULL, timeout=CHECK_BOUND, check=False)
        expect(done.stdout.endswith(farewell), f"loopback connection {index + 1} on {TLS_PORT} was not served")
    url = f"https://{certificates.FRONT_NAME}/"
    done = subprocess.run(["ip", "netns", "exec", hosts.balancer, "curl", "-sS", "--max-time", "30",
                           "--cacert", hosts.authority.ca, "--connect-to",
                           f"{certificates.FRONT_NAME}:{WEB_PORT}:127.0.0.1:{WEB_PORT}", "-H", "Connection: close",
                           "-w", "%{http_code}\n", *["-o", "/dev/null", url] * (4 * web)],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=CHECK_BOUND * 2, check=False)
    codes = done.stdout.decode().split()
    expect(codes == ["200"] * (4 * web), f"loopback requests on {WEB_PORT}: {sorted(set(codes))} {done.stderr!r}")
    print(f"the front's own loopback: {count} new connections on {TLS_PORT} and {4 * web} on {WEB_PORT}, all served")


# ---- each bridge's places ----------------------------------------------------------

WEB_PLACES = 2  # each bridge's places in the web places case, so that three fill at once


def web_gap(config, web_unit):
    """How many of a bridge's games the front leaves free: the web unit's
    cap less the file's places."""
    with open(config, encoding="utf-8") as text:
        places = int(re.search(r"^\s*presetenv MUD_BATTLE_WEB_PLACES (\d+)", text.read(), re.M).group(1))
    with open(web_unit, encoding="utf-8") as text:
        cap = int(re.search(r"^Environment=MUD_BATTLE_WEB_MAX_GAMES=(\d+)$", text.read(), re.M).group(1))
    expect(cap > places, f"the front sends a bridge fewer games ({places}) than it runs ({cap})")
    return cap - places


def case_web_places(hosts, pairs):
    """Bridges that run WEB_PLACES games and the gap, behind the front with
    WEB_PLACES places each: a full bridge sends the next player to another;
    with every one full a player waits for a game to end and plays; the
    next, with none ending, gets the front's 503 with its words after the
    queue's bound, the page's own request too. No bridge ever answers 429."""
    addresses = [client_address(i) for i in range(len(pairs))]
    full = WEB_PLACES * len(hosts.hosts)

    async def fill_wait_refuse():
        first_out, rest, at_menu = asyncio.Event(), asyncio.Event(), []
        held = [asyncio.ensure_future(web_play(hosts, addresses[i], pairs[i][0],
                                               first_out if i == 0 else rest, at_menu)) for i in range(full)]
        await wait_async(lambda: len(at_menu) == full, CHECK_BOUND, "every web place is taken")
        expect(all(count == WEB_PLACES for count in hosts.web_counts("scur").values()),
               f"the players went to bridges with room: {hosts.web_counts('scur')}")
        waiting = asyncio.ensure_future(web_play(hosts, addresses[full], pairs[full][0]))
        await wait_async(lambda: int(hosts.backend("mud_battle_web_hosts")["qcur"] or 0) == 1, CHECK_BOUND,
                         "the web player past every place waits")
        first_out.set()
        served_after_wait = await waiting
        held.append(asyncio.ensure_future(web_play(hosts, addresses[full + 1], pairs[full + 1][0], rest,
                                                   at_menu)))
        await wait_async(lambda: len(at_menu) == full + 1, CHECK_BOUND, "every web place is taken again")
        refused, page = await asyncio.gather(web_play(hosts, addresses[full + 2], pairs[full + 2][0]),
                                             asyncio.to_thread(https_request, hosts))
        rest.set()
        return served_after_wait, refused, page, await asyncio.gather(*held)

    served_after_wait, refused, page, held = asyncio.run(fill_wait_refuse())
    expect_web_sessions([served_after_wait], [pairs[full]], "the web player who waited for a place")
    expect(refused.status == 503, f"the web player past the queue got {refused.status}, not 503")
    status, _, body = page
    expect(status == 503 and b"is taken just now" in body, f"the page past the queue: {status} {body[:200]!r}")
    expect_web_sessions(held, [pairs[i] for i in [*range(full), full + 1]], "the seated web players")
    bridges_429 = [line for line in hosts.front_log() if " 429 " in line]
    expect(not bridges_429, f"a bridge or the front answered 429: {bridges_429}")
    print(f"web: {full} places on {len(hosts.hosts)} bridges, the next waited and played, the one after "
          f"got 503 ({body.decode(errors='replace').strip()!r}); no 429")


# ---- handshakes that never finish ----------------------------------------------------

HANDSHAKE_BOUND = 10  # seconds a TLS handshake may take on every TLS port
HANDSHAKE_MARGIN = 10  # the wait past it, so a front slowed by the machine still passes
# The start of a ClientHello: a handshake record that announces 512 bytes and
# brings 5, as a client that stalls (or one that holds places on purpose) sends.
PARTIAL_HELLO = b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03"


def held_open(source, port, first_bytes, bound):
    """Connects from `source`, sends `first_bytes` and waits for the front to
    close: the seconds that took, or None if it was still open after `bound`."""
    raw = socket.socket(socket.AF_INET)
    raw.settimeout(bound)
    try:
        raw.bind((source, 0))
        raw.connect((BALANCER_ADDRESS, port))
        started = time.monotonic()
        raw.sendall(first_bytes)
        try:
            while raw.recv(4096):
                pass
        except ConnectionResetError:
            pass
        except socket.timeout:
            return None
        return time.monotonic() - started
    finally:
        raw.close()


def case_handshake(hosts, pairs):
    """On 4443 and 443, connections that start no handshake or stop halfway
    through one are closed within the bound, while a telnet player over TLS
    and a web player sit at their menus all that time and then play whole
    games."""
    tls = hosts.client_tls()
    table = [  # what, port, first bytes
        ("4443, nothing sent", TLS_PORT, b""),
        ("4443, half a ClientHello", TLS_PORT, PARTIAL_HELLO),
        ("443, nothing sent", WEB_PORT, b""),
        ("443, half a ClientHello", WEB_PORT, PARTIAL_HELLO),
    ]

    async def stalls_beside_players():
        hold, at_menu = asyncio.Event(), []
        telnet = asyncio.ensure_future(play(client_address(0), BALANCER_ADDRESS, pairs[0][0], hold=hold,
                                            at_menu=at_menu, port=TLS_PORT, tls=tls))
        web = asyncio.ensure_future(web_play(hosts, client_address(1), pairs[1][0], hold, at_menu))
        await wait_async(lambda: len(at_menu) == 2, CHECK_BOUND, "both players have their menus")
        closed = await asyncio.gather(*(
            asyncio.to_thread(held_open, client_address(2 + i), port, first,
                              HANDSHAKE_BOUND + HANDSHAKE_MARGIN)
            for i, (_, port, first) in enumerate(table)))
        hold.set()
        return closed, await telnet, await web

    closed, telnet, web = asyncio.run(stalls_beside_players())
    for (what, _, _), seconds in zip(table, closed):
        expect(seconds is not None,
               f"{what}: still open {HANDSHAKE_BOUND + HANDSHAKE_MARGIN} s on, past the handshake's bound")
        print(f"{what}: closed by the front after {seconds:.1f} s")
    expect_telnet_sessions([telnet], [pairs[0]], "the TLS player beside the stalled handshakes")
    expect_web_sessions([web], [pairs[1]], "the web player beside the stalled handshakes")
    print("both players, silent at their menus all the while, then played whole games")


# ---- the front's log, and fail2ban on it ------------------------------------------------

FAIL2BAN = os.path.join(HERE, "..", "..", "deploy", "fail2ban")


def fail2ban_folder(work):
    """Debian's fail2ban configuration with the project's filter and jail
    installed as the operator installs them, and the jail turned on."""
    folder = os.path.join(work, "fail2ban")
    shutil.copytree("/etc/fail2ban", folder)
    shutil.copy(os.path.join(FAIL2BAN, "mud-battle.conf"), os.path.join(folder, "filter.d"))
    shutil.copy(os.path.join(FAIL2BAN, "mud-battle-nftables.conf"), os.path.join(folder, "action.d"))
    with open(os.path.join(FAIL2BAN, "mud-battle.local"), encoding="utf-8") as shipped:
        jail = shipped.read()
    expect("\nenabled = false\n" in jail, "the jail is shipped turned off")
    with open(os.path.join(folder, "jail.d", "mud-battle.local"), "w", encoding="utf-8") as out:
        out.write(jail.replace("\nenabled = false\n", "\nenabled = true\n"))
    return folder


def closed_early(source, port, tls, first_bytes):
    """Connects from `source` (over TLS with `tls`), sends `first_bytes` and
    reads until the front closes the connection."""
    with socket.create_connection((BALANCER_ADDRESS, port), CHECK_BOUND, (source, 0)) as raw:
        stream = tls.wrap_socket(raw, server_hostname=certificates.FRONT_NAME) if tls else raw
        try:
            stream.sendall(first_bytes)
            while stream.recv(65536):
                pass
        except (OSError, ssl.SSLError):
            pass


def front_lines(hosts, source):
    """The front's log lines of connections from `source`."""
    return [line for line in hosts.front_log() if f"]: {source}:" in line]


def case_log(hosts, pairs, config, out_dir):
    """One log line for every session, silent ones included, and for every
    refusal, naming the limit; fail2ban's filter finds exactly the refusals
    among them, each with the refused address."""
    tls = hosts.client_tls()
    telnet, web = telnet_limit(config), web_limit(config)
    silent, silent_tls, player, crowd, hammer, browser = (client_address(i) for i in range(6))
    slow, big, empty_80, garbage = (client_address(i) for i in range(6, 10))
    # Its 10 s meanwhile: a request that never comes whole on 443.
    slow_one = threading.Thread(target=closed_early, args=(
        slow, WEB_PORT, tls, b"GET / HTTP/1.1\r\nHost: " + certificates.FRONT_NAME.encode() + b"\r\n"))
    slow_one.start()
    # Silent ones: a connection to 4000 closed without a byte, one to 4443
    # that sends nothing until the front closes it.
    with socket.create_connection((BALANCER_ADDRESS, cluster.PORT), CHECK_BOUND, (silent, 0)):
        pass
    held_open(silent_tls, TLS_PORT, b"", CHECK_BOUND)
    played = asyncio.run(play(player, BALANCER_ADDRESS, pairs[0][0], port=TLS_PORT, tls=tls))
    expect_telnet_sessions([played], [pairs[0]], "the player whose line is looked for")

    async def over_places():
        """The places of one address held on 4000, one more refused; the same on 443."""
        hold, at_menu = asyncio.Event(), []
        held = [asyncio.ensure_future(play(crowd, BALANCER_ADDRESS, b"0\n", hold=hold, at_menu=at_menu))
                for _ in range(telnet)]
        held += [asyncio.ensure_future(web_play(hosts, browser, b"0\n", hold, at_menu)) for _ in range(web)]
        await wait_async(lambda: len(at_menu) == telnet + web, CHECK_BOUND, "the crowds hold their places")
        refused = await asyncio.to_thread(connect_refused_or_closed, crowd, cluster.PORT)
        over = await web_play(hosts, browser, b"0\n")
        hold.set()
        await asyncio.gather(*held)
        return refused, over

    refused, over = asyncio.run(over_places())
    expect(refused and over.status == 429, f"over the places: telnet closed {refused}, web {over.status}")
    # New connections one after another, each closed at once, until the rate refuses one.
    for _ in range(4 * telnet):
        if connect_refused_or_closed(hammer, TLS_PORT, tls):
            break
    else:
        raise AssertionError("the rate of new connections on 4443 never refused one")

    # Connections that end before a session or a request: a request that
    # never comes whole on 443 (408 after 10 s), headers too big (400), a
    # connection to 80 closed at once, plain bytes on 4443.
    closed_early(big, WEB_PORT, tls, b"GET / HTTP/1.1\r\nX-Big: " + b"a" * 100_000 + b"\r\n\r\n")
    with socket.create_connection((BALANCER_ADDRESS, front.REDIRECT_PORT), CHECK_BOUND, (empty_80, 0)):
        pass
    closed_early(garbage, TLS_PORT, None, b"no handshake at all\r\n" * 8)
    slow_one.join(CHECK_BOUND)
    wanted = {  # address: what its lines must say
        # ADDRESS:PORT [DATE] FRONTEND HOST TIMES TO-PLAYER FROM-PLAYER ...: nothing from the player.
        silent: lambda lines: len(lines) == 1 and lines[0].split("]: ", 1)[1].split()[2:8:5] == ["mud_battle", "0"],
        silent_tls: lambda lines: len(lines) == 1 and "mud_battle_tls" in lines[0] and "handshake" in lines[0],
        player: lambda lines: len(lines) == 1 and " -- " in lines[0] and lines[0].endswith(" -"),
        crowd: lambda lines: len(lines) == telnet + 1 and sum("refused:places" in x for x in lines) == 1,
        browser: lambda lines: sum(" 429 " in x and "refused:places" in x for x in lines) == 1,
        hammer: lambda lines: sum("refused:rate" in x for x in lines) == 1 and all(
            "refused:places" not in x for x in lines),
        # The status HAProxy answered and how it ended; no TLS version in
        # these lines, where none may have been agreed.
        slow: lambda lines: len(lines) == 1 and " 408 " in lines[0] and "TLSv" not in lines[0],
        big: lambda lines: len(lines) == 1 and " 400 PR" in lines[0] and "TLSv" not in lines[0],
        empty_80: lambda lines: len(lines) == 1 and "mud_battle_http " in lines[0] and " 400 CR" in lines[0],
        garbage: lambda lines: len(lines) == 1 and "mud_battle_tls" in lines[0] and "handshake" in lines[0]
        and "TLSv" not in lines[0],
    }
    wait_for(lambda: all(check(front_lines(hosts, source)) for source, check in wanted.items()), CHECK_BOUND,
             "every session's and every refusal's line in the front's log:\n" + "\n".join(hosts.front_log()))
    lines = hosts.front_log()
    # The game of the player's line, found on its host by the address and
    # port the front connected from (its unit is named after them there).
    source = front_lines(hosts, player)[0].split("]: ", 1)[1].split()[4]
    on_hosts = [i for i in range(len(hosts.hosts)) if f"Connection from {source} to " in hosts.log(f"host{i + 1}")]
    expect(len(on_hosts) == 1, f"the front's source {source} names one game on one host: {on_hosts}")
    for what in (slow, big, empty_80, garbage):
        print(f"before a session: {front_lines(hosts, what)[0]}")
    refusals = [line for line in lines if "refused:" in line]
    for line in refusals:
        print(f"refusal: {line}")
    written = os.path.join(out_dir, "front-log.txt")
    with open(written, "w", encoding="utf-8") as out:
        out.write("".join(f"{line}\n" for line in lines))
    folder = fail2ban_folder(hosts.work)
    done = subprocess.run(["fail2ban-regex", "-c", folder, "--raw", "-o", "ip", written, "mud-battle"],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=CHECK_BOUND, check=False)
    found = done.stdout.decode(errors="replace").split()
    expect(done.returncode == 0, f"fail2ban-regex failed: {done.stdout[-2000:]!r}")
    # What each refusal counted: the address, or its /64.
    expected = [re.search(r"refused:(?:places|rate)@(\S+)", line).group(1) for line in refusals]
    expect(sorted(found) == sorted(expected),
           f"fail2ban's filter found {found} in {len(lines)} lines, not the refused {expected}")
    print(f"fail2ban-regex: {len(found)} refusals found in {len(lines)} lines ({written}), "
          f"each with its address: {sorted(set(found))}")
    # The jail, turned on, as fail2ban's client reads it: its filter, the
    # journal, its numbers and its ports.
    done = subprocess.run(["fail2ban-client", "-c", folder, "-d"], stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=CHECK_BOUND, check=False)
    dump = done.stdout.decode(errors="replace")
    for wanted_line in ["['add', 'mud-battle', 'systemd']", "['set', 'mud-battle', 'maxretry', 20]",
                        "['set', 'mud-battle', 'findtime', '10m']", "['set', 'mud-battle', 'bantime', '1h']",
                        "['set', 'mud-battle', 'addjournalmatch', '_SYSTEMD_UNIT=haproxy.service']",
                        "['port', '4000,4443,80,443']", "['start', 'mud-battle']"]:
        expect(done.returncode == 0 and wanted_line in dump, f"fail2ban's jail lacks {wanted_line}:\n{dump[-3000:]}")
    print("fail2ban's jail: 20 refusals in 10 minutes ban an address for an hour on 4000, 4443, 80 and 443")
    ban_a_64(hosts, pairs, folder, telnet)


def ban_a_64(hosts, pairs, folder, limit):
    """Refusals from three addresses of one IPv6 /64, each far from the
    jail's 20 but together past it: fail2ban, running in the front's
    namespace with the shipped filter, jail and action (its log a file
    rather than the journal), bans the /64 whole in nftables. Then every
    address of it is refused at once, and another /64 and IPv4 still play."""
    same_64, other_64 = cluster.CLIENT_ADDRESSES6[:3], cluster.CLIENT_ADDRESSES6[3]
    maxretry = 20

    async def crowd_and_refusals():
        hold, at_menu = asyncio.Event(), []
        held = [asyncio.ensure_future(play(same_64[i % 2], BALANCER_ADDRESS6, b"0\n", hold=hold,
                                           at_menu=at_menu)) for i in range(limit)]
        await wait_async(lambda: len(at_menu) == limit, CHECK_BOUND, "the /64 holds its places")
        for index in range(maxretry):
            refused = await asyncio.to_thread(connect_refused_or_closed, same_64[index % 3], cluster.PORT)
            expect(refused, f"refusal {index + 1} from the /64")
        hold.set()
        await asyncio.gather(*held)

    asyncio.run(crowd_and_refusals())
    prefix = "2001:db8:0:1::/64"
    wait_for(lambda: sum(f"refused:places@{prefix}" in line for line in hosts.front_log()) >= maxretry,
             CHECK_BOUND, f"{maxretry} refusals of {prefix} in the front's log")
    log = os.path.join(hosts.work, "front-syslog.log")
    with open(log, "w", encoding="utf-8") as out:
        out.write("".join(f"{line}\n" for line in hosts.front_log()))
    # The jail as shipped, turned on, reading that file; no sshd jail (no
    # sshd log here, as on a fresh host); fail2ban's own state in memory.
    with open(os.path.join(folder, "jail.d", "mud-battle.local"), encoding="utf-8") as jail:
        text = jail.read().replace("\nbackend = systemd\n", f"\nbackend = polling\nlogpath = {log}\n")
    with open(os.path.join(folder, "jail.d", "mud-battle.local"), "w", encoding="utf-8") as jail:
        jail.write(text)
    with open(os.path.join(folder, "jail.d", "no-sshd.local"), "w", encoding="utf-8") as jail:
        jail.write("[sshd]\nenabled = false\n")
    with open(os.path.join(folder, "fail2ban.local"), "w", encoding="utf-8") as settings:
        settings.write(f"[Definition]\ndbfile = :memory:\nlogtarget = {hosts.work}/fail2ban.log\n")
    control = ["fail2ban-client", "-c", folder, "-s", os.path.join(hosts.work, "f2b.sock"),
               "-p", os.path.join(hosts.work, "f2b.pid")]
    hosts._spawn("fail2ban", hosts.balancer, [*control, "-f", "-x", "start"])  # pylint: disable=protected-access

    def banned():
        done = subprocess.run(["ip", "netns", "exec", hosts.balancer, *control, "status", "mud-battle"],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=CHECK_BOUND,
                              check=False)
        return prefix in done.stdout
    wait_for(banned, CHECK_BOUND, f"fail2ban bans {prefix}", step=0.2)

    def ruleset():
        return subprocess.run(["ip", "netns", "exec", hosts.balancer, cluster.NFT, "list", "ruleset"],
                              stdout=subprocess.PIPE, text=True, timeout=CHECK_BOUND, check=True).stdout
    # fail2ban counts the ban before its action has run.
    wait_for(lambda: prefix in ruleset(), CHECK_BOUND, f"{prefix} in nftables", step=0.2)
    for address in same_64:
        with socket.socket(socket.AF_INET6) as probe:
            probe.settimeout(CHECK_BOUND)
            probe.bind((address, 0))
            try:
                probe.connect((BALANCER_ADDRESS6, cluster.PORT))
                reached = True
            except OSError:
                reached = False
        expect(not reached, f"{address} of the banned /64 still reaches port {cluster.PORT}")
    others = run_together([play(other_64, BALANCER_ADDRESS6, pairs[0][0]),
                           play(client_address(30), BALANCER_ADDRESS, pairs[0][0])])
    expect_telnet_sessions(others, [pairs[0], pairs[0]], "another /64 and IPv4 while the /64 is banned")
    subprocess.run(["ip", "netns", "exec", hosts.balancer, *control, "stop"], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, timeout=CHECK_BOUND, check=False)
    print(f"fail2ban: {maxretry} refusals from 3 addresses of {prefix} banned the /64 whole in nftables; "
          "its addresses refused, another /64 and IPv4 played on")


# ---- the games' idle limit, one variable for the front ------------------------------------

IDLE_LIMIT = 6  # seconds: short, so that the case waits little; the game warns at 3


def case_idle(hosts, pairs, limit):
    """With MUD_BATTLE_IDLE_LIMIT=`limit` and the hosts' games given the
    same --idle-limit, a silent player hears the game's own warning and
    end and its farewell: the front does not cut first. With the games'
    limit left at the unit's 10 minutes, the front closes a silent player
    after its own `limit` seconds: the variable sets its timeouts."""
    ports = [(cluster.PORT, None), (TLS_PORT, hosts.client_tls())]

    def silent_players(first):
        return run_together(play(client_address(first + i), BALANCER_ADDRESS, b"", port=port, tls=use_tls,
                                 bound=CHECK_BOUND) for i, (port, use_tls) in enumerate(ports))

    for (port, _), session in zip(ports, silent_players(0)):
        # Nothing but the game's idle limit ends a game the player never
        # typed into with its farewell.
        expect(session.error is None and not session.closed_early,
               f"port {port}: the silent player did not get the game's farewell: {session.received[-300:]!r}")
        print(f"port {port}: a silent player got the game's own idle warning and farewell")

    hosts.set_game_idle_limit(600)
    for (port, _), session in zip(ports, silent_players(10)):
        expect(session.error is None and MENU_END_LINE.encode() in session.received
               and session.closed_early,
               f"port {port}: the silent player was not closed by the front: {session.error!r}")
        print(f"port {port}: the front closed a silent player after its own {limit} s")


# ---- the certbot hook, with a game in progress -------------------------------------

def old_workers(listing):
    """The old workers' lines of the master's "show proc"."""
    section = listing.split("# old workers", 1)
    if len(section) < 2:
        return []
    return [line for line in section[1].split("#", 1)[0].splitlines() if line.strip()]


def run_hook(hosts, hook, lineage, pidfile):
    """The deploy hook as certbot runs it on the front's machine (the
    balancer's namespace), with the front's variables in its environment."""
    environment = dict(hosts.balancer_env, RENEWED_LINEAGE=lineage, MUD_BATTLE_HAPROXY_PIDFILE=pidfile,
                       MUD_BATTLE_HAPROXY_CONFIG=hosts.config)
    return subprocess.run(["ip", "netns", "exec", hosts.balancer, hook], env=environment,
                          timeout=CHECK_BOUND * 2, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          check=False)


def renewed_lineages(hosts, parent):
    """Lineages as certbot could leave them, by what they hold: (what, folder,
    accepted). Broken ones: a key that is another certificate's, a chain cut
    inside its second certificate (the first still whole), a key cut short;
    then a good one."""
    addresses = [BALANCER_ADDRESS, BALANCER_ADDRESS6]
    chain, key = hosts.authority.issue(addresses)
    _, other_key = hosts.authority.issue(addresses)
    with open(chain, "rb") as text:
        whole_chain = text.read()
    with open(key, "rb") as text:
        whole_key = text.read()
    second = whole_chain.index(b"-----BEGIN CERTIFICATE-----", 1)
    with open(other_key, "rb") as text:
        mismatched = text.read()
    table = [
        ("a key of another certificate", whole_chain, mismatched, False),
        ("a chain cut inside its second certificate", whole_chain[:second + 120], whole_key, False),
        ("a key cut short", whole_chain, whole_key[:len(whole_key) // 2], False),
        ("a good renewal", whole_chain, whole_key, True),
    ]
    lineages = []
    for index, (what, chain_bytes, key_bytes, accepted) in enumerate(table):
        folder = os.path.join(parent, f"live-{index}")
        os.makedirs(folder)
        for name, data in [("fullchain.pem", chain_bytes), ("privkey.pem", key_bytes)]:
            with open(os.path.join(folder, name), "wb") as out:
                out.write(data)
        lineages.append((what, folder, accepted))
    return lineages


def case_reload(hosts, pairs, hook):
    """The deploy hook with renewed files as certbot leaves them, while a game
    is in progress: a key that is not the certificate's, a truncated chain and
    a truncated key are each refused with one line, the working PEM left as it
    was and still served; a good renewal whose reload does not take is put
    back the same way, its line saying how to try again; with HAProxy not
    running, a good renewal is written for its start; a good renewal
    replaces the PEM whole (0600,
    nothing left beside it), HAProxy reloads and serves the new certificate,
    and the game begun before all this plays to its end. Certbot's challenge
    passes port 80; the operator's page answers on the balancer's loopback
    only."""
    tls = hosts.client_tls()
    lineages = renewed_lineages(hosts, tempfile.mkdtemp(prefix="renewed-", dir=hosts.work))
    pidfile = os.path.join(hosts.work, "haproxy.pid")
    with open(pidfile, "w", encoding="ascii") as out:
        out.write(f"{hosts.haproxy.pid}\n")
    with open(hosts.front_pem, "rb") as old:
        working = old.read()
    old_serial = certificates.serial_of(working)

    def served_serial():
        done = subprocess.run(
            ["openssl", "s_client", "-connect", f"{BALANCER_ADDRESS}:{TLS_PORT}", "-servername",
             certificates.FRONT_NAME, "-CAfile", hosts.authority.ca, "-verify_return_error"],
            input=b"", stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=CHECK_BOUND,
            check=False)
        return certificates.serial_of(done.stdout) if b"BEGIN CERTIFICATE" in done.stdout else None

    def leftovers():
        return [name for name in os.listdir(os.path.dirname(hosts.front_pem))
                if name.startswith(".mud-battle-pem")]

    expect(served_serial() == old_serial, "the front serves the first certificate")
    script, _ = pairs[0]

    async def game_across_renewals():
        hold, at_menu = asyncio.Event(), []
        player = asyncio.ensure_future(play(client_address(0), BALANCER_ADDRESS, script,
                                            hold=hold, at_menu=at_menu, port=TLS_PORT, tls=tls))
        await wait_async(lambda: len(at_menu) == 1, CHECK_BOUND, "the player has its menu")
        new_serial = None
        # A good renewal whose reload never takes (a master that ignores
        # the signal) is put back, as the broken ones are left out, with the
        # command that tries again; with HAProxy not running (the pid file
        # names no process), it is written and kept for HAProxy's start.
        good = lineages[-1][1]
        deaf = hosts._spawn("deaf-master", hosts.balancer,  # pylint: disable=protected-access
                            ["sh", "-c", 'trap "" USR2; exec sleep 300'])
        deaf_pidfile = os.path.join(hosts.work, "deaf.pid")
        with open(deaf_pidfile, "w", encoding="ascii") as out:
            out.write(f"{deaf.pid}\n")
        tries = [*lineages[:-1], ("a reload that does not take", good, False),
                 ("HAProxy not running", good, None), lineages[-1]]
        for what, lineage, accepted in tries:
            pid_file = {"a reload that does not take": deaf_pidfile,
                        "HAProxy not running": os.path.join(hosts.work, "none.pid")}.get(what, pidfile)
            done = await asyncio.to_thread(run_hook, hosts, hook, lineage, pid_file)
            said = done.stdout.decode(errors="replace")
            with open(hosts.front_pem, "rb") as now:
                written = now.read()
            expect(not leftovers(), f"{what}: the hook left {leftovers()}")
            if accepted is False:
                deaf_one = pid_file == deaf_pidfile
                expect(done.returncode == 1 and said.count("\n") == 1
                       and said.startswith("mud-battle-certbot-hook: ")
                       and ("put back as it was" if deaf_one else "left as it was") in said,
                       f"{what}: not refused with one line (exit {done.returncode}):\n{said}")
                expect(not deaf_one or f"retry: sudo RENEWED_LINEAGE={lineage} {hook}" in said,
                       f"{what}: the line does not say how to try again: {said!r}")
                expect(written == working, f"{what}: the working PEM was changed")
                expect(served_serial() == old_serial, f"{what}: the front no longer serves the working certificate")
                print(f"hook, {what}: refused, {said.strip()!r}")
                continue
            if accepted is None:
                with open(os.path.join(lineage, "fullchain.pem"), "rb") as first, \
                        open(os.path.join(lineage, "privkey.pem"), "rb") as second:
                    expect(done.returncode == 0 and "HAProxy is not running" in said
                           and written == first.read() + second.read(),
                           f"{what}: the renewed PEM was not kept for HAProxy's start: {said!r}")
                print(f"hook, {what}: {said.strip()!r}")
                continue
            expect(done.returncode == 0, f"{what}: the hook failed: {said}")
            with open(os.path.join(lineage, "fullchain.pem"), "rb") as first, \
                    open(os.path.join(lineage, "privkey.pem"), "rb") as second:
                expect(written == first.read() + second.read(), "the PEM is the chain, then the key")
            new_serial = certificates.serial_of(written)
            # The hook returns once the front serves it, so no wait here.
            expect(served_serial() == new_serial, f"{what}: the front does not serve the renewed certificate")
            print(f"hook, {what}: {said.strip()!r}")
        # The game is still the old worker's, which stays for it.
        listing = hosts.master_command("show proc")
        expect(old_workers(listing), f"no old worker kept for the game:\n{listing}")
        hold.set()
        return new_serial, await player

    new_serial, session = asyncio.run(game_across_renewals())
    expect_telnet_sessions([session], [pairs[0]], "the game begun before the renewals")
    mode = stat.S_IMODE(os.stat(hosts.front_pem).st_mode)
    expect(mode == 0o600, f"the PEM has mode {mode:o}, not 600")
    # The old worker, kept for the game begun before the reload, is gone
    # once that game has ended.
    wait_for(lambda: not old_workers(hosts.master_command("show proc")), CHECK_BOUND,
             "the old worker ends with its last game")
    print(f"hook: PEM rewritten (0600), HAProxy reloaded to serial {new_serial.split('=')[-1]}, "
          f"the game begun before it played to its end")

    # Without its files, the hook leaves the PEM as it was.
    empty = tempfile.mkdtemp(prefix="live-", dir=hosts.work)
    with open(hosts.front_pem, "rb") as before:
        renewed = before.read()
    done = run_hook(hosts, hook, empty, pidfile)
    expect(done.returncode != 0 and b"no certificate" in done.stdout,
           f"the hook took a lineage with no files: {done.stdout!r}")
    with open(hosts.front_pem, "rb") as written:
        expect(written.read() == renewed, "a failed hook changed the PEM")

    # Certbot's renewal proves the name on port 80: its challenge reaches a
    # server on the balancer's loopback port 8403 (certbot --standalone there).
    webroot = tempfile.mkdtemp(prefix="certbot-", dir=hosts.work)
    os.makedirs(os.path.join(webroot, ".well-known", "acme-challenge"))
    with open(os.path.join(webroot, ".well-known", "acme-challenge", "token"), "w",
              encoding="ascii") as token:
        token.write("the challenge's answer")
    hosts._spawn("certbot", hosts.balancer, [sys.executable, "-m", "http.server", "--bind",
                                             "127.0.0.1", "--directory", webroot, "8403"])
    path = "/.well-known/acme-challenge/token"
    wait_for(lambda: https_request(hosts, path, front.REDIRECT_PORT, tls=False)[0] == 200,
             CHECK_BOUND, "certbot's challenge answered through port 80")
    expect(https_request(hosts, path, front.REDIRECT_PORT, tls=False)[2] == b"the challenge's answer",
           "port 80 passes certbot's challenge on")
    print("port 80: certbot's challenge passed to its server on the balancer's loopback")

    # The statistics and Prometheus: on the balancer's loopback, and not on its public address.
    metrics = subprocess.run(["ip", "netns", "exec", hosts.balancer, "curl", "-sS", "--max-time", "10",
                              "http://127.0.0.1:8404/metrics"], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, check=False)
    expect(b"haproxy_frontend_current_sessions" in metrics.stdout,
           f"no metrics on the balancer's loopback: {metrics.stderr!r}")
    outside = subprocess.run(["curl", "-sS", "--max-time", "10", f"http://{BALANCER_ADDRESS}:8404/"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=False)
    expect(outside.returncode != 0, "the operator's page answers on the public address")
    print("statistics and /metrics on the balancer's loopback only")


# ---- a page's game picked up again on another host -------------------------------

def case_pick_up(hosts, game, clock, out_dir):
    """Chromium plays one game on https: through the balancer while the host
    that serves it is killed mid-fight, and then while every host in turn
    is upgraded as doc/serving.md says (taken out, its bridge and games
    stopped at once, started again, put back): each time the page picks its
    game up on another host and plays on, and the transcript is that of the
    uninterrupted game."""
    from harness import browser  # pylint: disable=import-outside-toplevel

    steps = ["1", "1", "1", "3", "2", "4", "2", "3", "2", "0", "0"]
    answers = pipe_steps(game, clock, steps)
    driver, page = front_browser(hosts)
    done = [0]  # the steps played

    def step():
        page.tap(steps[done[0]])
        page.expect_screen(f"step {done[0] + 1}", answers[:done[0] + 2], steps[:done[0] + 1])
        done[0] += 1

    def serving():
        """The bridge that has the page's game."""
        return wait_for(lambda: next((name for name, count in hosts.web_counts("scur").items()
                                      if count > 0), None), CHECK_BOUND, "the page's game on a bridge")

    def picked_up(what):
        wait_for(lambda: driver.execute_script("return window.resumings;") > picked[0], CHECK_BOUND,
                 f"{what}: the page lost its link")
        picked[0] += 1
        wait_for(lambda: page.phase() == "playing", CHECK_BOUND, f"{what}: the game picked up")
        page.expect_screen(f"{what}: the screen picked up", answers[:done[0] + 1], steps[:done[0]])
        step()

    picked = [0]
    moves = []
    try:
        driver.get(front.WEB_URL)
        driver.execute_script(
            "window.resumings = 0; new MutationObserver(() => { if (document.body.dataset.phase === 'resuming')"
            " { window.resumings += 1; } }).observe(document.body, { attributes: true });")
        wait_for(lambda: page.phase() == "playing" and page.choices(), CHECK_BOUND, "the page playing")
        for _ in range(4):
            step()
        first = serving()
        hosts.kill_host(int(first[3:]) - 1)
        picked_up(f"{first} killed mid-fight")
        moves.append(f"{first} killed: on to {serving()}")
        hosts.start_host(int(first[3:]) - 1)
        for index in range(hosts.host_count):
            name = f"web{index + 1}"
            on = serving()
            wait_for(lambda: sum(row["status"] == "UP" for other, row in hosts.web_servers().items()
                                 if other != name) > 0, CHECK_BOUND, f"a bridge up beside {name}")
            hosts.set_web_server_state(name, "maint")
            hosts.kill_host(index)
            hosts.start_host(index)
            hosts.set_web_server_state(name, "ready")
            if on == name:
                picked_up(f"{name} upgraded")
                moves.append(f"{name} upgraded: on to {serving()}")
            else:
                step()
        while done[0] < len(steps):
            step()
        browser.check_ended(page)
        browser.check_transcript(page, out_dir, "".join(answers).encode())
    finally:
        with contextlib.suppress(Exception):
            driver.quit()
    expect(len(moves) >= 2, f"the page's game moved only {moves}")
    print(f"a page's game through a host killed and every host upgraded: {'; '.join(moves)}; "
          "every step as on a pipe")


def main():
    cases = {"telnet": 2, "browser": 0, "many": 390, "limits": 24, "reload": 1, "handshake": 2, "log": 1,
             "idle": 0, "web_places": 3 * WEB_PLACES + 3,
             "pick_up": 0}
    if len(sys.argv) != 12 or sys.argv[11] not in cases:
        sys.exit("usage: tls_test.py GAME FROZEN_CLOCK SCRIPT_GENERATOR SERVED TELNET_UNIT WEB_UNIT "
                 "PAGE_DIR HAPROXY_CFG HOOK OUT_DIR {" + ",".join(cases) + "}")
    game, clock, generator, served, telnet_unit, web_unit, page_dir, config, hook, out_dir, case = \
        sys.argv[1:]
    if os.geteuid() != 0:
        print("skipped: network namespaces need root")
        sys.exit(77)
    os.makedirs(out_dir, exist_ok=True)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("stopped"))
    pairs = cluster.scripts_and_transcripts(game, clock, generator, cases[case], TURNS) \
        if cases[case] else []
    started = time.monotonic()
    front_hosts = Front(game, clock, config, telnet_unit, [served], web_unit, page_dir)
    if case == "idle":
        # The front's timeouts and the games' idle limit, both short.
        front_hosts.balancer_environment["MUD_BATTLE_IDLE_LIMIT"] = str(IDLE_LIMIT)
        front_hosts.game_idle_limit = IDLE_LIMIT
    elif case == "web_places":
        # Each bridge as the file's web places want it: WEB_PLACES and the gap.
        front_hosts.bridge_max_games = WEB_PLACES + web_gap(config, web_unit)
        front_hosts.balancer_environment["MUD_BATTLE_WEB_PLACES"] = str(WEB_PLACES)
    with front_hosts as hosts:
        hosts.enter_client_namespace()
        try:
            if case == "telnet":
                case_telnet(hosts, pairs, game, clock, out_dir)
            elif case == "browser":
                case_browser(hosts, game, clock, out_dir)
            elif case == "many":
                case_many(hosts, pairs)
            elif case == "limits":
                case_limits(hosts, pairs, config)
            elif case == "handshake":
                case_handshake(hosts, pairs)
            elif case == "log":
                case_log(hosts, pairs, config, out_dir)
            elif case == "idle":
                case_idle(hosts, pairs, IDLE_LIMIT)
            elif case == "web_places":
                case_web_places(hosts, pairs)
            elif case == "pick_up":
                case_pick_up(hosts, game, clock, out_dir)
            else:
                case_reload(hosts, pairs, hook)
        except BaseException:
            print("--- the balancer's log (end):\n" + hosts.log("haproxy"), file=sys.stderr)
            raise
    print(f"cluster.tls_{case}: passed ({time.monotonic() - started:.0f} s)")


if __name__ == "__main__":
    main()
