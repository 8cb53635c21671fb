"""Fifty WebSocket clients at once through websocketd, each playing a whole
scripted session of its own (the benchmark's scripts, a different seed each,
so that no two transcripts are alike). Every client must get exactly what its
script gets from the game on a pipe, farewell last, and none another's lines.
Meanwhile the bridge's guards hold: with all fifty games running, one more
connection is refused (the cap), and so is one from another site's page.
Last, a client vanishes mid-fight: its game ends.

The bare game on a pipe gives the lines expected; websocketd runs the served
game as the service does.

Usage: /usr/bin/python3 many_clients_test.py GAME SERVED FROZEN_CLOCK SCRIPT_GENERATOR PAGE_DIR UNIT OUT_DIR"""

import asyncio
import os
import sys
import time

from harness import texts
from harness.checks import HarnessError, difference, fail
from harness.guard import ProcessGuard
from harness.pipe import STEP_SECONDS, played_on_pipe
from harness.websocket_play import FOREIGN_ORIGIN, connect, next_line, play, refused_with, script_messages
from harness.websocketd import Bridge

CLIENTS = 50
TURNS = 150
WHOLE_RUN_SECONDS = 120


class Failure(Exception):
    pass


async def run(bridge, scripts, expected):
    # websocketd checks the cap before the origin, so the origin goes first,
    # with no game running.
    status = await refused_with(bridge, FOREIGN_ORIGIN)
    if status != 403:
        raise Failure(f"a connection from another origin got {status}, not 403")
    clients = await asyncio.gather(*(connect(bridge) for _ in scripts))
    # Every game has started once its first line has arrived: a game is
    # running for each of the fifty connections.
    first_lines = await asyncio.gather(*(next_line(client) for client in clients))
    if any(line != "" for line in first_lines):
        raise Failure(f"a game's first line is not the blank one: {first_lines!r}")
    status = await refused_with(bridge, bridge.origin)
    if status != 429:
        raise Failure(f"with {CLIENTS} games running, one more connection got {status}, "
                      "not 429 (the cap)")

    transcripts = await asyncio.gather(*(play(client, messages)
                                         for client, messages in zip(clients, scripts)))
    for index, (lines, want) in enumerate(zip(transcripts, expected)):
        got = texts.written(first_lines[index], *lines).encode()
        parted = difference(got, want)
        if parted:
            raise Failure(f"client {index} got other bytes than the pipe: {parted}")
        if lines[-1] != texts.FAREWELL_LINE:
            raise Failure(f"client {index}'s last line is {lines[-1]!r}, not the farewell")


async def vanish_mid_fight(bridge):
    """A client that goes away in the middle of a fight, without a closing
    handshake: websocketd closes the game's input, and the game ends."""
    client = await connect(bridge)
    for line in ["1", "1", "1", "3"]:
        await client.send(line)
    lines = []
    while texts.lines("kCombatMenu")[0] not in lines or lines[-1] != "":
        lines.append(await next_line(client))
    client.transport.abort()


def main():
    if len(sys.argv) != 8:
        fail(__doc__)
    game, served, clock, generator, page_dir, unit, out_dir = sys.argv[1:]
    os.makedirs(out_dir, exist_ok=True)
    guard = ProcessGuard(limit_seconds=WHOLE_RUN_SECONDS + 60)
    bridge = None
    failure = None
    try:
        scripts = [script_messages(generator, TURNS, seed) for seed in range(1, CLIENTS + 1)]
        expected = [played_on_pipe(game, texts.written(*messages).encode(), clock)
                    for messages in scripts]
        if len(set(expected)) != CLIENTS:
            fail("two scripts give the same transcript, so a mix-up could go unseen")
        bridge = Bridge(served, clock, page_dir, unit, max_games=CLIENTS,
                        log_path=os.path.join(out_dir, "websocketd-many-clients.log"))
        started = time.monotonic()
        asyncio.run(asyncio.wait_for(run(bridge, scripts, expected), WHOLE_RUN_SECONDS))
        elapsed = time.monotonic() - started
        # Each game ends by itself after its farewell; none is left behind.
        if running := bridge.games_left():
            fail(f"games still running after every session ended: {running}")
        asyncio.run(asyncio.wait_for(vanish_mid_fight(bridge), STEP_SECONDS))
        if running := bridge.games_left():
            fail(f"the game of a client that vanished mid-fight still runs: {running}")
    except asyncio.TimeoutError:
        failure = f"the sessions did not all end within {WHOLE_RUN_SECONDS} s"
    except (Failure, HarnessError) as error:
        failure = str(error)
    finally:
        if bridge is not None:
            bridge.stop()
        left = guard.sweep()
    if failure is not None:
        fail(f"{failure}\n--- bridge log (end):\n{bridge.log_text()[-2000:] if bridge else ''}")
    if left:
        fail(f"processes were left running and had to be killed: {left}")
    sizes = sorted(len(transcript) for transcript in expected)
    print(f"{CLIENTS} clients at once, {TURNS} turns each ({sizes[0]} to {sizes[-1]} bytes): "
          f"every transcript as on a pipe, farewell last; the {CLIENTS + 1}st refused (429), "
          f"another origin refused (403); {elapsed:.1f} s; a client gone mid-fight ends its game")


if __name__ == "__main__":
    main()
