#!/usr/bin/python3
"""Facts that stand in a page or a shipped file by hand, beside the place
that makes them so, must agree with it:

- the labels: doc/testing.md's table of labels names every label CTest
  knows in this build and no other, and what it says leaves each one out is
  what does: debian/rules' excluded labels (the package build) and the
  test presets' filters of CMakePresets.json (clang, asan);
- the games' limits, configured once (MUD_BATTLE_IDLE_LIMIT,
  MUD_BATTLE_RUN_LIMIT) into the built units: doc/serving.md's table of the
  limits, every command line of the served game and every RuntimeMaxSec= it
  gives, and the HAProxy file's default idle limit with the words that state
  it. (The manual page's are ManualNumbers'.)

    facts_test.py SOURCE_DIR BUILD_DIR
"""

import json
import os
import re
import subprocess
import sys

LABEL_ROW = re.compile(r"^\| `([a-z-]+)` \|.*\| ([^|]*) \|$")
LABELS_HEADING = "### The labels"


def read(path):
    with open(path, encoding="utf-8") as file:
        return file.read()


def alternatives(pattern, where):
    """The names of a regular expression of the form ^(a|b|c)$."""
    match = re.fullmatch(r"\^\(([a-z|-]+)\)\$", pattern)
    if match is None:
        raise AssertionError(f"{where}: {pattern!r} is not of the form ^(a|b)$")
    return set(match.group(1).split("|"))


def labels_table(source):
    """The table under doc/testing.md's heading of the labels: each label
    and the cell that says what leaves it out."""
    rows, inside = {}, False
    for line in read(os.path.join(source, "doc/testing.md")).split("\n"):
        if line.startswith("#"):
            inside = line.strip() == LABELS_HEADING
        elif inside:
            row = LABEL_ROW.match(line)
            if row:
                rows[row.group(1)] = row.group(2)
    return rows


def check_labels(source, build):
    problems = []
    table = labels_table(source)
    if not table:
        return [f"doc/testing.md has no table of labels under {LABELS_HEADING!r}"]
    listed = subprocess.run(["ctest", "--test-dir", build, "--print-labels"], capture_output=True, text=True,
                            check=True, timeout=60).stdout
    known = set(re.findall(r"^  (\S+)$", listed, re.M))
    if set(table) != known:
        problems.append(f"doc/testing.md's labels {sorted(table)} are not CTest's {sorted(known)}")
    rules = re.search(r"^excluded_labels := (\S+)\$$", read(os.path.join(source, "debian/rules")), re.M)
    excluded = alternatives(rules.group(1) if rules else "", "debian/rules' excluded_labels")
    said = {label for label, cell in table.items() if "package build" in cell}
    if excluded != said:
        problems.append(f"the package build leaves out {sorted(excluded)} (debian/rules), "
                        f"doc/testing.md says {sorted(said)}")
    presets = json.loads(read(os.path.join(source, "CMakePresets.json")))["testPresets"]
    for preset in presets:
        pattern = preset.get("filter", {}).get("exclude", {}).get("label")
        if pattern is None:
            continue
        left_out = alternatives(pattern, f"the {preset['name']} test preset")
        said = {label for label, cell in table.items() if f"`{preset['name']}`" in cell}
        if left_out != said:
            problems.append(f"the {preset['name']} preset leaves out {sorted(left_out)}, "
                            f"doc/testing.md says {sorted(said)}")
    return problems


def unit_limits(build):
    """The idle limit, the run limit and the backstop as the built units give them."""
    service = read(os.path.join(build, "systemd/mud-battle@.service"))
    start = re.search(r"^ExecStart=.* --idle-limit=(\d+) --run-limit=(\d+)$", service, re.M)
    backstop = re.search(r"^RuntimeMaxSec=(\S+)$", service, re.M)
    if start is None or backstop is None:
        raise AssertionError("the built mud-battle@.service gives no limits or no RuntimeMaxSec=")
    return start.group(1), start.group(2), backstop.group(1)


def stated(text, pattern, wanted, where, at_least_once):
    """Every number the pattern finds in the text is the one wanted."""
    found = re.findall(pattern, text)
    if at_least_once and not found:
        return [f"{where}: nothing found for {pattern!r}"]
    return [f"{where} states {value} where the units have {wanted} ({pattern!r})"
            for value in found if value != wanted]


def check_limits(source, build):
    idle, run, backstop = unit_limits(build)
    serving = read(os.path.join(source, "doc/serving.md"))
    front = read(os.path.join(source, "deploy/haproxy/mud-battle.cfg"))
    # (pattern, the value it must give, at least once)
    on_serving = [
        (r"the game's `--idle-limit=(\d+)`", idle, True),
        (r"the game's `--run-limit=(\d+)`", run, True),
        (r"RuntimeMaxSec=([0-9a-z]+)", backstop, True),
        (r"--run-limit=(\d+)", run, False),
        (r"mud-battle-telnet[^`\n]*?--idle-limit=(\d+)", idle, False),
        (r"\(`MUD_BATTLE_IDLE_LIMIT`, (\d+) s\)", idle, False),
        (r"idle limit in whole seconds \((\d+) if unset\)", idle, False),
        (r"`--idle-limit=` \((\d+) as shipped\)", idle, False),
    ]
    on_front = [
        (r"presetenv MUD_BATTLE_IDLE_LIMIT (\d+)", idle, True),
        (r"idle limit[^\n]*?(\d+) if not set", idle, True),
        (r"--idle-limit=(\d+)", idle, False),
    ]
    problems = []
    for pattern, wanted, at_least_once in on_serving:
        problems += stated(serving, pattern, wanted, "doc/serving.md", at_least_once)
    for pattern, wanted, at_least_once in on_front:
        problems += stated(front, pattern, wanted, "deploy/haproxy/mud-battle.cfg", at_least_once)
    print(f"the units' limits: --idle-limit={idle} --run-limit={run}, RuntimeMaxSec={backstop}")
    return problems


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    source, build = argv[1], argv[2]
    problems = check_labels(source, build) + check_limits(source, build)
    for problem in problems:
        print(f"FAIL: {problem}", file=sys.stderr)
    if problems:
        return 1
    print("the labels and the limits as the pages and the HAProxy file state them: as built")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
