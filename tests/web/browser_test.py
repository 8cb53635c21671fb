"""The page in a real browser: headless Chromium, driven by Selenium through
chromedriver, plays the built served game behind websocketd, as the service
runs it, with the tests' fixed clock. One game is typed at the keyboard, another tapped on the choice
buttons; after every step #screen, without its echoed lines, must hold
exactly what the same input gets from the bare game on a pipe, and each echoed
line must stand where it was typed. Then the ended state and play again, a
game whose process dies, lines that would be markup, and no bridge at all.
Screenshots mid-fight, at desktop and at phone width, go to the output folder.

Usage: /usr/bin/python3 browser_test.py GAME SERVED FROZEN_CLOCK PAGE_DIR UNIT OUT_DIR"""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

from harness import texts
from harness.checks import fail
from harness.guard import ProcessGuard
from harness.pipe import STEP_SECONDS, pipe_steps
from harness.websocketd import Bridge

try:
    from selenium import webdriver
    from selenium.common.exceptions import WebDriverException
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
except ImportError:
    fail("Selenium is missing: run .ci/install-tools (Debian's python3-selenium, for /usr/bin/python3)")

# Chromium and its driver: found on PATH, or named by these variables.
CHROMIUM = os.environ.get("MUD_BATTLE_CHROMIUM") or shutil.which("chromium") or shutil.which("chromium-browser")
CHROMEDRIVER = os.environ.get("MUD_BATTLE_CHROMEDRIVER") or shutil.which("chromedriver")

DESKTOP = (1280, 900)
PHONE = (390, 844)

# Stands in for the game: lines that would be markup in HTML.
MARKUP_GAME = os.path.join(os.path.dirname(os.path.abspath(__file__)), "markup_game.sh")

FAREWELL = texts.FAREWELL_LINE

# #screen's text as the game wrote it (without the echoed lines), the echoed
# lines in order, and the whole text.
SCREEN_SCRIPT = """
const screen = document.getElementById("screen");
const copy = screen.cloneNode(true);
copy.querySelectorAll(".typed").forEach((typed) => typed.remove());
return {
    game: copy.textContent,
    typed: Array.from(screen.querySelectorAll(".typed"), (typed) => typed.textContent),
    whole: screen.textContent,
    typedInside: screen.querySelectorAll(".typed").length === document.querySelectorAll(".typed").length,
};
"""


def start_browser(profile):
    if CHROMIUM is None or CHROMEDRIVER is None:
        fail("Chromium or chromedriver is missing: run .ci/install-tools (Debian's chromium, chromium-driver)")
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in [
        "--headless=new",
        "--disable-gpu",
        "--disable-quic",
        "--no-first-run",
        # This machine has no network but loopback: Chromium's own calls home
        # would only be refused.
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--disable-dev-shm-usage",
        f"--user-data-dir={profile}",
        f"--window-size={DESKTOP[0]},{DESKTOP[1]}",
    ]:
        options.add_argument(flag)
    # Chromium will not start as root with its sandbox; users are not root.
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    # Chromium keeps its crash reports and caches under the home folder: the
    # test's own throw-away one.
    home = os.path.join(profile, "home")
    environment = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                       XDG_CACHE_HOME=os.path.join(home, ".cache"))
    service = Service(executable_path=CHROMEDRIVER, log_path=os.devnull, env=environment)
    driver = webdriver.Chrome(service=service, options=options)
    driver.set_page_load_timeout(STEP_SECONDS * 3)
    driver.set_script_timeout(STEP_SECONDS)
    return driver


def wait_for(what, condition):
    """Polls condition() until it returns a true value, within the bound."""
    deadline = time.monotonic() + STEP_SECONDS
    last = None
    while time.monotonic() < deadline:
        last = condition()
        if last:
            return last
        time.sleep(0.02)
    fail(f"{what}: not so within {STEP_SECONDS} s")


