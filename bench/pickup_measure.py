"""A game picked up again by its record, through websocketd run with the
options of mud-battle-web.service on 127.0.0.1 and a free port, on the real
clock: for games of each number of combat turns, the time from the link's
return (a new WebSocket opened) to the answer that the game is picked up,
and on to the answer of the next choice, against a fresh game's connect to
its whole main menu, all alternated round by round. Each game's record and
screen are what a page holds after playing its scripted session but the
last line, on a pipe to the served game as the web unit runs it, three
ways: all at once, every roll within one second (the reseeds' best case,
each seed the last one again); a line every 3 s on faketime's clock, as a
quick player types, the rolls of one turn within its second; and on
faketime's clock run 100,000 times as fast, every roll a second of its own
(the reseeds' worst). The record's size per turn is
given with them.

  PYTHONPATH=tests /usr/bin/python3 bench/pickup_measure.py BUILD_DIR ROUNDS TURNS...

Run by `bench/run pickup`."""

import asyncio
import contextlib
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from harness import proc, records, texts
from harness.figures import percentile
from harness.guard import ProcessGuard
from harness.pipe import scripted_game
from harness.units import websocketd_game
from harness.websocket_play import connect
from harness.websocketd import Bridge

MENU_END = texts.MAIN_MENU_LINES[-1]
RESUMED = records.RESUMED.decode().rstrip("\n")
# The next choice after a pick-up: the status, answered whatever the screen
# (a fight's combat menu or the main menu), ending at a menu's last line.
NEXT_CHOICE = "2"
MENU_ENDS = (MENU_END, texts.COMBAT_MENU_LINES[-2])


# faketime's library: its clock for a game whose every roll has a second of
# its own (run 100,000 times as fast, a turn takes seconds), and a clock
# file that a line at a time moves on, frozen in between.
FAKETIME = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"
ROLLS_APART = {"LD_PRELOAD": FAKETIME, "FAKETIME": "+0 x100000", "FAKETIME_DONT_FAKE_MONOTONIC": "1"}
SECONDS_A_LINE = 3
# How each game is played: its clock, and the seconds between its lines (0:
# all sent at once).
WAYS = {"at once": ({}, 0), "3 s a line": (None, SECONDS_A_LINE), "rolls apart": (ROLLS_APART, 0)}


def wait_for_input(game, written, what):
    """Reads what the game writes until it has read all that was sent and
    waits in poll for more, with nothing more to write (twice in a row, a
    little apart)."""
    deadline = time.monotonic() + 60
    calm = 0
    while calm < 2:
        if time.monotonic() > deadline or game.poll() is not None:
            sys.exit(f"{what} did not come to wait for its next line")
        time.sleep(0.002)
        had = len(written)
        with contextlib.suppress(BlockingIOError):
            while chunk := os.read(game.stdout.fileno(), 1 << 16):
                written += chunk
        waiting = (proc.process_state(game.pid) == "S" and proc.unread_bytes(game.stdin.fileno()) == 0
                   and (proc.blocked_call(game.pid) or (None,))[0] == proc.POLL_SYSCALL)
        calm = calm + 1 if waiting and len(written) == had else 0


def held_game(served, options, generator, turns, way, folder):
    """The record and the screen of a game of `turns` combat turns, as a page
    has them after sending all of its scripted session but its last line,
    played `way` (WAYS)."""
    environment, seconds = WAYS[way]
    lines = scripted_game(generator, turns, 1).decode().split("\n")[:-2]
    clock = os.path.join(folder, "clock")
    second = int(time.time())
    if environment is None:
        environment = {"LD_PRELOAD": FAKETIME, "FAKETIME_TIMESTAMP_FILE": clock, "FAKETIME_NO_CACHE": "1",
                       "FAKETIME_DONT_FAKE_MONOTONIC": "1"}
    game = subprocess.Popen([served, *options], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=environment)
    os.set_blocking(game.stdout.fileno(), False)
    written = bytearray()
    for sent in ([lines] if seconds == 0 else [[line] for line in lines]):
        with open(clock, "w", encoding="ascii") as frozen:
            frozen.write(time.strftime("%Y-%m-%d %H:%M:%S\n", time.gmtime(second)))
        second += seconds
        game.stdin.write("".join(f"{line}\n" for line in sent).encode())
        game.stdin.flush()
        wait_for_input(game, written, f"the game of {turns} turns, {way}")
    game.kill()
    game.wait()
    side = [line + b"\n" for line in bytes(written).split(b"\n") if line.startswith(b"\x1e")]
    return records.record_of(side), screen_of(written)


