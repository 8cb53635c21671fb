"""The web service's games have the network port's limits: websocketd runs the
served game in its plain mode with an idle limit and a run limit, as the
unit's ExecStart= says (checked here), and each game ends by itself. With the
limits made a few seconds long: a client that sends nothing is warned, told
why, given the farewell and told why once more, and its WebSocket closes; a
client that keeps playing is stopped at the run limit, with a line that says
so, the farewell and the reason last. Every line is the game's own or the
served game's (each of those after a line end of its own: an empty message
first), one message each.

Usage: /usr/bin/python3 limits_test.py SERVED FROZEN_CLOCK PAGE_DIR UNIT OUT_DIR"""

import asyncio
import os
import re
import sys

from harness import texts
from harness.checks import HarnessError, fail
from harness.guard import ProcessGuard
from harness.pipe import STEP_SECONDS
from harness.units import websocketd_game
from harness.websocket_play import connect, is_side
from harness.websocketd import Bridge

import websockets  # present: harness.websocket_play fails clearly without it

IDLE_SECONDS = 4
RUN_SECONDS = 8
# A busy player's choices come this often, well within the idle limit's warning.
BUSY_EVERY_SECONDS = 0.5

IDLE_WARNING = (f"{texts.text('kIdleWarningOpening')}{IDLE_SECONDS // 2} seconds"
                f"{texts.text('kIdleWarningClosing')}")
IDLE_END = f"{texts.text('kIdleEndOpening')}{IDLE_SECONDS} seconds{texts.text('kIdleEndClosing')}"
RUN_END = f"{texts.text('kRunEndOpening')}{RUN_SECONDS} seconds{texts.text('kRunEndClosing')}"
IDLE_REASON = f"{texts.text('kIdleReasonOpening')}{IDLE_SECONDS} seconds{texts.text('kIdleReasonClosing')}"
RUN_REASON = f"{texts.text('kRunReasonOpening')}{RUN_SECONDS} seconds{texts.text('kRunReasonClosing')}"


def short_limits(unit):
    """The unit's options for its games, with the limits made short; fails
    unless the unit gives the plain mode and both limits, in whole seconds
    (the same as the telnet service's: network.units)."""
    _, *options = websocketd_game(unit)
    for wanted in ("--plain", "--vitals"):
        if wanted not in options:
            fail(f"the web service's games are not run with {wanted}: {options}")
    limits = {"--idle-limit=": IDLE_SECONDS, "--run-limit=": RUN_SECONDS}
    for name in limits:
        if len([word for word in options if re.fullmatch(f"{name}[1-9][0-9]*", word)]) != 1:
            fail(f"the web service's games are not run with one {name}SECONDS: {options}")
    return [next((f"{name}{value}" for name, value in limits.items() if word.startswith(name)),
                 word) for word in options]


async def receive_to_the_end(client):
    """Every line until websocketd drops the connection."""
    lines = []
    try:
        async for line in client:
            if not is_side(line):
                lines.append(line)
    except websockets.ConnectionClosed:
        pass  # websocketd ends the connection without a closing handshake
    return lines


async def silent(bridge):
    lines = await receive_to_the_end(await connect(bridge))
    expected = [*texts.MAIN_MENU_LINES, "", IDLE_WARNING, "", IDLE_END, "", texts.FAREWELL_LINE,
                "", IDLE_REASON]
    if lines != expected:
        raise HarnessError(f"a silent player got {lines!r}, not {expected!r}")


async def busy(bridge):
    client = await connect(bridge)
    receiving = asyncio.ensure_future(receive_to_the_end(client))
    sent = 0
    while not receiving.done() and sent < 4 * RUN_SECONDS / BUSY_EVERY_SECONDS:
        await client.send("2")
        sent += 1
        await asyncio.sleep(BUSY_EVERY_SECONDS)
    lines = await asyncio.wait_for(receiving, STEP_SECONDS)
    if IDLE_WARNING in lines or lines.count(RUN_END) != 1:
        raise HarnessError(f"a busy player was not stopped once at the run limit: {lines[-12:]!r}")
    after = lines[lines.index(RUN_END) + 1:]
    if after[-3:] != [texts.FAREWELL_LINE, "", RUN_REASON] or RUN_END in after:
        raise HarnessError(f"the game did not wind down to its farewell and the reason: {after!r}")


def main():
    if len(sys.argv) != 6:
        fail(__doc__)
    served, clock, page_dir, unit, out_dir = sys.argv[1:]
    os.makedirs(out_dir, exist_ok=True)
    guard = ProcessGuard(limit_seconds=120)
    bridge = None
    try:
        bridge = Bridge(served, clock, page_dir, unit, max_games=4,
                        log_path=os.path.join(out_dir, "websocketd-limits.log"),
                        game_options=short_limits(unit))
        asyncio.run(asyncio.wait_for(silent(bridge), STEP_SECONDS * 3))
        print(f"silent for {IDLE_SECONDS} s: the warning, the limit's line, the farewell, closed")
        asyncio.run(asyncio.wait_for(busy(bridge), STEP_SECONDS * 3))
        print(f"busy for {RUN_SECONDS} s: the run limit's line, the farewell, closed")
        if running := bridge.games_left():
            fail(f"games still running after their limits: {running}")
    except (HarnessError, asyncio.TimeoutError) as error:
        fail(f"{error or 'a game did not end in time'}\n--- bridge log (end):\n"
             f"{bridge.log_text()[-2000:] if bridge else ''}")
    finally:
        if bridge is not None:
            bridge.stop()
        left = guard.sweep()
    if left:
        fail(f"processes were left running and had to be killed: {left}")


if __name__ == "__main__":
    main()
