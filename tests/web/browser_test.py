"""The page in a real browser: headless Chromium, driven by Selenium through
chromedriver, plays the built served game behind websocketd, as the service
runs it, with the tests' fixed clock. One game is typed at the keyboard,
another tapped on the choice buttons; after every step #screen, without its
echoed lines, must hold exactly what the same input gets from the bare game
on a pipe, each echoed line must stand where it was typed, the live region
must say the answer once, and the focus must move at most once. Then the
saved transcript, play again with the last game kept above, the round trips
before the first menu, a game whose process dies, leaving the page mid-fight
and coming Back or reloading, the manifest, the controls against unmeant
presses (a blank Enter, a held Enter, a tap in a new menu's first moment),
the waiting sign of a late answer, the entry's history, lines that would be
markup, and no bridge at all, after which Save still saves the last game.

One table of widths and modes (1280, 390 and 320 px, 200 % zoom, dark and
light, forced colours, by emulation; the phones by touch) plays into a fight
in each: at the start and mid-fight the page's colours, borders, focus ring,
names and live region are checked as WCAG 2.1 asks (contrast computed from
the styles), after every step the whole answer where it fits, the vitals the
served game sent beside it and every choice button must be in view without
scrolling the page, and a screenshot of each goes to OUT_DIR/screens.

Usage: /usr/bin/python3 browser_test.py GAME SERVED FROZEN_CLOCK PAGE_DIR UNIT OUT_DIR"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import urllib.request

from harness import texts
from harness.browser import (FAREWELL, LOOK_SCRIPT, MENU_HEADINGS, Page, check_console, check_ended, check_page,
                             check_transcript, play, result_line, start_browser, wait_for)
from harness.checks import fail
from harness.guard import ProcessGuard
from harness.pipe import STEP_SECONDS, pipe_steps
from harness.units import websocketd_game
from harness.websocketd import Bridge
# Selenium is there: harness.browser says so clearly when it is not.
from selenium.common.exceptions import WebDriverException
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

# Stands in for the game: lines that would be markup in HTML.
MARKUP_GAME = os.path.join(os.path.dirname(os.path.abspath(__file__)), "markup_game.sh")
# Stands in for the served game: what its run limit writes at once in a fight.
LIMIT_GAME = os.path.join(os.path.dirname(os.path.abspath(__file__)), "limit_game.py")

# Leaving the page must end its game within this (a bound, not a measure).
GAME_GONE_SECONDS = 2.0

# The widths and modes, each played into a fight. A zoom of 2 halves the
# window in CSS pixels and doubles the pixels per CSS pixel, as a browser's
# 200 % does; a font of 20 or 24 px is the browser's default font size as a
# player with low vision sets it. Then whether each step of the fight must
# fit the view whole (else a long answer is read from its first line), the
# least width and height of a control a finger taps, in CSS px (44 where
# the view has room for the answer beside them, else 24), and whether the
# choices may scroll in their box (only where the window cannot hold them
# and the screen's least).
#   name           width height zoom scheme   forced font  fight  target scroll
VIEWS = [
    ("1280-dark",     1280, 800, 1, "dark",  False, 16,  True,  44, False),
    ("1280-light",    1280, 800, 1, "light", False, 16,  True,  44, False),
    ("1280-forced",   1280, 800, 1, "dark",  True,  16,  True,  44, False),
    ("390-dark",       390, 844, 1, "dark",  False, 16,  True,  44, False),
    ("390-light",      390, 844, 1, "light", False, 16,  True,  44, False),
    # Every label whole leaves a fight's two longest answers no room whole.
    ("320-dark",       320, 568, 1, "dark",  False, 16,  False, 24, False),
    ("320-light",      320, 568, 1, "light", False, 16,  False, 24, False),
    ("320-forced",     320, 568, 1, "light", True,  16,  False, 24, False),
    ("zoom200-dark",  1280, 800, 2, "dark",  False, 16,  True,  24, False),
    ("zoom200-light", 1280, 800, 2, "light", False, 16,  True,  24, False),
    # A small phone on its side.
    ("568-dark",       568, 320, 1, "dark",  False, 16,  True,  24, False),
    ("320-font24",     320, 568, 1, "dark",  False, 24,  False, 24, True),
    ("390-font24",     390, 844, 1, "dark",  False, 24,  False, 24, False),
    ("1280-font24",   1280, 800, 1, "dark",  False, 24,  True,  44, False),
    ("390-font20",     390, 844, 1, "light", False, 20,  False, 44, False),
    # The README's picture.
    ("readme",         900, 540, 1, "dark",  False, 16,  True,  44, False),
]
VIEW_BY_NAME = {view[0]: view for view in VIEWS}
# The fight is tapped in the first view of each group, by touch, as a player
# does; after every step the page is laid out again in each of the group's
# other views (as a phone turned or a window resized lays it out) and
# checked in each: one fight for them all.
VIEW_GAMES = [
    ["320-dark", "1280-dark", "390-dark", "zoom200-dark", "568-dark", "320-font24", "390-font24", "1280-font24",
     "readme"],
    ["390-light", "1280-light", "320-light", "zoom200-light", "390-font20"],
    ["320-forced", "1280-forced"],
]
# Tapped in each view: begin combat, normal, a dragon, status, defend, attack.
VIEW_STEPS = ["1", "2", "4", "2", "4", "3"]
# Then, after the screenshot mid-fight: leave the fight, and the rules
# screen, the one answer too long for a small phone's view.
VIEW_PLAY = VIEW_STEPS + ["0", "3"]
# The controls' game: status, begin combat, normal, a dragon, attack.
CONTROL_STEPS = ["2", "1", "2", "4", "3"]
# A warrior who falls: begin combat, "you've got to be kidding", a dragon,
# three attacks (the third answered by the dragon's last blow), and the
# status the main menu shows then.
FALL_STEPS = ["1", "5", "4", "3", "3", "3", "2"]
# The status line of a fallen warrior's health points begins so.
FALLEN_STATUS = f"{texts.text('kStartingHpLabel')}-"


# The checks that WCAG 2.1 A/AA asks of this page and a browser can compute:
# text contrast (1.4.3), the contrast of the controls' borders and of the
# focus ring against what surrounds them (1.4.11), the typed text told apart
# by more than colour (1.4.1), text of 16 px or more where asked, and no
# sideways scrolling (1.4.10). Controls that are disabled or waiting are
# exempt, as WCAG exempts inactive components. Returns the problems found.
A11Y_SCRIPT = """
const minimumFontPixels = arguments[0];
const problems = [];
const parse = (text) => {
    const match = /rgba?\\(([^)]*)\\)/.exec(text);
    if (match === null) { return null; }
    const parts = match[1].split(/[\\s,\\/]+/).filter(Boolean).map(Number);
    return [parts[0], parts[1], parts[2], parts.length > 3 ? parts[3] : 1];
};
const over = (top, bottom) => [0, 1, 2].map((i) => top[i] * top[3] + bottom[i] * (1 - top[3])).concat([1]);
const backgroundOf = (element) => {
    const layers = [];
    for (let e = element; e !== null; e = e.parentElement) {
        const color = parse(getComputedStyle(e).backgroundColor);
        if (color !== null && color[3] > 0) {
            layers.push(color);
            if (color[3] >= 1) { break; }
        }
    }
    return layers.reverse().reduce((below, layer) => over(layer, below), [255, 255, 255, 1]);
};
const luminance = (color) => {
    const [r, g, b] = color.slice(0, 3).map((v) => {
        const c = v / 255;
        return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
};
const ratio = (a, b) => {
    const [light, dark] = [luminance(a), luminance(b)].sort((x, y) => y - x);
    return (light + 0.05) / (dark + 0.05);
};
const name = (element) => element.id ? `#${element.id}` : element.dataset.choice !== undefined
    ? `choice ${element.dataset.choice}` : `${element.tagName.toLowerCase()}.${element.className}`;
const inactive = (element) => element.closest(":disabled, [aria-disabled='true'], .visually-hidden") !== null;
const visible = (element) => element.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true });

