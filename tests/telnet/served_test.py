"""The served game as built, behind socket activation on a loopback port, in
one of the two modes the units serve it in: `telnet`, with the command line
of the telnet service (ExecStart= of mud-battle@.service, which the socket
unit starts for each connection), or `plain`, with the command line the web
service has websocketd run for each game. The installed program's path is
replaced by the built one. One scenario per run, named on the command line;
a few speak telnet and run in that mode alone (TELNET_ONLY). The clock is
frozen (LD_PRELOAD), so the game writes the same lines as the bare game does
on a pipe with the same input: in CR LF on a telnet connection, as they are
on a plain one. Whatever happens, every game must end by itself.

  served_test.py SERVICE_UNIT WEB_UNIT SERVED GAME FROZEN_CLOCK SCRIPT_GENERATOR MODE SCENARIO
"""

import contextlib
import random
import signal
import socket
import sys
import time

from harness import proc, records, texts
from harness.telnet import DO_BOTH, END_OF_RECORD, GMCP, MARK, OFFERS, read_stream
from harness.checks import GUARD_SECONDS, HarnessError, difference, run_scenario, run_script
from harness.clients import SIDE_MARK, Client, game_text, pump
from harness.pipe import played_on_pipe, scripted_game
from harness.served import ServedGame
from harness.units import service_command, web_game_command

IAC, SE, SB, WILL, WONT, DO, DONT = 255, 240, 250, 251, 252, 253, 254
IP, BRK, ABORT, EOF, NOP, DM, AYT = 244, 243, 238, 236, 241, 242, 246
ECHO, SUPPRESS_GO_AHEAD, TIMING_MARK, TERMINAL_TYPE, WINDOW_SIZE = 1, 3, 6, 24, 31
CONTROL_D = b"\x04"
MiB = 1 << 20

TELNET, PLAIN = "telnet", "plain"
# The scenarios that speak telnet: its commands, its line ends, its answers.
TELNET_ONLY = {"negotiation", "timing_mark", "interrupt", "other_ends", "control_d", "synch",
               "full_socket", "command_floods", "gmcp_session", "refused_offers"}
# The scenarios of the record that the web's command line sends and takes
# back (--resumable): the plain console alone carries it.
PLAIN_ONLY = {"pick_up", "refused_records"}

MAIN_MENU = texts.MAIN_MENU.encode()
MENU_END = texts.MAIN_MENU_END.encode()
ENEMY_PROMPT_END = texts.ENEMY_PROMPT_END.encode()
COMBAT_MENU_END = texts.COMBAT_MENU_END.encode()
FAREWELL = texts.FAREWELL.encode()
WILL_TIMING_MARK = bytes([IAC, WILL, TIMING_MARK])
YES = texts.text("kAreYouThereAnswer").encode()
# Begin combat, easy, the troll: the combat menu waits for a choice.
INTO_A_FIGHT = b"1\n1\n1\n"
# A game that leaves by itself exits 0; one whose player has gone may end at
# its next line by SIGPIPE instead, which systemd counts as clean too.
ENDS_OF_A_DEPARTED_PLAYER = (0, signal.SIGPIPE)

# What a player who has filled the connection reads the rest back with.
READ_BACK_BUFFER = 1 << 20

# The idle limit the idle scenario serves the unit's command line with, in
# place of its own: a few seconds, so that the warning comes halfway. Each
# line of the served game's own starts with a line end of its own; the
# reason for an end comes once more after the farewell.
IDLE_LIMIT_OPTION = "--idle-limit="
SHORT_IDLE_LIMIT = 6
IDLE_WARNING = (f"\n{texts.text('kIdleWarningOpening')}{SHORT_IDLE_LIMIT // 2} seconds"
                f"{texts.text('kIdleWarningClosing')}\n").encode()
IDLE_END = (f"\n{texts.text('kIdleEndOpening')}{SHORT_IDLE_LIMIT} seconds"
            f"{texts.text('kIdleEndClosing')}\n").encode()
IDLE_REASON = (f"\n{texts.text('kIdleReasonOpening')}{SHORT_IDLE_LIMIT} seconds"
               f"{texts.text('kIdleReasonClosing')}\n").encode()
# The same for the run limit, and how often a busy player sends a line.
RUN_LIMIT_OPTION = "--run-limit="
SHORT_RUN_LIMIT = 3
BUSY_EVERY_SECONDS = 0.25
RUN_END = (f"\n{texts.text('kRunEndOpening')}{SHORT_RUN_LIMIT} seconds"
           f"{texts.text('kRunEndClosing')}\n").encode()
RUN_REASON = (f"\n{texts.text('kRunReasonOpening')}{SHORT_RUN_LIMIT} seconds"
              f"{texts.text('kRunReasonClosing')}\n").encode()

# The lines that show the player's numbers, and the field of Char.Vitals each shows.
SHOWN_NUMBERS = {texts.text(label).encode(): field for label, field in (
    ("kStatusHpLabel", "hp"), ("kStatusMpLabel", "mp"), ("kStatusPotionsLabel", "potions"),
    ("kStartingHpLabel", "hp"), ("kStartingMpLabel", "mp"),
    ("kStartingPotionsLabel", "potions"), ("kCurrentHpLabel", "hp"),
    ("kCurrentMpLabel", "mp"))}
STATUS_LABEL = texts.text("kStatusHpLabel").encode()
# The names of a fight's difficulty and enemy, by the numbers typed at their prompts.
DIFFICULTIES = {str(n): name for n, name in
                enumerate(("easy", "normal", "tough", "tougher", "kidding"), 1)}
ENEMIES = {str(n): name for n, name in enumerate(("troll", "goblin", "magic-user", "dragon"), 1)}
DIFFICULTY_PROMPT_END = texts.DIFFICULTY_PROMPT_END.encode()
# The prompt that a client which takes end-of-record marks gets before each.
PROMPT_HP, PROMPT_MP, PROMPT_POTIONS, PROMPT_END = (
    texts.text(name) for name in ("kPromptHpLabel", "kPromptMpLabel", "kPromptPotionsLabel",
                                  "kPromptEnd"))


def crlf(text):
    """Lines as they leave on a telnet connection."""
    return text.replace(b"\n", b"\r\n")


def check(condition, message):
    if not condition:
        raise HarnessError(message)


def check_equal(got, expected, what):
    parted = difference(bytes(got), expected)
    if parted:
        raise HarnessError(f"{what} differs: {parted}")


def split_answers(received, expected):
    """Takes the filter's answers out of `received`, where the game's lines
    are `expected`, and returns the rest. An answer is taken only where a
    line of the game may start: one inside a line is left in it, where it
    fails the comparison with the pipe's lines, or the check for IAC."""
    game = bytearray()
    at = 0
    while at < len(received):
        if received.startswith(YES, at) and not expected.startswith(YES, len(game)):
            at += len(YES)
        elif received[at] == IAC:
            at += 3
        else:
            end = received.find(b"\r\n", at)
            end = len(received) if end < 0 else end + 2
            if IAC in received[at:end]:
                raise HarnessError(f"an answer inside a line of the game: "
                                   f"{bytes(received[at:end])!r}")
            game += received[at:end]
            at = end
    return bytes(game)