class Page:
    def __init__(self, driver, bridge):
        self.driver = driver
        self.bridge = bridge

    def element(self, css):
        return self.driver.find_element(By.CSS_SELECTOR, css)

    def screen(self):
        return self.driver.execute_script(SCREEN_SCRIPT)

    def phase(self):
        return self.element("#status").get_attribute("data-phase")

    def status_text(self):
        return self.element("#status").text

    def choices(self):
        return [button.get_attribute("data-choice")
                for button in self.driver.find_elements(By.CSS_SELECTOR, "#choices button")]

    def expect_screen(self, step, answers, typed):
        """#screen after `step`: the game's answers so far, byte for byte, and
        each typed line (with its line end) right after the answer it
        answered."""
        expected_game = "".join(answers)
        expected_whole = "".join(answer + (f"{line}\n" if index < len(typed) else "")
                                 for index, (answer, line) in enumerate(zip(answers, typed + [""])))
        last = {}

        def matches():
            last.update(self.screen())
            return last["game"] == expected_game

        deadline = time.monotonic() + STEP_SECONDS
        while time.monotonic() < deadline and not matches():
            time.sleep(0.02)
        if last.get("game") != expected_game:
            fail(f"after {step}, #screen without its typed lines is not what the pipe got.\n"
                 f"--- expected:\n{expected_game!r}\n--- #screen:\n{last.get('game')!r}\n"
                 f"--- bridge log:\n{self.bridge.log_text()[-3000:]}")
        if last["typed"] != [f"{line}\n" for line in typed]:
            fail(f"after {step}, the typed lines are {last['typed']!r}, not {typed!r}")
        if last["whole"] != expected_whole:
            fail(f"after {step}, a typed line is not where it was typed:\n{last['whole']!r}")
        if not last["typedInside"]:
            fail(f"after {step}, a .typed element stands outside #screen")


def play(page, inputs, answers, by_buttons, screenshot_at=None, out_dir=None):
    """Plays inputs one step at a time; checks #screen after each."""
    page.expect_screen("loading the page", answers[:1], [])
    wait_for("the page says it is playing", lambda: page.phase() == "playing")
    for step, line in enumerate(inputs, start=1):
        if by_buttons:
            offered = page.choices()
            if line not in offered:
                fail(f"step {step}: no button for {line!r}; the buttons offer {offered!r}")
            page.element(f'#choices button[data-choice="{line}"]').click()
        else:
            entry = page.element("#entry")
            if page.driver.switch_to.active_element != entry:
                fail(f"step {step}: the input does not have the focus, so a keyboard user could not type")
            entry.send_keys(line, Keys.ENTER)
        page.expect_screen(f"step {step} ({line!r})", answers[: step + 1], inputs[:step])
        # Whoever chose by the buttons goes on from a button of the next menu.
        if by_buttons and page.choices():
            wait_for(f"step {step}: the focus on a button of the next menu", lambda: page.driver.execute_script(
                "return document.activeElement.matches('#choices button.choice');"))
        if screenshot_at == step:
            take_screenshots(page, out_dir)


def take_screenshots(page, out_dir):
    for name, (width, height) in [("desktop", DESKTOP), ("phone", PHONE)]:
        page.driver.set_window_size(width, height)
        # The screen keeps its newest line in view at every width.
        wait_for(f"the newest line in view at {name} width", lambda: page.driver.execute_script(
            "const s = document.getElementById('screen');"
            "s.scrollTop = s.scrollHeight;"
            "return s.scrollHeight - s.scrollTop - s.clientHeight < 2;"))
        if name == "phone":
            overflow = page.driver.execute_script(
                "return document.documentElement.scrollWidth - document.documentElement.clientWidth;")
            if overflow > 0:
                fail(f"at phone width the page is {overflow} px wider than the screen")
        path = os.path.join(out_dir, f"web-{name}.png")
        if not page.driver.save_screenshot(path):
            fail(f"no screenshot saved at {path}")
        print(f"screenshot: {path}")
    page.driver.set_window_size(*DESKTOP)


