"""Terminal clients at a real terminal, against the served game behind socket
activation on a loopback port, started with the service's own command line
(ExecStart= of the configured unit, the installed program's path replaced by
the built one), the clock frozen: one scenario per run, named on the command
line.

- telnet_whole_game, tintin_whole_game: Debian's telnet and TinTin++ through
  a whole game, typed a line at a time: the screen shows the game's lines
  exactly as the bare game writes them on a pipe, each typed line echoed
  after the prompt it answers, then the client's word that the connection
  closed.
- telnet_synch: `send synch` at telnet's prompt does nothing: the game plays
  on as before.
- telnet_control_d: Ctrl-D on an empty line ends the game's input: the
  farewell, and the connection closes.
- telnet_control_c_in_a_fight: Ctrl-C sends IAC IP IAC DO TIMING-MARK, and the
  client throws away what it receives until the timing mark is answered; the
  game's input ends, it winds down to the farewell, which the player sees,
  and the client reports the closed connection and exits.
- tintin_gmcp_vitals: TinTin++ with a script that says DO to GMCP and prints
  the numbers of each Char.Vitals: after a potion and after the enemy's hit
  they are what the game's lines say, and what the status action then prints.

tmux runs the client in a detached session of its own server; send-keys
types and capture-pane reads the screen. Every wait is bounded.

  telnet_client_test.py SERVICE_UNIT SERVED GAME FROZEN_CLOCK SCENARIO
"""

import os
import re
import shlex
import shutil
import sys
import tempfile
import time

from harness import texts
from harness.checks import HarnessError, difference, run_scenario, run_script
from harness.pipe import pipe_steps
from harness.served import ServedGame
from harness.tmux import POLL_SECONDS, STEP_SECONDS, Terminal
from harness.units import service_command

TINTIN = "/usr/games/tt++"  # where Debian's tintin++ puts it, off a user's PATH
COMBAT_MENU_END = texts.lines("kCombatMenu")[-1]
MAIN_MENU_END = texts.MAIN_MENU_LINES[-1]
# A whole game with the clock frozen (every blow hits for 7, the troll for 5):
# the status, the rules, a fight on easy against the troll, won by the fifth
# attack, then the exit.
WHOLE_GAME = ["2", "3", "1", "1", "1", "2", "3", "3", "3", "3", "3", "0"]


class Client:
    """What marks a client's own lines around the game's, and how it is run."""

    def __init__(self, name, command, opened, closed, files=None):
        self.name = name
        self.command = command  # a shell command line, with {port} and {work}
        self.opened = opened    # the client's last line before the game's first
        self.closed = closed    # its first line after the game's last
        self.files = files or {}  # written to {work} first, with {port} in them


TELNET = Client("Debian's telnet", "telnet 127.0.0.1 {port}", "Escape character is '^]'.",
                "Connection closed by foreign host.")
TINTIN_PLUS_PLUS = Client("TinTin++", TINTIN + " -e '#session game 127.0.0.1 {port}'",
                          "#SESSION 'game' CONNECTED TO '127.0.0.1' PORT '{port}'",
                          "#SESSION 'game' DIED.")
# TinTin++ refuses GMCP unless a script asks for it; this one does, and shows
# each Char.Vitals as a line of its own.
GMCP_SCRIPT = r"""#event {IAC WILL GMCP} {#send {\xFF\xFD\xC9\}}
#event {IAC SB GMCP Char.Vitals IAC SE} {#var v {%0};#showme {VITALS hp=$v[hp] mp=$v[mp] potions=$v[potions]}}
#session game 127.0.0.1 {port}
"""
TINTIN_WITH_GMCP = Client("TinTin++ with GMCP", TINTIN + " {work}/gmcp.tin", TINTIN_PLUS_PLUS.opened,
                          TINTIN_PLUS_PLUS.closed, {"gmcp.tin": GMCP_SCRIPT})
VITALS_LINE = re.compile(r"VITALS hp=(-?\d+) mp=(-?\d+) potions=(-?\d+)$")


