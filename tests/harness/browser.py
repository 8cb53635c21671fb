"""The page in headless Chromium, driven by Selenium through chromedriver:
the browser's start, and the driver of the page that the page's own tests,
the public front's and the page's benchmark play through: #screen read as
the game wrote it, a game played step by step with the live region and the
focus checked after each, the ended state, the page's labels and policy, the
console's errors and the saved transcript.

Needs Debian's python3-selenium, chromium and chromium-driver (run by
/usr/bin/python3); the browser and its driver may be named by
MUD_BATTLE_CHROMIUM and MUD_BATTLE_CHROMEDRIVER."""

import os
import shutil
import time

from harness import texts
from harness.checks import fail
from harness.pipe import STEP_SECONDS

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.common.keys import Keys
except ImportError:
    fail("Selenium is missing: run .ci/install-tools (Debian's python3-selenium, for /usr/bin/python3)")

# Chromium and its driver: found on PATH, or named by these variables.
CHROMIUM = os.environ.get("MUD_BATTLE_CHROMIUM") or shutil.which("chromium") or shutil.which("chromium-browser")
CHROMEDRIVER = os.environ.get("MUD_BATTLE_CHROMEDRIVER") or shutil.which("chromedriver")

FAREWELL = texts.FAREWELL_LINE
# The headings of the game's menus: what stands above a menu's choices (the
# main menu's, after the banner).
BANNER, MAIN_HEADING = texts.lines("kMainMenu")[:2]
MENU_HEADINGS = [MAIN_HEADING, texts.lines("kDifficultyPrompt")[0], texts.lines("kEnemyPrompt")[0],
                 texts.lines("kCombatMenu")[0]]
TRANSCRIPT_NAME = "mud-battle-transcript.txt"

# #screen's text as the game wrote it (without the echoed lines), the echoed
# lines in order, and the whole text.
SCREEN_SCRIPT = """
const screen = document.getElementById("screen");
// The lines of the server's own (.note) are neither the game's nor typed.
const whole = screen.cloneNode(true);
whole.querySelectorAll(".note").forEach((note) => note.remove());
const copy = whole.cloneNode(true);
copy.querySelectorAll(".typed").forEach((typed) => typed.remove());
return {
    game: copy.textContent,
    typed: Array.from(screen.querySelectorAll(".typed"), (typed) => typed.textContent),
    whole: whole.textContent,
    // Echoed lines of this game and of earlier ones kept above it, nowhere else.
    typedInside: screen.querySelectorAll(".typed").length + document.querySelectorAll("#earlier pre .typed").length
        === document.querySelectorAll(".typed").length,
};
"""

# An element as the focus checks name it: "choice N" or "#id".
DESCRIBE = """
const describe = (element) => element.dataset.choice !== undefined
    ? `choice ${element.dataset.choice}` : `#${element.id}`;
"""

# Records where the focus goes and what the live region says, from now on,
# and both in the order they came, with what the status said.
WATCH_SCRIPT = DESCRIBE + """
if (!window.watched) {
    window.watched = { focus: [], said: [], order: [] };
    document.addEventListener("focusin", (event) => {
        window.watched.focus.push(describe(event.target));
        window.watched.order.push(`focus: ${describe(event.target)}`);
    });
    new MutationObserver(() => {
        const text = document.getElementById("news").textContent;
        window.watched.said.push(text);
        window.watched.order.push(`news: ${text}`);
    }).observe(document.getElementById("news"), { childList: true, subtree: true, characterData: true });
    new MutationObserver(() => window.watched.order.push(`status: ${document.getElementById("status").textContent}`))
        .observe(document.getElementById("status"), { childList: true, subtree: true, characterData: true });
}
window.watched.focus = [];
window.watched.said = [];
window.watched.order = [];
"""


def start_browser(profile, extra_flags=()):
    """Headless Chromium with a throw-away profile; `extra_flags` for a
    caller's own needs (a test CA's key to trust, a name to resolve)."""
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
        "--window-size=1280,900",
        *extra_flags,
    ]:
        options.add_argument(flag)
    # Chromium will not start as root with its sandbox; users are not root.
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    # The console for errors; the network's events for the round trips.
    options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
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


def wait_for(what, condition, seconds=STEP_SECONDS):
    """Polls condition() until it returns a true value, within the bound."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        last = condition()
        if last:
            return last
        time.sleep(0.02)
    fail(f"{what}: not so within {seconds} s")


def result_line(answer):
    """The last line of what an answer of the game reports, above the menu
    that follows it: the line a player must see after the step."""
    lines = answer.split("\n")[:-1]
    headings = [index for index, line in enumerate(lines) if line in MENU_HEADINGS]
    menu = headings[-1] if headings else len(lines)
    if menu > 0 and lines[menu - 1] == BANNER:
        menu -= 1
    said = [line for line in lines[:menu] if line.strip()]
    return said[-1] if said else lines[menu]


# Whether the page has placed the view for what came, said its answer, its
# newest menu has settled (an answer's menu takes no tap for a moment), and
# a focus that moves after the announcement has moved.
SETTLED_SCRIPT = """
return !("moving" in document.getElementById("view").dataset)
    && !("saying" in document.getElementById("news").dataset)
    && !("settling" in document.getElementById("choices").dataset)
    && !("focusing" in document.body.dataset);
