"""Figures of the game in a browser's place: many WebSocket clients at once
through websocketd, run with the options of mud-battle-web.service, on
127.0.0.1 and a free port. Each client connects, waits for the whole main
menu, asks for the status and waits for its whole answer, then plays a whole
scripted session (the benchmark's scripts, a seed each) to the farewell; the
clients take each of the three steps together.
Prints the share of sessions that complete, the latency from connecting to
the whole menu and from sending a choice to its whole answer (median and
99th percentile), the time of the whole run, and the memory of websocketd and
of one game.

Not a test: the figures go in bench/README.md. Usage, from the source tree:
  /usr/bin/python3 bench/web_clients.py BUILD_DIR [CLIENTS [TURNS]]"""

import asyncio
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "web"))
import websockets  # noqa: E402

from web_support import STEP_SECONDS, PipeGame, ProcessGuard, children_of, fail, free_port, service_options  # noqa: E402

FAREWELL = "Perhaps I might find braver warriors elsewhere..."
MAIN_MENU_LINES = 7


def percentile(values, share):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def status_answer_lines(game):
    """How many lines answer 2 at the main menu: the same for every run."""
    pipe = PipeGame(game, "")
    pipe.settle()
    pipe.send("2")
    answer = pipe.settle()
    pipe.close()
    return answer.count(b"\n")


def memory_of(pid):
    """Pss and Private_Dirty of a process, in KiB."""
    figures = {}
    with open(f"/proc/{pid}/smaps_rollup", encoding="ascii") as rollup:
        for line in rollup:
            name, _, rest = line.partition(":")
            if name in ("Pss", "Private_Dirty", "Rss"):
                figures[name] = int(rest.split()[0])
    return figures


async def session(url, origin, messages, answer_lines, record, barrier):
    # All connect at once, then all ask at once, then all play at once: each
    # latency is measured with the others doing the same, not their scripts.
    started = time.monotonic()
    client = await websockets.connect(url, origin=origin, max_size=None, max_queue=None, open_timeout=60)
    lines = [await client.recv() for _ in range(MAIN_MENU_LINES)]
    menu_at = time.monotonic()
    await barrier.wait()
    asked = time.monotonic()
    await client.send("2")
    lines += [await client.recv() for _ in range(answer_lines)]
    answered = time.monotonic()
    await barrier.wait()

    async def send_all():
        for message in messages:
            await client.send(message)

    async def receive_all():
        try:
            async for line in client:
                lines.append(line)
        except websockets.ConnectionClosed:
            pass

    await asyncio.gather(send_all(), receive_all())
    record.append({
        "menu": menu_at - started,
        "answer": answered - asked,
        "complete": lines[-1] == FAREWELL,
        "lines": len(lines),
    })


async def run_all(url, origin, scripts, answer_lines, bridge_pid):
    record = []
    peak = {"threads": 0, "rss": 0}

    async def watch():
        while True:
            try:
                peak["threads"] = max(peak["threads"], len(os.listdir(f"/proc/{bridge_pid}/task")))
                peak["rss"] = max(peak["rss"], memory_of(bridge_pid)["Rss"])
            except OSError:
                return
            await asyncio.sleep(0.05)

    watcher = asyncio.ensure_future(watch())
    started = time.monotonic()
    barrier = asyncio.Barrier(len(scripts))
    results = await asyncio.gather(
        *(session(url, origin, messages, answer_lines, record, barrier) for messages in scripts),
        return_exceptions=True)
    elapsed = time.monotonic() - started
    watcher.cancel()
    errors = [result for result in results if isinstance(result, BaseException)]
    return record, errors, elapsed, peak


async def one_game_memory(url, origin, bridge):
    client = await websockets.connect(url, origin=origin)
    for _ in range(MAIN_MENU_LINES):
        await client.recv()
    children = children_of(bridge.pid)
    figures = memory_of(children[0]) if children else {}
    await client.close()
    return figures


def main():
    if len(sys.argv) < 2:
        fail(__doc__)
    build = sys.argv[1]
    clients = int(sys.argv[2]) if len(sys.argv) > 2 else 100
    turns = int(sys.argv[3]) if len(sys.argv) > 3 else 200
    game = os.path.join(build, "mud-battle")
    generator = os.path.join(build, "bench", "mud_battle_bench_script")
    unit = os.path.join(build, "systemd", "mud-battle-web.service")
    page = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "web")
    scripts = []
    for seed in range(1, clients + 1):
        text = subprocess.run([generator, str(turns), str(seed)], stdout=subprocess.PIPE, check=True).stdout.decode()
        lines = text.split("\n")
        scripts.append(lines[:-1] if lines[-1] == "" else lines)
    answer_lines = status_answer_lines(game)

    guard = ProcessGuard(limit_seconds=600)
    port = free_port()
    bridge = subprocess.Popen(
        ["websocketd", "--address=127.0.0.1", f"--port={port}", f"--maxforks={clients}", f"--staticdir={page}",
         "--passenv=", *service_options(unit), game],
        stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        url, origin = f"ws://127.0.0.1:{port}/", f"http://127.0.0.1:{port}"
        deadline = time.monotonic() + STEP_SECONDS
        while time.monotonic() < deadline:
            try:
                asyncio.run(asyncio.wait_for(one_game_memory(url, origin, bridge), STEP_SECONDS))
                break
            except OSError:
                time.sleep(0.05)
        game_memory = asyncio.run(one_game_memory(url, origin, bridge))
        idle = memory_of(bridge.pid)
        record, errors, elapsed, peak = asyncio.run(run_all(url, origin, scripts, answer_lines, bridge.pid))
    finally:
        bridge.terminate()
        bridge.wait(timeout=STEP_SECONDS)
        guard.sweep()

    complete = sum(1 for entry in record if entry["complete"])
    menus = [entry["menu"] * 1000 for entry in record]
    answers = [entry["answer"] * 1000 for entry in record]
    print(f"websocketd, {clients} clients at once, {turns} turns each, {os.cpu_count()} cores")
    print(f"complete: {complete}/{clients} ({len(errors)} failed: {errors[:3]!r})")
    if record:
        print(f"connect to whole main menu: median {statistics.median(menus):.1f} ms, p99 {percentile(menus, 0.99):.1f} ms")
        print(f"choice to whole answer:     median {statistics.median(answers):.1f} ms, p99 {percentile(answers, 0.99):.1f} ms")
    print(f"whole run: {elapsed:.2f} s")
    print(f"websocketd: Rss {idle['Rss']} KiB idle, {peak['rss']} KiB and {peak['threads']} threads at most")
    print(f"one game: Pss {game_memory.get('Pss')} KiB, Private_Dirty {game_memory.get('Private_Dirty')} KiB")


if __name__ == "__main__":
    main()
