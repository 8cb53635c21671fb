"""What the service's sandbox allows, against what websocketd and the game
really do. No systemd runs the unit here, so websocketd runs under strace
with the service's options instead: it serves the page, plays a whole game,
refuses a foreign origin, and stops on SIGTERM as systemd stops it. Every
system call made must be one that the unit's SystemCallFilter lines allow,
every socket one of its RestrictAddressFamilies, and no memory may be mapped
writable and executable at once (MemoryDenyWriteExecute). A filter that
would break the service on a real system fails here first.

Usage: /usr/bin/python3 sandbox_test.py SERVED UNIT PAGE_DIR OUT_DIR"""

import asyncio
import os
import re
import shutil
import signal
import sys
import urllib.request

from harness import texts
from harness.checks import HarnessError, fail
from harness.guard import ProcessGuard
from harness.pipe import STEP_SECONDS
from harness.units import allowed_syscalls, settings
from harness.websocket_play import FOREIGN_ORIGIN, connect, play, refused_with
from harness.websocketd import Bridge

# A short whole game: status, the explanation, a fight with an attack, exit.
GAME_LINES = ["2", "3", "1", "1", "2", "3", "4", "5", "0", "0"]


async def play_a_game(bridge):
    if await refused_with(bridge, FOREIGN_ORIGIN) is None:
        fail("a foreign origin was let in")
    lines = await play(await connect(bridge), GAME_LINES)
    if not lines or lines[-1] != texts.FAREWELL_LINE:
        fail(f"the game through websocketd did not end with the farewell: {lines[-3:]!r}")


def main():
    if len(sys.argv) != 5:
        fail(__doc__)
    served, unit, page_dir, out_dir = sys.argv[1:]
    if shutil.which("strace") is None or shutil.which("websocketd") is None:
        fail("strace or websocketd is missing: run .ci/install-tools")
    os.makedirs(out_dir, exist_ok=True)
    trace = os.path.join(out_dir, "websocketd.strace")
    guard = ProcessGuard(limit_seconds=120)
    try:
        bridge = Bridge(served, None, page_dir, unit, max_games=4,
                        wrapper=["strace", "-f", "-qq", "-o", trace])
        with urllib.request.urlopen(bridge.url, timeout=STEP_SECONDS) as response:
            page = response.read()
        if b'id="screen"' not in page:
            fail("websocketd did not serve the page")
        asyncio.run(asyncio.wait_for(play_a_game(bridge), STEP_SECONDS * 3))
        # Stopped as systemd stops a service: SIGTERM to the bridge.
        websocketd = [pid for pid in guard.members()
                      if os.path.basename(os.readlink(f"/proc/{pid}/exe")) == "websocketd"]
        for pid in websocketd:
            os.kill(pid, signal.SIGTERM)
        bridge.process.wait(timeout=STEP_SECONDS)
    except asyncio.TimeoutError:
        fail("the game through websocketd did not end in time")
    except (HarnessError, OSError) as error:
        fail(f"websocketd under strace: {error}")
    finally:
        left = guard.sweep()
    if left:
        fail(f"processes were left running and had to be killed: {left}")

    with open(trace, encoding="utf-8", errors="replace") as file:
        text = file.read()
    # "PID name(args) = result", and the "<... name resumed>" halves of calls
    # that another thread interrupted.
    used = (set(re.findall(r"^\d+ +([a-z_0-9]+)\(", text, re.M))
            | set(re.findall(r"<\.\.\. ([a-z_0-9]+) resumed>", text)))
    # strace's own start of the traced program is no call of the service.
    if "execve" not in used:
        fail(f"the trace shows no program started; is {trace} a trace?")
    try:
        denied = sorted(used - allowed_syscalls(unit))
    except HarnessError as error:
        fail(error)
    if denied:
        fail(f"websocketd or the game make system calls that the unit's filter denies: {denied}")
    families = set(re.findall(r"socket\((AF_[A-Z0-9]+)", text))
    allowed_families = set(" ".join(settings(unit, "RestrictAddressFamilies")).split())
    if not families <= allowed_families:
        fail(f"sockets of families {sorted(families - allowed_families)} are opened, "
             f"the unit allows {sorted(allowed_families)}")
    writable_code = re.findall(r"^\d+ +(?:mmap|mprotect)\(.*PROT_(?:WRITE\|PROT_EXEC|EXEC\|PROT_WRITE).*$",
                               text, re.M)
    if writable_code and settings(unit, "MemoryDenyWriteExecute") == ["yes"]:
        fail(f"memory is mapped writable and executable, which the unit denies: {writable_code[:3]}")
    print(f"websocketd and a whole game make {len(used)} kinds of system call, all allowed by the "
          f"unit's filter; sockets {sorted(families)}; no writable code")


if __name__ == "__main__":
    main()