def check_ended(page):
    wait_for("the page says the game has ended", lambda: page.phase() == "ended")
    if page.status_text() != "The game has ended.":
        fail(f"the ended state reads {page.status_text()!r}")
    if page.element("#entry").get_attribute("disabled") is None:
        fail("the input still takes lines after the game ended")
    if page.choices():
        fail(f"choice buttons {page.choices()!r} remain after the game ended")
    again = page.element("#again")
    if not again.is_displayed():
        fail("no play-again button once the game has ended")
    return again


def check_page(page):
    """What a keyboard or screen-reader user relies on, and the policy."""
    checks = page.driver.execute_script("""
        const screen = document.getElementById("screen");
        const entry = document.getElementById("entry");
        const label = document.querySelector('label[for="entry"]');
        const policy = document.querySelector('meta[http-equiv="Content-Security-Policy"]');
        return {
            live: screen.getAttribute("role") === "log" && screen.getAttribute("aria-live") === "polite",
            screenLabel: screen.getAttribute("aria-label") || "",
            entryLabel: label ? label.textContent.trim() : "",
            inputmode: entry.getAttribute("inputmode"),
            sendText: document.getElementById("send").textContent.trim(),
            choicesLabel: document.getElementById("choices").getAttribute("aria-label") || "",
            policy: policy ? policy.getAttribute("content") : "",
            foreign: Array.from(document.querySelectorAll("[src],[href]"))
                .map((e) => e.src || e.href).filter((u) => new URL(u).origin !== location.origin),
        };
    """)
    if not checks["live"]:
        fail("#screen is not a polite live region (role log)")
    for name in ["screenLabel", "entryLabel", "sendText", "choicesLabel"]:
        if not checks[name]:
            fail(f"the page lacks a label: {name}")
    if checks["inputmode"] != "numeric":
        fail("the input would not open the numeric keypad on a phone")
    policy = checks["policy"]
    for directive in ["default-src 'none'", "script-src 'self'", "connect-src 'self'", "style-src 'self'"]:
        if directive not in policy:
            fail(f"the Content-Security-Policy lacks {directive!r}: {policy!r}")
    if checks["foreign"]:
        fail(f"the page loads from other origins: {checks['foreign']!r}")


def check_console(page):
    """No error in the browser's console: no script error, no blocked load."""
    errors = [entry for entry in page.driver.get_log("browser") if entry.get("level") == "SEVERE"]
    # A lost connection is logged by the browser itself; these tests lose none.
    if errors:
        fail(f"the browser's console has errors: {errors!r}")


def check_headers(bridge):
    """What websocketd sends with the page: the module as JavaScript (a
    browser runs a module of no other type), and the service's headers."""
    with urllib.request.urlopen(bridge.url, timeout=STEP_SECONDS) as response:
        headers = response.headers
    for name, value in [("X-Frame-Options", "DENY"), ("X-Content-Type-Options", "nosniff")]:
        if headers.get(name) != value:
            fail(f"the page comes with {name}: {headers.get(name)!r}, not {value!r}")
    with urllib.request.urlopen(f"{bridge.url}page.mjs", timeout=STEP_SECONDS) as response:
        kind = response.headers.get("Content-Type", "")
    if not kind.startswith("text/javascript"):
        fail(f"page.mjs is served as {kind!r}")


