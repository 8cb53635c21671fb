"""The harness's command line, for the shell tests:

  python3 -m harness text NAME         a text of the game (kFarewellLine), or
                                       each line of a list of them (kMainMenu)
  python3 -m harness exec-start UNIT   the words of the unit's ExecStart=, one a line
  python3 -m harness syscall-filter UNIT
                                       the system calls that the unit's
                                       SystemCallFilter= lines allow, one a line

Run with PYTHONPATH=<source tree>/tests."""

import sys

from harness import texts, units
from harness.checks import HarnessError


def _text(name):
    value = texts.all_texts().get(name)
    if value is None:
        raise HarnessError(f"the game's sources declare no text {name}")
    return [value] if isinstance(value, str) else value


COMMANDS = {
    "text": _text,
    "exec-start": units.exec_start,
    "syscall-filter": lambda unit: sorted(units.allowed_syscalls(unit)),
}


def main(arguments):
    if len(arguments) != 2 or arguments[0] not in COMMANDS:
        print(__doc__, file=sys.stderr)
        return 2
    try:
        lines = COMMANDS[arguments[0]](arguments[1])
    except (HarnessError, OSError) as failure:
        print(f"harness {arguments[0]}: {failure}", file=sys.stderr)
        return 1
    sys.stdout.write("".join(f"{line}\n" for line in lines))
    return 0


sys.exit(main(sys.argv[1:]))
