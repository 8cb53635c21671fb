"""The page picks its game up again after a lost link, in headless Chromium
against websocketd, as the service runs the served game. Every game runs on
faketime's clock, frozen at one second until the drop and at a later one
after it (its file rewritten at the drop). Each case plays into a fight,
loses the link its own way, and plays on to the farewell: the screen must
come back as it was, the vitals too, and the saved transcript must equal one
uninterrupted game on a pipe whose clock reads the first second up to the
drop and the later one after it. The ways: (a) the game's process killed,
(b) websocketd killed and another started on the same port, (c) a reload,
(d) Back and then Forward and Back again, (e) the tab hidden while the link
is down and shown again. Then records that must be refused, a tampered one
and one too long: each gives its line of the server's own, apart from the
game's text, and a new game.

Usage: /usr/bin/python3 pick_up_test.py GAME SERVED PAGE_DIR UNIT OUT_DIR"""

import json
import os
import shutil
import signal
import sys
import tempfile

from harness import texts
from harness.browser import Page, check_transcript, start_browser, wait_for
from harness.checks import fail
from harness.guard import ProcessGuard
from harness.pipe import pipe_steps
from harness.websocketd import Bridge

FAKETIME = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"
# The clock before the drop and after it: ten minutes on, within the hour.
BEFORE, AFTER = "2027-03-01 12:00:00", "2027-03-01 12:10:00"
# Begin combat, easy, a troll, two blows; the drop; a blow, the status,
# leave the fight, exit.
STEPS = ["1", "1", "1", "3", "3", "3", "2", "0", "0"]
DROP_AFTER = 5

VITALS_SCRIPT = "return document.getElementById('vitals').textContent;"
NOTES_SCRIPT = "return Array.from(document.querySelectorAll('#screen .note'), (n) => n.textContent);"


class Clock:
    """faketime's clock for every game and for the pipe: a file that holds
    the frozen second, read afresh at each reading."""

    def __init__(self, folder):
        if not os.path.exists(FAKETIME):
            fail(f"{FAKETIME} is missing: run .ci/install-tools (Debian's faketime)")
        self.path = os.path.join(folder, "clock")
        self.set(BEFORE)

    def set(self, second):
        with open(self.path, "w", encoding="ascii") as clock:
            clock.write(f"{second}\n")

    @property
    def environment(self):
        return {"LD_PRELOAD": FAKETIME, "FAKETIME_TIMESTAMP_FILE": self.path,
                "FAKETIME_NO_CACHE": "1", "FAKETIME_DONT_FAKE_MONOTONIC": "1"}


def reference(game, clock):
    """The uninterrupted game on a pipe, its clock switched after the drop's
    step: the answer to each step, the opening screen first."""
    clock.set(BEFORE)

    def switch(answered):
        if answered == DROP_AFTER:
            clock.set(AFTER)
    answers = pipe_steps(game, None, STEPS, environment=clock.environment, between=switch)
    clock.set(BEFORE)
    if not answers[-1].endswith(f"{texts.FAREWELL_LINE}\n"):
        fail("the reference game does not end with the farewell")
    if answers == pipe_steps(game, None, STEPS, environment=clock.environment):
        fail("the clock's switch changes nothing in the reference: the test would prove nothing")
    return answers


