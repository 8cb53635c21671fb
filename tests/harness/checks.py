"""How the harness and the tests on it fail: one error for a wait that ran
out or a program that misbehaved, one exit for scripts that stop at the
first fault, and one description of where two outputs part."""

import inspect
import sys

# Guards against a hang only; no test depends on how soon anything happens.
GUARD_SECONDS = 120


class HarnessError(AssertionError):
    """A wait ran out or a served program misbehaved; fails the test."""


def fail(message):
    """Ends a test script at its first fault, saying what it was."""
    print(f"FAIL: {message}", file=sys.stderr)
    sys.exit(1)


def difference(got, expected, context=80):
    """Where `got` first differs from `expected` (bytes or text), with the
    lines around it of each; None when they are the same."""
    if got == expected:
        return None
    at = next((i for i, (a, b) in enumerate(zip(got, expected)) if a != b),
              min(len(got), len(expected)))
    return (f"{len(got)} instead of {len(expected)}, first difference at {at}:\n"
            f"  got      {got[max(0, at - context):at + context]!r}\n"
            f"  expected {expected[max(0, at - context):at + context]!r}")


def run_script(body, usage):
    """The exit status of a test script whose work is `body`, called with the
    script's arguments: 2 with the usage when their number is not the one
    `body` takes, 1 with FAIL and the fault when it raises HarnessError,
    else 0."""
    arguments = sys.argv[1:]
    if len(arguments) != len(inspect.signature(body).parameters):
        print(usage, file=sys.stderr)
        return 2
    try:
        body(*arguments)
    except HarnessError as failure:
        print(f"FAIL: {failure}", file=sys.stderr)
        return 1
    return 0


def run_scenario(scenarios, name):
    """Runs the scenario `name`, a method of `scenarios`; any other name (a
    helper's, _..., or a field's) is a HarnessError."""
    scenario = getattr(scenarios, name, None)
    if name.startswith("_") or not callable(scenario):
        raise HarnessError(f"no scenario {name}")
    scenario()