class Scenarios:
    def __init__(self, unit, served, game, clock):
        for program in ("tmux", "telnet", TINTIN):
            if shutil.which(program) is None:
                raise HarnessError(f"{program} is missing: run .ci/install-tools")
        self.command = service_command(unit, [served])
        self.game = game
        self.clock = clock

    def _play(self, client, body):
        """Serves the game, runs `client` at a terminal against it and hands
        the terminal and the port to `body`; at the end every game of the
        connection must have ended by itself."""
        with ServedGame(self.command[0], self.command[1:], preload=self.clock) as served, \
                tempfile.TemporaryDirectory() as work:
            status = os.path.join(work, "status")
            for name, text in client.files.items():
                with open(os.path.join(work, name), "w", encoding="ascii") as file:
                    file.write(text.replace("{port}", str(served.port)))
            command = client.command.replace("{port}", str(served.port)).replace("{work}", work)
            command = f"{command}; echo $? >{shlex.quote(status)}"
            with Terminal(work, command) as terminal:
                terminal.wait_for("the main menu", lambda s: MAIN_MENU_END in s)
                body(terminal, served.port)
                closed = client.closed.format(port=served.port)
                terminal.wait_for("the closed connection", lambda s: closed in s)
            served.wait_for_all_to_end()

    def _whole_game(self, client):
        """The typed game's screen, line by line, against the pipe's answers
        with each typed line after the prompt it answers. Each line is typed
        once the answer to the one before has shown whole, as a player would."""
        answers = pipe_steps(self.game, self.clock, WHOLE_GAME)

        def lines_of(text):
            return [line.rstrip() for line in text.split("\n")[:-1]]

        def play(terminal, port):
            opened = client.opened.format(port=port)

            def shown():
                lines = terminal.screen_lines()
                return lines[lines.index(opened) + 1:] if opened in lines else []
            expected = lines_of(answers[0])
            for typed, answer in zip(WHOLE_GAME, answers[1:]):
                terminal.wait_for(f"the screen before {typed} is typed",
                                  lambda seen, lines=expected: seen[:len(lines)] == lines, shown)
                terminal.type_line(typed)
                expected = expected + [typed] + lines_of(answer)
            closed = client.closed.format(port=port)
            seen = terminal.wait_for("the closed connection", lambda seen: closed in seen, shown)
            parted = difference(seen[:seen.index(closed)], expected, context=3)
            if parted:
                raise HarnessError(f"{client.name}'s screen differs from the game on a pipe: "
                                   f"{parted}")
        self._play(client, play)
        print(f"{client.name}: a whole game of {len(WHOLE_GAME)} lines, every line as on a pipe")

    def telnet_whole_game(self):
        self._whole_game(TELNET)

    def tintin_whole_game(self):
        self._whole_game(TINTIN_PLUS_PLUS)

    def telnet_synch(self):
        def play(terminal, _port):
            terminal.press("C-]")
            terminal.wait_for("telnet's prompt", lambda s: "telnet> " in s)
            terminal.type_line("send synch")
            terminal.type_line("2")
            status = texts.lines("kSituationLines")[-1]
            screen = terminal.wait_for("the status after the synch", lambda s: status in s)
            if texts.FAREWELL_LINE in screen:
                raise HarnessError("the synch ended the game:\n" + screen)
            terminal.type_line("0")
        self._play(TELNET, play)
        print("send synch at Debian's telnet: nothing happened, the game played on")

    def telnet_control_d(self):
        def play(terminal, _port):
            terminal.press("C-d")
            screen = terminal.wait_for("the farewell", lambda s: texts.FAREWELL_LINE in s)
            after = screen.split(MAIN_MENU_END, 1)[1]
            if texts.MAIN_MENU_LINES[1] in after:
                raise HarnessError("the game went on after Ctrl-D:\n" + screen)
        self._play(TELNET, play)
        print("Ctrl-D on an empty line at Debian's telnet: the farewell, the connection closed")

    def telnet_control_c_in_a_fight(self):
        def play(terminal, _port):
            for typed in ("1", "1", "1"):
                terminal.type_line(typed)
            terminal.wait_for("the combat menu", lambda s: COMBAT_MENU_END in s)
            terminal.press("C-c")
            screen = terminal.wait_for("the closed connection", lambda s: TELNET.closed in s)
            deadline = time.monotonic() + STEP_SECONDS
            while not terminal.pane_dead():
                if time.monotonic() > deadline:
                    raise HarnessError("the client still runs after the connection closed")
                time.sleep(POLL_SECONDS)
            # After Ctrl-C the game's lines still show: the main menu the
            # fight left for, then the farewell, then the client's report.
            after = screen.split(COMBAT_MENU_END, 1)[1]
            if texts.FAREWELL_LINE not in after or \
                    after.index(texts.FAREWELL_LINE) > after.index(TELNET.closed):
                raise HarnessError("the farewell is not shown before the closed connection:\n"
                                   + screen)
            if texts.MAIN_MENU_LINES[1] not in after:
                raise HarnessError("the main menu is not shown after Ctrl-C:\n" + screen)
        self._play(TELNET, play)
        print("Ctrl-C in a fight at Debian's telnet: the farewell shown, the connection closed")

    def tintin_gmcp_vitals(self):
        """Into a fight on easy against the troll (with the clock frozen, it
        hits for 5), a potion, then the status: every line that shows the
        player's numbers shows those of the last VITALS line before it; one
        came after the potion and one after the hit, 5 below, and the status
        shows that one."""
        difficulty_end = texts.lines("kDifficultyPrompt")[-1]
        enemy_end = texts.lines("kEnemyPrompt")[-1]
        # Each line typed, and the line whose nth showing answers it.
        steps = [("1", difficulty_end, 1), ("1", enemy_end, 1), ("1", COMBAT_MENU_END, 1),
                 ("1", COMBAT_MENU_END, 2), ("2", COMBAT_MENU_END, 3), ("0", MAIN_MENU_END, 2),
                 ("0", TINTIN_WITH_GMCP.closed, 1)]

        def play(terminal, _port):
            for typed, answer, times in steps:
                terminal.type_line(typed)
                terminal.wait_for(f"{answer!r} shown {times} times",
                                  lambda lines, a=answer, n=times: lines.count(a) >= n,
                                  terminal.screen_lines)
            self._check_vitals(terminal.screen_lines())
        self._play(TINTIN_WITH_GMCP, play)
        print("TinTin++ over GMCP: the vitals after a potion and after a hit, as the status then "
              "printed them")

    @staticmethod
    def _check_vitals(lines):
        """TinTin++ shows an event's line as it reads the message, before the
        lines that came with it in the same read, so only the order of the
        VITALS lines among themselves counts here (the raw client's tests
        hold each message's place in the stream)."""
        def number_after(name):
            label = texts.text(name)
            found = [int(re.match(r"-?\d+", line[len(label):]).group()) for line in lines
                     if line.startswith(label)]
            if len(found) != 1:
                raise HarnessError(f"{label!r} shown {len(found)} times:\n" + "\n".join(lines))
            return found[0]
        told = [tuple(int(n) for n in match.groups()) for match in map(VITALS_LINE.search, lines)
                if match]
        potion = number_after("kCurrentHpLabel")
        hit = number_after("kSufferLabel")
        status = (number_after("kStatusHpLabel"), number_after("kStatusMpLabel"),
                  number_after("kStatusPotionsLabel"))
        # The fight's start (easy: 45, 16, 5), the potion, the hit.
        expected = [(45, 16, 5), (potion, 16, 4), (potion - hit, 16, 4)]
        if told[-3:] != expected or told[-1] != status:
            raise HarnessError(f"VITALS {told}, expected them to end {expected}, the status "
                               f"{status}:\n" + "\n".join(lines))


def run(unit, served, game, clock, scenario_name):
    run_scenario(Scenarios(unit, served, game, clock), scenario_name)


if __name__ == "__main__":
    sys.exit(run_script(run, __doc__))
