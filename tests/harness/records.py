"""The served game's record as a page keeps it (see src/served/game_record.h):
put together from the side lines of a resumable plain connection, and the
first line that picks its game up again on a new one."""

SIDE_MARK = b"\x1e"
RECORD = b"Game.Record "
RESUME = "Game.Resume"
RESUMED = SIDE_MARK + b"Game.Resumed {}\n"
REFUSED = SIDE_MARK + b"Game.Refused {}\n"
OWN_LINE = SIDE_MARK + b'Served.Line {"bytes":'
# The longest record a new process takes back.
RECORD_CAPACITY = 64 * 1024
# How many of the screen's last bytes the first line's hash covers.
HASH_WINDOW = 4096


def fnv1a(data):
    """FNV-1a over 32 bits, the page's hash of the game's bytes."""
    value = 2166136261
    for byte in data:
        value = ((value ^ byte) * 16777619) & 0xFFFFFFFF
    return value


def record_of(side_lines):
    """The record that a connection's side lines (each whole, RS first,
    its LF last) have sent, in their order."""
    return "".join(line[1 + len(RECORD):-1].decode("ascii") for line in side_lines
                   if line.startswith(SIDE_MARK + RECORD))


def resume_line(record, shown, hash_of=None):
    """The first line that picks up the game of `record` whose screen shows
    the game's bytes `shown` (its last HASH_WINDOW hashed, or those of
    `hash_of` if given), as websocketd hands the page's message to the game:
    with a line end."""
    digest = fnv1a((shown if hash_of is None else hash_of)[-HASH_WINDOW:])
    return f"\x1e{RESUME} {len(shown)} {digest:08x} {record}\n".encode("ascii")


def starts(record):
    """A record's start, in calendar seconds."""
    return int(record.split(":")[1])


def turns_of(record):
    """How many lines of input a record holds."""
    return record.split(":", 2)[2].count(".")
