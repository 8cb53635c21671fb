"""Fifty WebSocket clients at once through websocketd, each playing a whole
scripted session of its own (the benchmark's scripts, a different seed each,
so that no two transcripts are alike). Every client must get exactly what its
script gets from the game on a pipe, farewell last, and none another's lines.
Meanwhile the bridge's guards hold: with all fifty games running, one more
connection is refused (the cap), and so is one from another site's page.
Last, a client vanishes mid-fight: its game ends.

Usage: /usr/bin/python3 many_clients_test.py GAME FROZEN_CLOCK SCRIPT_GENERATOR PAGE_DIR UNIT OUT_DIR"""

import asyncio
import os
import subprocess
import sys
import time

from web_support import STEP_SECONDS, Bridge, ProcessGuard, fail, pipe_transcript

try:
    import websockets
except ImportError:
    fail("websockets is missing: run .ci/install-tools (Debian's python3-websockets, for /usr/bin/python3)")

CLIENTS = 50
TURNS = 150
FAREWELL = "Perhaps I might find braver warriors elsewhere..."
WHOLE_RUN_SECONDS = 120


def script_messages(generator, seed):
    """The script as the page would send it: one message a line, without the
    line end, which websocketd adds."""
    text = subprocess.run([generator, str(TURNS), str(seed)], stdout=subprocess.PIPE, check=True, timeout=60).stdout
    lines = text.decode().split("\n")
    if lines[-1] == "":
        lines.pop()
    return lines


async def connect(bridge, origin):
    return await websockets.connect(bridge.ws_url, origin=origin, max_size=None, max_queue=None,
                                    open_timeout=STEP_SECONDS, close_timeout=1)


async def refused_with(bridge, origin):
    """The HTTP status that refuses an upgrade, or None if it was accepted."""
    try:
        client = await connect(bridge, origin)
    except websockets.InvalidStatusCode as refusal:
        return refusal.status_code
    await client.close()
    return None


async def play(client, messages):
    """Sends the script while reading the game's lines, until the game ends
    and websocketd drops the connection."""
    received = []

    async def send_all():
        for message in messages:
            await client.send(message)

    async def receive_all():
        try:
            async for line in client:
                received.append(line)
        except websockets.ConnectionClosed:
            pass  # websocketd ends the connection without a closing handshake

    await asyncio.gather(send_all(), receive_all())
    return received


class Failure(Exception):
    pass


async def run(bridge, scripts, expected):
    # websocketd checks the cap before the origin, so the origin goes first,
    # with no game running.
    status = await refused_with(bridge, "http://games.example")
    if status != 403:
        raise Failure(f"a connection from another origin got {status}, not 403")
    clients = await asyncio.gather(*(connect(bridge, bridge.origin) for _ in scripts))
    # Every game has started once its first line has arrived: a game is
    # running for each of the fifty connections.
    first_lines = await asyncio.gather(*(client.recv() for client in clients))
    if any(line != "" for line in first_lines):
        raise Failure(f"a game's first line is not the blank one: {first_lines!r}")
    status = await refused_with(bridge, bridge.origin)
    if status != 429:
        raise Failure(f"with {CLIENTS} games running, one more connection got {status}, not 429 (the cap)")

    transcripts = await asyncio.gather(*(play(client, messages) for client, messages in zip(clients, scripts)))
    for index, (lines, want) in enumerate(zip(transcripts, expected)):
        got = "".join(f"{line}\n" for line in [first_lines[index], *lines]).encode()
        if got != want:
            at = next((i for i, (a, b) in enumerate(zip(got, want)) if a != b), min(len(got), len(want)))
            raise Failure(f"client {index} got {len(got)} bytes, the pipe {len(want)}; first difference at byte {at}:\n"
                 f"got  {got[max(0, at - 80):at + 80]!r}\nwant {want[max(0, at - 80):at + 80]!r}")
        if lines[-1] != FAREWELL:
            raise Failure(f"client {index}'s last line is {lines[-1]!r}, not the farewell")


async def vanish_mid_fight(bridge):
    """A client that goes away in the middle of a fight, without a closing
    handshake: websocketd closes the game's input, and the game ends."""
    client = await connect(bridge, bridge.origin)
    for line in ["1", "1", "1", "3"]:
        await client.send(line)
    lines = []
    while "Make your choice: " not in lines or lines[-1] != "":
        lines.append(await client.recv())
    client.transport.abort()


def main():
    if len(sys.argv) != 7:
        fail(__doc__)
    game, clock, generator, page_dir, unit, out_dir = sys.argv[1:]
    os.makedirs(out_dir, exist_ok=True)
    guard = ProcessGuard(limit_seconds=WHOLE_RUN_SECONDS + 60)
    bridge = None
    failure = None
    try:
        scripts = [script_messages(generator, seed) for seed in range(1, CLIENTS + 1)]
        expected = [pipe_transcript(game, clock, "".join(f"{m}\n" for m in messages).encode()) for messages in scripts]
        if len(set(expected)) != CLIENTS:
            fail("two scripts give the same transcript, so a mix-up could go unseen")
        bridge = Bridge(game, clock, page_dir, unit, max_games=CLIENTS,
                        log_path=os.path.join(out_dir, "websocketd-many-clients.log"))
        started = time.monotonic()
        asyncio.run(asyncio.wait_for(run(bridge, scripts, expected), WHOLE_RUN_SECONDS))
        elapsed = time.monotonic() - started
        # Each game ends by itself after its farewell; none is left behind.
        deadline = time.monotonic() + STEP_SECONDS
        while bridge.games() and time.monotonic() < deadline:
            time.sleep(0.01)
        if bridge.games():
            fail(f"games still running after every session ended: {bridge.games()}")
        asyncio.run(asyncio.wait_for(vanish_mid_fight(bridge), STEP_SECONDS))
        deadline = time.monotonic() + STEP_SECONDS
        while bridge.games() and time.monotonic() < deadline:
            time.sleep(0.01)
        if bridge.games():
            fail(f"the game of a client that vanished mid-fight still runs: {bridge.games()}")
    except asyncio.TimeoutError:
        failure = f"the sessions did not all end within {WHOLE_RUN_SECONDS} s"
    except Failure as error:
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
    print(f"{CLIENTS} clients at once, {TURNS} turns each ({sizes[0]} to {sizes[-1]} bytes): every transcript "
          f"as on a pipe, farewell last; the {CLIENTS + 1}st refused (429), another origin refused (403); "
          f"{elapsed:.1f} s; a client gone mid-fight ends its game")


if __name__ == "__main__":
    main()
