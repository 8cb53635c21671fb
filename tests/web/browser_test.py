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
import time
import urllib.request

from harness import texts
from harness.checks import fail
from harness.guard import ProcessGuard
from harness.pipe import STEP_SECONDS, pipe_steps
from harness.units import websocketd_game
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

# Stands in for the game: lines that would be markup in HTML.
MARKUP_GAME = os.path.join(os.path.dirname(os.path.abspath(__file__)), "markup_game.sh")
# Stands in for the served game: what its run limit writes at once in a fight.
LIMIT_GAME = os.path.join(os.path.dirname(os.path.abspath(__file__)), "limit_game.py")

FAREWELL = texts.FAREWELL_LINE
# The headings of the game's menus: what stands above a menu's choices (the
# main menu's, after the banner).
BANNER, MAIN_HEADING = texts.lines("kMainMenu")[:2]
MENU_HEADINGS = [MAIN_HEADING, texts.lines("kDifficultyPrompt")[0], texts.lines("kEnemyPrompt")[0],
                 texts.lines("kCombatMenu")[0]]
TRANSCRIPT_NAME = "mud-battle-transcript.txt"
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


def vitals_after_steps(served, clock, unit, steps, answers):
    """The vitals the served game sends beside its text, as the web unit runs
    it, after each step's answer: the last Char.Vitals before the next
    step's text begins, as "HP 30, MP 10, 2 potions"; checked to be the
    bare game's text once the side lines are taken out."""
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
    potions = lambda count: "1 potion" if count == 1 else f"{count} potions"  # noqa: E731
    return [None if v is None else f"HP {v['hp']}, MP {v['mp']}, {potions(v['potions'])}" for v in shown]


def heading_line(answer):
    """The heading of the menu that ends an answer: the line above its
    choices."""
    lines = answer.split("\n")[:-1]
    return [line for line in lines if line in MENU_HEADINGS][-1]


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


def check_console(page):
    """No error in the browser's console: no script error, no blocked load."""
    errors = [entry for entry in page.driver.get_log("browser") if entry.get("level") == "SEVERE"]
    # A lost connection is logged by the browser itself; these tests lose none.
    if errors:
        fail(f"the browser's console has errors: {errors!r}")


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
        shown = page.element("#vitals").get_attribute("textContent")
        if shown != vitals[step]:
            problems.append(f"the vitals read {shown!r}, not the game's {vitals[step]!r}")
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
        shown = page.element("#vitals").get_attribute("textContent")
        if shown != vitals[step]:
            fail(f"after step {step} the vitals read {shown!r}, not the game's {vitals[step]!r}")
    if FALLEN_STATUS not in answers[-2] or not vitals[len(FALL_STEPS)].startswith("HP -"):
        fail(f"the fixture's warrior has not fallen: {vitals[len(FALL_STEPS)]!r}")
    print(f"a fallen warrior: the vitals read {vitals[len(FALL_STEPS)]!r}, as the status screen says; a double tap "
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
