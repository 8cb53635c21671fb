"""The telnet filter in front of the game, both as built, behind socket
activation on a loopback port, started with the service's own command line
(ExecStart= of the configured unit, the installed programs' paths replaced by
the built ones): one scenario per run, named on the command line. The clock
is frozen in both programs (LD_PRELOAD), so the game writes the same bytes as
it does on a pipe with the same input.

  network_test.py SERVICE_UNIT FILTER GAME FROZEN_CLOCK SCRIPT_GENERATOR SCENARIO
"""

import contextlib
import sys

from harness import proc, texts
from harness.checks import HarnessError, difference, run_script
from harness.clients import FAREWELL, Client
from harness.pipe import played_on_pipe, scripted_game
from harness.served import ServedGame
from harness.units import service_command

IAC, SE, SB, WILL, WONT, DO, DONT = 255, 240, 250, 251, 252, 253, 254
IP, BRK, ABORT, EOF, AYT = 244, 243, 238, 236, 246
ECHO, SUPPRESS_GO_AHEAD, TIMING_MARK, TERMINAL_TYPE, WINDOW_SIZE = 1, 3, 6, 24, 31

MENU_END = texts.MAIN_MENU_END.encode()
ENEMY_PROMPT_END = texts.ENEMY_PROMPT_END.encode()
COMBAT_MENU_END = texts.COMBAT_MENU_END.encode()
WILL_TIMING_MARK = bytes([IAC, WILL, TIMING_MARK])
# Begin combat, easy, the troll: the combat menu waits for a choice.
INTO_A_FIGHT = b"1\r\n1\r\n1\r\n"


def check(condition, message):
    if not condition:
        raise HarnessError(message)


def check_equal(got, expected, what):
    parted = difference(got, expected)
    if parted:
        raise HarnessError(f"{what} differs: {parted}")


class Scenarios:
    def __init__(self, arguments):
        unit, self.filter, self.game, self.clock, self.generator = arguments
        self.command = service_command(unit, [self.filter, self.game])

    @contextlib.contextmanager
    def serve(self):
        """The service's command line served; on leaving, every program of
        every connection must have ended by itself."""
        with ServedGame(self.command[0], self.command[1:], preload=self.clock) as served:
            yield served
            served.wait_for_all_to_end()

    def on_pipe(self, data):
        return played_on_pipe(self.game, data, self.clock)

    def script(self, turns):
        return scripted_game(self.generator, turns)

    def _session_matches_pipe(self, line_end):
        script = self.script(400)
        expected = self.on_pipe(script.replace(b"\n", line_end.replace(b"\0", b"")))
        check(FAREWELL in expected[-len(FAREWELL):], "the script does not end with the farewell")
        with self.serve() as served:
            client = Client(served.connect())
            client.queue(script.replace(b"\n", line_end))
            got = client.read_to_end()
            client.close()
        check_equal(got, expected, "the served session")
        check(IAC not in got, "the game's output holds byte 255")
        print(f"{len(script)} bytes typed, {len(got)} bytes received: as on the pipe")

    def plain_session(self):
        """CR LF line ends, as telnet sends them: byte for byte as on a pipe."""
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
                         IAC, DONT, TERMINAL_TYPE]) + b"\r\n[Yes]\r\n"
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
        check(IAC not in without_marks, "more than the two answers")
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
        filter has met each of them, a few thousand times larger leaves its
        peak memory as it was; every request is answered, and the game plays
        on afterwards."""
        with self.serve() as served:
            client = Client(served.connect())
            start = client.read_until(MENU_END)
            start = self._flood(client, start, 1, 1024)
            peak_before = self._filter_peak(served)
            start = self._flood(client, start, 512, 1 << 20)  # 32 MiB, 3 MiB
            peak_after = self._filter_peak(served)
            client.queue(b"0\r\n")
            got = client.read_to_end()
            client.close()
        check_equal(got[start:], FAREWELL, "the game's answer after the floods")
        check(peak_after - peak_before <= 64, f"the filter's peak memory grew from {peak_before} "
                                              f"to {peak_after} KiB")
        print(f"32 MiB of subnegotiation and {1 << 20} requests: the filter's peak memory "
              f"{peak_before} KiB before, {peak_after} KiB after; the game played on")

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

    def _filter_peak(self, served):
        """VmHWM of the one filter running, in KiB."""
        filters = served.processes_of(self.filter)
        check(len(filters) == 1, f"not one filter running: {served.processes()!r}")
        return proc.peak_memory(filters[0])


def run(unit, filter_program, game, clock, generator, scenario_name):
    scenarios = Scenarios([unit, filter_program, game, clock, generator])
    scenario = getattr(scenarios, scenario_name, None)
    if scenario is None or scenario_name.startswith("_"):
        raise HarnessError(f"no scenario {scenario_name}")
    scenario()


if __name__ == "__main__":
    sys.exit(run_script(run, __doc__))