// Text: 4.5:1, or 3:1 for large text.
const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
for (let node = walker.nextNode(); node !== null; node = walker.nextNode()) {
    const element = node.parentElement;
    if (node.data.trim() === "" || !visible(element) || element.closest("noscript, .visually-hidden")) { continue; }
    const style = getComputedStyle(element);
    const size = parseFloat(style.fontSize);
    if (size < minimumFontPixels) {
        problems.push(`text of ${name(element)} is ${size} px, under ${minimumFontPixels} px`);
    }
    if (inactive(element)) { continue; }
    const background = backgroundOf(element);
    const contrast = ratio(over(parse(style.color), background), background);
    const large = size >= 24 || (Number(style.fontWeight) >= 700 && size >= 18.66);
    if (contrast < (large ? 3 : 4.5)) {
        problems.push(`text ${JSON.stringify(node.data.slice(0, 30))} of ${name(element)}: ${contrast.toFixed(2)}:1`);
    }
}

// Controls: a border and a focus ring 3:1 against the background around them.
const wasFocused = document.activeElement;
for (const control of document.querySelectorAll("button, input, #view")) {
    if (!visible(control) || inactive(control)) { continue; }
    const around = backgroundOf(control.parentElement);
    const style = getComputedStyle(control);
    const border = parse(style.borderTopColor);
    if (style.borderTopStyle === "none" || parseFloat(style.borderTopWidth) === 0) {
        problems.push(`${name(control)} has no border`);
    } else if (ratio(over(border, around), around) < 3) {
        problems.push(`border of ${name(control)}: ${ratio(over(border, around), around).toFixed(2)}:1`);
    }
    control.focus({ focusVisible: true, preventScroll: true });
    const ring = getComputedStyle(control);
    if (ring.outlineStyle === "none" || parseFloat(ring.outlineWidth) < 2) {
        problems.push(`${name(control)} shows no focus ring (${ring.outlineStyle} ${ring.outlineWidth})`);
    } else if (ratio(over(parse(ring.outlineColor), around), around) < 3) {
        const contrast = ratio(over(parse(ring.outlineColor), around), around);
        problems.push(`focus ring of ${name(control)}: ${contrast.toFixed(2)}:1`);
    }
}
if (wasFocused !== null && wasFocused !== document.body) {
    wasFocused.focus({ preventScroll: true });
} else {
    document.activeElement.blur();
}

// What the player typed: bold and with a sign before it, not colour alone.
for (const typed of document.querySelectorAll(".typed")) {
    const weight = Number(getComputedStyle(typed).fontWeight);
    const sign = getComputedStyle(typed, "::before").content;
    if (weight < 600 || sign === "none" || sign === "") {
        problems.push(`typed text told apart by colour alone (weight ${weight}, sign ${sign})`);
        break;
    }
}

// The live region that says each answer, present and polite.
const news = document.getElementById("news");
if (news === null || news.getAttribute("aria-live") !== "polite" || getComputedStyle(news).display === "none") {
    problems.push("no polite live region for the game's answers");
}
const root = document.documentElement;
if (root.scrollWidth > root.clientWidth) {
    problems.push(`the page is ${root.scrollWidth - root.clientWidth} px wider than the window`);
}
return [...new Set(problems)];
"""

# Whether the answer, from the typed line `arguments[0]` (none for the
# first, which begins with the screen) down to the menu's heading
# `arguments[1]` (their last places on the screen), is inside the screen's view, and inside the window, uncovered,
# with the result line `arguments[2]` above the heading; where the view is
# too short for it all (which `arguments[3]` forbids), its first line at the
# top of the view, read from there down. Then every choice button inside the
# window and uncovered (or, where `arguments[4]` lets the choices scroll in
# their box, once scrolled to), the vitals too, and whether the page itself
# would scroll.
FIT_SCRIPT = """
const [typedLine, heading, resultLine, mustFit, choicesScroll] = arguments;
const screen = document.getElementById("screen");
const lastNode = (text) => {
    let found = null;
    const walker = document.createTreeWalker(screen, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node !== null; node = walker.nextNode()) {
        const line = node.parentElement.classList.contains("typed") ? node.parentElement : node;
        if (line.textContent === `${text}\\n`) { found = line; }
    }
    return found;
};
const extent = (node) => {
    const range = document.createRange();
    range.selectNodeContents(node);
    const boxes = Array.from(range.getClientRects()).filter((box) => box.width > 0);
    return {
        top: Math.min(...boxes.map((b) => b.top)), bottom: Math.max(...boxes.map((b) => b.bottom)),
        left: Math.min(...boxes.map((b) => b.left)), right: Math.max(...boxes.map((b) => b.right)),
    };
};
const inside = (box, area) => box.top >= area.top - 1 && box.bottom <= area.bottom + 1
    && box.left >= area.left - 1 && box.right <= area.right + 1;
const window_ = { top: 0, left: 0, bottom: innerHeight, right: innerWidth };
const view = document.getElementById("view");
const outer = view.getBoundingClientRect();
const style = getComputedStyle(view);
const top = outer.top + view.clientTop + parseFloat(style.paddingTop);
const left = outer.left + view.clientLeft;
const area = { top, left, bottom: top + view.clientHeight - parseFloat(style.paddingTop)
    - parseFloat(style.paddingBottom), right: left + view.clientWidth };