def check_vitals_against_lines(shown):
    """Every line that shows the player's numbers shows those of the last
    Char.Vitals before it; returns how many status actions there were."""
    vitals = iter(sorted((at, body) for at, package, body in shown.messages
                         if package == "Char.Vitals"))
    latest, upcoming = None, next(vitals, None)
    statuses = 0
    at = 0
    for line in shown.text.split(b"\r\n"):
        while upcoming is not None and upcoming[0] <= at:
            latest, upcoming = upcoming[1], next(vitals, None)
        at += len(line) + 2
        for label, field in SHOWN_NUMBERS.items():
            if line.startswith(label):
                check(latest is not None and int(line[len(label):]) == latest[field],
                      f"{line!r} after Char.Vitals {latest}")
                statuses += label == STATUS_LABEL
    return statuses


def check_prompts_against_vitals(shown):
    """Every prompt shows the player's numbers as the last Char.Vitals
    before it told them, in the form MUD prompts have."""
    for at, prompt, messages_before in shown.prompts:
        told = [body for _, package, body in shown.messages[:messages_before]
                if package == "Char.Vitals"]
        check(told, f"a prompt before any Char.Vitals: {prompt!r}")
        expected = (f"{PROMPT_HP}{told[-1]['hp']}{PROMPT_MP}{told[-1]['mp']}"
                    f"{PROMPT_POTIONS}{told[-1]['potions']}{PROMPT_END}").encode()
        check(prompt == expected, f"the prompt at {at} is {prompt!r}, not {expected!r}")


def wait_until(condition, what, timeout=GUARD_SECONDS, step=0.02):
    """Polls `condition` until it holds, for `timeout` seconds at most."""
    deadline = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > deadline:
            raise HarnessError(f"gave up after {timeout} s waiting for {what}")
        time.sleep(step)


def unread_by_server(port, client):
    """The bytes that the served end of `client`'s connection on `port` has
    received and the game not yet read (rx_queue of /proc/net/tcp)."""
    client_port = client.sock.getsockname()[1]
    with open("/proc/net/tcp", encoding="ascii") as table:
        for row in table.readlines()[1:]:
            fields = row.split()
            local, remote, queues = fields[1], fields[2], fields[4]
            if int(local.split(":")[1], 16) == port and int(remote.split(":")[1], 16) == client_port:
                return int(queues.split(":")[1], 16)
    raise HarnessError(f"no connection from port {client_port} in /proc/net/tcp")


def tcp_state(port, client):
    """The state of `client`'s end of its connection to `port` in
    /proc/net/tcp ("01" established, "08" closing after the other side's
    FIN), or None once a reset has taken it out of the table."""
    client_port = client.getsockname()[1]
    with open("/proc/net/tcp", encoding="ascii") as table:
        for row in table.readlines()[1:]:
            fields = row.split()
            local, remote = fields[1], fields[2]
            if int(local.split(":")[1], 16) == client_port and int(remote.split(":")[1], 16) == port:
                return fields[3]
    return None