class Cases:
    def __init__(self, driver, served, page_dir, unit, out_dir, clock):
        self.driver = driver
        self.served, self.page_dir, self.unit, self.out_dir = served, page_dir, unit, out_dir
        self.clock = clock
        self.bridge = self.start_bridge()
        self.page = Page(driver, self.bridge)

    def start_bridge(self, port=None):
        return Bridge(self.served, None, self.page_dir, self.unit, max_games=8,
                      log_path=os.path.join(self.out_dir, "websocketd-pick-up.log"),
                      environment=self.clock.environment, port=port)

    def stop(self):
        self.bridge.stop()

    def play(self, steps, answers, start):
        for offset, line in enumerate(steps):
            step = start + offset
            if self.page.choices():
                self.page.tap(line)
            else:
                self.typed(line)
            self.page.expect_screen(f"step {step + 1}", answers[: step + 2], STEPS[: step + 1])

    def typed(self, line):
        entry = self.page.element("#entry")
        entry.send_keys(line)
        entry.submit()

    def into_the_fight(self, answers):
        self.clock.set(BEFORE)
        self.driver.get(self.bridge.url)
        self.page.expect_screen("a new game", answers[:1], [])
        wait_for("playing", lambda: self.page.phase() == "playing" and self.page.choices())
        self.play(STEPS[:DROP_AFTER], answers, 0)
        return self.driver.execute_script(VITALS_SCRIPT)

    def picked_up(self, name, answers, vitals):
        wait_for(f"{name}: the game picked up", lambda: self.page.phase() == "playing", seconds=30)
        self.page.expect_screen(f"{name}: the screen picked up", answers[: DROP_AFTER + 1], STEPS[:DROP_AFTER])
        shown = self.driver.execute_script(VITALS_SCRIPT)
        if shown != vitals:
            fail(f"{name}: the vitals picked up read {shown!r}, before the drop {vitals!r}")
        self.play(STEPS[DROP_AFTER:], answers, DROP_AFTER)
        wait_for(f"{name}: the game's end", lambda: self.page.phase() == "ended")
        if self.driver.execute_script(NOTES_SCRIPT):
            fail(f"{name}: a note on the screen: {self.driver.execute_script(NOTES_SCRIPT)!r}")
        check_transcript(self.page, self.out_dir, "".join(answers).encode())
        print(f"{name}: the same screen and vitals, and the transcript of the uninterrupted game")

    def killed_game(self, answers):
        vitals = self.into_the_fight(answers)
        games = self.bridge.games()
        self.clock.set(AFTER)
        os.kill(games[0], signal.SIGKILL)
        self.picked_up("(a) the game's process killed", answers, vitals)

    def killed_bridge(self, answers):
        vitals = self.into_the_fight(answers)
        port = self.bridge.port
        self.bridge.process.kill()
        self.bridge.stop()
        self.clock.set(AFTER)
        wait_for("the page tries again", lambda: self.page.phase() == "resuming")
        self.bridge = self.start_bridge(port)
        self.page.bridge = self.bridge
        self.picked_up("(b) websocketd killed, another started later", answers, vitals)

    def reload(self, answers):
        vitals = self.into_the_fight(answers)
        self.clock.set(AFTER)
        self.driver.refresh()
        self.picked_up("(c) a reload", answers, vitals)

    def back_and_forward(self, answers):
        vitals = self.into_the_fight(answers)
        self.clock.set(AFTER)
        self.driver.get(f"{self.bridge.url}favicon.svg")
        self.driver.back()
        wait_for("Back: the game picked up", lambda: self.page.phase() == "playing", seconds=30)
        self.driver.forward()
        self.driver.back()
        self.picked_up("(d) Back, Forward and Back again", answers, vitals)

    def hidden_tab(self, answers):
        vitals = self.into_the_fight(answers)
        game_tab = self.driver.current_window_handle
        self.driver.execute_script("window.seenHidden = false; document.addEventListener('visibilitychange',"
                                   " () => { window.seenHidden ||= document.visibilityState === 'hidden'; });")
        self.driver.switch_to.new_window("tab")
        port = self.bridge.port
        self.bridge.process.kill()
        self.bridge.stop()
        self.clock.set(AFTER)
        self.bridge = self.start_bridge(port)
        self.page.bridge = self.bridge
        self.driver.close()
        self.driver.switch_to.window(game_tab)
        if not self.driver.execute_script("return window.seenHidden;"):
            fail("(e): the game's tab was never hidden")
        self.picked_up("(e) the tab hidden while the link was down, then shown", answers, vitals)

    def refused(self, answers):
        """A record changed in the tab's storage, and one too long: each is
        refused with its line, and the page shows the new game."""
        lines = texts.lines("kRefusalLines")
        cases = [
            ("tampered", lambda record: record.replace(":1.1.1.", ":1.1.2.", 1), lines[4]),
            ("too long", lambda record: record + "3." * 40000, lines[2]),
        ]
        for name, change, line in cases:
            self.into_the_fight(answers)
            # On another page of the same origin the game is kept in storage.
            self.driver.get(f"{self.bridge.url}favicon.svg")
            kept = json.loads(self.driver.execute_script(
                "return sessionStorage.getItem('mud-battle-current-game');"))
            kept["record"] = change(kept["record"])
            self.driver.execute_script("sessionStorage.setItem('mud-battle-current-game', arguments[0]);",
                                       json.dumps(kept))
            self.driver.get(self.bridge.url)
            wait_for(f"{name}: a new game", lambda: self.page.phase() == "playing"
                     and self.driver.execute_script(NOTES_SCRIPT), seconds=30)
            # A line of the server's own, on a line of its own: after a line end.
            notes = self.driver.execute_script(NOTES_SCRIPT)
            if "".join(notes) != f"\n{line}\n":
                fail(f"{name}: the notes read {notes!r}, not the refusal's line")
            self.page.expect_screen(f"{name}: the new game", answers[:1], [])
            earlier = self.page.earlier_games()
            if not earlier or answers[DROP_AFTER].splitlines()[-3] not in earlier[-1]:
                fail(f"{name}: the refused game is not kept above the new one")
            print(f"a record {name}: refused with its line beside the game's text, and a new game")
            self.typed("0")
            wait_for(f"{name}: the new game's end", lambda: self.page.phase() == "ended")


def main():
    if len(sys.argv) != 6:
        fail(__doc__)
    game, served, page_dir, unit, out_dir = sys.argv[1:]
    os.makedirs(out_dir, exist_ok=True)
    guard = ProcessGuard(limit_seconds=280)
    folder = tempfile.mkdtemp(prefix="mud-battle-pick-up-")
    driver = None
    cases = None
    try:
        clock = Clock(folder)
        answers = reference(game, clock)
        driver = start_browser(os.path.join(folder, "profile"))
        cases = Cases(driver, served, page_dir, unit, out_dir, clock)
        for case in (cases.killed_game, cases.killed_bridge, cases.reload, cases.back_and_forward,
                     cases.hidden_tab, cases.refused):
            case(answers)
    finally:
        if driver is not None:
            driver.quit()
        if cases is not None:
            cases.stop()
        left = guard.sweep()
        shutil.rmtree(folder, ignore_errors=True)
    if left:
        fail(f"processes were left running and had to be killed: {left}")
    print("pick-up test passed: every way of losing the link, the game went on as if uninterrupted")


if __name__ == "__main__":
    main()