const problems = [];
const shown = (name, node) => {
    const box = extent(node);
    const middle = document.elementFromPoint((box.left + box.right) / 2, (box.top + box.bottom) / 2);
    if (!inside(box, area) || !inside(box, window_) || middle === null || !view.contains(middle)) {
        problems.push(`${name} is out of view (${Math.round(box.top)} to ${Math.round(box.bottom)}; `
            + `the view ${Math.round(area.top)} to ${Math.round(area.bottom)}, the window ${innerHeight}), or hidden`);
    }
};
const end = lastNode(heading);
const result = lastNode(resultLine);
const start = typedLine === null ? null : lastNode(typedLine);
if (end === null || result === null || (typedLine !== null && start === null)) {
    problems.push(`the answer's lines ${JSON.stringify([typedLine, resultLine, heading])} are not on the screen`);
} else {
    const name = JSON.stringify(typedLine ?? "the screen's first");
    const firstTop = start === null ? screen.getBoundingClientRect().top : extent(start).top;
    const line = parseFloat(getComputedStyle(screen).lineHeight);
    // Within a pixel or two the view's rounding decides: such an answer is
    // taken as one that does not fit.
    const high = extent(end).bottom - firstTop;
    const fits = high <= area.bottom - area.top - 2;
    if (start !== null && (fits || !mustFit)) {
        shown(`the answer's first line ${name}`, start);
    }
    if (firstTop < area.top - 1) {
        problems.push(`the answer's first line ${name} is above the view (${Math.round(firstTop)}; `
            + `the view from ${Math.round(area.top)})`);
    }
    if (fits) {
        shown(`the result ${JSON.stringify(resultLine)}`, result);
        shown(`the heading ${JSON.stringify(heading)}`, end);
    } else if (mustFit) {
        problems.push(`the answer from ${name} to the heading is ${Math.round(high)} px high, `
            + `the view ${Math.round(area.bottom - area.top)}`);
    } else if (firstTop - area.top >= line) {
        problems.push(`the long answer's first line ${name} is not at the top of the view `
            + `(${Math.round(firstTop)}; the view from ${Math.round(area.top)})`);
    }
}
const choices = document.getElementById("choices");
const kept = choices.scrollTop;
const box = choices.getBoundingClientRect();
const scrolls = choices.scrollHeight > choices.clientHeight + 1;
if (scrolls && !choicesScroll) {
    problems.push(`the choices scroll in their box (${choices.scrollHeight} px in ${choices.clientHeight})`);
}
for (const button of choices.querySelectorAll("button")) {
    if (scrolls) {
        choices.scrollTop = button.offsetTop - choices.offsetTop - 5;
    }
    const place = button.getBoundingClientRect();
    const middle = document.elementFromPoint((place.left + place.right) / 2, (place.top + place.bottom) / 2);
    if (!inside(place, window_) || (scrolls && !inside(place, box)) || middle === null || !button.contains(middle)) {
        problems.push(`choice ${button.dataset.choice} is out of the window or hidden `
            + `(${Math.round(place.top)} to ${Math.round(place.bottom)} of ${innerHeight})`);
    }
}
choices.scrollTop = kept;
for (const vital of document.querySelectorAll("#vitals .vital")) {
    const place = vital.getBoundingClientRect();
    const middle = document.elementFromPoint((place.left + place.right) / 2, (place.top + place.bottom) / 2);
    if (!inside(place, window_) || middle === null || !vital.contains(middle)) {
        problems.push(`the vital ${vital.textContent} is out of the window or covered`);
    }
}
const root = document.documentElement;
if (root.scrollHeight > root.clientHeight || scrollY !== 0) {
    problems.push(`the page scrolls: ${root.scrollHeight} px high in a window of ${root.clientHeight}`);
}
return [...new Set(problems)];
"""

# What stands on the page, each part's box (of its text, for a line of text)
# against every other's: no two overlap, none leaves the window, and no text
# is cut: a choice's label, the state and the vitals each whole inside their
# box (a label wraps rather than end in an ellipsis). Where the choices
# scroll in their box, a button counts for the part of it in the box.
# Returns the problems found.
LAYOUT_SCRIPT = """
const problems = [];
const textBox = (element) => {
    const range = document.createRange();
    range.selectNodeContents(element);
    const boxes = Array.from(range.getClientRects()).filter((box) => box.width > 0 && box.height > 0);
    if (boxes.length === 0) { return null; }
    return { top: Math.min(...boxes.map((b) => b.top)), bottom: Math.max(...boxes.map((b) => b.bottom)),
        left: Math.min(...boxes.map((b) => b.left)), right: Math.max(...boxes.map((b) => b.right)) };
};
const clip = (box, area) => ({ top: Math.max(box.top, area.top), bottom: Math.min(box.bottom, area.bottom),
    left: Math.max(box.left, area.left), right: Math.min(box.right, area.right) });
const seen = (element) => element.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true })
    && element.closest(".visually-hidden") === null && getComputedStyle(element).position !== "absolute";
const parts = [];
const add = (name, element, ofText) => {
    if (element === null || !seen(element)) { return; }
    const box = ofText ? textBox(element) : element.getBoundingClientRect();
    if (box !== null && box.bottom - box.top > 0) { parts.push({ name, box }); }
};
add("the title", document.querySelector("h1"), true);
add("the state", document.getElementById("status"), true);
document.querySelectorAll("#vitals .vital").forEach((vital) => add(`the vital ${vital.textContent}`, vital, true));
add("the waiting sign", document.getElementById("waiting"), true);
add("the screen", document.getElementById("view"), false);
add("the entry's label", document.querySelector("#input label"), true);
add("the entry", document.getElementById("entry"), false);
add("Send", document.getElementById("send"), false);
const choices = document.getElementById("choices");
const shownArea = choices.getBoundingClientRect();
const inner = { top: shownArea.top + 5, bottom: shownArea.bottom - 5, left: shownArea.left, right: shownArea.right };
for (const button of choices.querySelectorAll("button")) {
    const box = clip(button.getBoundingClientRect(), inner);
    if (box.bottom - box.top > 0) { parts.push({ name: `choice ${button.dataset.choice}`, box }); }
}
document.querySelectorAll("#over button").forEach((button) => add(button.textContent, button, false));
const window_ = { top: 0, left: 0, bottom: innerHeight, right: innerWidth };
for (const [index, { name, box }] of parts.entries()) {
    if (box.top < -0.5 || box.left < -0.5 || box.bottom > window_.bottom + 0.5 || box.right > window_.right + 0.5) {
        problems.push(`${name} leaves the window (${Math.round(box.left)},${Math.round(box.top)} to `
            + `${Math.round(box.right)},${Math.round(box.bottom)})`);
    }
    for (const other of parts.slice(index + 1)) {
        const across = Math.min(box.right, other.box.right) - Math.max(box.left, other.box.left);
        const down = Math.min(box.bottom, other.box.bottom) - Math.max(box.top, other.box.top);
        if (across > 0.5 && down > 0.5) {
            problems.push(`${name} overlaps ${other.name} (${Math.round(across)} by ${Math.round(down)} px)`);
        }
    }
}
const whole = (name, element, box) => {
    const text = textBox(element);
    if (element.scrollWidth > element.clientWidth + 1 || element.scrollHeight > element.clientHeight + 1
        || (text !== null && (text.left < box.left - 0.5 || text.right > box.right + 0.5
            || text.top < box.top - 0.5 || text.bottom > box.bottom + 0.5))) {
        problems.push(`${name} is cut: ${JSON.stringify(element.textContent)}`);
    }
};
for (const button of choices.querySelectorAll("button")) {
    const label = button.querySelector(".label");
    const box = button.getBoundingClientRect();
    whole(`the label of choice ${button.dataset.choice}`, button, box);
    if (getComputedStyle(label).textOverflow !== "clip" || getComputedStyle(button).textOverflow !== "clip") {
        problems.push(`the label of choice ${button.dataset.choice} may end in an ellipsis`);
    }
}
whole("the state", document.getElementById("status"), document.getElementById("state").getBoundingClientRect());
whole("the vitals", document.getElementById("gauges"), document.getElementById("gauges").getBoundingClientRect());
return [...new Set(problems)];
"""

# The sizes of the controls a finger taps, in CSS px: each button's and the
# entry's width and height.
TARGETS_SCRIPT = """
return Array.from(document.querySelectorAll("#choices button, #entry, #send, #over button"))
    .filter((e) => e.checkVisibility())
    .map((e) => { const b = e.getBoundingClientRect(); return [e.dataset.choice ?? e.id, b.width, b.height]; });