"""


class Page:
    def __init__(self, driver, bridge):
        self.driver = driver
        self.bridge = bridge

    def element(self, css):
        return self.driver.find_element(By.CSS_SELECTOR, css)

    def screen(self):
        return self.driver.execute_script(SCREEN_SCRIPT)

    def new_game(self):
        """Loads the page for a new game: a game still on screen is left and
        forgotten by the tab, which a load would otherwise pick up again."""
        self.driver.get(f"{self.bridge.url}favicon.svg")
        self.driver.execute_script("sessionStorage.removeItem('mud-battle-current-game');")
        self.driver.get(self.bridge.url)

    def settle(self, what="the page"):
        """Waits until the view is in place and the newest menu takes taps."""
        wait_for(f"{what}: the view placed and the menu settled", lambda: self.driver.execute_script(SETTLED_SCRIPT))

    def tap(self, line):
        """Taps a choice as a player does once the menu has come."""
        self.settle(f"tapping {line}")
        self.element(f'#choices button[data-choice="{line}"]').click()

    def phase(self):
        return self.element("#status").get_attribute("data-phase")

    def status_text(self):
        return self.element("#status").text

    def choices(self):
        return [button.get_attribute("data-choice")
                for button in self.driver.find_elements(By.CSS_SELECTOR, "#choices button")]

    def focused(self):
        return self.driver.execute_script(DESCRIBE + "return describe(document.activeElement);")

    def earlier_games(self):
        return self.driver.execute_script(
            "return Array.from(document.querySelectorAll('#earlier pre'), (e) => e.textContent);")

    def watch(self):
        self.driver.execute_script(WATCH_SCRIPT)

    def watched(self):
        return self.driver.execute_script("return window.watched;")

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
            fail(f"after {step}, a .typed element stands outside #screen and the earlier games")


def play(page, inputs, answers, by_buttons, read_first=False):
    """Plays inputs one step at a time; checks #screen after each, that the
    live region said the answer once, and where the focus went: typing, it
    stays in the input; tapping, it stays on the tapped button while the
    same menu comes back and moves once, to the first button, for a new
    menu. With read_first, the first step's button is pressed while the
    player reads the screen: the focus stays there."""
    page.expect_screen("loading the page", answers[:1], [])
    wait_for("the page says it is playing", lambda: page.phase() == "playing")
    page.settle("loading the page")
    for step, line in enumerate(inputs, start=1):
        offered = page.choices()
        reading = read_first and step == 1
        if by_buttons and line not in offered:
            fail(f"step {step}: no button for {line!r}; the buttons offer {offered!r}")
        if reading:
            page.element("#view").click()
        page.watch()
        if reading:
            page.settle()
            page.driver.execute_script(f'document.querySelector(\'#choices button[data-choice="{line}"]\').click();')
        elif by_buttons:
            page.tap(line)
        else:
            entry = page.element("#entry")
            if page.driver.switch_to.active_element != entry:
                fail(f"step {step}: the input does not have the focus, so a keyboard user could not type")
            entry.send_keys(line, Keys.ENTER)
        page.expect_screen(f"step {step} ({line!r})", answers[: step + 1], inputs[:step])
        ended = step == len(inputs)
        if ended:
            wait_for(f"step {step}: the game ends", lambda: page.phase() == "ended")
        page.settle(f"step {step}")
        # Said once: whatever the answer's lines, one announcement, with the result in it.
        said = wait_for(f"step {step}: the live region says the answer", lambda: page.watched()["said"])
        expected = result_line(answers[step])
        if len(said) != 1 or expected not in said[0]:
            fail(f"step {step}: the live region said {said!r}, not once with {expected!r}")
        if ended:
            # The game's last words are said before the page says it has ended.
            order = page.watched()["order"]
            last_words = next((i for i, said in enumerate(order)
                               if said.startswith("news:") and FAREWELL in said), None)
            ended_at = next((i for i, said in enumerate(order) if said == "status: The game has ended."), None)
            if last_words is None or ended_at is None or last_words > ended_at:
                fail(f"step {step}: the live regions said {order!r}: not the farewell first, then the end")
        moves = page.watched()["focus"]
        if by_buttons and not reading and moves[:1] == [f"choice {line}"]:
            moves = moves[1:]  # the tap itself
        if ended:
            expected_moves = ["#again"]
        elif reading or not by_buttons or page.choices() == offered:
            expected_moves = []
        else:
            expected_moves = [f"choice {page.choices()[0]}"]
        if moves != expected_moves:
            fail(f"step {step} ({line!r}): the focus went {moves!r}, not {expected_moves!r}")
        # A focus that moves, moves after the answer has been said.
        order = [entry for entry in page.watched()["order"] if not entry.startswith("status:")]
        if expected_moves and order[-1:] != [f"focus: {expected_moves[-1]}"]:
            fail(f"step {step} ({line!r}): the focus moved before the answer was said: {order!r}")
        stays = "#view" if reading else f"choice {line}" if by_buttons else "#entry"
        if page.focused() != (expected_moves or [stays])[-1]:
            fail(f"step {step} ({line!r}): the focus ended on {page.focused()}, not {(expected_moves or [stays])[-1]}")


# How the input looks: its background and its border's style.
LOOK_SCRIPT = """
const style = getComputedStyle(document.getElementById("entry"));
return [style.backgroundColor, style.borderTopStyle];
"""


def check_ended(page, playing_look=None):
    wait_for("the page says the game has ended", lambda: page.phase() == "ended")
    if page.status_text() != "The game has ended.":
        fail(f"the ended state reads {page.status_text()!r}")
    if page.element("#entry").get_attribute("disabled") is None:
        fail("the input still takes lines after the game ended")
    look = page.driver.execute_script(LOOK_SCRIPT)
    if playing_look is not None and (look[0] == playing_look[0] or look[1] == playing_look[1]):
        fail(f"the disabled input looks as it did in play: background {look[0]}, border {look[1]}")
    if page.choices():
        fail(f"choice buttons {page.choices()!r} remain after the game ended")
    again = page.element("#again")
    if not again.is_displayed():
        fail("no play-again button once the game has ended")
    return again


def check_page(page):
    """What a keyboard or screen-reader user relies on, and the policy."""
    checks = page.driver.execute_script("""
        const hoverOutside = [];
        const walk = (rules, hovering) => {
            for (const rule of rules) {
                if (rule instanceof CSSMediaRule) {
                    walk(rule.cssRules, hovering || /\\(hover:\\s*hover\\)/.test(rule.conditionText));
                } else if (rule instanceof CSSStyleRule && rule.selectorText.includes(":hover") && !hovering) {
                    hoverOutside.push(rule.selectorText);
                }
            }
        };
        for (const sheet of document.styleSheets) { walk(sheet.cssRules, false); }
        const view = document.getElementById("view");
        const entry = document.getElementById("entry");
        const label = document.querySelector('label[for="entry"]');
        const policy = document.querySelector('meta[http-equiv="Content-Security-Policy"]');
        const news = document.getElementById("news");
        const vitals = document.getElementById("vitals");
        return {
            vitals: vitals !== null && vitals.getAttribute("role") === "status"
                && vitals.getAttribute("aria-live") === "off" && (vitals.getAttribute("aria-label") || "") !== ""
                && vitals.closest("#news") === null,
            live: news !== null && news.getAttribute("aria-live") === "polite",
            view: view.getAttribute("role") === "region" && view.tabIndex === 0,
            viewLabel: view.getAttribute("aria-label") || "",
            entryLabel: label ? label.textContent.trim() : "",
            inputmode: entry.getAttribute("inputmode"),
            sendText: document.getElementById("send").textContent.trim(),
            choicesLabel: document.getElementById("choices").getAttribute("aria-label") || "",
            language: document.documentElement.lang,
            title: document.title,
            description: document.querySelector('meta[name="description"]')?.content.trim() ?? "",
            policy: policy ? policy.getAttribute("content") : "",
            foreign: Array.from(document.querySelectorAll("[src],[href]"))
                .map((e) => e.src || e.href).filter((u) => new URL(u).origin !== location.origin),
            inline: document.querySelectorAll("script:not([src]), style, [style]").length,
            hoverOutside,
        };
    """)
    if not checks["live"]:
        fail("the page has no polite live region for the game's answers (#news)")
    if not checks["vitals"]:
        fail("#vitals is not a labelled status that is left unsaid at each change (role=status, aria-live=off)")
    if not checks["view"]:
        fail("the screen's view is not a region that the keyboard can reach and scroll")
    for name in ["viewLabel", "entryLabel", "sendText", "choicesLabel", "language", "title", "description"]:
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
    if checks["inline"]:
        fail("the page has inline scripts or styles, which its policy would block")
    if checks["hoverOutside"]:
        fail("hover styles outside @media (hover: hover), kept by a tapped button on touch: "
             f"{checks['hoverOutside']!r}")


def check_console(page):
    """No error in the browser's console: no script error, no blocked load."""
    errors = [entry for entry in page.driver.get_log("browser") if entry.get("level") == "SEVERE"]
    # A lost connection is logged by the browser itself; these tests lose none.
    if errors:
        fail(f"the browser's console has errors: {errors!r}")


def check_transcript(page, out_dir, expected):
    """Save transcript gives a plain-text file of the game's bytes, exactly
    as the pipe gets them."""
    folder = os.path.join(out_dir, "saved")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    page.driver.execute_cdp_cmd("Browser.setDownloadBehavior", {"behavior": "allow", "downloadPath": folder})
    page.element("#save").click()
    path = os.path.join(folder, TRANSCRIPT_NAME)
    wait_for("the transcript saved", lambda: os.path.exists(path) and os.listdir(folder) == [TRANSCRIPT_NAME])
    with open(path, "rb") as saved:
        if saved.read() != expected:
            fail(f"the saved transcript {path} is not the bytes the game wrote on a pipe")
    print("saved transcript: the game's bytes, as on a pipe")
