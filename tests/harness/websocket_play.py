"""Players in a browser's place: WebSocket clients of the game behind
websocketd, one message a line, as the page sends and receives them."""

import asyncio

from harness.checks import fail
from harness.pipe import STEP_SECONDS, scripted_game

try:
    import websockets
except ImportError:
    fail("websockets is missing: run .ci/install-tools "
         "(Debian's python3-websockets, for /usr/bin/python3)")

# The origin of another site's page, which the service refuses.
FOREIGN_ORIGIN = "http://games.example"

# The served game's vitals go beside its text as lines that begin with RS,
# each a message of its own; the game's own lines never begin so.
SIDE_MARK = "\x1e"


def is_side(message):
    return message.startswith(SIDE_MARK)


async def next_line(client):
    """The game's next line, past the side messages before it."""
    while is_side(message := await client.recv()):
        pass
    return message


def script_messages(generator, turns, seed):
    """The benchmark's scripted session as the page would send it: one
    message a line, without the line end, which websocketd adds."""
    lines = scripted_game(generator, turns, seed).decode().split("\n")
    if lines[-1] == "":
        lines.pop()
    return lines


async def connect(bridge, origin=None, open_timeout=STEP_SECONDS):
    """A WebSocket connection to the bridge's game, from the page's own
    origin unless another is given; no cap on what it may receive."""
    return await websockets.connect(bridge.ws_url, origin=origin or bridge.origin,
                                    max_size=None, max_queue=None,
                                    open_timeout=open_timeout, close_timeout=1)


async def refused_with(bridge, origin):
    """The HTTP status that refuses an upgrade, or None if it was accepted."""
    try:
        client = await connect(bridge, origin)
    except websockets.InvalidStatusCode as refusal:
        return refusal.status_code
    await client.close()
    return None


async def play(client, messages, received=None):
    """Sends every message while reading the game's lines, until the game
    ends and websocketd drops the connection; the lines received (appended
    to `received`, if given), without the side messages."""
    received = [] if received is None else received

    async def send_all():
        for message in messages:
            await client.send(message)

    async def receive_all():
        try:
            async for line in client:
                if not is_side(line):
                    received.append(line)
        except websockets.ConnectionClosed:
            pass  # websocketd ends the connection without a closing handshake

    await asyncio.gather(send_all(), receive_all())
    return received
