"""The harness's own readings, against what they read: the game's texts
against the game's output, the headers' declarations, and fixture units.

  harness_test.py GAME   (with PYTHONPATH=<source tree>/tests)"""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from harness import proc, texts, units
from harness.checks import HarnessError
from harness.pipe import played_on_pipe

GAME = None  # set from the command line


class GameTextsTest(unittest.TestCase):

    def test_screens_are_what_the_game_writes(self):
        # Begin combat, easy, the troll, leave the fight, exit: no roll.
        expected = (texts.MAIN_MENU + texts.written(*texts.DIFFICULTY_PROMPT_LINES)
                    + texts.written(*texts.ENEMY_PROMPT_LINES)
                    + texts.written(*texts.COMBAT_MENU_LINES) + "\n\n"
                    + texts.MAIN_MENU + texts.FAREWELL)
        self.assertEqual(played_on_pipe(GAME, b"1\n1\n1\n0\n0\n").decode(), expected)

    def test_every_declared_text_is_read(self):
        declared = 0
        for folder, _, names in os.walk(os.path.join(texts.SOURCE_DIR, "src")):
            for name in names:
                if name.endswith(".h"):
                    with open(os.path.join(folder, name), encoding="utf-8") as header:
                        declared += len(re.findall(
                            r"constexpr\s+std::(?:string_view|array<\s*std::string_view\b)",
                            header.read()))
        self.assertEqual(len(texts.all_texts()), declared)

    def test_header_reading(self):
        header = '''
            // "a quote" in a comment, and a brace {
            inline constexpr std::string_view kJoined = "one, " /* } */ "two\\tthree\\\\";
            inline constexpr std::array<std::string_view, 3> kList{
                "a;b",  // a comment with "quotes"
                "",
                "x\\"y",
            };
            inline constexpr std::array<int, 2> kNumbers{1, 2};
        '''
        self.assertEqual(texts.read_header(header),
                         {"kJoined": "one, two\tthree\\", "kList": ["a;b", "", 'x"y']})
        with self.assertRaises(texts.TextError):
            texts.read_header('constexpr std::array<std::string_view, 2> kShort{"a",};')
        with self.assertRaises(texts.TextError):
            texts.read_header('constexpr std::string_view kNotText = kOther;')


class UnitsTest(unittest.TestCase):

    def unit(self, text):
        folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, folder)
        path = os.path.join(folder, "test.service")
        with open(path, "w", encoding="utf-8") as unit:
            unit.write(f"[Service]\n{text}\n")
        return path

    def test_service_command_runs_the_built_programs(self):
        unit = self.unit("ExecStart=/usr/libexec/filter --flag '/usr/games/game'")
        self.assertEqual(units.service_command(unit, ["/b/filter", "/b/game"]),
                         ["/b/filter", "--flag", "/b/game"])

    def test_service_command_refuses_what_would_not_run_as_systemd_runs_it(self):
        cases = {
            "a prefix": "ExecStart=-/usr/games/game",
            "a variable": "ExecStart=/usr/games/game ${PORT}",
            "a specifier": "ExecStart=/usr/games/game %i",
            "a program not built": "ExecStart=/usr/bin/other /usr/games/game",
            "a built program left out": "ExecStart=/usr/libexec/filter",
            "two lines": "ExecStart=/usr/games/game\nExecStart=/usr/games/game",
        }
        for name, text in cases.items():
            with self.subTest(name), self.assertRaises(HarnessError):
                units.service_command(self.unit(text), ["/b/filter", "/b/game"]
                                      if "filter" in text else ["/b/game"])

    def test_websocketd_options_stop_at_the_game_which_keeps_its_own(self):
        unit = self.unit("ExecStart=/usr/bin/websocketd --port=${PORT} --sameorigin=true "
                         "--passenv= /usr/libexec/served --plain --idle-limit=600")
        self.assertEqual(units.websocketd_options(unit), ["--sameorigin=true"])
        self.assertEqual(units.websocketd_game(unit),
                         ["/usr/libexec/served", "--plain", "--idle-limit=600"])
        with self.assertRaises(HarnessError):
            units.websocketd_game(self.unit("ExecStart=/usr/bin/websocketd --port=8080"))
        # From the build tree: the built program of the same name, or none.
        self.assertEqual(units.web_game_command(unit, ["/b/other", "/b/served"]),
                         ["/b/served", "--plain", "--idle-limit=600"])
        with self.assertRaises(HarnessError):
            units.web_game_command(unit, ["/b/other"])

    def test_system_call_filter_as_systemd_reads_it(self):
        # Each line in turn: a later one gives back what an earlier one took.
        unit = self.unit("SystemCallFilter=@system-service\n"
                         "SystemCallFilter=~@clock\n"
                         "SystemCallFilter=clock_settime")
        allowed = units.allowed_syscalls(unit)
        # read stands in @basic-io, a group nested in @system-service.
        self.assertIn("read", allowed)
        self.assertNotIn("settimeofday", allowed)
        self.assertIn("clock_settime", allowed)
        self.assertFalse(any(call.startswith("@") for call in allowed))
        unit = self.unit("SystemCallFilter=read\nSystemCallFilter=\nSystemCallFilter=write")
        self.assertEqual(units.allowed_syscalls(unit), {"write"})
        for text in ("SystemCallFilter=~read", "DynamicUser=yes"):
            with self.subTest(text), self.assertRaises(HarnessError):
                units.allowed_syscalls(self.unit(text))


class ProcTest(unittest.TestCase):

    def test_a_reader_of_an_empty_pipe_is_blocked_in_read(self):
        reader = subprocess.Popen(["cat"], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL)
        try:
            for _ in range(1000):  # bounded: cat reads at once
                if proc.blocked_in_read(reader.pid, 0):
                    break
                time.sleep(0.01)
            self.assertTrue(proc.blocked_in_read(reader.pid, 0))
            self.assertFalse(proc.blocked_in_read(reader.pid, 1))
            self.assertIn(reader.pid, proc.children_of(os.getpid()))
        finally:
            reader.stdin.close()
            reader.wait()
        self.assertNotIn(reader.pid, proc.children_of(os.getpid()))


if __name__ == "__main__":
    GAME = sys.argv.pop(1)
    unittest.main()