"""


# The top of the screen's view and of the input with each text the status
# line can show: the same for all, or the status moved what is below it.
SHIFT_SCRIPT = """
const done = arguments[arguments.length - 1];
import("./terminal.mjs").then(({ describeConnection, Phase }) => {
    const status = document.getElementById("status");
    const before = status.textContent;
    const tops = {};
    const states = [
        { phase: Phase.connecting, opened: false }, { phase: Phase.playing, opened: true },
        { phase: Phase.ended, opened: true }, { phase: Phase.lost, opened: true }, { phase: Phase.lost, opened: false },
        { phase: Phase.resuming, opened: true }, { phase: Phase.lost, opened: true, gaveUp: true },
    ];
    for (const state of states) {
        const text = describeConnection(state);
        status.textContent = text;
        tops[text] = [document.getElementById("view").getBoundingClientRect().top,
            document.getElementById("input").getBoundingClientRect().top];
    }
    status.textContent = before;
    done(tops);
}, (error) => done({ error: String(error) }));
"""


def vitals_after_steps(served, clock, unit, steps, answers):
    """The vitals the served game sends beside its text, as the web unit runs
    it, after each step's answer: the fields of the last Char.Vitals before
    the next step's text begins; checked to be the bare game's text once the
    side lines are taken out."""
    _, *options = websocketd_game(unit)
    done = subprocess.run([served, *options], input="".join(f"{step}\n" for step in steps).encode(),
                          capture_output=True, timeout=STEP_SECONDS, check=True,
                          env={"LD_PRELOAD": clock}).stdout.decode()
    lines = done.split("\n")[:-1]
    text = "".join(f"{line}\n" for line in lines if not line.startswith("\x1e"))
    if text != "".join(answers):
        fail("the served game with its vitals does not write the bare game's text beside them")
    ends = [len("".join(answers[: index + 1])) for index in range(len(answers))]
    shown, latest, written = [], None, 0
    for line in lines:
        if line.startswith("\x1eChar.Vitals "):
            latest = json.loads(line.split(" ", 1)[1])
            continue
        if line.startswith("\x1e"):
            continue
        # A line of the next answer: the vitals so far are the last step's.
        while len(shown) < len(ends) and written >= ends[len(shown)]:
            shown.append(latest)
        written += len(line) + 1
    while len(shown) < len(ends):
        shown.append(latest)
    return shown


# What #vitals shows, against the fields of a Char.Vitals (`arguments[0]`):
# each vital's number by its field, the fields the page's module lists, and
# the line as the module words those fields.
VITALS_SCRIPT = """
const [told, done] = [arguments[0], arguments[arguments.length - 1]];
import("./terminal.mjs").then((m) => {
    const view = document.getElementById("vitals");
    const state = told === null ? m.initialVitals()
        : m.vitalsAfter(m.initialVitals(), { name: "Char.Vitals", data: told });
    done({
        numbers: Object.fromEntries(Array.from(view.querySelectorAll(".vital"),
            (vital) => [vital.dataset.vital, vital.querySelector("b").textContent])),
        listed: m.kVitalsFields.map(({ key }) => key),
        text: view.textContent,
        worded: m.vitalsText(state),
    });
}, (error) => done({ error: String(error) }));
"""


def vitals_problem(page, told):
    """Whether #vitals shows the served game's last Char.Vitals `told`:
    every field the page lists, each with the number the game sent, and the
    line as the page's module words them; what is wrong, or None."""
    seen = page.driver.execute_async_script(VITALS_SCRIPT, told)
    if "error" in seen:
        return f"the page's module could not be read: {seen['error']}"
    expected = {} if told is None else {key: str(told.get(key)) for key in seen["listed"]}
    if seen["numbers"] != expected:
        return f"the vitals read {seen['numbers']!r}, not the game's {expected!r}"
    if seen["text"] != seen["worded"]:
        return f"the vitals' line reads {seen['text']!r}, not {seen['worded']!r}"
    return None


def heading_line(answer):
    """The heading of the menu that ends an answer: the line above its
    choices."""
    lines = answer.split("\n")[:-1]
    return [line for line in lines if line in MENU_HEADINGS][-1]


def check_game_texts(page):
    """The game's lines that the page knows, the last line of each menu and
    the farewell, are the game's own."""
    known = page.driver.execute_async_script("""
        const done = arguments[arguments.length - 1];
        import("./terminal.mjs").then((m) => done([m.kMenuLastLines, m.kFarewell]), (e) => done(String(e)));
    """)
    last_lines = [[line for line in end.split("\n") if line][-1] for end in texts.PROMPT_ENDS]
    if known != [last_lines, FAREWELL]:
        fail(f"the page's texts of the game {known!r} are not the game's {[last_lines, FAREWELL]!r}")


def check_names(page, where):
    """Every control, region and group that the browser's accessibility tree
    holds has a name (WCAG 4.1.2), as a screen reader gets them."""
    tree = page.driver.execute_cdp_cmd("Accessibility.getFullAXTree", {})["nodes"]
    named = {"button", "textbox", "region", "group", "link", "checkbox", "combobox"}
    for node in tree:
        role = node.get("role", {}).get("value")
        if node.get("ignored") or role not in named:
            continue
        if not str(node.get("name", {}).get("value", "")).strip():
            fail(f"{where}: a {role} has no accessible name")


def check_headers(bridge, page_dir):
    """What websocketd sends with the page: the modules as JavaScript (a
    browser runs a module of no other type), and the service's headers; each
    of the page's files to be checked with the server before it is taken
    from a cache (Cache-Control: no-cache), so that a new version of the page
    never runs with an old one's files."""
    with urllib.request.urlopen(bridge.url, timeout=STEP_SECONDS) as response:
        headers = response.headers
    for name, value in [("X-Frame-Options", "DENY"), ("X-Content-Type-Options", "nosniff")]:
        if headers.get(name) != value:
            fail(f"the page comes with {name}: {headers.get(name)!r}, not {value!r}")
    files = [""] + sorted(name for name in os.listdir(page_dir) if name != "CMakeLists.txt")
    for name in files:
        with urllib.request.urlopen(f"{bridge.url}{name}", timeout=STEP_SECONDS) as response:
            cache = response.headers.get("Cache-Control")
        if cache != "no-cache":
            fail(f"{name or 'the page'} comes with Cache-Control: {cache!r}, not 'no-cache'")
    for module in ["page.mjs", "terminal.mjs", "pickup.mjs"]:
        with urllib.request.urlopen(f"{bridge.url}{module}", timeout=STEP_SECONDS) as response:
            kind = response.headers.get("Content-Type", "")
        if not kind.startswith("text/javascript"):
            fail(f"{module} is served as {kind!r}")


