"""The built game served one per connection by systemd-socket-activate, as the
socket unit serves it, played by clients on loopback: line ends as telnet
sends them, many players at once, clients that half-close, vanish, never read
or flood. Each game must play exactly as on a pipe, or end by itself, and
no game may be left running.

Run as: socket_test.py ServedGameTest.test_NAME, with MUD_BATTLE_GAME,
MUD_BATTLE_FROZEN_CLOCK and MUD_BATTLE_SCRIPT_GENERATOR in the environment."""

import os
import random
import signal
import socket
import sys
import time
import unittest

from harness import texts
from harness.checks import difference
from harness.clients import FAREWELL, MAIN_MENU, Client, pump
from harness.pipe import played_on_pipe, scripted_game
from harness.proc import WRITE_SYSCALL, blocked_call, cpu_ticks, process_state
from harness.served import ServedGame

GAME = os.environ["MUD_BATTLE_GAME"]
FROZEN_CLOCK = os.environ["MUD_BATTLE_FROZEN_CLOCK"]
SCRIPT_GENERATOR = os.environ["MUD_BATTLE_SCRIPT_GENERATOR"]

COMBAT_MENU_END = texts.COMBAT_MENU_END.encode()
# A game that leaves by itself exits 0; one whose client has gone may end at
# its next line by SIGPIPE instead, which systemd counts as clean too.
ENDS_OF_A_DEPARTED_CLIENT = (0, signal.SIGPIPE)
MiB = 1 << 20


def crlf(text):
    return text.replace(b"\n", b"\r\n")


