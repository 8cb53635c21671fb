"""The served game as built, behind socket activation on a loopback port,
started with the service's own command line (ExecStart= of the configured
unit, the installed program's path replaced by the built one): one scenario
per run, named on the command line. The clock is frozen (LD_PRELOAD), so the
game writes the same lines as the bare game does on a pipe with the same
input, each ending in CR LF, after the offers of end of record and GMCP that
every connection opens with; a client that takes them up gets the same text
with the messages and marks beside it.

  network_test.py SERVICE_UNIT SERVED GAME FROZEN_CLOCK SCRIPT_GENERATOR SCENARIO
"""

import contextlib
import socket
import sys
import time

from harness import proc, texts
from harness.telnet import DO_BOTH, GMCP, MARK, OFFERS, END_OF_RECORD, read_stream
from harness.checks import GUARD_SECONDS, HarnessError, difference, run_scenario, run_script
from harness.clients import Client, pump
from harness.pipe import played_on_pipe, scripted_game
from harness.served import ServedGame
from harness.units import service_command

IAC, SE, SB, WILL, WONT, DO, DONT = 255, 240, 250, 251, 252, 253, 254
IP, BRK, ABORT, EOF, NOP, DM, AYT = 244, 243, 238, 236, 241, 242, 246
ECHO, SUPPRESS_GO_AHEAD, TIMING_MARK, TERMINAL_TYPE, WINDOW_SIZE = 1, 3, 6, 24, 31
CONTROL_D = b"\x04"


def crlf(text):
    """The game's lines as they leave on the connection."""
    if isinstance(text, str):
        text = text.encode()
    return text.replace(b"\n", b"\r\n")


MENU_END = crlf(texts.MAIN_MENU_END)
ENEMY_PROMPT_END = crlf(texts.ENEMY_PROMPT_END)
COMBAT_MENU_END = crlf(texts.COMBAT_MENU_END)
FAREWELL = crlf(texts.FAREWELL)
WILL_TIMING_MARK = bytes([IAC, WILL, TIMING_MARK])
YES = texts.text("kAreYouThereAnswer").encode()
# Begin combat, easy, the troll: the combat menu waits for a choice.
INTO_A_FIGHT = b"1\r\n1\r\n1\r\n"

# The idle limit the idle scenarios serve the unit's command line with, in
# place of its own: a few seconds, so that the warning comes halfway.
IDLE_LIMIT_OPTION = "--idle-limit="
SHORT_IDLE_LIMIT = 6
IDLE_WARNING = crlf(f"{texts.text('kIdleWarningOpening')}{SHORT_IDLE_LIMIT // 2} seconds"
                    f"{texts.text('kIdleWarningClosing')}\n")
IDLE_END = crlf(f"{texts.text('kIdleEndOpening')}{SHORT_IDLE_LIMIT} seconds"
                f"{texts.text('kIdleEndClosing')}\n")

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
DIFFICULTY_PROMPT_END = crlf(texts.DIFFICULTY_PROMPT_END)


def check(condition, message):
    if not condition:
        raise HarnessError(message)


def check_equal(got, expected, what):
    parted = difference(got, expected)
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


def wait_until(condition, what):
    """Polls `condition` until it holds, for GUARD_SECONDS at most."""
    deadline = time.monotonic() + GUARD_SECONDS
    while not condition():
        if time.monotonic() > deadline:
            raise HarnessError(f"gave up after {GUARD_SECONDS} s waiting for {what}")
        time.sleep(0.02)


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


