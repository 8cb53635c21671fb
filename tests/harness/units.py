"""What the tests read from the built systemd units: a setting's values, the
words of ExecStart=, the command line to run from the build tree instead of
the installed one, the options the web service passes websocketd and the
command it runs for each game (from the build tree too), and the
system calls that SystemCallFilter= allows, as systemd-analyze expands them."""

import os
import shlex
import subprocess

from harness.checks import GUARD_SECONDS, HarnessError


def settings(unit_path, key):
    """The values of every `key=` line of the unit, in order."""
    with open(unit_path, encoding="utf-8") as unit:
        return [line.split("=", 1)[1].strip() for line in unit if line.startswith(f"{key}=")]


def exec_start(unit_path):
    """The words of the unit's one ExecStart= line, split as systemd splits
    them (quotes and backslashes)."""
    lines = settings(unit_path, "ExecStart")
    if len(lines) != 1:
        raise HarnessError(f"{unit_path}: {len(lines)} ExecStart= lines, not one")
    words = shlex.split(lines[0])
    if not words:
        raise HarnessError(f"{unit_path}: ExecStart= is empty")
    return words


def service_command(unit_path, built_programs):
    """The command line of the unit's ExecStart=, to run from the build tree:
    each installed program it names becomes the built program of the same
    file name, and every other word stays as it stands, so that the tests
    serve what the service runs. What would not run here as systemd runs it
    fails instead: a prefix such as "-" or "+", a variable or a specifier, a
    program that was not built, or a built one that the line leaves out."""
    words = exec_start(unit_path)
    if not words[0].startswith("/"):
        raise HarnessError(f"{unit_path}: ExecStart= does not begin with a program's path")
    if any("$" in word or "%" in word for word in words):
        raise HarnessError(f"{unit_path}: ExecStart= holds a variable or a specifier")
    built = {os.path.basename(path): path for path in built_programs}
    installed = [word for word in words if word.startswith("/")]
    unknown = [word for word in installed if os.path.basename(word) not in built]
    if unknown:
        raise HarnessError(f"{unit_path}: ExecStart= names {unknown}, which is not built here")
    left_out = set(built) - {os.path.basename(word) for word in installed}
    if left_out:
        raise HarnessError(f"{unit_path}: ExecStart= does not name {sorted(left_out)}")
    return [built[os.path.basename(word)] if word.startswith("/") else word for word in words]


# The options of the web service that a test sets itself: where it listens,
# its cap, the page's folder and the environment handed to the game.
_OWN_OPTIONS = ("--port=", "--maxforks=", "--staticdir=", "--passenv=", "--address=")


def _game_at(words):
    """Where the command of the game starts among websocketd's words: at the
    first word after the program that is not one of its options."""
    return next((at for at, word in enumerate(words) if at > 0 and not word.startswith("-")),
                len(words))


def websocketd_options(unit_path):
    """The options that the web service passes websocketd, from its
    ExecStart=, but those that name its address, port, cap, the installed
    page and the environment handed to the game; the program and the game's
    command after them left out too."""
    words = exec_start(unit_path)
    return [word for word in words[1:_game_at(words)] if not word.startswith(_OWN_OPTIONS)]


def websocketd_game(unit_path):
    """The command that the web service has websocketd run for each game, as
    the unit names it: the installed program and its options."""
    words = exec_start(unit_path)
    game = words[_game_at(words):]
    if not game:
        raise HarnessError(f"{unit_path}: ExecStart= names no game after websocketd's options")
    return game


def web_game_command(unit_path, built_programs):
    """The command that the web service has websocketd run for each game,
    to run from the build tree: its program becomes the built program of the
    same file name, its options stay as the unit gives them."""
    installed, *options = websocketd_game(unit_path)
    built = [path for path in built_programs
             if os.path.basename(path) == os.path.basename(installed)]
    if not built:
        raise HarnessError(f"{unit_path}: its games are {installed}, which is not built here")
    return [built[0], *options]


def _expand(item, seen):
    """The system calls of a filter's item: a call's own name, or every call
    of a group, its nested groups opened in turn."""
    if not item.startswith("@"):
        return {item}
    if item in seen:
        return set()
    seen.add(item)
    listing = subprocess.run(["systemd-analyze", "syscall-filter", item], stdout=subprocess.PIPE,
                             check=True, text=True, timeout=GUARD_SECONDS).stdout
    calls = set()
    for line in listing.splitlines()[1:]:  # the first line is the group's name
        word = line.strip().split(" ")[0] if line.strip() else ""
        if word and not word.startswith("#"):
            calls |= _expand(word, seen)
    return calls


def allowed_syscalls(unit_path):
    """The system calls that the unit's SystemCallFilter= lines let through,
    by systemd's rule: the first line decides between an allow list and a
    deny list, and each later one adds to it ("~": takes from it); an empty
    one starts afresh. Only an
    allow list can be named this way, so a unit whose first line denies, or
    that has none, fails."""
    allowed = None
    for setting in settings(unit_path, "SystemCallFilter"):
        if not setting:
            allowed = None  # an empty assignment starts the list afresh
            continue
        deny = setting.startswith("~")
        calls = set()
        seen = set()
        for word in setting.removeprefix("~").split():
            calls |= _expand(word, seen)
        if allowed is None:
            if deny:
                raise HarnessError(f"{unit_path}: the first SystemCallFilter= is a deny list; "
                                   "only allow lists are read here")
            allowed = calls
        elif deny:
            allowed -= calls
        else:
            allowed |= calls
    if not allowed:
        raise HarnessError(f"{unit_path}: no SystemCallFilter= allow list")
    return allowed