def check_round_trips(page, answers):
    """A fresh load: the page, then its style and both modules at once (the
    second through modulepreload), then the WebSocket, whose first message
    is the menu's first line: three round trips. Counted from the network's
    events: each request's round is one more than the round of what asked
    for it, and the WebSocket opens only once every module has come, as
    page.mjs runs only then."""
    page.driver.get_log("performance")  # what came before is not this load
    # The state's line as it changes, with how much of the game's text had
    # come by then.
    watcher = page.driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": """
        window.statesSeen = [];
        document.addEventListener("DOMContentLoaded", () => {
            const status = document.getElementById("status");
            const record = () => window.statesSeen.push(
                [status.textContent, document.getElementById("screen").textContent.length]);
            record();
            new MutationObserver(record).observe(status, { childList: true, characterData: true, subtree: true });
        });
    """})
    page.driver.get(page.bridge.url)
    page.expect_screen("a fresh load", answers[:1], [])
    page.driver.execute_cdp_cmd("Page.removeScriptToEvaluateOnNewDocument", {"identifier": watcher["identifier"]})
    states = page.driver.execute_script("return window.statesSeen;")
    playing = [index for index, (text, _) in enumerate(states) if text.startswith("Playing")]
    if not playing or not states[0][0].startswith("Connecting") or states[playing[0]][1] == 0:
        fail(f"the state's line does not say it connects until the game's first line: {states!r}")
    events = [json.loads(entry["message"])["message"] for entry in page.driver.get_log("performance")]
    rounds = {}
    socket_round = None
    for event in events:
        params = event.get("params", {})
        if event.get("method") == "Network.requestWillBeSent":
            url = params["request"]["url"].split("#")[0]
            if not url.startswith(page.bridge.origin):
                continue  # Chromium's own pages
            initiator = params.get("initiator", {})
            asker = initiator.get("url") or next(
                (frame["url"] for frame in initiator.get("stack", {}).get("callFrames", [])), None)
            # Asked for by one of this load's requests: one round after it.
            # Else by the page itself (a preload, the icon): after the page.
            if params.get("type") == "Document":
                rounds.setdefault(url, 1)
            else:
                rounds.setdefault(url, rounds[asker] + 1 if asker in rounds else 2)
        elif event.get("method") == "Network.webSocketCreated" and params["url"].startswith(page.bridge.ws_url):
            modules = [round_ for url, round_ in rounds.items() if url.endswith(".mjs")]
            socket_round = max(modules) + 1 if modules else None
    shown = {url.rsplit("/", 1)[-1] or "/": round_ for url, round_ in rounds.items()}
    if socket_round != 3:
        fail(f"the first menu line comes after {socket_round} round trips, not 3: the requests' rounds {shown!r}")
    print(f"round trips before the first menu line: 3 (requests' rounds {shown})")


def set_font(driver, pixels):
    """The browser's default font size, as its settings set it; it applies
    to the page shown at once, and stays for the pages after it."""
    driver.execute_cdp_cmd("Page.setFontSizes", {"fontSizes": {"standard": pixels, "fixed": 13}})
    font = driver.execute_script("return getComputedStyle(document.documentElement).fontSize;")
    if font != f"{pixels}px":
        fail(f"the page's font is {font} with the browser's default at {pixels} px")


def set_view(driver, width, height, zoom, scheme, forced):
    driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
        "width": width // zoom, "height": height // zoom, "deviceScaleFactor": zoom, "mobile": width < 600})
    driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": [
        {"name": "prefers-color-scheme", "value": scheme},
        {"name": "forced-colors", "value": "active" if forced else "none"},
    ]})
    # A phone's views by touch: no pointer that hovers.
    driver.execute_cdp_cmd("Emulation.setTouchEmulationEnabled", {"enabled": width < 600, "maxTouchPoints": 5})


# Waits until the window has the size given (CSS px) and two frames have
# passed since: the page has seen its new layout by then, and marked its view
# as moving if it must place it again.
LAID_OUT_SCRIPT = """
const [width, height, done] = arguments;
const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
(async () => {
    for (let frames = 0; frames < 100 && (Math.abs(innerWidth - width) > 1 || Math.abs(innerHeight - height) > 1);
        frames += 1) {
        await frame();
    }
    await frame();
    await frame();
    done(true);
})();
"""


def show_view(page, view):
    """The page laid out in `view` (its size, colours and font), its
    screen's view placed again."""
    name, width, height, zoom, scheme, forced, font = view[:7]
    set_view(page.driver, width, height, zoom, scheme, forced)
    set_font(page.driver, font)
    page.driver.execute_async_script(LAID_OUT_SCRIPT, width // zoom, height // zoom)
    page.settle(f"{name}: laid out")


def check_views(page, names, answers, out_dir, vitals):
    """A fight tapped in the first of the views named, and checked in each:
    the page's accessibility at the start and mid-fight, no shift as the
    status changes; after each step the newest answer and every button in
    view, nothing overlapping and no label cut; the controls' sizes, and a
    screenshot mid-fight."""
    views = [VIEW_BY_NAME[name] for name in names]

    def accessible(view, when):
        name, width, _height, zoom = view[:4]
        problems = page.driver.execute_script(A11Y_SCRIPT, 16 if width // zoom < 600 else 0)
        if problems:
            fail(f"{name}, {when}: " + "; ".join(problems))
        check_names(page, f"{name}, {when}")

    def fits(view, step, last=False):
        name, fight_fits, choices_scroll = view[0], view[7], view[9]
        typed = VIEW_PLAY[step - 1] if step > 0 else None
        problems = page.driver.execute_script(FIT_SCRIPT, typed, heading_line(answers[step]),
                                              result_line(answers[step]), fight_fits and not last, choices_scroll)
        problems += page.driver.execute_script(LAYOUT_SCRIPT)
        problems += [problem for problem in [vitals_problem(page, vitals[step])] if problem]
        if problems:
            fail(f"{name}, after {'loading' if step == 0 else 'step ' + str(step)}: " + "; ".join(problems))

    def start(view):
        name, scheme, forced = view[0], view[4], view[5]
        # The theme the system asks for: a light page for a light preference.
        light = page.driver.execute_script(
            "return matchMedia('(prefers-color-scheme: light)').matches === "
            "(parseInt(getComputedStyle(document.documentElement).backgroundColor.match(/\\d+/)[0]) > 128);")
        if not light and not forced:
            fail(f"{name}: the page's background does not follow the {scheme} preference")
        accessible(view, "at the start")
        tops = page.driver.execute_async_script(SHIFT_SCRIPT)
        if "error" in tops or len({tuple(top) for top in tops.values()}) != 1:
            fail(f"{name}: the status line's texts move the page below it: {tops!r}")
        fits(view, 0)

    def mid_fight(view):
        name, target = view[0], view[8]
        accessible(view, "mid-fight")
        small = [(control, round(w), round(h)) for control, w, h in page.driver.execute_script(TARGETS_SCRIPT)
                 if w < target - 0.5 or h < target - 0.5]
        if small:
            fail(f"{name}: controls under {target}x{target} CSS px: {small!r}")
        path = os.path.join(out_dir, "screens", f"web-{name}.png")
        if not page.driver.save_screenshot(path):
            fail(f"no screenshot saved at {path}")

    shown = [None]

    def show(view):
        if shown[0] is not view:
            show_view(page, view)
            shown[0] = view

    def in_each(check):
        for view in views:
            show(view)
            check(view)

    host = views[0]
    show(host)
    page.new_game()
    page.expect_screen(f"{host[0]}: loading", answers[:1], [])
    wait_for(f"{host[0]}: playing", lambda: page.phase() == "playing" and page.choices())
    page.settle(f"{host[0]}: loading")
    in_each(start)
    for step, line in enumerate(VIEW_PLAY, start=1):
        show(host)
        page.tap(line)
        page.expect_screen(f"{host[0]}: step {step}", answers[: step + 1], VIEW_PLAY[:step])
        page.settle(f"{host[0]}: step {step}")
        # The tapped button (the pointer still over it) looks as the others do.
        looks = page.driver.execute_script(
            "const [tapped, other] = [arguments[0], arguments[1]].map((n) => "
            "getComputedStyle(document.querySelector(`#choices button[data-choice='${n}']`)).backgroundColor);"
            "return [tapped, other, matchMedia('(hover: hover)').matches];",
            line, next(c for c in page.choices() if c != line))
        if looks[0] != looks[1] or looks[2]:
            fail(f"{host[0]}, step {step}: a tapped button keeps a hover look on touch: {looks!r}")
        in_each(lambda view: fits(view, step, last=step == len(VIEW_PLAY)))
        if step == len(VIEW_STEPS):
            in_each(mid_fight)
    for view in views:
        print(f"{view[0]}: accessible at the start and mid-fight, each answer and the choices in view, nothing "
              f"overlapping or cut, controls of {view[8]} px or more")


# Taps the first button of each new menu the instant it is there, as a tap
# meant for the last menu would land on it; counted in window.instantTaps.
INSTANT_TAP_SCRIPT = """
window.instantTaps = 0;
window.instantTapper = new MutationObserver(() => {
    const button = document.querySelector("#choices button");
    if (button !== null) {
        window.instantTaps += 1;
        button.click();
    }
});
window.instantTapper.observe(document.getElementById("choices"), { childList: true });
"""

# Whether the waiting sign shows, and what it is to a screen reader.
WAITING_SCRIPT = """
const sign = document.getElementById("waiting");
return {
    waiting: "waiting" in document.body.dataset,
    visible: sign.checkVisibility({ visibilityProperty: true }) && sign.getBoundingClientRect().width > 0,
    hidden: sign.closest("[aria-hidden='true']") !== null,
    live: sign.closest("[aria-live], [role='status']") !== null,
};
"""


def key_event(page, kind, repeat=False):
    """Enter as the keyboard sends it, a held key's repeats among them."""
    page.driver.execute_cdp_cmd("Input.dispatchKeyEvent", {
        "type": kind, "key": "Enter", "code": "Enter", "windowsVirtualKeyCode": 13, "nativeVirtualKeyCode": 13,
        **({"text": "\r", "unmodifiedText": "\r"} if kind == "keyDown" else {}), "autoRepeat": repeat})


def check_controls(page, steps, answers):
    """What a player's hands do that they did not mean: Enter on an empty
    entry (or blanks), a tap that lands on a new menu in its first moment,
    a held Enter on a button and in the entry. And an answer held up: the
    page shows that it waits, and says nothing. Up and Down then recall the
    lines sent. `steps` are status, begin combat, normal, a dragon, attack."""
    page.new_game()
    page.expect_screen("controls: loading", answers[:1], [])
    wait_for("controls: playing", lambda: page.phase() == "playing" and page.choices())
    page.settle()
    page.watch()
    entry = page.element("#entry")
    for blank in ["", "   ", "\t"]:
        entry.send_keys(blank, Keys.ENTER)
    if page.screen()["typed"] or page.driver.find_elements(By.CSS_SELECTOR, "#choices [aria-disabled='true']"):
        fail(f"Enter on an empty entry sent a line or locked the choices: typed {page.screen()['typed']!r}")
    if entry.get_attribute("value") != "":
        fail("Enter on blanks left them in the entry")

    # The game held still: the answer is late, and the page shows that.
    games = page.bridge.games()
    if len(games) != 1:
        fail(f"controls: {len(games)} games behind one page")
    os.kill(games[0], signal.SIGSTOP)
    try:
        page.tap(steps[0])
        shown = wait_for("a late answer shows the waiting sign",
                         lambda: page.driver.execute_script(WAITING_SCRIPT)["visible"])
        state = page.driver.execute_script(WAITING_SCRIPT)
        if not shown or not state["hidden"] or state["live"]:
            fail(f"the waiting sign is not a sign for the eyes alone: {state!r}")
        said = [entry for entry in page.watched()["order"] if not entry.startswith("focus:")]
        if said:
            fail(f"waiting was announced: {said!r}")
    finally:
        os.kill(games[0], signal.SIGCONT)
    page.expect_screen("controls: the late answer", answers[:2], steps[:1])
    wait_for("the answer come, the waiting sign goes",
             lambda: not page.driver.execute_script(WAITING_SCRIPT)["waiting"])
    if page.driver.execute_script(WAITING_SCRIPT)["visible"]:
        fail("the waiting sign stays after the answer")

    # A tap on the new menu's first button the instant it comes: taken by none.
    page.settle()
    page.driver.execute_script(INSTANT_TAP_SCRIPT)
    page.tap(steps[1])
    page.expect_screen("controls: a new menu tapped at once", answers[:3], steps[:2])
    wait_for("the instant tap made", lambda: page.driver.execute_script("return window.instantTaps;") > 0)
    page.driver.execute_script("window.instantTapper.disconnect();")
    if page.screen()["typed"] != [f"{line}\n" for line in steps[:2]]:
        fail(f"a tap in a new menu's first moment was taken: typed {page.screen()['typed']!r}")
    for step in range(2, 4):
        page.tap(steps[step])
        page.expect_screen(f"controls: step {step + 1}", answers[: step + 2], steps[: step + 1])

    # Enter held on "attack": one attack, however long the key repeats.
    page.settle()
    page.driver.execute_script(f'document.querySelector(\'#choices button[data-choice="{steps[4]}"]\').focus();')
    key_event(page, "keyDown")
    page.expect_screen("controls: Enter on attack", answers[:6], steps[:5])
    page.settle()
    for _ in range(9):
        key_event(page, "keyDown", repeat=True)
    key_event(page, "keyUp")
    # And held in the entry, with a line in it.
    entry.send_keys("2")
    for _ in range(3):
        key_event(page, "keyDown", repeat=True)
    key_event(page, "keyUp")
    if page.screen()["typed"] != [f"{line}\n" for line in steps]:
        fail(f"a held Enter's repeats activated more: typed {page.screen()['typed']!r}")
    if entry.get_attribute("value") != "2":
        fail("a held Enter's repeat sent the entry's line")

    # Up and Down: the lines sent, newest first, then back to what was typed.
    recalled = []
    for key in [Keys.UP, Keys.UP, Keys.UP, Keys.DOWN, Keys.DOWN, Keys.DOWN]:
        entry.send_keys(key)
        recalled.append(entry.get_attribute("value"))
    expected = [steps[4], steps[3], steps[2], steps[3], steps[4], "2"]
    if recalled != expected:
        fail(f"Up and Down in the entry recalled {recalled!r}, not {expected!r}")
    entry.clear()
    print("controls: blank Enter sends nothing, a late answer shows a silent waiting sign, a new menu's first moment "
          "and a held Enter's repeats activate nothing, Up and Down recall the lines sent")


# Clicks the button of `arguments[0]` again the instant the game's answer has
# come and the same menu takes taps again, as the second tap of a double tap
# lands; counted in window.doubleTaps.
DOUBLE_TAP_SCRIPT = """
const choice = arguments[0];
window.doubleTaps = 0;
window.doubleTapper = new MutationObserver(() => {
    const button = document.querySelector(`#choices button[data-choice="${choice}"]`);
    if (button !== null && !button.hasAttribute("aria-disabled") && window.doubleTaps === 0) {
        window.doubleTaps += 1;
        button.click();
    }
});
window.doubleTapper.observe(document.getElementById("choices"),
    { attributes: true, subtree: true, attributeFilter: ["aria-disabled"] });
"""


def check_turns(page, answers, vitals):
    """A warrior who falls, played with the keys a terminal takes and a
    double tap: a digit typed on a choice or on the page goes into the entry
    (and nothing is sent until Enter), Escape clears the entry; two taps on
    "attack", the second the instant the first is answered, make one attack;
    and once the dragon has won, the vitals show the health points the last
    blow left, below zero, as the status screen says them."""
    page.new_game()
    page.expect_screen("a fight to fall in: loading", answers[:1], [])
    wait_for("a fight to fall in: playing", lambda: page.phase() == "playing" and page.choices())
    page.settle()
    entry = page.element("#entry")

    def typed_on(where, key):
        if where == "page":
            page.driver.execute_script("document.activeElement.blur();")
        else:
            page.driver.execute_script(f'document.querySelector(\'#choices button[data-choice="{where}"]\').focus();')
        page.driver.switch_to.active_element.send_keys(key)

    # A digit on a choice, then on the page: into the entry, which takes the focus.
    for where, key, held in [("1", FALL_STEPS[0], FALL_STEPS[0]), ("page", "2", FALL_STEPS[0] + "2")]:
        typed_on(where, key)
        if entry.get_attribute("value") != held or page.focused() != "#entry" or page.screen()["typed"]:
            fail(f"{key!r} typed on {where}: the entry holds {entry.get_attribute('value')!r}, the focus is on "
                 f"{page.focused()}, typed {page.screen()['typed']!r}")
    # Escape clears it, in the entry and on a choice.
    for where in ["entry", "1"]:
        if where != "entry":
            entry.send_keys("9")
            typed_on(where, Keys.ESCAPE)
        else:
            entry.send_keys(Keys.ESCAPE)
        if entry.get_attribute("value") != "":
            fail(f"Escape on {where} left {entry.get_attribute('value')!r} in the entry")
    typed_on("1", FALL_STEPS[0])
    entry.send_keys(Keys.ENTER)
    page.expect_screen("a digit typed on a choice, then Enter", answers[:2], FALL_STEPS[:1])
    for step in range(2, 4):
        page.tap(FALL_STEPS[step - 1])
        page.expect_screen(f"the fight to fall in, step {step}", answers[: step + 1], FALL_STEPS[:step])

    # A double tap on attack: one attack.
    page.settle()
    page.driver.execute_script(DOUBLE_TAP_SCRIPT, FALL_STEPS[3])
    page.tap(FALL_STEPS[3])
    page.expect_screen("a double tap on attack", answers[:5], FALL_STEPS[:4])
    wait_for("the second tap made", lambda: page.driver.execute_script("return window.doubleTaps;") > 0)
    page.driver.execute_script("window.doubleTapper.disconnect();")
    page.settle()
    if page.screen()["typed"] != [f"{line}\n" for line in FALL_STEPS[:4]]:
        fail(f"a double tap on attack made more than one: typed {page.screen()['typed']!r}")

    for step in range(5, len(FALL_STEPS) + 1):
        page.tap(FALL_STEPS[step - 1])
        page.expect_screen(f"the fight to fall in, step {step}", answers[: step + 1], FALL_STEPS[:step])
        page.settle()
        problem = vitals_problem(page, vitals[step])
        if problem:
            fail(f"after step {step} {problem}")
    fallen = vitals[len(FALL_STEPS)]
    if FALLEN_STATUS not in answers[-2] or fallen["hp"] >= 0:
        fail(f"the fixture's warrior has not fallen: {fallen!r}")
    shown = page.element("#vitals").get_attribute("textContent")
    print(f"a fallen warrior: the vitals read {shown!r} ({fallen!r}), as the status screen says; a double tap "
          "on attack is one attack; digits typed on a choice or the page go into the entry, Escape clears it")


def check_limit_run(clock, page_dir, unit, out_dir, driver):
    """What a run limit writes at once (the limit's line, the menus, the
    farewell) is said in one announcement, in order, and the focus moves to
    play again after it, not with it."""
    bridge = Bridge(LIMIT_GAME, None, page_dir, unit, max_games=2,
                    log_path=os.path.join(out_dir, "websocketd-limit.log"))
    try:
        page = Page(driver, bridge)
        run = subprocess.run([LIMIT_GAME], input=b"2\n", stdout=subprocess.PIPE, check=True,
                             timeout=STEP_SECONDS).stdout.decode()
        fight = texts.written(*texts.COMBAT_MENU_LINES)
        if not run.startswith(fight):
            fail("the limit's stand-in does not begin with a fight's menu")
        driver.get(bridge.url)
        page.expect_screen("a fight at its limit", [fight], [])
        wait_for("a fight at its limit: playing", lambda: page.phase() == "playing" and page.choices())
        page.settle()
        page.watch()
        page.tap("2")
        page.expect_screen("the limit's run", [fight, run[len(fight):]], ["2"])
        wait_for("the game ended at its limit", lambda: page.phase() == "ended")
        page.settle()
        watched = page.watched()
        said = [text for text in watched["said"] if text]
        expected = "\n".join(line for line in run[len(fight):].split("\n") if line.strip())
        if said != [expected]:
            fail(f"the limit's run was said as {said!r}, not once as {expected!r}")
        order = [entry for entry in watched["order"] if not entry.startswith("status:")]
        if order[-2:] != [f"news: {expected}", "focus: #again"] or watched["focus"] != ["choice 2", "#again"]:
            fail(f"the focus did not move once, after the announcement: {order!r}")
        print("a run limit's lines that come at once: said once, in order, the focus to play again after them")
    finally:
        bridge.stop()


def check_manifest(page):
    """The page is installable: a manifest that the browser reads without
    error, with a name, theme colours and icons that are served."""
    manifest = page.driver.execute_cdp_cmd("Page.getAppManifest", {})
    errors = [error for error in manifest.get("errors", []) if error.get("critical")]
    if not manifest.get("url") or errors:
        fail(f"the page's manifest is missing or broken: {manifest!r}")
    data = json.loads(manifest["data"])
    for field in ["name", "short_name", "start_url", "display", "theme_color", "background_color"]:
        if not data.get(field):
            fail(f"the manifest has no {field}")
    sizes = set()
    for icon in data.get("icons", []):
        with urllib.request.urlopen(f"{page.bridge.url}{icon['src']}", timeout=STEP_SECONDS) as response:
            if not response.headers.get("Content-Type", "").startswith("image/"):
                fail(f"the icon {icon['src']} is served as {response.headers.get('Content-Type')!r}")
        sizes.update(icon["sizes"].split())
    if not {"192x192", "512x512"} <= sizes:
        fail(f"the manifest's icons are of sizes {sorted(sizes)}, not 192 and 512 px")
    colours = page.driver.execute_script(
        "return Array.from(document.querySelectorAll('meta[name=theme-color]'), (m) => m.media);")
    if len(colours) != 2:
        fail(f"theme colours for dark and light: {colours!r}")
    print(f"manifest: {data['name']!r}, icons {sorted(sizes)}, theme colours for dark and light")


def check_leaving(page, answers):
    """Mid-fight, the player goes to another address: the game ends on the
    host at once, nothing of it kept there. Back picks it up again from the
    tab's record, the same screen, the earlier games above as they were; a
    reload mid-fight too. It then plays on to its end as on a pipe."""
    page.new_game()
    page.expect_screen("a game to leave", answers[:1], [])
    wait_for("playing", lambda: page.phase() == "playing" and page.choices())
    for step, line in enumerate(VIEW_STEPS[:4], start=1):
        page.tap(line)
        page.expect_screen(f"the game to leave, step {step}", answers[: step + 1], VIEW_STEPS[:step])
    kept = page.earlier_games()
    page.driver.execute_script("window.leftHere = true;")
    if not page.bridge.games():
        fail("no game runs behind the page before leaving it")
    page.driver.get(f"{page.bridge.url}favicon.svg")
    running = page.bridge.games_left(GAME_GONE_SECONDS)
    if running:
        fail(f"the game {running!r} still runs {GAME_GONE_SECONDS} s after its page was left")
    page.driver.back()
    wait_for("Back: the game picked up", lambda: page.phase() == "playing")
    how = "from the browser's cache" if page.driver.execute_script("return window.leftHere === true;") else "afresh"
    page.expect_screen(f"Back ({how}): the game left", answers[:5], VIEW_STEPS[:4])
    if page.earlier_games() != kept:
        fail(f"Back ({how}): the earlier games are not as they were: {page.earlier_games()!r}")
    page.tap(VIEW_STEPS[4])
    page.expect_screen("the game picked up, a step on", answers[:6], VIEW_STEPS[:5])
    print(f"left mid-fight: its game ended on the host; Back ({how}) picks it up, the same screen")
    page.driver.refresh()
    wait_for("a reload: the game picked up", lambda: page.phase() == "playing")
    page.expect_screen("after a reload", answers[:6], VIEW_STEPS[:5])
    if page.earlier_games() != kept:
        fail(f"a reload mid-fight: the earlier games are not as they were: {page.earlier_games()!r}")
    steps = VIEW_PLAY + ["0"]
    for step in range(5, len(steps)):
        page.tap(steps[step])
        page.expect_screen(f"after the reload, step {step + 1}", answers[: step + 2], steps[: step + 1])
    check_ended(page)
    print("reloaded mid-fight: the game picked up and played to its end, the earlier games kept above")


def main():
    if len(sys.argv) != 7:
        fail(__doc__)
    game, served, clock, page_dir, unit, out_dir = sys.argv[1:]
    os.makedirs(os.path.join(out_dir, "screens"), exist_ok=True)
    guard = ProcessGuard(limit_seconds=280)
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
        view_answers = pipe_steps(game, clock, VIEW_PLAY + ["0"])
        control_answers = pipe_steps(game, clock, CONTROL_STEPS + ["0", "0"])
        fall_answers = pipe_steps(game, clock, FALL_STEPS + ["0"])
        fall_vitals = vitals_after_steps(served, clock, unit, FALL_STEPS + ["0"], fall_answers)
        view_vitals = vitals_after_steps(served, clock, unit, VIEW_PLAY + ["0"], view_answers)
        print(f"the vitals beside the tapped fight: {view_vitals[:len(VIEW_STEPS) + 1]}")
        if not typed_answers[-1].endswith(f"{FAREWELL}\n") or not tapped_answers[-1].endswith(f"{FAREWELL}\n"):
            fail("the scripted games on a pipe do not end with the farewell")

        bridge = Bridge(served, clock, page_dir, unit, max_games=8,
                        log_path=os.path.join(out_dir, "websocketd-browser.log"))
        driver = start_browser(profile)
        page = Page(driver, bridge)
        check_round_trips(page, typed_answers)
        check_page(page)
        check_game_texts(page)
        wait_for("the page says it is playing", lambda: page.phase() == "playing")
        playing_look = driver.execute_script(LOOK_SCRIPT)

        play(page, typed, typed_answers, by_buttons=False)
        check_ended(page, playing_look)
        print("typed game: every step as on a pipe, said once, the focus in the input, then 'The game has ended.'")
        check_transcript(page, out_dir, "".join(typed_answers).encode())

        # Play again from the keyboard: a fresh game on a new connection, the
        # last one kept above it; then one tapped on the buttons, its first
        # button pressed while the player reads the screen.
        typed_game = page.screen()["whole"]
        page.element("#again").send_keys(Keys.ENTER)
        play(page, tapped, tapped_answers, by_buttons=True, read_first=True)
        if page.earlier_games() != [typed_game]:
            fail(f"after play again the last game is not kept above the new one: {page.earlier_games()!r}")
        check_ended(page, playing_look)
        print("tapped game after play again: every step as on a pipe, said once, the focus moved at most once a step")
        check_console(page)

        # A game whose process dies: the page picks it up again on a new
        # one, the same screen, as if nothing had happened (web.pick_up
        # tries every way of losing the link).
        page.element("#again").click()
        page.expect_screen("play again", typed_answers[:1], [])
        games = wait_for("one game running", lambda: bridge.games())
        os.kill(games[0], signal.SIGKILL)
        wait_for("the game picked up on a new process", lambda: page.phase() == "playing"
                 and bridge.games() and bridge.games() != games)
        page.expect_screen("the game picked up", typed_answers[:1], [])
        print("a game killed mid-way: picked up again on a new process, the same screen")
        check_headers(bridge, page_dir)

        check_leaving(page, view_answers)
        check_manifest(page)
        check_controls(page, CONTROL_STEPS, control_answers)
        check_turns(page, fall_answers, fall_vitals)
        for names in VIEW_GAMES:
            check_views(page, names, view_answers, out_dir, view_vitals)
        print(f"screenshots of every view mid-fight in {os.path.join(out_dir, 'screens')}")
        set_font(driver, 16)
        driver.execute_cdp_cmd("Emulation.clearDeviceMetricsOverride", {})
        driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": []})
        bridge.stop()
        check_limit_run(clock, page_dir, unit, out_dir, driver)

        # Lines that look like markup stay text on the screen.
        bridge = Bridge(MARKUP_GAME, clock, page_dir, unit, max_games=4,
                        log_path=os.path.join(out_dir, "websocketd-markup.log"))
        driver.get(bridge.url)
        markup = subprocess.run([MARKUP_GAME], stdout=subprocess.PIPE, check=True, timeout=STEP_SECONDS).stdout.decode()
        page = Page(driver, bridge)
        page.expect_screen("lines of markup", [markup], [])
        if driver.execute_script("return document.querySelectorAll('#screen :not(.block)').length") != 0:
            fail("a line of markup became an element on the screen")
        again = check_ended(page, playing_look)
        print("lines of markup: shown as text, never as elements")

        # No bridge to reach: play again says so, in words.
        bridge.stop()
        again.click()
        wait_for("the page says the game could not be reached", lambda: page.phase() == "lost")
        if page.status_text() != "Could not reach the game: the server may be full or down.":
            fail(f"a connection never made reads {page.status_text()!r}")
        if not page.element("#again").is_displayed():
            fail("a connection never made offers no new try")
        print("no bridge: 'the game could not be reached', and a new try offered")
        # The lost game's text is still what Save saves.
        check_transcript(page, out_dir, markup.encode())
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
    print("browser test passed: two whole games in headless Chromium, each step as on a pipe, in every width and mode")


if __name__ == "__main__":
    main()
