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
- tintin_prompt: TinTin++, which takes the end-of-record marks, with a script
  that prints each prompt its RECEIVED PROMPT event catches: one for each
  wait, the player's numbers as the game then has them.
- telnet_arrow_keys, tintin_arrow_keys: the arrow keys do no harm. Debian's
  telnet sends their control sequences on with the line (CSI, and SS3 as in
  a terminal's application mode): dropped, so Up then Enter at the main menu
  is an empty line, and Left and Right inside a choice in a fight leave the
  choice as typed. TinTin++ keeps a history of its own: Up then Enter sends
  the last line again.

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


# The served game's prompt before each end-of-record mark, for the clients
# that take the marks: the player's numbers.
PROMPT = re.compile("^" + "".join(
    re.escape(texts.text(label)) + r"-?\d+"
    for label in ("kPromptHpLabel", "kPromptMpLabel", "kPromptPotionsLabel"))
    + re.escape(texts.text("kPromptEnd")))
SOME_PROMPT = "<prompt> "


class Client:
    """What marks a client's own lines around the game's, and how it is run."""

    def __init__(self, name, command, opened, closed, files=None, prompts=False):
        self.name = name
        self.command = command  # a shell command line, with {port} and {work}
        self.opened = opened    # the client's last line before the game's first
        self.closed = closed    # its first line after the game's last
        self.files = files or {}  # written to {work} first, with {port} in them
        # It takes the marks, and shows each prompt with the line typed after it.
        self.prompts = prompts


TELNET = Client("Debian's telnet", "telnet 127.0.0.1 {port}", "Escape character is '^]'.",
                "Connection closed by foreign host.")
TINTIN_PLUS_PLUS = Client("TinTin++", TINTIN + " -e '#session game 127.0.0.1 {port}'",
                          "#SESSION 'game' CONNECTED TO '127.0.0.1' PORT '{port}'",
                          "#SESSION 'game' DIED.", prompts=True)
# TinTin++ refuses GMCP unless a script asks for it; this one does, and shows
# each Char.Vitals as a line of its own.
GMCP_SCRIPT = r"""#event {IAC WILL GMCP} {#send {\xFF\xFD\xC9\}}
#event {IAC SB GMCP Char.Vitals IAC SE} {#var v {%0};#showme {VITALS hp=$v[hp] mp=$v[mp] potions=$v[potions]}}
#session game 127.0.0.1 {port}
"""
TINTIN_WITH_GMCP = Client("TinTin++ with GMCP", TINTIN + " {work}/gmcp.tin", TINTIN_PLUS_PLUS.opened,
                          TINTIN_PLUS_PLUS.closed, {"gmcp.tin": GMCP_SCRIPT}, prompts=True)
# A script that prints every prompt TinTin++ catches, on a line of its own.
PROMPT_SCRIPT = r"""#event {RECEIVED PROMPT} {#showme {CAUGHT [%0]}}
#session game 127.0.0.1 {port}
"""
TINTIN_WITH_PROMPTS = Client("TinTin++ with its prompt event", TINTIN + " {work}/prompt.tin",
                             TINTIN_PLUS_PLUS.opened, TINTIN_PLUS_PLUS.closed,
                             {"prompt.tin": PROMPT_SCRIPT}, prompts=True)
CAUGHT_LINE = re.compile(r"^CAUGHT \[(.*)\]$")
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
        with each typed line after the prompt it answers (after the served
        game's own prompt, for a client that takes the marks: any numbers
        there, which other tests hold). Each line is typed once the answer to
        the one before has shown whole, as a player would."""
        answers = pipe_steps(self.game, self.clock, WHOLE_GAME)

        def lines_of(text):
            return [line.rstrip() for line in text.split("\n")[:-1]]

        def play(terminal, port):
            opened = client.opened.format(port=port)

            def shown():
                lines = terminal.screen_lines()
                lines = lines[lines.index(opened) + 1:] if opened in lines else []
                return [PROMPT.sub(SOME_PROMPT, line) for line in lines]
            expected = lines_of(answers[0])
            for typed, answer in zip(WHOLE_GAME, answers[1:]):
                terminal.wait_for(f"the screen before {typed} is typed",
                                  lambda seen, lines=expected: seen[:len(lines)] == lines, shown)
                terminal.type_line(typed)
                echo = SOME_PROMPT + typed if client.prompts else typed
                expected = expected + [echo] + lines_of(answer)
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

    def tintin_prompt(self):
        """The main menu, the status, then into a fight on easy against the
        troll, and out of it: each wait's prompt caught by TinTin++'s event,
        once, with the numbers the game has then (a fight's start sets them
        at the difficulty's choice)."""
        start, easy = "HP:30 MP:10 Potions:2> ", "HP:45 MP:16 Potions:5> "
        # Each line typed, the answer it waits for, and the prompts caught by then.
        steps = [("2", MAIN_MENU_END, 2, [start, start]),
                 ("1", texts.lines("kDifficultyPrompt")[-1], 1, [start] * 3),
                 ("1", texts.lines("kEnemyPrompt")[-1], 1, [start] * 3 + [easy]),
                 ("1", COMBAT_MENU_END, 1, [start] * 3 + [easy] * 2),
                 ("0", MAIN_MENU_END, 3, [start] * 3 + [easy] * 3)]

        def caught(lines):
            return [match.group(1) for match in map(CAUGHT_LINE.match, lines) if match]

        def play(terminal, _port):
            terminal.wait_for("the first prompt caught", lambda lines: caught(lines) == [start],
                              terminal.screen_lines)
            for typed, answer, times, prompts in steps:
                terminal.type_line(typed)
                lines = terminal.wait_for(
                    f"{answer!r} shown {times} times, and {len(prompts)} prompts caught",
                    lambda seen, a=answer, n=times, p=prompts: seen.count(a) >= n
                    and len(caught(seen)) >= len(p), terminal.screen_lines)
                if caught(lines) != prompts:
                    raise HarnessError(f"after {typed}: prompts caught {caught(lines)}, expected "
                                       f"{prompts}:\n" + "\n".join(lines))
            terminal.type_line("0")
        self._play(TINTIN_WITH_PROMPTS, play)
        print("TinTin++'s RECEIVED PROMPT: one prompt a wait, with the player's numbers")

    def telnet_arrow_keys(self):
        def play(terminal, _port):
            status = texts.lines("kSituationLines")[-1]
            terminal.press("Up")
            terminal.press("Enter")
            # The empty line has no answer: the status typed next is the first.
            terminal.type_line("2")
            terminal.wait_for("the status after Up and Enter", lambda s: status in s)
            for typed in ("1", "1", "1"):
                terminal.type_line(typed)
            terminal.wait_for("the combat menu", lambda s: COMBAT_MENU_END in s)
            # 2, Left, Right, and Enter: the status, the fight goes on.
            terminal.tmux("send-keys", "-t", terminal.name, "-l", "2")
            terminal.press("Left")
            terminal.press("Right")
            terminal.press("Enter")
            # The same keys in a terminal's application mode (SS3), by their bytes.
            terminal.tmux("send-keys", "-t", terminal.name, "-H", "1b", "4f", "41")
            terminal.press("Enter")
            terminal.type_line("2")
            health = texts.text("kStatusHpLabel")
            screen = terminal.wait_for("two statuses in the fight",
                                       lambda s: s.count(health) >= 2)
            if texts.FAREWELL_LINE in screen or screen.count(MAIN_MENU_END) != 2:
                raise HarnessError("an arrow key left the fight or ended the game:\n" + screen)
            terminal.type_line("0")
            terminal.type_line("0")
        self._play(TELNET, play)
        print("Up, Left and Right at Debian's telnet, in CSI and SS3 form: dropped, the menu "
              "waited on and the fight went on")

    def tintin_arrow_keys(self):
        def play(terminal, _port):
            terminal.type_line("2")
            terminal.wait_for("the status", lambda s: s.count(MAIN_MENU_END) >= 2)
            terminal.press("Up")
            terminal.press("Enter")
            screen = terminal.wait_for("the status once more",
                                       lambda s: s.count(MAIN_MENU_END) >= 3)
            if texts.FAREWELL_LINE in screen:
                raise HarnessError("Up and Enter ended the game:\n" + screen)
            terminal.type_line("0")
        self._play(TINTIN_PLUS_PLUS, play)
        print("Up then Enter at TinTin++: its own history sent the status choice again")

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