class ServedGameTest(unittest.TestCase):

    def serve(self):
        return ServedGame(GAME, preload=FROZEN_CLOCK)

    def assertSameBytes(self, got, expected, what):
        parted = difference(bytes(got), expected)
        if parted:
            self.fail(f"{what}: {parted}")

    def assertPlaysToTheEnd(self, served, client, expected, what):
        """The client's game writes `expected` to the connection, closes it
        and exits 0."""
        pump([client], lambda: client.ended)
        game = served.game_of(client.sock)
        client.close()
        self.assertEqual(client.ended, "eof")
        self.assertSameBytes(client.received, expected, what)
        self.assertEqual(served.wait_for_ends([game]), {game: 0})

    def assertEachPlaysAsOnAPipe(self, cases, client_for, ends_with_farewell=False):
        """Each case's input, sent by the client that `client_for(served,
        typed)` makes, plays to the end as on a pipe, in one served game each."""
        with self.serve() as served:
            for name, typed in cases.items():
                with self.subTest(name):
                    expected = played_on_pipe(GAME, typed, FROZEN_CLOCK)
                    if ends_with_farewell:
                        self.assertTrue(expected.endswith(FAREWELL))
                    self.assertPlaysToTheEnd(served, client_for(served, typed), expected, name)
            self.assertNoGameLeft(served)

    def assertNoGameLeft(self, served):
        self.assertEqual(served.running_games(), [], "games still running")

    # ---- one player, as telnet and nc send

    def test_crlf_lines_get_the_output_of_a_pipe(self):
        cases = {
            "scripted session": scripted_game(SCRIPT_GENERATOR, 300, 11),
            # A word fails the read, which then discards the rest of its line,
            # the carriage return with it.
            "word at the combat menu": b"1\n1\n1\nflee now\n2\n0\n",
            "several numbers on one line": b"2 3 0\n",
        }
        self.assertEachPlaysAsOnAPipe(
            cases, lambda served, typed: Client(served.connect(), crlf(typed)))

    def test_half_closed_client_receives_every_line_to_the_farewell(self):
        cases = {
            "whole session": scripted_game(SCRIPT_GENERATOR, 100, 5),
            # Tough level, goblin, two hits of 7 against its 40: the input
            # ends in the middle of the fight.
            "input ending mid-fight": b"1\n3\n2\n3\n3\n",
            "nothing sent": b"",
        }
        self.assertEachPlaysAsOnAPipe(
            cases, lambda served, typed: Client(served.connect(), typed, half_close=True),
            ends_with_farewell=True)

    # ---- many players

    def test_256_clients_at_once_each_play_their_whole_session(self):
        players = 256
        scripts = [scripted_game(SCRIPT_GENERATOR, 40, seed) for seed in range(1, players + 1)]
        expected = [played_on_pipe(GAME, script, FROZEN_CLOCK) for script in scripts]
        self.assertEqual(len(set(expected)), players, "a mixed transcript could pass unseen")
        with self.serve() as served:
            clients = [Client(served.connect()) for _ in range(players)]
            try:
                # Every game has started and waits at its menu before anyone plays.
                pump(clients, lambda: all(len(c.received) >= len(MAIN_MENU) for c in clients))
                self.assertEqual(len(served.running_games()), players)
                for client, script in zip(clients, scripts):
                    client.queue(script)
                pump(clients, lambda: all(c.ended for c in clients))
                games = [served.game_of(c.sock) for c in clients]
            finally:
                for client in clients:
                    client.close()
            for player, client in enumerate(clients):
                self.assertEqual(client.ended, "eof", f"player {player}")
                self.assertSameBytes(client.received, expected[player], f"player {player}")
            self.assertEqual(set(served.wait_for_ends(games).values()), {0})
            self.assertNoGameLeft(served)

    # ---- players who go away

    def test_vanished_clients_games_end(self):
        at_the_combat_menu = b"1\n1\n4\n"  # easy, dragon: the fight waits for a choice
        long_session = scripted_game(SCRIPT_GENERATOR, 3000, 3)
        with self.serve() as served:
            vanished = []
            for leaving in ("FIN", "reset"):
                for moment in ("waiting at the combat menu", "while the game writes"):
                    typed = at_the_combat_menu if moment.startswith("waiting") else long_session
                    for _ in range(4):
                        # A small receive buffer keeps the long session from
                        # fitting in the sockets' buffers before it is cut.
                        client = Client(served.connect(receive_buffer=16384), typed)
                        if moment.startswith("waiting"):
                            pump([client], lambda c=client: c.received.endswith(COMBAT_MENU_END))
                        else:
                            pump([client], lambda c=client: len(c.received) >= 64 * 1024)
                        game = served.game_of(client.sock)
                        served.refresh()
                        self.assertFalse(served.has_ended(game), "the game ended before its client left")
                        if leaving == "reset":
                            client.reset_on_close()
                        else:
                            # The FIN goes out now; output still unread when it closes
                            # adds a reset.
                            client.sock.shutdown(socket.SHUT_WR)
                        client.close()
                        vanished.append((f"{leaving} {moment}", game))
            ends = served.wait_for_ends([game for _, game in vanished])
            for name, game in vanished:
                self.assertIn(ends[game], ENDS_OF_A_DEPARTED_CLIENT, name)
            self.assertNoGameLeft(served)

    def test_client_that_never_reads_blocks_its_game_without_spinning(self):
        # 20,000 turns write some 8 MB, far more than the sockets' buffers
        # hold (the sender's grows to 4 MiB at most by Linux's defaults); their
        # 47 KB of input fit in the game's receive buffer all the same.
        typed = scripted_game(SCRIPT_GENERATOR, 20000, 9)
        with self.serve() as served:
            client = Client(served.connect(receive_buffer=4096), typed, reads=False)
            try:
                pump([client], lambda: not client.wants_write())
                game = served.game_of(client.sock)
                self.wait_until_blocked(game)
                if WRITE_SYSCALL is not None:
                    self.assertEqual(blocked_call(game), (WRITE_SYSCALL, 1),
                                     "not waiting in a write to standard output")
                before = cpu_ticks(game)
                states = set()
                for _ in range(30):  # 3 seconds of looking at it
                    states.add(process_state(game))
                    time.sleep(0.1)
                used = cpu_ticks(game) - before
                served.refresh()
                self.assertFalse(served.has_ended(game), "the game ended instead of waiting")
                self.assertEqual(states, {"S"}, "the game did not sleep while blocked")
                # A game polling the socket would use most of the 300 ticks.
                self.assertLessEqual(used, 3, f"{used} clock ticks of CPU time while blocked")
            finally:
                client.close()  # with its input unread: a reset
            ends = served.wait_for_ends([game])
            self.assertIn(ends[game], ENDS_OF_A_DEPARTED_CLIENT)
            self.assertNoGameLeft(served)

    @staticmethod
    def wait_until_blocked(game, timeout=60):
        """Until the game sleeps and its CPU time has stood still for a
        second: it has filled the buffers and waits for the socket."""
        deadline = time.monotonic() + timeout
        last = cpu_ticks(game)
        while time.monotonic() < deadline:
            time.sleep(1)
            now = cpu_ticks(game)
            if now == last and process_state(game) == "S":
                return
            last = now
        raise AssertionError(f"game {game} still busy after {timeout} s")

    # ---- a flood beside a player

    def test_flood_of_64_mib_ends_its_game_while_a_game_beside_plays(self):
        bits = random.Random(20261222)
        blank_or_line_end = bytes(b" \n"[i % 2] for i in range(256))
        cases = {
            # A byte that is no digit fails the read at the main menu: 0, exit.
            "random bytes": (lambda: bits.randbytes(MiB), False),
            # Blanks separate numbers and end none: the game reads all 64 MiB,
            # and the end of input that follows ends it.
            "blanks and line ends":
                (lambda: bits.randbytes(MiB).translate(blank_or_line_end), True),
        }
        for name, (flood_piece, reads_it_all) in cases.items():
            with self.subTest(name), self.serve() as served:
                self.flood_beside_a_player(served, flood_piece, reads_it_all)
                self.assertNoGameLeft(served)

    def flood_beside_a_player(self, served, flood_piece, reads_it_all):
        total = 64 * MiB
        typed = scripted_game(SCRIPT_GENERATOR, 400, 21)
        expected = played_on_pipe(GAME, typed, FROZEN_CLOCK)
        lines = typed.splitlines(keepends=True)
        flood = Client(served.connect())
        player = Client(served.connect())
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
            # The flooded game ends by itself, its client still connected.
            self.assertEqual(served.wait_for_ends([flooded]), {flooded: 0})
            if reads_it_all:
                self.assertEqual(flood.sent, total)
                self.assertSameBytes(flood.received, MAIN_MENU + FAREWELL, "flooded game")
            else:
                self.assertLess(flood.sent, total, "the flooded game read all of it")
                self.assertTrue(flood.received.startswith(MAIN_MENU))
        finally:
            flood.close()
            player.close()
        self.assertEqual(player.ended, "eof")
        self.assertSameBytes(player.received, expected, "the player beside the flood")
        self.assertEqual(served.wait_for_ends([played]), {played: 0})


if __name__ == "__main__":
    unittest.main(argv=sys.argv)