def screen_of(written):
    """The game's text of what the served game wrote: its side lines left out."""
    return b"".join(line for line in bytes(written).splitlines(keepends=True) if not line.startswith(b"\x1e"))


async def fresh(bridge):
    started = time.monotonic()
    client = await connect(bridge)
    async for message in client:
        if message == MENU_END:
            break
    menu = time.monotonic() - started
    await client.close()
    return menu


async def picked_up(bridge, line):
    started = time.monotonic()
    client = await connect(bridge)
    await client.send(line)
    async for message in client:
        if message == RESUMED:
            break
        if message.startswith("\x1eGame.Refused"):
            raise SystemExit("a record the game wrote was refused")
    resumed = time.monotonic()
    await client.send(NEXT_CHOICE)
    async for message in client:
        if message in MENU_ENDS:
            break
    answered = time.monotonic()
    await client.close()
    return resumed - started, answered - started


def summary(values):
    return f"median {statistics.median(values) * 1e3:6.2f} ms, p99 {percentile(values, 0.99) * 1e3:6.2f} ms"


async def measure(bridge, games, rounds):
    menus, resumed, answered = [], {turns: [] for turns in games}, {turns: [] for turns in games}
    for _ in range(rounds):
        menus.append(await fresh(bridge))
        for turns, (line, _) in games.items():
            back, answer = await picked_up(bridge, line)
            resumed[turns].append(back)
            answered[turns].append(answer)
    return menus, resumed, answered


def main():
    if len(sys.argv) < 4:
        sys.exit(__doc__)
    build, rounds, *turn_counts = sys.argv[1:]
    served = os.path.join(build, "mud-battle-telnet")
    unit = os.path.join(build, "systemd", "mud-battle-web.service")
    generator = os.path.join(build, "bench", "mud_battle_bench_script")
    page_dir = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "web")
    _, *options = websocketd_game(unit)
    guard = ProcessGuard(limit_seconds=600)
    folder = tempfile.mkdtemp(prefix="mud-battle-pickup-")
    games = {}
    for turns in map(int, turn_counts):
        for way in WAYS:
            record, screen = held_game(served, options, generator, turns, way, folder)
            games[f"{turns:5} turns, {way:11}"] = (records.resume_line(record, screen).decode().rstrip("\n"), record)
            print(f"a game of {turns:5} turns, {way:11}: a record of {len(record):6} bytes, "
                  f"{len(record) / turns:5.2f} bytes a turn; its screen {len(screen)} bytes")
    bridge = Bridge(served, None, page_dir, unit, max_games=16)
    try:
        menus, resumed, answered = asyncio.run(measure(bridge, games, int(rounds)))
    finally:
        bridge.stop()
        left = guard.sweep()
        shutil.rmtree(folder, ignore_errors=True)
    if left:
        sys.exit(f"processes were left running: {left}")
    base = statistics.median(menus)
    print(f"a fresh game, connect to its whole menu ({rounds} rounds): {summary(menus)}")
    for turns in games:
        back, answer = statistics.median(resumed[turns]), statistics.median(answered[turns])
        print(f"picked up after {turns}: connect to picked up {summary(resumed[turns])} "
              f"({back / base:.2f}x the fresh menu); to the next choice's answer "
              f"{summary(answered[turns])} ({answer / base:.2f}x)")


if __name__ == "__main__":
    main()