def open_receive_window(sock):
    """Lets the small receive buffer that `sock` connected with take the
    rest at full speed. The buffer set before connecting also fixed the
    window's scale and its clamp at the handshake, to a window smaller than
    one segment: kept for the read-back, the sender gets a segment out only
    when its persist timer fires, a few kB a second. A large buffer and a
    clamp raised with it open the window as far as its fixed scale allows
    (64 KiB), which the sender fills with whole segments."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, READ_BACK_BUFFER)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_WINDOW_CLAMP, READ_BACK_BUFFER)
    clamp = sock.getsockopt(socket.IPPROTO_TCP, socket.TCP_WINDOW_CLAMP)
    check(clamp >= READ_BACK_BUFFER, f"the receive window's clamp stays at {clamp} bytes")


def wait_until_blocked(game):
    """Until the game sleeps and its CPU time has stood still for a second:
    it has filled the buffers and waits for the connection."""
    last = [proc.cpu_ticks(game)]

    def still():
        now = proc.cpu_ticks(game)
        calm, last[0] = now == last[0], now
        return calm and proc.process_state(game) == "S"
    wait_until(still, f"game {game} to stop and wait", timeout=60, step=1)


class Scenarios:
    def __init__(self, arguments):
        service_unit, web_unit, self.served, self.game, self.clock, self.generator, mode = arguments
        check(mode in (TELNET, PLAIN), f"no mode {mode}: {TELNET} or {PLAIN}")
        self.telnet = mode == TELNET
        if self.telnet:
            self.command = service_command(service_unit, [self.served])
        else:
            self.command = web_game_command(web_unit, [self.served])
        for option in (IDLE_LIMIT_OPTION, RUN_LIMIT_OPTION):
            check(any(word.startswith(option) for word in self.command),
                  f"the unit's command line gives no {option}: {self.command}")

    @contextlib.contextmanager
    def serve(self, idle_limit=None, run_limit=None, frozen=True):
        """The mode's command line served, with another idle or run limit if
        one is given; on leaving, every game of every connection must have
        ended by itself."""
        shorter = {option: value for option, value in ((IDLE_LIMIT_OPTION, idle_limit),
                                                       (RUN_LIMIT_OPTION, run_limit))
                   if value is not None}
        command = [next((f"{option}{value}" for option, value in shorter.items()
                         if word.startswith(option)), word) for word in self.command]
        with ServedGame(command[0], command[1:], preload=self.clock if frozen else None) as served:
            yield served
            served.wait_for_all_to_end()

    def client(self, sock, *arguments, **options):
        """A client of the mode: on a plain connection the vitals lines that
        the web's command line asks for are kept apart from the game's."""
        return Client(sock, *arguments, side_lines=not self.telnet, **options)

    def opening(self):
        """What a connection opens with before the game's first line: on
        telnet, the offers of end of record and GMCP."""
        return OFFERS if self.telnet else b""

    def out(self, text):
        """The game's lines as they leave on the connection."""
        return crlf(text) if self.telnet else text

    def typed(self, lines):
        """Lines as the mode's player sends them: with telnet's CR LF, or
        each ending in LF, as websocketd hands a message to the game."""
        return crlf(lines) if self.telnet else lines

    def on_pipe(self, data):
        """What the bare game writes on a pipe for `data` as it leaves on the
        connection to a client that says nothing: on telnet, after the offers
        of end of record and GMCP that every connection opens with (and the
        game does not see the NUL of CR NUL)."""
        if self.telnet:
            data = data.replace(b"\r\0", b"\r")
        return self.opening() + self.out(played_on_pipe(self.game, data, self.clock))

    def script(self, turns, seed=None):
        return scripted_game(self.generator, turns, seed)

    def _plays_to_the_end(self, served, client, expected, what):
        """The client's game writes `expected` to the connection, closes it
        and exits 0."""
        got = client.read_to_end()
        game = served.game_of(client.sock)
        client.close()
        check_equal(got, expected, what)
        check(not self.telnet or IAC not in got[len(OFFERS):], f"{what}: the game's output holds byte 255")
        # On a plain connection the web's command line asks for the vitals:
        # the starting ones come before the game's first line.
        vitals = [line for line in client.side if line.startswith(SIDE_MARK + b"Char.")]
        check(self.telnet or vitals[:1] == [
            SIDE_MARK + b'Char.Vitals {"hp":30,"maxhp":30,"mp":10,"maxmp":10,"potions":2}\n'],
              f"{what}: the vitals lines begin {vitals[:2]}")
        ends = served.wait_for_ends([game])
        check(ends == {game: 0}, f"{what}: the game ended with {ends[game]}")

    # ---- whole sessions

    def sessions(self):
        """Whole sessions, each typed with each line end of the mode: telnet's
        CR LF and CR NUL, or LF and CR LF (a word, whose line is discarded to
        its LF, with those that have one). Each gets the pipe's lines for its
        input, and its game exits 0."""
        cases = {
            "scripted session": self.script(400),
            # A word fails the read, which then discards the rest of its line,
            # the carriage return with it.
            "word at the combat menu": b"1\n1\n1\nflee now\n2\n0\n",
            "several numbers on one line": b"2 3 0\n",
        }
        line_ends = (b"\r\n", b"\r\0") if self.telnet else (b"\n", b"\r\n")
        check(self.on_pipe(cases["scripted session"]).endswith(self.out(FAREWELL)),
              "the script does not end with the farewell")
        with self.serve() as served:
            for line_end in line_ends:
                for name, lines in cases.items():
                    if name == "word at the combat menu" and b"\n" not in line_end:
                        # Its discard would take all that follows: on a pipe
                        # to the end of input, here until the player goes.
                        continue
                    sent = lines.replace(b"\n", line_end)
                    self._plays_to_the_end(served, self.client(served.connect(), sent),
                                           self.on_pipe(sent), f"{name}, lines ending {line_end!r}")
        print(f"{len(cases)} sessions with each of {line_ends}: the pipe's lines")

    def half_close(self):
        """A player who sends all, then shuts the sending side: every line
        to the farewell arrives, and the game exits 0."""
        cases = {
            "whole session": self.script(100, 5),
            # Tough level, goblin, two hits of 7 against its 40: the input
            # ends in the middle of the fight.
            "input ending mid-fight": b"1\n3\n2\n3\n3\n",
            "nothing sent": b"",
        }
        with self.serve() as served:
            for name, lines in cases.items():
                sent = self.typed(lines)
                expected = self.on_pipe(sent)
                check(expected.endswith(self.out(FAREWELL)), f"{name}: no farewell on the pipe")
                client = self.client(served.connect(), sent, half_close=True)
                self._plays_to_the_end(served, client, expected, name)
        print("half-closed after a whole session, mid-fight and at once: every line to the farewell")

    def typed_ahead_at_the_end(self):
        """A player whose game ends with their typing still unread, who reads
        only once the game has ended its side of the connection: the lines
        up to the farewell are all there, then the end, and no reset, which
        would have thrown away every line not yet read."""
        ahead = 9 << 10
        cases = {
            "farewell at once": b"0\n",
            "a fight, then the farewell": b"1\n1\n1\n3\n0\n0\n",
        }
        with self.serve() as served:
            for name, lines in cases.items():
                sent = self.typed(lines)
                expected = self.on_pipe(sent)
                sock = served.connect()
                sock.sendall(sent + self.typed(b"1\n" * (ahead // 2)))
                wait_until(lambda: tcp_state(served.port, sock) != "01",
                           f"{name}: the game to end its side of the connection")
                client = self.client(sock)
                self._plays_to_the_end(served, client, expected, name)
        print(f"{ahead} bytes typed ahead of the end, read late: every line, then the end")

    # ---- telnet's commands

    def negotiation(self):
        """Every option refused, subnegotiation dropped, AYT answered; none
        of it reaches the game."""
        asked = bytes([IAC, DO, ECHO, IAC, DO, SUPPRESS_GO_AHEAD, IAC, WILL, WINDOW_SIZE,
                       IAC, WILL, TERMINAL_TYPE, IAC, DONT, ECHO, IAC, WONT, ECHO,
                       IAC, SB, TERMINAL_TYPE, 0]) + b"xterm" + bytes([IAC, SE, IAC, AYT])
        answers = bytes([IAC, WONT, ECHO, IAC, WONT, SUPPRESS_GO_AHEAD, IAC, DONT, WINDOW_SIZE,
                         IAC, DONT, TERMINAL_TYPE]) + YES
        with self.serve() as served:
            client = self.client(served.connect())
            menu_end = client.read_until(self.out(MENU_END))
            # The timing mark closes the exchange: every answer is in before it.
            client.queue(asked + bytes([IAC, DO, TIMING_MARK]))
            end = client.read_until(WILL_TIMING_MARK, menu_end)
            check_equal(client.received[menu_end:end], answers + WILL_TIMING_MARK, "the answers")
            # Had any of it reached the game, it would have read a bad
            # character (0: the exit) by now, and not the status choice.
            client.queue(b"2\r\n0\r\n")
            got = client.read_to_end()
            client.close()
        expected = self.on_pipe(b"2\r\n0\r\n")
        check_equal(got[:menu_end] + got[end:], expected, "the game's lines around the answers")
        print("DO and WILL refused, DONT and WONT unanswered, SB dropped, AYT answered")

    def timing_mark(self):
        """DO TIMING-MARK after a choice: answered, and the game's lines
        around the answer are those of the pipe."""
        with self.serve() as served:
            client = self.client(served.connect())
            client.queue(b"1\r\n" + bytes([IAC, DO, TIMING_MARK]) + b"1\r\n4\r\n"
                         + bytes([IAC, DO, TIMING_MARK]))
            first = client.read_until(WILL_TIMING_MARK)
            second = client.read_until(WILL_TIMING_MARK, first)
            client.queue(b"0\r\n0\r\n")
            got = client.read_to_end()
            client.close()
        expected = self.on_pipe(b"1\r\n1\r\n4\r\n0\r\n0\r\n")
        without_marks = got[:first - 3] + got[first:second - 3] + got[second:]
        check(IAC not in without_marks[len(OFFERS):], "more than the two answers")
        check_equal(without_marks, expected, "the game's lines around the answers")
        print("two timing marks answered, the game's lines as on the pipe")

    def _ended_by(self, command, name):
        with self.serve() as served:
            client = self.client(served.connect())
            client.queue(self.typed(INTO_A_FIGHT))
            in_fight = client.read_until(self.out(COMBAT_MENU_END),
                                         client.read_until(self.out(ENEMY_PROMPT_END)))
            # What Debian's telnet sends for Ctrl-C: the command, then a timing mark.
            client.queue(bytes([IAC, command, IAC, DO, TIMING_MARK]))
            got = client.read_to_end()
            client.close()
        expected = self.on_pipe(self.typed(INTO_A_FIGHT))
        check_equal(got[in_fight:in_fight + 3], WILL_TIMING_MARK,
                    f"the answer to the timing mark after {name}, before the game's next line")
        check_equal(got[:in_fight] + got[in_fight + 3:], expected,
                    f"the session ended by {name}")
        check(got.endswith(self.out(FAREWELL)), f"{name} did not end with the farewell")
        print(f"{name} in a fight: the timing mark answered, the farewell, the connection closed")

    def interrupt(self):
        """IAC IP in a fight: the game's input ends, it winds down to the
        farewell, and the connection closes."""
        self._ended_by(IP, "IP")

    def other_ends(self):
        """BRK, ABORT and EOF end the game's input as IP does."""
        for command, name in ((BRK, "BRK"), (ABORT, "ABORT"), (EOF, "EOF")):
            self._ended_by(command, name)

    def control_d(self):
        """Ctrl-D on a line of its own, as telnet sends it (the byte 4 and
        nothing more) ends the game's input as the end of a file does; the
        line typed after it is neither read nor discarded in its place."""
        with self.serve() as served:
            client = self.client(served.connect())
            client.queue(b"2\r\n")
            client.read_until(self.out(MENU_END), client.read_until(self.out(MENU_END)))
            client.queue(CONTROL_D + b"3\r\n")
            got = client.read_to_end()
            client.close()
        check_equal(got, self.on_pipe(b"2\r\n"), "the session ended by Ctrl-D")
        print("Ctrl-D on a line of its own: the input ended there, the farewell, the close")

    def synch(self):
        """Telnet's Synch, every way it reaches the game. At the main menu as
        it comes directly: its IAC as urgent data, which stays in the stream,
        so IAC DM is a command. In a fight as it comes through a front that
        drops urgent data (HAProxy): the DM alone, when the IAC was the
        urgent byte, or the IAC alone before the player's next byte, when the
        DM was. Each is dropped, and the game plays on as if it had not
        come: the fight goes on, and the line after the Synch is read whole,
        its first byte too."""
        into_a_fight = self.typed(INTO_A_FIGHT)
        with self.serve() as served:
            client = self.client(served.connect())
            menu_end = client.read_until(self.out(MENU_END))
            client.sock.send(bytes([IAC]), socket.MSG_OOB)
            client.queue(bytes([DM]) + into_a_fight)
            client.read_until(self.out(COMBAT_MENU_END), menu_end)
            client.queue(bytes([DM]) + b"2\r\n" + bytes([IAC]) + b"0\r\n0\r\n")
            got = client.read_to_end()
            client.close()
        check_equal(got, self.on_pipe(into_a_fight + b"2\r\n0\r\n0\r\n"),
                    "the session with a Synch at the menu, a DM alone and an IAC alone in a fight")
        print("Synch by urgent data at the main menu, its DM alone and its IAC alone in a fight: "
              "dropped, the fight and the game played on")

    def full_socket(self):
        """A player who reads nothing (a receive buffer of 1 KiB) sends
        choices, each followed by an AYT and a negotiation, until the game
        waits for room on the full connection with input still unread (the
        kernel lets a connection's send buffer grow to a few MiB, so that
        takes thousands of screens); then reads it all, with a large buffer
        (open_receive_window): every answer stands between two of the game's
        lines, never inside one, and the lines are the pipe's."""
        screens = 6000  # the rules, some 900 bytes each
        typed = (b"3\r\n" + bytes([IAC, AYT, IAC, DO, ECHO])) * screens
        with self.serve() as served:
            client = self.client(served.connect(receive_buffer=1024), reads=False)
            client.queue(typed)
            pump([client], lambda: not client.to_send)
            game = served.game_of(client.sock)
            wait_until(lambda: unread_by_server(served.port, client) > 0
                       and proc.process_state(game) == "S",
                       "the game to wait for room on the connection")
            open_receive_window(client.sock)
            client.reads = True
            client.queue(b"0\r\n")
            got = client.read_to_end()
            client.close()
        expected = self.on_pipe(b"3\r\n" * screens + b"0\r\n")[len(OFFERS):]
        lines = split_answers(got, expected)
        check_equal(lines, expected, "the game's lines, the offers and the answers taken out")
        check(len(got) - len(lines) == len(OFFERS) + screens * (len(YES) + 3), "answers missing")
        print(f"{screens} screens, {len(got)} bytes, among {screens * 2} commands into a full "
              "connection: every answer between two lines")

    def command_floods(self):
        """A subnegotiation that never ends and a flood of requests: once the
        game has met each of them, a few thousand times larger leaves its
        peak memory as it was; every request is answered, and the game plays
        on afterwards."""
        with self.serve() as served:
            client = self.client(served.connect())
            start = client.read_until(self.out(MENU_END))
            start = self._flood_of_commands(client, start, 1, 1024)
            peak_before = self._game_peak(served)
            start = self._flood_of_commands(client, start, 512, 1 << 20)  # 32 MiB, 3 MiB
            peak_after = self._game_peak(served)
            client.queue(b"0\r\n")
            got = client.read_to_end()
            client.close()
        check_equal(got[start:], self.out(FAREWELL), "the game's answer after the floods")
        check(peak_after - peak_before <= 64, f"the game's peak memory grew from {peak_before} "
                                              f"to {peak_after} KiB")
        print(f"32 MiB of subnegotiation and {1 << 20} requests: the game's peak memory "
              f"{peak_before} KiB before, {peak_after} KiB after; it played on")

    @staticmethod
    def _flood_of_commands(client, start, blocks, requests):
        """`blocks` of 64 KiB in one subnegotiation, then `requests` times
        DO ECHO while their answers are read; where the next answer starts."""
        block = b"x" * 65535 + bytes([IAC, IAC])
        client.queue(bytes([IAC, SB, TERMINAL_TYPE]) + block * blocks
                     + bytes([IAC, SE, IAC, DO, TIMING_MARK]))
        answered = client.read_until(WILL_TIMING_MARK, start)
        check(answered == len(client.received) and answered - start == 3,
              "more than the timing mark was answered after the subnegotiation")
        # The requests go out while their answers are read.
        client.queue(bytes([IAC, DO, ECHO]) * requests)
        refused = client.read_until(bytes([IAC, WONT, ECHO]) * requests, answered)
        check(not client.to_send and client.send_error is None,
              "the flood of requests was not taken in")
        return refused

    def _game_peak(self, served):
        """VmHWM of the one game running, in KiB."""
        games = served.processes_of(self.served)
        check(len(games) == 1, f"not one game running: {served.processes()!r}")
        return proc.peak_memory(games[0])

    # ---- the offers: GMCP and end of record

    def gmcp_session(self):
        """A client that says DO to GMCP and to end of record, through a whole
        scripted game a line at a time: each line sent once the mark of the
        prompt before it has come; after each, exactly one prompt and its
        mark, the last thing received before the next line goes. With the
        commands and the prompts taken out the text is the pipe's in CR LF;
        every status and every prompt shows the last Char.Vitals; each fight
        is named as it begins, with the difficulty and enemy typed, and told
        to have ended before the next main menu."""
        script = self.script(300)
        # An empty line is no answer: the game waits on at the same prompt
        # and writes nothing new, so nothing is marked. It goes with the
        # answer after it.
        answers = []
        pending = b""
        for line in script.split(b"\n")[:-1]:
            pending += line + b"\r\n"
            if line.strip():
                answers.append(pending)
                pending = b""
        hello = (bytes([IAC, SB, GMCP]) + b'Core.Hello {"client":"test","version":"1"}'
                 + bytes([IAC, SE, IAC, SB, GMCP]) + b'Core.Supports.Set ["Char 1"]'
                 + bytes([IAC, SE]))
        difficulty_prompt_end = self.out(DIFFICULTY_PROMPT_END)
        enemy_prompt_end = self.out(ENEMY_PROMPT_END)
        fights = []  # (difficulty, enemy) as typed

        def before_the_prompt(received):
            """What came before the prompt that the received bytes end with
            (the text after the last line end, then the mark)."""
            check(received.endswith(MARK), "no mark last")
            return received[:received.rfind(b"\r\n") + 2]
        with self.serve() as served:
            client = self.client(served.connect())
            client.queue(DO_BOTH + hello)
            marked = client.read_until(MARK)
            for turn, answer in enumerate(answers, 1):
                check(marked == len(client.received), "more came after a mark, unasked for")
                typed = answer.split()[-1].decode()
                text = before_the_prompt(client.received)
                if text.endswith(difficulty_prompt_end):
                    fights.append([typed, None])
                elif text.endswith(enemy_prompt_end):
                    fights[-1][1] = typed
                client.queue(answer)
                if turn == len(answers):
                    break
                marked = client.read_until(MARK, marked)
            got = client.read_to_end()
            client.close()
        shown = read_stream(got)
        check_equal(shown.text, self.on_pipe(script.replace(b"\n", b"\r\n"))[len(OFFERS):],
                    "the text with the commands taken out")
        check(shown.commands == OFFERS, f"negotiation other than the offers: {shown.commands!r}")
        check(len(shown.marks) == len(answers), f"{len(shown.marks)} marks for {len(answers)} "
                                                "answers")
        check(len(shown.prompts) == len(shown.marks), f"{len(shown.prompts)} prompts for "
                                                      f"{len(shown.marks)} marks")
        check_prompts_against_vitals(shown)
        statuses = check_vitals_against_lines(shown)
        check(statuses > 5, f"only {statuses} status actions in the script")
        named = [(body.get("difficulty"), body.get("enemy")) for _, package, body in
                 shown.messages if package == "Char.Fight"]
        expected = []
        for difficulty, enemy in fights:
            expected += [(DIFFICULTIES.get(difficulty, int(difficulty)),
                          ENEMIES.get(enemy, int(enemy))), (None, None)]
        check(named == expected, f"the fights told {named}, typed {expected}")
        menu_end = self.out(MENU_END)
        menus = [at for at in range(len(shown.text)) if shown.text.startswith(menu_end, at)]
        for at, package, body in shown.messages:
            if package == "Char.Fight" and not body:
                check(any(at < menu for menu in menus), "a fight's end after the last menu")
        print(f"{len(answers)} answers, one mark after each; {statuses} statuses as the last "
              f"Char.Vitals; {len(fights)} fights named and ended; the text the pipe's")

    def refused_offers(self):
        """A client that says DONT and WONT to both offers: no subnegotiation
        and no mark ever; the bytes are the offers, then the pipe's in CR LF."""
        script = self.script(60)
        refusals = bytes([IAC, DONT, END_OF_RECORD, IAC, WONT, END_OF_RECORD,
                          IAC, DONT, GMCP, IAC, WONT, GMCP])
        with self.serve() as served:
            client = self.client(served.connect())
            client.queue(refusals + script.replace(b"\n", b"\r\n"))
            got = client.read_to_end()
            client.close()
        check_equal(got, self.on_pipe(script.replace(b"\n", b"\r\n")), "the refused session")
        check(bytes([IAC, SB]) not in got and MARK not in got, "a message or a mark")
        print("both offers refused: the offers, then the pipe's bytes, nothing else")

    def half_typed_line(self):
        """A line typed in part, with no Enter, at the main menu, as a client
        that keeps the line on its side until Enter would never send it, and
        as a raw client does: the idle warning and the end each start on a
        line of their own, and the 1 left unfinished at the end is dropped,
        not played (no fight begins): the session is a silent one's."""
        with self.serve(idle_limit=SHORT_IDLE_LIMIT) as served:
            client = self.client(served.connect())
            menu_end = client.read_until(self.out(MENU_END))
            client.queue(b"1")
            client.read_until(self.out(IDLE_END), menu_end)
            got = client.read_to_end()
            client.close()
        check_equal(got, self.on_pipe(b"")[:-len(self.out(FAREWELL))]
                    + self.out(IDLE_WARNING + IDLE_END + FAREWELL + IDLE_REASON),
                    "a session with 1 typed and no Enter")
        print("1 typed without Enter: the warning and the end on lines of their own, the 1 "
              "dropped, the farewell, the reason last")

    # ---- the limits

    def idle_limit(self):
        """A player silent for the idle limit is warned halfway (with a short
        limit), told why at the limit, and the game winds down to its
        farewell and closes the connection; a byte in time (a NOP on telnet,
        an empty line on a plain one) starts the limit afresh, and the game
        goes on."""
        with self.serve(idle_limit=SHORT_IDLE_LIMIT) as served:
            client = self.client(served.connect())
            client.read_until(self.out(MENU_END))
            got = client.read_to_end()
            client.close()
            check_equal(got, self.on_pipe(b"")[:-len(self.out(FAREWELL))]
                        + self.out(IDLE_WARNING + IDLE_END + FAREWELL + IDLE_REASON),
                        "a silent session")
            print("silent: the warning, the limit's line, the farewell, the reason once more, "
                  "the connection closed")

            client = self.client(served.connect())
            menu_end = client.read_until(self.out(MENU_END))
            warned = client.read_until(self.out(IDLE_WARNING), menu_end)
            client.queue(bytes([IAC, NOP]) if self.telnet else b"\n")
            # A warning comes once in a silence: a second one is a new silence.
            warned_again = client.read_until(self.out(IDLE_WARNING), warned)
            check_equal(client.received[warned:warned_again], self.out(IDLE_WARNING),
                        "what follows a byte in time")
            client.queue(self.typed(b"2\n0\n"))
            got = client.read_to_end()
            client.close()
        check_equal(got[:menu_end] + got[warned_again:], self.on_pipe(self.typed(b"2\n0\n")),
                    "the game after a byte in time")
        print("a byte after the warning: warned again after a new silence; the game played on")

    def run_limit(self):
        """A player who keeps playing is stopped at the run limit: told why,
        in the game's words, between two screens, and the game winds down to
        its farewell, says why once more, and closes the connection, as at
        the end of a file. Every screen is the pipe's."""
        run_end, menu_end = self.out(RUN_END), self.out(MENU_END)
        with self.serve(run_limit=SHORT_RUN_LIMIT) as served:
            sock = served.connect()
            sock.settimeout(BUSY_EVERY_SECONDS)
            got = bytearray()
            deadline = time.monotonic() + GUARD_SECONDS  # against a hang only
            while time.monotonic() < deadline:
                try:
                    chunk = sock.recv(65536)
                except socket.timeout:
                    # Quiet for a moment: the player asks for the status again,
                    # until the game says it is over (nothing after that, so
                    # that no line meets a closed connection).
                    if run_end not in got:
                        sock.sendall(self.typed(b"2\n"))
                    continue
                if not chunk:
                    break
                got += chunk
            sock.close()
        got = bytearray(game_text(bytes(got)))
        check(got.count(run_end) == 1, f"not stopped once at the run limit: {bytes(got[-300:])!r}")
        at = got.index(run_end)
        check(got[:at].endswith(menu_end),
              f"the run limit's line is not between two screens: {bytes(got[at - 100:])!r}")
        # The game winds down as on a pipe whose input ends after the
        # statuses it read: their screens and those of its winding down.
        farewell = self.out(FAREWELL)
        once, twice = self.on_pipe(self.typed(b"2\n")), self.on_pipe(self.typed(b"2\n" * 2))
        status_screen = twice[len(once) - len(farewell):-len(farewell)]  # and the menu after it
        screens = got.count(status_screen)
        read = screens - (once.count(status_screen) - 1)
        check(read > 0, f"no status read before the run limit: {bytes(got)!r}")
        check_equal(bytes(got[:at] + got[at + len(run_end):]),
                    self.on_pipe(self.typed(b"2\n" * read)) + self.out(RUN_REASON),
                    "a busy session, the run limit's line taken out")
        print(f"busy for {SHORT_RUN_LIMIT} s ({read} statuses read): the run limit's line, "
              "the farewell, the connection closed")

    # ---- many players

    def many_clients(self):
        """256 players at once, each a scripted session of its own: every one
        gets the pipe's lines for its input, and every game exits 0."""
        players = 256
        scripts = [self.typed(self.script(40, seed)) for seed in range(1, players + 1)]
        expected = [self.on_pipe(script) for script in scripts]
        check(len(set(expected)) == players, "a mixed transcript could pass unseen")
        with self.serve() as served:
            clients = [self.client(served.connect()) for _ in range(players)]
            try:
                # Every game has started and waits at its menu before anyone plays.
                pump(clients, lambda: all(c.received.endswith(self.out(MENU_END))
                                          for c in clients))
                check(len(served.running_games()) == players, "not one game per player")
                for client, script in zip(clients, scripts):
                    client.queue(script)
                pump(clients, lambda: all(c.ended for c in clients))
                games = [served.game_of(c.sock) for c in clients]
            finally:
                for client in clients:
                    client.close()
            for player, (client, wanted) in enumerate(zip(clients, expected)):
                check(client.ended == "eof", f"player {player}'s connection ended by {client.ended}")
                check_equal(client.received, wanted, f"player {player}'s session")
            ends = served.wait_for_ends(games)
            check(set(ends.values()) == {0}, f"games ended with {sorted(set(ends.values()))}")
        print(f"{players} players at once, each session as on its pipe")

    # ---- players who go away

    def player_leaves(self):
        """A player who goes away mid-fight, with a FIN or a reset: the game's
        input ends, and nothing is left running."""
        with self.serve() as served:
            client = self.client(served.connect())
            client.queue(self.typed(INTO_A_FIGHT))
            client.read_until(self.out(COMBAT_MENU_END),
                              client.read_until(self.out(ENEMY_PROMPT_END)))
            client.finish_sending()
            got = client.read_to_end()
            client.close()
            check(got.endswith(self.out(FAREWELL)),
                  "a half-closed session did not end with the farewell")
            served.wait_for_all_to_end()
            print("FIN mid-fight: the farewell, the connection closed, nothing left running")
            client = self.client(served.connect())
            client.queue(self.typed(INTO_A_FIGHT))
            client.read_until(self.out(COMBAT_MENU_END),
                              client.read_until(self.out(ENEMY_PROMPT_END)))
            client.reset_on_close()
            client.close()
        print("reset mid-fight: nothing left running")

    def vanish(self):
        """Players who vanish with a FIN or a reset, four of each while their
        game waits at the combat menu and four while it writes a long
        session: each game ends by itself, cleanly."""
        at_the_combat_menu = self.typed(b"1\n1\n4\n")  # easy, dragon: the fight waits
        long_session = self.typed(self.script(3000, 3))
        with self.serve() as served:
            vanished = []
            for leaving in ("FIN", "reset"):
                for moment, typed in (("waiting at the combat menu", at_the_combat_menu),
                                      ("while the game writes", long_session)):
                    for _ in range(4):
                        # A small receive buffer keeps the long session from
                        # fitting in the sockets' buffers before it is cut.
                        client = self.client(served.connect(receive_buffer=16384), typed)
                        if typed is at_the_combat_menu:
                            pump([client], lambda c=client: c.received.endswith(
                                self.out(COMBAT_MENU_END)))
                        else:
                            pump([client], lambda c=client: len(c.received) >= 64 * 1024)
                        game = served.game_of(client.sock)
                        served.refresh()
                        check(not served.has_ended(game), "the game ended before its player left")
                        if leaving == "reset":
                            client.reset_on_close()
                        else:
                            # The FIN goes out now; output still unread when
                            # it closes adds a reset.
                            client.sock.shutdown(socket.SHUT_WR)
                        client.close()
                        vanished.append((f"{leaving} {moment}", game))
            ends = served.wait_for_ends([game for _, game in vanished])
            for name, game in vanished:
                check(ends[game] in ENDS_OF_A_DEPARTED_PLAYER, f"{name}: ended with {ends[game]}")
        print(f"{len(vanished)} players vanished by FIN and reset: each game ended cleanly")

    def never_reads(self):
        """A player who sends a long session and reads nothing: the game
        fills the connection and then waits, asleep and spending no CPU
        time, until the player goes."""
        # 20,000 turns write some 8 MB, far more than the sockets' buffers
        # hold (the sender's grows to 4 MiB at most by Linux's defaults); their
        # input fits in the game's receive buffer all the same.
        typed = self.typed(self.script(20000, 9))
        with self.serve() as served:
            client = self.client(served.connect(receive_buffer=4096), typed, reads=False)
            try:
                pump([client], lambda: not client.wants_write())
                game = served.game_of(client.sock)
                wait_until_blocked(game)
                if proc.POLL_SYSCALL is not None:
                    # The served game waits for its player in poll alone.
                    call = proc.blocked_call(game)
                    check(call is not None and call[0] == proc.POLL_SYSCALL,
                          f"not waiting in poll for room on the connection: {call}")
                before = proc.cpu_ticks(game)
                states = set()
                for _ in range(30):  # 3 seconds of looking at it
                    states.add(proc.process_state(game))
                    time.sleep(0.1)
                used = proc.cpu_ticks(game) - before
                served.refresh()
                check(not served.has_ended(game), "the game ended instead of waiting")
                check(states == {"S"}, f"the game did not sleep while blocked: {states}")
                # A game polling the socket would use most of the 300 ticks.
                check(used <= 3, f"{used} clock ticks of CPU time while blocked")
            finally:
                client.close()  # with its input unread: a reset
            ends = served.wait_for_ends([game])
            check(ends[game] in ENDS_OF_A_DEPARTED_PLAYER, f"the game ended with {ends[game]}")
        print(f"{len(typed)} bytes sent, nothing read: the game slept, {used} ticks, until reset")

    # ---- the record, and a game picked up again on a new connection

    def _until_prompts(self, client, count):
        """Receives until `count` prompts (a menu's or a fight's) have come."""
        def prompts():
            return sum(client.received.count(end.encode()) for end in texts.PROMPT_ENDS)
        pump([client], lambda: prompts() >= count or client.ended is not None)
        check(prompts() >= count, f"{count} prompts did not come: {bytes(client.received[-200:])!r}")
        return bytes(client.received)

    def _dropped(self, served, client):
        """The link lost: the old game's input ends, and it winds down."""
        game = served.game_of(client.sock)
        client.reset_on_close()
        client.close()
        served.wait_for_ends([game])

    @staticmethod
    def _after_resumed(client):
        """The side lines from the answer on, and the game's text after the
        new connection's own opening (the banner and the menu, which the
        page holds back until the answer)."""
        check(records.RESUMED in client.side, f"not picked up: {client.side[-3:]}")
        side = client.side[client.side.index(records.RESUMED):]
        check(client.received.startswith(MAIN_MENU), "a new connection did not open with the menu")
        return side, bytes(client.received[len(MAIN_MENU):])

    def pick_up(self):
        """A game dropped mid-fight and picked up again on a new connection
        by its record and its screen: the game goes on at the same prompt,
        with the same vitals, and the whole text is the pipe's for the whole
        input. So too when the screen lost the tail of the last answer
        (the rest is sent), when the record lost its last reading with the
        text after it (the game reads the clock anew), and for a game picked
        up a second time."""
        first = INTO_A_FIGHT + b"3\n"  # into a fight, then a sword blow and the troll's answer
        later = b"3\n2\n0\n0\n"
        expected = played_on_pipe(self.game, first + later, self.clock)
        with self.serve() as served:
            client = self.client(served.connect(), first)
            shown = self._until_prompts(client, 5)
            record = records.record_of(client.side)
            vitals = [line for line in client.side if line.startswith(SIDE_MARK + b"Char.Vitals")]
            self._dropped(served, client)
            check(record.startswith("1:") and record.endswith(":1.1.1.3.aa"),
                  f"the record after a blow and an answer: {record!r}")
            # The screen as the page has it whole, without its last 40 bytes,
            # and without the troll's answer, its reading lost with it.
            answer = shown.rindex(texts.text("kSufferLabel").encode())
            answer = shown.rindex(b"\n", 0, answer - 1) + 1
            cases = {"the whole screen": (record, shown),
                     "the screen's tail lost": (record, shown[:-40]),
                     "the last reading lost with its text": (record[:-1], shown[:answer])}
            for name, (kept, screen) in cases.items():
                again = self.client(served.connect(), records.resume_line(kept, screen) + later)
                got = again.read_to_end()
                again.close()
                side, text = self._after_resumed(again)
                check_equal(screen + text, expected, f"{name}: the game picked up")
                told = [line for line in side if line.startswith(SIDE_MARK + b"Char.Vitals")]
                check(told[:1] == vitals[-1:] or name != "the whole screen",
                      f"{name}: the vitals after the pick-up {told[:1]}, before the drop {vitals[-1:]}")
                check(records.REFUSED not in again.side and got.endswith(FAREWELL),
                      f"{name}: the game did not play on to its farewell")
            # Picked up, played a turn, dropped again, picked up again.
            again = self.client(served.connect(), records.resume_line(record, shown) + b"3\n")
            self._until_prompts(again, 2)
            side, text = self._after_resumed(again)
            longer = record + records.record_of(side)
            self._dropped(served, again)
            last = self.client(served.connect(), records.resume_line(longer, shown + text)
                               + later[2:])
            last.read_to_end()
            last.close()
            _, rest = self._after_resumed(last)
            check_equal(shown + text + rest, expected, "a game picked up twice")
        print(f"picked up mid-fight {len(cases)} ways and twice over: the pipe's text, "
              f"the same vitals, a record of {len(record)} bytes after two turns")

    def _refused(self, served, first_line, why, then=b"2\n0\n"):
        """A connection whose first line is `first_line`: refused with the
        line for `why`, marked as the served game's own, and a new game
        that plays `then` as the pipe does."""
        client = self.client(served.connect(), first_line + then)
        client.read_to_end()
        client.close()
        # A line of the connection's own, on a line of its own.
        line = ("\n" + texts.lines("kRefusalLines")[why] + "\n").encode()
        check(records.REFUSED in client.side, f"{why}: no refusal among {client.side[-4:]}")
        mark = records.OWN_LINE + str(len(line)).encode() + b"}\n"
        check(mark in client.side, f"{why}: the line is not marked the served game's own")
        text = bytes(client.received)
        check(line in text, f"{why}: the line {line!r} is not in {text[:300]!r}")
        at = text.index(line)
        check_equal(text[:at] + text[at + len(line):], played_on_pipe(self.game, then, self.clock),
                    f"{why}: the new game")

    # The refusals' places in kRefusalLines.
    MALFORMED, TOO_LONG, OTHER_VERSION, NOT_THIS_SCREEN, ENDED, HOUR_OVER = 1, 2, 3, 4, 5, 6
    NOT_FIRST = 8

    def refused_records(self):
        """Every record that must not be picked up gets its line and a new
        game: not a record, cut short, too long, of another version, of
        another screen or tampered with, of a game that had ended, with a
        reading the game does not take, showing more than it played; a
        record after the first line never reaches the game. Then, on the
        real clock: a game that has had its hour is refused, one with a
        start yet to come is taken as just begun, and one that has a few
        seconds left ends by the run limit from its first start."""
        first = INTO_A_FIGHT + b"3\n"
        with self.serve() as served:
            client = self.client(served.connect(), first)
            shown = self._until_prompts(client, 5)
            record = records.record_of(client.side)
            self._dropped(served, client)
            head, events = record[:record.index(":", 2) + 1], record[record.index(":", 2) + 1:]
            resume = records.resume_line
            changed = bytearray(shown)
            changed[-3] ^= 1
            cases = [
                (b"\x1eGame.Resume nonsense\n", self.MALFORMED),
                (b"\x1eGame.Resume\n", self.MALFORMED),
                (resume(record + "z12", shown), self.MALFORMED),
                (resume(record + "~4", shown), self.MALFORMED),
                (resume(record + "~33", shown), self.MALFORMED),  # "3" has a sign of its own
                (resume(record + "z7;", shown), self.MALFORMED),  # 7 has its letter
                (resume(head + "!" + events, shown), self.MALFORMED),
                (resume(record, shown).replace(b"\n", b"\r\n"), self.MALFORMED),
                (b"\x1eGame.Resume 1 00000000 " + b"1" * 70000 + b"\n", self.TOO_LONG),
                (resume("2" + record[1:], shown), self.OTHER_VERSION),
                (resume(head + events.replace("1.1.1.", "1.1.2.", 1), shown), self.NOT_THIS_SCREEN),
                (resume(record, shown, hash_of=bytes(changed)), self.NOT_THIS_SCREEN),
                (resume(record, shown + b"more"), self.NOT_THIS_SCREEN),
                (resume(record + "a", shown), self.NOT_THIS_SCREEN),
                (resume(record[:-2] + "3.", shown), self.NOT_THIS_SCREEN),
                (resume(record + "0.0.", shown), self.ENDED),
            ]
            for first_line, why in cases:
                self._refused(served, first_line, why)
            # A record cut short by the end of the connection: the new game
            # winds down to its farewell.
            client = self.client(served.connect(), resume(record, shown)[:-9], half_close=True)
            client.read_to_end()
            client.close()
            check(records.REFUSED in client.side and bytes(client.received).endswith(FAREWELL),
                  "a record cut short by the end of its connection")
            # A record after the game has begun is left out, with a line.
            line = ("\n" + texts.lines("kRefusalLines")[self.NOT_FIRST] + "\n").encode()
            client = self.client(served.connect(), b"2\n" + resume(record, shown) + b"0\n")
            got = client.read_to_end()
            client.close()
            check(line in got and records.REFUSED not in client.side, "a record after the first line")
            at = got.index(line)
            check_equal(got[:at] + got[at + len(line):],
                        played_on_pipe(self.game, b"2\n0\n", self.clock), "the game beside it")
        with self.serve(frozen=False) as served:
            now = int(time.time())
            opening = MAIN_MENU
            self._refused(served, records.resume_line(f"1:{now - 3600 - 5}:", opening),
                          self.HOUR_OVER)
            client = self.client(served.connect(),
                                 records.resume_line(f"1:{now + 86400}:", opening) + b"0\n")
            client.read_to_end()
            client.close()
            check(records.RESUMED in client.side, "a start yet to come was not taken")
            client = self.client(served.connect(), records.resume_line(f"1:{now - 3600 + 3}:", opening))
            got = client.read_to_end(timeout=GUARD_SECONDS)
            client.close()
            run_end = (f"{texts.text('kRunEndOpening')}one hour{texts.text('kRunEndClosing')}\n")
            check(records.RESUMED in client.side and run_end.encode() in got,
                  f"a game with seconds left did not end by its hour: {got[-200:]!r}")
        print(f"{len(cases) + 2} records refused, each with its line and a new game; "
              "the hour counted from the game's first start")

    # ---- a flood beside a player

    def flood_beside_a_player(self):
        """64 MiB from one player, beside another who plays a whole session:
        random bytes end their game at its first byte that is no number; blanks
        and line ends are all read, and the end of input that follows ends
        the game. Either way the flooded game ends by itself, and the player
        beside it gets the pipe's lines."""
        bits = random.Random(20261222)
        blank_or_line_end = bytes(b" \n"[i % 2] for i in range(256))
        cases = {
            "random bytes": (lambda: bits.randbytes(MiB), False),
            "blanks and line ends":
                (lambda: bits.randbytes(MiB).translate(blank_or_line_end), True),
        }
        for name, (flood_piece, reads_it_all) in cases.items():
            with self.serve() as served:
                try:
                    self._flood_beside_a_player(served, flood_piece, reads_it_all)
                except HarnessError as error:
                    raise HarnessError(f"{name}: {error}") from None
            print(f"{name}: the flooded game ended by itself, the player beside it played on")

    def _flood_beside_a_player(self, served, flood_piece, reads_it_all):
        total = 64 * MiB
        typed = self.typed(self.script(400, 21))
        expected = self.on_pipe(typed)
        lines = typed.splitlines(keepends=True)
        flood = self.client(served.connect())
        player = self.client(served.connect())
        queued = 0
        typed_lines = 0

        def flood_over():
            return flood.send_error or flood.ended or (queued >= total and not flood.wants_write())

        def feed():
            nonlocal queued, typed_lines
            if not flood_over() and queued < total and len(flood.to_send) < MiB:
                flood.queue(flood_piece())
                queued += MiB
                flood.half_close = reads_it_all and queued >= total
            # The player types a line for every 128 KiB of flood sent, and
            # the rest once the flood is over, so the two overlap throughout.
            due = len(lines) if flood_over() else min(len(lines), flood.sent // (128 << 10) + 1)
            while typed_lines < due:
                player.queue(lines[typed_lines])
                typed_lines += 1

        try:
            feed()
            pump([flood, player], lambda: player.ended and flood_over()
                 and (flood.ended or not reads_it_all), timeout=120, on_progress=feed)
            flooded = served.game_of(flood.sock)
            played = served.game_of(player.sock)
            # The flooded game ends by itself, its player still connected.
            ends = served.wait_for_ends([flooded])
            check(ends == {flooded: 0}, f"the flooded game ended with {ends[flooded]}")
            if reads_it_all:
                check(flood.sent == total, f"{flood.sent} of {total} bytes of flood sent")
                check_equal(flood.received, self.opening() + self.out(MAIN_MENU + FAREWELL),
                            "the flooded game")
            else:
                check(flood.sent < total, "the flooded game read all of it")
                check(flood.received.startswith(self.opening() + self.out(MAIN_MENU)),
                      "the flooded game did not show its menu first")
        finally:
            flood.close()
            player.close()
        check(player.ended == "eof", f"the player's connection ended by {player.ended}")
        check_equal(player.received, expected, "the player beside the flood")
        ends = served.wait_for_ends([played])
        check(ends == {played: 0}, f"the player's game ended with {ends[played]}")


def run(service_unit, web_unit, served, game, clock, generator, mode, scenario_name):
    if mode == PLAIN and scenario_name in TELNET_ONLY:
        raise HarnessError(f"{scenario_name} speaks telnet: it runs in the {TELNET} mode alone")
    if mode == TELNET and scenario_name in PLAIN_ONLY:
        raise HarnessError(f"{scenario_name} takes a record: it runs in the {PLAIN} mode alone")
    run_scenario(Scenarios([service_unit, web_unit, served, game, clock, generator, mode]),
                 scenario_name)


if __name__ == "__main__":
    sys.exit(run_script(run, __doc__))