class Scenarios:
    def __init__(self, arguments):
        unit, self.served, self.game, self.clock, self.generator = arguments
        self.command = service_command(unit, [self.served])
        check(any(word.startswith(IDLE_LIMIT_OPTION) for word in self.command),
              f"the unit's ExecStart= gives no {IDLE_LIMIT_OPTION}: {self.command}")

    @contextlib.contextmanager
    def serve(self, idle_limit=None):
        """The service's command line served, with another idle limit if one
        is given; on leaving, every game of every connection must have ended
        by itself."""
        command = self.command
        if idle_limit is not None:
            command = [f"{IDLE_LIMIT_OPTION}{idle_limit}" if word.startswith(IDLE_LIMIT_OPTION)
                       else word for word in command]
        with ServedGame(command[0], command[1:], preload=self.clock) as served:
            yield served
            served.wait_for_all_to_end()

    def on_pipe(self, data):
        """What the bare game writes on a pipe for `data`, as the served game
        sends it to a client that says nothing: the offers, then each line
        ending in CR LF."""
        return OFFERS + crlf(played_on_pipe(self.game, data, self.clock))

    def script(self, turns, seed=None):
        return scripted_game(self.generator, turns, seed)

    def _session_matches_pipe(self, line_end):
        script = self.script(400)
        expected = self.on_pipe(script.replace(b"\n", line_end.replace(b"\0", b"")))
        check(expected.endswith(FAREWELL), "the script does not end with the farewell")
        with self.serve() as served:
            client = Client(served.connect())
            client.queue(script.replace(b"\n", line_end))
            got = client.read_to_end()
            client.close()
        check_equal(got, expected, "the served session")
        check(IAC not in got[len(OFFERS):], "the game's output holds byte 255")
        print(f"{len(script)} bytes typed, {len(got)} bytes received: the pipe's, in CR LF")

    def plain_session(self):
        """CR LF line ends, as telnet sends them: the pipe's lines, each
        ending in CR LF."""
        self._session_matches_pipe(b"\r\n")

    def cr_nul_session(self):
        """CR NUL line ends: the game reads each as CR, as on a pipe."""
        self._session_matches_pipe(b"\r\0")

    def negotiation(self):
        """Every option refused, subnegotiation dropped, AYT answered; none
        of it reaches the game."""
        asked = bytes([IAC, DO, ECHO, IAC, DO, SUPPRESS_GO_AHEAD, IAC, WILL, WINDOW_SIZE,
                       IAC, WILL, TERMINAL_TYPE, IAC, DONT, ECHO, IAC, WONT, ECHO,
                       IAC, SB, TERMINAL_TYPE, 0]) + b"xterm" + bytes([IAC, SE, IAC, AYT])
        answers = bytes([IAC, WONT, ECHO, IAC, WONT, SUPPRESS_GO_AHEAD, IAC, DONT, WINDOW_SIZE,
                         IAC, DONT, TERMINAL_TYPE]) + YES
        with self.serve() as served:
            client = Client(served.connect())
            menu_end = client.read_until(MENU_END)
            # The timing mark closes the exchange: every answer is in before it.
            client.queue(asked + bytes([IAC, DO, TIMING_MARK]))
            end = client.read_until(WILL_TIMING_MARK, menu_end)
            check_equal(bytes(client.received[menu_end:end]), answers + WILL_TIMING_MARK,
                        "the answers")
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
            client = Client(served.connect())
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
            client = Client(served.connect())
            client.queue(INTO_A_FIGHT)
            in_fight = client.read_until(COMBAT_MENU_END,
                                         client.read_until(ENEMY_PROMPT_END))
            # What Debian's telnet sends for Ctrl-C: the command, then a timing mark.
            client.queue(bytes([IAC, command, IAC, DO, TIMING_MARK]))
            got = client.read_to_end()
            client.close()
        expected = self.on_pipe(INTO_A_FIGHT)
        check_equal(got[in_fight:in_fight + 3], WILL_TIMING_MARK,
                    f"the answer to the timing mark after {name}, before the game's next line")
        check_equal(got[:in_fight] + got[in_fight + 3:], expected,
                    f"the session ended by {name}")
        check(got.endswith(FAREWELL), f"{name} did not end with the farewell")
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
            client = Client(served.connect())
            client.queue(b"2\r\n")
            client.read_until(MENU_END, client.read_until(MENU_END))
            client.queue(CONTROL_D + b"3\r\n")
            got = client.read_to_end()
            client.close()
        check_equal(got, self.on_pipe(b"2\r\n"), "the session ended by Ctrl-D")
        print("Ctrl-D on a line of its own: the input ended there, the farewell, the close")

    def synch(self):
        """Telnet's Synch at the main menu: its IAC as urgent data, then DM.
        Urgent data stays in the stream, so IAC DM is a command, dropped, and
        the game plays on as if it had not come."""
        with self.serve() as served:
            client = Client(served.connect())
            client.read_until(MENU_END)
            client.sock.send(bytes([IAC]), socket.MSG_OOB)
            client.queue(bytes([DM]) + b"2\r\n0\r\n")
            got = client.read_to_end()
            client.close()
        check_equal(got, self.on_pipe(b"2\r\n0\r\n"), "the session with a Synch in it")
        print("Synch by urgent data at the main menu: dropped, the game played on")

    def full_socket(self):
        """A player who reads nothing (a receive buffer of 1 KiB) sends
        choices, each followed by an AYT and a negotiation, until the game
        waits for room on the full connection with input still unread (the
        kernel lets a connection's send buffer grow to a few MiB, so that
        takes thousands of screens); then reads it all: every answer stands
        between two of the game's lines, never inside one, and the lines are
        the pipe's."""
        screens = 6000  # the rules, some 900 bytes each
        typed = (b"3\r\n" + bytes([IAC, AYT, IAC, DO, ECHO])) * screens
        with self.serve() as served:
            client = Client(served.connect(receive_buffer=1024), reads=False)
            client.queue(typed)
            pump([client], lambda: not client.to_send)
            game = served.game_of(client.sock)
            wait_until(lambda: unread_by_server(served.port, client) > 0
                       and proc.process_state(game) == "S",
                       "the game to wait for room on the connection")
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

    def gmcp_session(self):
        """A client that says DO to GMCP and to end of record, through a whole
        scripted game a line at a time: each line sent once the mark of the
        prompt before it has come; after each, exactly one mark, the last
        thing received before the next line goes. With the commands taken
        out the text is the pipe's in CR LF; every status shows the last
        Char.Vitals; each fight is named as it begins, with the difficulty
        and enemy typed, and told to have ended before the next main menu."""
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
        fights = []  # (difficulty, enemy) as typed
        with self.serve() as served:
            client = Client(served.connect())
            client.queue(DO_BOTH + hello)
            marked = client.read_until(MARK)
            for turn, answer in enumerate(answers, 1):
                check(marked == len(client.received), "more came after a mark, unasked for")
                typed = answer.split()[-1].decode()
                if client.received.endswith(DIFFICULTY_PROMPT_END + MARK):
                    fights.append([typed, None])
                elif client.received.endswith(ENEMY_PROMPT_END + MARK):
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
        statuses = check_vitals_against_lines(shown)
        check(statuses > 5, f"only {statuses} status actions in the script")
        named = [(body.get("difficulty"), body.get("enemy")) for _, package, body in
                 shown.messages if package == "Char.Fight"]
        expected = []
        for difficulty, enemy in fights:
            expected += [(DIFFICULTIES.get(difficulty, int(difficulty)),
                          ENEMIES.get(enemy, int(enemy))), (None, None)]
        check(named == expected, f"the fights told {named}, typed {expected}")
        menus = [at for at in range(len(shown.text)) if shown.text.startswith(MENU_END, at)]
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
            client = Client(served.connect())
            client.queue(refusals + script.replace(b"\n", b"\r\n"))
            got = client.read_to_end()
            client.close()
        check_equal(got, self.on_pipe(script.replace(b"\n", b"\r\n")), "the refused session")
        check(bytes([IAC, SB]) not in got and MARK not in got, "a message or a mark")
        print("both offers refused: the offers, then the pipe's bytes, nothing else")

    def half_typed_line(self):
        """A line typed in part, with no Enter, at the main menu: the idle
        warning starts on a line of its own, and the end after it."""
        with self.serve(idle_limit=SHORT_IDLE_LIMIT) as served:
            client, menu_end = self._idle(served)
            client.queue(b"1")
            client.read_until(IDLE_END, menu_end)
            got = client.read_to_end()
            client.close()
        check_equal(got[menu_end:menu_end + 2 + len(IDLE_WARNING) + len(IDLE_END)],
                    b"\r\n" + IDLE_WARNING + IDLE_END, "the lines after the part typed")
        check_equal(got[:menu_end] + got[menu_end + 2 + len(IDLE_WARNING) + len(IDLE_END):],
                    self.on_pipe(b"1"), "the game around them")
        print("1 typed without Enter: the warning on a line of its own, then the end")

    def _idle(self, served):
        client = Client(served.connect())
        menu_end = client.read_until(MENU_END)
        return client, menu_end

    def idle_limit(self):
        """A player silent for the idle limit is warned halfway (with a short
        limit), told why at the limit, and the game winds down to its
        farewell and closes the connection; a byte in time (a NOP even)
        starts the limit afresh, and the game goes on."""
        with self.serve(idle_limit=SHORT_IDLE_LIMIT) as served:
            client, _ = self._idle(served)
            got = client.read_to_end()
            client.close()
            check_equal(got, self.on_pipe(b"")[:-len(FAREWELL)] + IDLE_WARNING + IDLE_END
                        + FAREWELL, "a silent session")
            print("silent: the warning, the limit's line, the farewell, the connection closed")

            client, menu_end = self._idle(served)
            warned = client.read_until(IDLE_WARNING, menu_end)
            client.queue(bytes([IAC, NOP]))
            # A warning comes once in a silence: a second one is a new silence.
            warned_again = client.read_until(IDLE_WARNING, warned)
            check_equal(bytes(client.received[warned:warned_again]), IDLE_WARNING,
                        "what follows a byte in time")
            client.queue(b"2\r\n0\r\n")
            got = client.read_to_end()
            client.close()
        check_equal(got[:menu_end] + got[warned_again:], self.on_pipe(b"2\r\n0\r\n"),
                    "the game after a byte in time")
        print("a NOP after the warning: warned again after a new silence; the game played on")

    def many_clients(self):
        """256 players at once, each a scripted session of its own: every one
        gets the pipe's lines for its input, and nothing is left running."""
        players = 256
        scripts = [self.script(40, seed) for seed in range(1, players + 1)]
        expected = [self.on_pipe(script.replace(b"\n", b"\r\n")) for script in scripts]
        check(len(set(expected)) == players, "a mixed transcript could pass unseen")
        with self.serve() as served:
            clients = [Client(served.connect()) for _ in range(players)]
            try:
                # Every game has started and waits at its menu before anyone plays.
                pump(clients, lambda: all(c.received.endswith(MENU_END) for c in clients))
                check(len(served.running_games()) == players, "not one game per player")
                for client, script in zip(clients, scripts):
                    client.queue(script.replace(b"\n", b"\r\n"))
                pump(clients, lambda: all(c.ended for c in clients))
            finally:
                for client in clients:
                    client.close()
        for player, (client, wanted) in enumerate(zip(clients, expected)):
            check(client.ended == "eof", f"player {player}'s connection ended by {client.ended}")
            check_equal(bytes(client.received), wanted, f"player {player}'s session")
        print(f"{players} players at once, each session as on its pipe")

    def player_leaves(self):
        """A player who goes away mid-fight, with a FIN or a reset: the game's
        input ends, and nothing is left running."""
        with self.serve() as served:
            client = Client(served.connect())
            client.queue(INTO_A_FIGHT)
            client.read_until(COMBAT_MENU_END, client.read_until(ENEMY_PROMPT_END))
            client.finish_sending()
            got = client.read_to_end()
            client.close()
            check(got.endswith(FAREWELL), "a half-closed session did not end with the farewell")
            served.wait_for_all_to_end()
            print("FIN mid-fight: the farewell, the connection closed, nothing left running")
            client = Client(served.connect())
            client.queue(INTO_A_FIGHT)
            client.read_until(COMBAT_MENU_END, client.read_until(ENEMY_PROMPT_END))
            client.reset_on_close()
            client.close()
        print("reset mid-fight: nothing left running")

    def floods(self):
        """A subnegotiation that never ends and a flood of requests: once the
        game has met each of them, a few thousand times larger leaves its
        peak memory as it was; every request is answered, and the game plays
        on afterwards."""
        with self.serve() as served:
            client = Client(served.connect())
            start = client.read_until(MENU_END)
            start = self._flood(client, start, 1, 1024)
            peak_before = self._game_peak(served)
            start = self._flood(client, start, 512, 1 << 20)  # 32 MiB, 3 MiB
            peak_after = self._game_peak(served)
            client.queue(b"0\r\n")
            got = client.read_to_end()
            client.close()
        check_equal(got[start:], FAREWELL, "the game's answer after the floods")
        check(peak_after - peak_before <= 64, f"the game's peak memory grew from {peak_before} "
                                              f"to {peak_after} KiB")
        print(f"32 MiB of subnegotiation and {1 << 20} requests: the game's peak memory "
              f"{peak_before} KiB before, {peak_after} KiB after; it played on")

    @staticmethod
    def _flood(client, start, blocks, requests):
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


def run(unit, served, game, clock, generator, scenario_name):
    run_scenario(Scenarios([unit, served, game, clock, generator]), scenario_name)


if __name__ == "__main__":
    sys.exit(run_script(run, __doc__))
