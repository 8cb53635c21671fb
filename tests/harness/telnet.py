"""What a telnet client makes of the served game's bytes: the text it shows,
with the commands and the prompts taken out, and beside it the GMCP
messages, the prompts and the end-of-record marks, each where it came in the
text."""

import json

from harness.checks import HarnessError

IAC, SE, SB, WILL, WONT, DO, DONT, EOR = 255, 240, 250, 251, 252, 253, 254, 239
END_OF_RECORD, GMCP = 25, 201
# What every telnet connection opens with.
OFFERS = bytes([IAC, WILL, END_OF_RECORD, IAC, WILL, GMCP])
DO_BOTH = bytes([IAC, DO, END_OF_RECORD, IAC, DO, GMCP])
MARK = bytes([IAC, EOR])
# The prefix of the plain console's message lines (--vitals).
RECORD_SEPARATOR = b"\x1e"


class Shown:
    """A stream as a client reads it."""

    def __init__(self):
        self.text = bytearray()  # the text, line ends as sent
        self.commands = bytearray()  # every negotiation, as sent
        self.messages = []  # (where in the text, package, its object)
        self.marks = []  # where in the text each end-of-record mark came
        # (where in the text, the prompt, how many messages came before it):
        # what came between the last line end and a mark, which a client
        # takes out as the prompt
        self.prompts = []


def _message(payload):
    package, _, body = payload.decode("ascii").partition(" ")
    return package, json.loads(body)


def read_stream(received):
    """The text, negotiations, GMCP messages, prompts and marks in `received`."""
    shown = Shown()
    at = 0
    while at < len(received):
        byte = received[at]
        if byte != IAC:
            shown.text.append(byte)
            at += 1
            continue
        command = received[at + 1]
        if command == IAC:
            shown.text.append(IAC)
            at += 2
        elif command == EOR:
            line_start = shown.text.rfind(b"\n") + 1
            if line_start < len(shown.text):
                shown.prompts.append((line_start, bytes(shown.text[line_start:]),
                                      len(shown.messages)))
                del shown.text[line_start:]
            shown.marks.append(len(shown.text))
            at += 2
        elif command == SB:
            end = received.find(bytes([IAC, SE]), at)
            if received[at + 2] != GMCP or end < 0:
                raise HarnessError(f"a subnegotiation other than GMCP's: {received[at:at + 40]!r}")
            payload = received[at + 3:end].replace(bytes([IAC, IAC]), bytes([IAC]))
            shown.messages.append((len(shown.text), *_message(payload)))
            at = end + 2
        elif command in (WILL, WONT, DO, DONT):
            shown.commands += received[at:at + 3]
            at += 3
        else:
            raise HarnessError(f"an unexpected command {command} at {at}")
    shown.text = bytes(shown.text)
    shown.commands = bytes(shown.commands)
    return shown


def read_plain(received):
    """The text and the messages of the plain console with --vitals: a line
    that starts with RS is a message."""
    shown = Shown()
    for line in received.splitlines(keepends=True):
        if line.startswith(RECORD_SEPARATOR):
            shown.messages.append((len(shown.text), *_message(line[1:].rstrip(b"\n"))))
        else:
            shown.text += line
    shown.text = bytes(shown.text)
    return shown
