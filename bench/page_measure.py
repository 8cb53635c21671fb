"""The page through a long game, in headless Chromium (Selenium, Debian's
chromium and chromedriver) against websocketd serving the game with the web
unit's options: one answer after another to "2 - check current status" at
the main menu (about twelve lines each), timed from the tap until the page
has placed its view and drawn the next frame; Chromium's own counters (CDP
Performance.getMetrics) give the layouts and their time per answer. Single
answers are timed at the start and after each burst of answers, until the
screen holds the lines of an hour's game. With --before, the page of another
commit (its web/ folder, taken with git archive) is measured the same way.

Usage: PYTHONPATH=tests /usr/bin/python3 bench/page_measure.py SERVED UNIT [--before COMMIT]
         [--bursts N] [--burst ANSWERS]
  SERVED the built mud-battle-telnet, UNIT the configured mud-battle-web.service;
  3 bursts of 75 answers by default, which end past 4,000 lines."""

import argparse
import os
import shutil
import statistics
import subprocess
import tempfile

from harness.browser import start_browser, wait_for
from harness.websocketd import Bridge

# Answers timed one by one at each point, for their median.
SINGLES = 21

# Taps "2" `arguments[0]` times, each once the last answer has settled: its
# main menu whole on the screen, then the frame after it drawn; and once the
# moment in which an answer's menu takes no tap has passed, as a player taps,
# right after a frame (as the tap after a drawn answer came before there was
# such a moment). Returns each answer's milliseconds (from the tap) and the
# lines on the screen after the last.
ANSWERS_SCRIPT = """
const [count, lastLine] = arguments;
const done = arguments[arguments.length - 1];
const screen = document.getElementById("screen");
const choices = document.getElementById("choices");
const frame = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
const endsWithMenu = () => screen.textContent.endsWith(`\\n${lastLine}\\n`);
const settled = () => new Promise((resolve) => {
    const check = () => ("settling" in choices.dataset ? setTimeout(check, 5) : resolve());
    check();
});
const answer = () => settled().then(frame).then(() => new Promise((resolve) => {
    const start = performance.now();
    const observer = new MutationObserver(() => {
        if (endsWithMenu()) {
            observer.disconnect();
            frame().then(() => resolve(performance.now() - start));
        }
    });
    observer.observe(screen, { childList: true, subtree: true, characterData: true });
    document.querySelector('#choices button[data-choice="2"]').click();
}));
(async () => {
    const times = [];
    for (let i = 0; i < count; i += 1) {
        times.push(await answer());
    }
    done({ times, lines: screen.textContent.split("\\n").length - 1 });
})().catch((error) => done({ error: String(error) }));
"""


def metrics(driver):
    got = driver.execute_cdp_cmd("Performance.getMetrics", {})["metrics"]
    return {entry["name"]: entry["value"] for entry in got}


def measure(served, unit, page_dir, bursts, burst, log_dir):
    """The page in `page_dir` through `bursts` bursts of `burst` answers."""
    profile = tempfile.mkdtemp(prefix="mud-battle-bench-chromium-")
    bridge = Bridge(served, None, page_dir, unit, max_games=2, log_path=os.path.join(log_dir, "websocketd-page.log"))
    driver = None
    rows = []
    try:
        driver = start_browser(profile)
        driver.set_script_timeout(600)
        driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                               {"width": 1280, "height": 800, "deviceScaleFactor": 1, "mobile": False})
        driver.execute_cdp_cmd("Performance.enable", {"timeDomain": "threadTicks"})
        driver.get(bridge.url)
        # The first menu's buttons, past the moment in which a new menu takes no tap.
        wait_for("the main menu's buttons", lambda: driver.execute_script(
            "return document.querySelector('#choices button') !== null"
            " && !('settling' in document.getElementById('choices').dataset);"), 10)

        def run(count):
            before = metrics(driver)
            result = driver.execute_async_script(ANSWERS_SCRIPT, count, "0 - exit program")
            if "error" in result:
                raise RuntimeError(result["error"])
            after = metrics(driver)
            result["layouts"] = (after["LayoutCount"] - before["LayoutCount"]) / count
            result["layout_ms"] = 1000 * (after["LayoutDuration"] - before["LayoutDuration"]) / count
            return result

        def point(name):
            single = run(SINGLES)
            rows.append((name, single["lines"], statistics.median(single["times"]), single["layouts"],
                         single["layout_ms"]))

        point("start")
        for index in range(1, bursts + 1):
            whole = run(burst)
            rows.append((f"burst {index} of {burst}", whole["lines"], sum(whole["times"]), whole["layouts"],
                         whole["layout_ms"]))
            point(f"after burst {index}")
    finally:
        if driver is not None:
            driver.quit()
        bridge.stop()
        shutil.rmtree(profile, ignore_errors=True)
    return rows


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("served")
    parser.add_argument("unit")
    parser.add_argument("--before", help="also measure the page of this commit")
    parser.add_argument("--bursts", type=int, default=3)
    parser.add_argument("--burst", type=int, default=75)
    options = parser.parse_args()
    top = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
    pages = [("this tree", os.path.join(top, "web"))]
    scratch = tempfile.mkdtemp(prefix="mud-battle-bench-page-")
    try:
        if options.before:
            archive = subprocess.run(["git", "-C", top, "archive", options.before, "web"],
                                     stdout=subprocess.PIPE, check=True).stdout
            subprocess.run(["tar", "-x", "-C", scratch], input=archive, check=True)
            pages.insert(0, (options.before, os.path.join(scratch, "web")))
        print("| page | when | lines on screen | answer settled (median of "
              f"{SINGLES}; a burst: all) | layouts an answer | layout time an answer |")
        print("|---|---|---|---|---|---|")
        for name, page_dir in pages:
            rows = measure(options.served, options.unit, page_dir, options.bursts, options.burst, scratch)
            for when, lines, milliseconds, layouts, layout_ms in rows:
                shown = f"{milliseconds / 1000:.2f} s" if when.startswith("burst") else f"{milliseconds:.1f} ms"
                print(f"| {name} | {when} | {lines:,} | {shown} | {layouts:.1f} | {layout_ms:.2f} ms |", flush=True)
            start, end = rows[0][2], rows[-1][2]
            print(f"| {name} | last against start | | {end / start:.2f}x | | |", flush=True)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
