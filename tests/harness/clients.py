"""Clients of a served game on TCP, driven without blocking: many at once by
pump(), or one talked to step by step. What each sent, what it received, and
how its connection ended."""

import selectors
import socket
import struct
import time

from harness import texts
from harness.checks import GUARD_SECONDS, HarnessError

# The game's screens as they leave on a connection (bytes).
MAIN_MENU = texts.MAIN_MENU.encode()
FAREWELL = texts.FAREWELL.encode()
PROMPT_ENDS = tuple(end.encode() for end in texts.PROMPT_ENDS)
# What begins each line of the served game's own beside the game's (--vitals):
# ASCII RS, which the game never writes.
SIDE_MARK = b"\x1e"


def game_text(data):
    """`data` less the served game's side lines: the game's bytes alone."""
    return b"".join(line for line in data.splitlines(keepends=True) if not line.startswith(SIDE_MARK))


class Client:
    """One connection driven without blocking: input still to send, output
    received so far, and how the connection ended. Many are driven together
    by pump(); one alone can also be talked to step by step (read_until,
    read_to_end), which pumps it meanwhile."""

    def __init__(self, sock, to_send=b"", half_close=False, reads=True, side_lines=False):
        """side_lines: the connection carries lines of the served game's own
        beside the game's (--vitals: each begins with SIDE_MARK); they go to
        `side`, one a line, and `received` holds the game's bytes alone."""
        sock.setblocking(False)
        self.sock = sock
        self.reads = reads  # a client that never reads leaves it all queued
        self.to_send = memoryview(bytes(to_send))
        self.half_close = half_close  # shut the sending side once all is sent
        self.received = bytearray()
        self.side_lines = side_lines
        self.side = []  # the side lines, each whole with its LF
        self._side_line = None  # the side line coming in; None at a line's start
        self._in_text = False  # within a line of the game's
        self.ended = None  # "eof", or the error that ended the connection
        self.send_error = None
        self.sent = 0
        self.dirty = True  # its events to watch may have changed
        if half_close and not self.to_send:
            sock.shutdown(socket.SHUT_WR)

    def queue(self, data):
        self.to_send = memoryview(bytes(self.to_send) + data)
        self.dirty = True

    def wants_write(self):
        return self.send_error is None and self.ended is None and len(self.to_send) > 0

    def on_writable(self):
        try:
            sent = self.sock.send(self.to_send[:1 << 16])
        except BlockingIOError:
            return
        except (BrokenPipeError, ConnectionResetError) as error:
            self.send_error = type(error).__name__
            return
        self.to_send = self.to_send[sent:]
        self.sent += sent
        if not self.to_send and self.half_close:
            self.sock.shutdown(socket.SHUT_WR)

    def on_readable(self):
        try:
            data = self.sock.recv(1 << 16)
        except BlockingIOError:
            return
        except ConnectionResetError:
            self.ended = "reset"
            return
        if data:
            self._take(data)
        else:
            self.ended = "eof"

    def _take(self, data):
        if not self.side_lines:
            self.received += data
            return
        at = 0
        while at < len(data):
            if self._side_line is None and not self._in_text:  # a line begins
                if data[at] == SIDE_MARK[0]:
                    self._side_line = bytearray()
                else:
                    self._in_text = True
            end = data.find(b"\n", at)
            stop = len(data) if end < 0 else end + 1
            if self._side_line is not None:
                self._side_line += data[at:stop]
            else:
                self.received += data[at:stop]
            if end >= 0:
                if self._side_line is not None:
                    self.side.append(bytes(self._side_line))
                self._side_line, self._in_text = None, False
            at = stop

    def finish_sending(self):
        """Shuts the sending side once all that is queued has gone (now, if
        nothing is left)."""
        self.half_close = True
        self.dirty = True
        if not self.to_send:
            self.sock.shutdown(socket.SHUT_WR)

    def read_until(self, marker, start=0, timeout=GUARD_SECONDS):
        """Sends what is queued and receives until `marker` has arrived at or
        after `start` in what was received; returns where it ends there."""
        try:
            pump([self], lambda: self.received.find(marker, start) >= 0 or self.ended is not None,
                 timeout)
        except HarnessError as error:
            raise HarnessError(f"{marker[:80]!r} did not arrive: {error}; {self._what_came()}") \
                from None
        found = self.received.find(marker, start)
        if found < 0:
            raise HarnessError(f"{marker[:80]!r} did not arrive before the connection ended "
                               f"({self.ended}); {self._what_came()}")
        return found + len(marker)

    def read_to_end(self, timeout=GUARD_SECONDS):
        """Sends what is queued and receives until the other side closes the
        connection; everything received. A reset fails."""
        try:
            pump([self], lambda: self.ended is not None, timeout)
        except HarnessError as error:
            raise HarnessError(f"the connection stays open: {error}; {self._what_came()}") \
                from None
        if self.ended != "eof":
            raise HarnessError(f"the connection ended by a {self.ended}; {self._what_came()}")
        return bytes(self.received)

    def _what_came(self):
        return (f"received {len(self.received)} bytes, ending {bytes(self.received[-300:])!r}"
                + (f"; sending failed: {self.send_error}" if self.send_error else ""))

    def reset_on_close(self):
        """Makes close() send a reset instead of a FIN."""
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))

    def close(self):
        self.sock.close()


def pump(clients, until, timeout=GUARD_SECONDS, on_progress=None):
    """Sends and receives for every client until `until()` holds; every
    client's socket is watched, those with input left for writing too."""
    selector = selectors.DefaultSelector()
    try:
        registered = {}
        deadline = time.monotonic() + timeout
        for client in clients:
            client.dirty = True
        while not until():
            for client in clients:
                if not client.dirty:
                    continue
                client.dirty = False
                events = 0
                if client.ended is None and client.reads:
                    events |= selectors.EVENT_READ
                if client.wants_write():
                    events |= selectors.EVENT_WRITE
                known = registered.get(client, 0)
                if events != known:
                    if known:
                        selector.unregister(client.sock)
                    if events:
                        selector.register(client.sock, events, client)
                    registered[client] = events
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise HarnessError(f"gave up after {timeout} s of talking to {len(clients)} clients")
            if not any(registered.values()):  # nothing left that could change
                raise HarnessError("every connection has ended, and the awaited state never came")
            for key, events in selector.select(min(remaining, 0.5)):
                key.data.dirty = True
                if events & selectors.EVENT_READ:
                    key.data.on_readable()
                if events & selectors.EVENT_WRITE:
                    key.data.on_writable()
            if on_progress is not None:
                on_progress()
    finally:
        selector.close()
