"""What the service's sandbox allows, against what websocketd and the game
really do. No systemd runs the unit here, so websocketd runs under strace
with the service's options instead: it serves the page, plays a whole game,
refuses a foreign origin, and stops on SIGTERM as systemd stops it. Every
system call made must be one that the unit's SystemCallFilter lines allow,
every socket one of its RestrictAddressFamilies, and no memory may be mapped
writable and executable at once (MemoryDenyWriteExecute). A filter that
would break the service on a real system fails here first.

Usage: /usr/bin/python3 sandbox_test.py GAME UNIT PAGE_DIR OUT_DIR"""

import asyncio
import os
import re
import shutil
import signal
import subprocess
import sys
import urllib.request

from web_support import STEP_SECONDS, ProcessGuard, fail, free_port, service_options

try:
    import websockets
except ImportError:
    fail("websockets is missing: run .ci/install-tools (Debian's python3-websockets, for /usr/bin/python3)")

# A short whole game: status, the explanation, a fight with an attack, exit.
GAME_LINES = ["2", "3", "1", "1", "2", "3", "4", "5", "0", "0"]
FAREWELL = "Perhaps I might find braver warriors elsewhere..."


def unit_settings(unit_path, key):
    with open(unit_path, encoding="utf-8") as unit:
        return [line.split("=", 1)[1].strip() for line in unit if line.startswith(f"{key}=")]


def expand(group, seen=None):
    """The system calls of a filter group, its nested groups included."""
    seen = set() if seen is None else seen
    if group in seen:
        return set()
    seen.add(group)
    listing = subprocess.run(["systemd-analyze", "syscall-filter", group], stdout=subprocess.PIPE,
                             check=True, text=True, timeout=STEP_SECONDS).stdout
    calls = set()
    for line in listing.splitlines()[1:]:
        word = line.strip().split(" ")[0] if line.strip() else ""
        if not word or word.startswith("#"):
            continue
        calls |= expand(word, seen) if word.startswith("@") else {word}
    return calls


def allowed_calls(unit_path):
    """Allowed, by systemd's rule: the first line decides allow- or deny-list,
    later lines add to it or take from it."""
    allowed = None
    for setting in unit_settings(unit_path, "SystemCallFilter"):
        deny = setting.startswith("~")
        calls = set()
        for word in setting.lstrip("~").split():
            calls |= expand(word) if word.startswith("@") else {word}
        if allowed is None:
            allowed = calls if not deny else None
            if deny:
                fail("the unit's first SystemCallFilter is a deny-list; this test reads allow-lists only")
        elif deny:
            allowed -= calls
        else:
            allowed |= calls
    if not allowed:
        fail("the unit has no SystemCallFilter")
    return allowed


async def play(port):
    origin = f"http://127.0.0.1:{port}"
    url = f"ws://127.0.0.1:{port}/"
    try:
        await websockets.connect(url, origin="http://games.example", open_timeout=STEP_SECONDS)
        fail("a foreign origin was let in")
    except websockets.InvalidStatusCode:
        pass
    client = await websockets.connect(url, origin=origin, open_timeout=STEP_SECONDS)
    for line in GAME_LINES:
        await client.send(line)
    lines = []
    try:
        async for line in client:
            lines.append(line)
    except websockets.ConnectionClosed:
        pass
    if not lines or lines[-1] != FAREWELL:
        fail(f"the game through websocketd did not end with the farewell: {lines[-3:]!r}")


def main():
    if len(sys.argv) != 5:
        fail(__doc__)
    game, unit, page_dir, out_dir = sys.argv[1:]
    if shutil.which("strace") is None or shutil.which("websocketd") is None:
        fail("strace or websocketd is missing: run .ci/install-tools")
    os.makedirs(out_dir, exist_ok=True)
    trace = os.path.join(out_dir, "websocketd.strace")
    guard = ProcessGuard(limit_seconds=120)
    try:
        port = free_port()
        bridge = subprocess.Popen(
            ["strace", "-f", "-qq", "-o", trace, "websocketd", f"--port={port}", "--address=127.0.0.1",
             "--maxforks=4", f"--staticdir={page_dir}", "--passenv=", *service_options(unit), game],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        page = None
        for _attempt in range(int(STEP_SECONDS / 0.05)):
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=1) as response:
                    page = response.read()
                break
            except OSError:
                if bridge.poll() is not None:
                    fail("websocketd under strace did not start")
                asyncio.run(asyncio.sleep(0.05))
        if page is None or b'id="screen"' not in page:
            fail("websocketd did not serve the page")
        asyncio.run(asyncio.wait_for(play(port), STEP_SECONDS * 3))
        # Stopped as systemd stops a service: SIGTERM to the bridge.
        websocketd = [pid for pid in guard.members() if os.path.basename(os.readlink(f"/proc/{pid}/exe")) == "websocketd"]
        for pid in websocketd:
            os.kill(pid, signal.SIGTERM)
        bridge.wait(timeout=STEP_SECONDS)
    except asyncio.TimeoutError:
        fail("the game through websocketd did not end in time")
    finally:
        left = guard.sweep()
    if left:
        fail(f"processes were left running and had to be killed: {left}")

    with open(trace, encoding="utf-8", errors="replace") as file:
        text = file.read()
    # "PID name(args) = result", and the "<... name resumed>" halves of calls
    # that another thread interrupted.
    used = set(re.findall(r"^\d+ +([a-z_0-9]+)\(", text, re.M)) | set(re.findall(r"<\.\.\. ([a-z_0-9]+) resumed>", text))
    # strace's own start of the traced program is no call of the service.
    if "execve" not in used:
        fail(f"the trace shows no program started; is {trace} a trace?")
    denied = sorted(used - allowed_calls(unit))
    if denied:
        fail(f"websocketd or the game make system calls that the unit's filter denies: {denied}")
    families = set(re.findall(r"socket\((AF_[A-Z0-9]+)", text))
    allowed_families = set(" ".join(unit_settings(unit, "RestrictAddressFamilies")).split())
    if not families <= allowed_families:
        fail(f"sockets of families {sorted(families - allowed_families)} are opened, the unit allows {sorted(allowed_families)}")
    writable_code = re.findall(r"^\d+ +(?:mmap|mprotect)\(.*PROT_(?:WRITE\|PROT_EXEC|EXEC\|PROT_WRITE).*$", text, re.M)
    if writable_code and unit_settings(unit, "MemoryDenyWriteExecute") == ["yes"]:
        fail(f"memory is mapped writable and executable, which the unit denies: {writable_code[:3]}")
    print(f"websocketd and a whole game make {len(used)} kinds of system call, all allowed by the unit's filter; "
          f"sockets {sorted(families)}; no writable code")


if __name__ == "__main__":
    main()