def main():
    if len(sys.argv) != 7:
        fail(__doc__)
    game, served, clock, page_dir, unit, out_dir = sys.argv[1:]
    os.makedirs(out_dir, exist_ok=True)
    guard = ProcessGuard(limit_seconds=240)
    profile = tempfile.mkdtemp(prefix="mud-battle-chromium-")
    bridge = None
    driver = None
    try:
        # The typed game: begin combat, normal, a troll, status, an attack,
        # leave the fight, exit.
        typed = ["1", "2", "1", "2", "3", "0", "0"]
        # The tapped game: easy, a dragon, defend, fireball, attack, potion,
        # leave; then the status and explanation screens, and exit.
        tapped = ["1", "1", "4", "4", "5", "3", "1", "0", "2", "3", "0"]
        typed_answers = pipe_steps(game, clock, typed)
        tapped_answers = pipe_steps(game, clock, tapped)
        if not typed_answers[-1].endswith(f"{FAREWELL}\n") or not tapped_answers[-1].endswith(f"{FAREWELL}\n"):
            fail("the scripted games on a pipe do not end with the farewell")

        bridge = Bridge(served, clock, page_dir, unit, max_games=4,
                        log_path=os.path.join(out_dir, "websocketd-browser.log"))
        driver = start_browser(profile)
        page = Page(driver, bridge)
        driver.get(bridge.url)
        check_page(page)

        play(page, typed, typed_answers, by_buttons=False, screenshot_at=5, out_dir=out_dir)
        again = check_ended(page)
        if driver.switch_to.active_element != again:
            fail("the focus did not move to the play-again button when the game ended")
        print("typed game: every step as on a pipe, then 'The game has ended.'")

        # Play again from the keyboard: a fresh game on a new connection,
        # then one tapped on the buttons.
        again.send_keys(Keys.ENTER)
        play(page, tapped, tapped_answers, by_buttons=True)
        again = check_ended(page)
        print("tapped game after play again: every step as on a pipe, then ended")
        check_console(page)

        # A game whose process dies: the page says the connection was lost,
        # and offers a new game.
        again.click()
        page.expect_screen("play again", typed_answers[:1], [])
        games = wait_for("one game running", lambda: bridge.games())
        os.kill(games[0], signal.SIGKILL)
        wait_for("the page says the connection was lost", lambda: page.phase() == "lost")
        if page.status_text() != "The connection was lost.":
            fail(f"the lost state reads {page.status_text()!r}")
        if not page.element("#again").is_displayed() or page.choices():
            fail("a lost game does not offer a new one, or still offers the menu")
        print("a game killed mid-way: 'The connection was lost.', and play again offered")
        check_headers(bridge)
        bridge.stop()

        # Lines that look like markup stay text on the screen.
        bridge = Bridge(MARKUP_GAME, clock, page_dir, unit, max_games=4,
                        log_path=os.path.join(out_dir, "websocketd-markup.log"))
        driver.get(bridge.url)
        markup = subprocess.run([MARKUP_GAME], stdout=subprocess.PIPE, check=True, timeout=STEP_SECONDS).stdout.decode()
        page = Page(driver, bridge)
        page.expect_screen("lines of markup", [markup], [])
        if driver.execute_script("return document.querySelectorAll('#screen *').length") != 0:
            fail("a line of markup became an element on the screen")
        again = check_ended(page)
        print("lines of markup: shown as text, never as elements")

        # No bridge to reach: play again says so, in words.
        bridge.stop()
        again.click()
        wait_for("the page says the game could not be reached", lambda: page.phase() == "lost")
        if not page.status_text().startswith("The connection was lost: the game could not be reached"):
            fail(f"a connection never made reads {page.status_text()!r}")
        if not page.element("#again").is_displayed():
            fail("a connection never made offers no new try")
        print("no bridge: 'the game could not be reached', and a new try offered")
    except WebDriverException as error:
        fail(f"the browser failed: {error}")
    finally:
        if driver is not None:
            try:
                driver.quit()
            except WebDriverException:
                pass
        if bridge is not None:
            bridge.stop()
        left = guard.sweep()
        shutil.rmtree(profile, ignore_errors=True)
    if left:
        fail(f"processes were left running and had to be killed: {left}")
    print("browser test passed: two whole games in headless Chromium, each step as on a pipe")


if __name__ == "__main__":
    main()
