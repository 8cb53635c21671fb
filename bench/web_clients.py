"""Many WebSocket clients at once through websocketd, run with the options of
mud-battle-web.service on 127.0.0.1 and a free port. Each client waits for
the whole main menu, asks for the status and waits for its whole answer,
then plays a scripted session (a seed each) to the farewell, the clients
taking each step together. Prints the sessions that complete, both latencies
(median, p99), the whole run's time, and websocketd's and one game's memory.

  PYTHONPATH=tests /usr/bin/python3 bench/web_clients.py BUILD_DIR [CLIENTS [TURNS]]"""

import asyncio
import os
import statistics
import sys
import time

from harness import texts
from harness.checks import fail
from harness.figures import percentile
from harness.guard import ProcessGuard
from harness.pipe import STEP_SECONDS, PipeGame
from harness.proc import children_of, memory
from harness.websocket_play import connect, next_line, play, script_messages
from harness.websocketd import Bridge

MAIN_MENU_LINES = len(texts.MAIN_MENU_LINES)


def status_answer_lines(game):
    """How many lines answer 2 at the main menu: the same for every run."""
    pipe = PipeGame(game, "")
    pipe.settle()
    pipe.send("2")
    answer = pipe.settle()
    pipe.close()
    return answer.count(b"\n")


async def session(bridge, messages, answer_lines, record, barrier):
    # All connect at once, then all ask at once, then all play at once: each
    # latency is measured with the others doing the same, not their scripts.
    started = time.monotonic()
    client = await connect(bridge, open_timeout=60)
    lines = [await next_line(client) for _ in range(MAIN_MENU_LINES)]
    menu_at = time.monotonic()
    await barrier.wait()
    asked = time.monotonic()
    await client.send("2")
    lines += [await next_line(client) for _ in range(answer_lines)]
    answered = time.monotonic()
    await barrier.wait()
    await play(client, messages, lines)
    record.append({
        "menu": menu_at - started,
        "answer": answered - asked,
        "complete": lines[-1] == texts.FAREWELL_LINE,
        "lines": len(lines),
    })


async def run_all(bridge, scripts, answer_lines):
    bridge_pid = bridge.process.pid
    record = []
    peak = {"threads": 0, "rss": 0}

    async def watch():
        while True:
            try:
                peak["threads"] = max(peak["threads"], len(os.listdir(f"/proc/{bridge_pid}/task")))
                peak["rss"] = max(peak["rss"], memory(bridge_pid)["Rss"])
            except OSError:
                return
            await asyncio.sleep(0.05)

    watcher = asyncio.ensure_future(watch())
    started = time.monotonic()
    barrier = asyncio.Barrier(len(scripts))
    results = await asyncio.gather(
        *(session(bridge, messages, answer_lines, record, barrier) for messages in scripts),
        return_exceptions=True)
    elapsed = time.monotonic() - started
    watcher.cancel()
    errors = [result for result in results if isinstance(result, BaseException)]
    return record, errors, elapsed, peak


async def one_game_memory(bridge):
    client = await connect(bridge)
    for _ in range(MAIN_MENU_LINES):
        await client.recv()
    children = children_of(bridge.process.pid)
    figures = memory(children[0]) if children else {}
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
    scripts = [script_messages(generator, turns, seed) for seed in range(1, clients + 1)]
    answer_lines = status_answer_lines(game)

    guard = ProcessGuard(limit_seconds=600)
    try:
        bridge = Bridge(game, None, page, unit, max_games=clients)
        game_memory = asyncio.run(asyncio.wait_for(one_game_memory(bridge), STEP_SECONDS))
        idle = memory(bridge.process.pid)
        record, errors, elapsed, peak = asyncio.run(run_all(bridge, scripts, answer_lines))
        bridge.stop()
    finally:
        guard.sweep()

    complete = sum(1 for entry in record if entry["complete"])
    menus = [entry["menu"] * 1000 for entry in record]
    answers = [entry["answer"] * 1000 for entry in record]
    print(f"websocketd, {clients} clients at once, {turns} turns each, {os.cpu_count()} cores")
    print(f"complete: {complete}/{clients} ({len(errors)} failed: {errors[:3]!r})")
    if record:
        print(f"connect to whole main menu: median {statistics.median(menus):.1f} ms, "
              f"p99 {percentile(menus, 0.99):.1f} ms")
        print(f"choice to whole answer:     median {statistics.median(answers):.1f} ms, "
              f"p99 {percentile(answers, 0.99):.1f} ms")
    print(f"whole run: {elapsed:.2f} s")
    print(f"websocketd: Rss {idle['Rss']} KiB idle, {peak['rss']} KiB and {peak['threads']} threads at most")
    print(f"one game: Pss {game_memory.get('Pss')} KiB, Private_Dirty {game_memory.get('Private_Dirty')} KiB")


if __name__ == "__main__":
    main()
