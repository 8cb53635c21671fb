// The page's logic apart from any browser: the screen's text from the bridge's
// messages, the menu choices found on screen and when they are whole, what
// the view keeps in sight and the live region says, and the connection's
// states.
// Run with `node --test` (Node's own runner; nothing to install).
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import {
    Phase,
    bridgeUrl,
    canPlayAgain,
    canSend,
    choicesOfLine,
    describeConnection,
    initialConnection,
    announcementOf,
    kFarewell,
    menuChoices,
    menuIsWhole,
    menuKeyOf,
    nextConnection,
    screenTextOf,
    splitLines,
    viewEndLine,
} from "../../web/terminal.mjs";

const kMainMenu = [
    "",
    "Welcome to Quennar's MUD battle simulator 1.1",
    "Please make a choice:",
    "1 - begin combat",
    "2 - check current status",
    "3 - please explain what the hell is going on here...?",
    "0 - exit program",
];
const kCombatMenu = [
    "",
    "",
    "Make your choice: ",
    "1 - use a healing potion",
    "2 - check current status",
    "3 - attack the enemy",
    "4 - defend yourself and heal",
    "5 - cast a fireball spell (uses 11 magic points)",
    "6 - cast a healing spell (uses 5 magic points)",
    "0 - exit to initial menu",
    "",
];

describe("the screen's text", () => {
    test("each message is a line: its line end comes back, blanks and all", () => {
        const messages = ["", "  He looks hungry.", "HP = health points. ", "a\tb"];
        assert.equal(messages.map(screenTextOf).join(""), "\n  He looks hungry.\nHP = health points. \na\tb\n");
    });

    test("markup in a message stays text", () => {
        assert.equal(screenTextOf("<b>&amp;</b>"), "<b>&amp;</b>\n");
    });

    test("lines split on LF only, and an unfinished line waits for the rest", () => {
        const cases = [
            { pending: "", text: "one\n", lines: ["one"], rest: "" },
            { pending: "", text: "\n\n", lines: ["", ""], rest: "" },
            { pending: "", text: "a\nb", lines: ["a"], rest: "b" },
            { pending: "b", text: "c\n", lines: ["bc"], rest: "" },
            { pending: "", text: "cr\r\n", lines: ["cr\r"], rest: "" },
            { pending: "", text: "", lines: [], rest: "" },
        ];
        for (const { pending, text, lines, rest } of cases) {
            assert.deepEqual(splitLines(pending, text), { lines, rest }, JSON.stringify({ pending, text }));
        }
    });
});

describe("the menu's choices", () => {
    test("a choice line holds only 'N - label' items, separated by commas", () => {
        const cases = [
            ["1 - begin combat", [["1", "begin combat"]]],
            ["1 - easy, 2 - normal, 3 - tough,", [["1", "easy"], ["2", "normal"], ["3", "tough"]]],
            ["4 - tougher, 5 - you've got to be kidding", [["4", "tougher"], ["5", "you've got to be kidding"]]],
            ["1 - troll, 2 - goblin, 3 - magic-user, 4 - dragon",
                [["1", "troll"], ["2", "goblin"], ["3", "magic-user"], ["4", "dragon"]]],
            ["5 - cast a fireball spell (uses 11 magic points)", [["5", "cast a fireball spell (uses 11 magic points)"]]],
            ["Please make a choice:", []],
            ["Current Health Points: 45", []],
            ["1 - troll, and some words", []],
            ["", []],
            ["1 -", []],
        ];
        for (const [line, expected] of cases) {
            assert.deepEqual(
                choicesOfLine(line).map(({ number, label }) => [number, label]),
                expected,
                line,
            );
        }
    });

    test("the menus of a game, each found at the end of the screen", () => {
        const numbers = (lines) => menuChoices(lines).map((choice) => choice.number);
        assert.deepEqual(numbers(kMainMenu), ["1", "2", "3", "0"]);
        assert.deepEqual(numbers([...kMainMenu, "", "Welcome to your doom!", "", "Select difficulty level:",
            "1 - easy, 2 - normal, 3 - tough,", "4 - tougher, 5 - you've got to be kidding"]), ["1", "2", "3", "4", "5"]);
        assert.deepEqual(numbers(["", "Choose an enemy to fight:", "1 - troll, 2 - goblin, 3 - magic-user, 4 - dragon"]),
            ["1", "2", "3", "4"]);
        // The combat menu ends with a blank line, which does not hide it.
        assert.deepEqual(numbers(kCombatMenu), ["1", "2", "3", "4", "5", "6", "0"]);
    });

    test("a menu that has been answered or left behind offers nothing", () => {
        assert.deepEqual(menuChoices([...kMainMenu, "2"]), []);
        assert.deepEqual(menuChoices([...kMainMenu, "", kFarewell]), []);
        assert.deepEqual(menuChoices([...kCombatMenu, "Current Health Points: 45"]), []);
        assert.deepEqual(menuChoices([]), []);
        assert.deepEqual(menuChoices(["", ""]), []);
    });
});

describe("a menu whole or still coming, a line a message", () => {
    const kSetUp = ["", "Welcome to your doom!", "", "Select difficulty level:",
        "1 - easy, 2 - normal, 3 - tough,", "4 - tougher, 5 - you've got to be kidding"];
    const kEnemy = ["", "Choose an enemy to fight:", "1 - troll, 2 - goblin, 3 - magic-user, 4 - dragon"];

    test("each of the game's menus is whole at its last line, and not a line before", () => {
        for (const menu of [kMainMenu, kSetUp, kEnemy, kCombatMenu.slice(0, -1)]) {
            menu.forEach((_line, index) => {
                const shown = menu.slice(0, index + 1);
                assert.equal(menuIsWhole(shown), index === menu.length - 1, JSON.stringify(shown));
            });
        }
        // The blank line after the combat menu changes nothing.
        assert.ok(menuIsWhole(kCombatMenu));
    });

    test("an answered menu, or lines without one, is not a whole menu", () => {
        assert.ok(!menuIsWhole([...kMainMenu, "2"]));
        assert.ok(!menuIsWhole([...kCombatMenu, "", "Current Health Points: 45"]));
        assert.ok(!menuIsWhole(["", kFarewell]));
        assert.ok(!menuIsWhole([]));
    });

    test("a menu's key tells menus apart, and the same menu again is the same key", () => {
        assert.equal(menuKeyOf(menuChoices(kCombatMenu)), menuKeyOf(menuChoices([...kMainMenu, "1", ...kCombatMenu])));
        assert.notEqual(menuKeyOf(menuChoices(kMainMenu)), menuKeyOf(menuChoices(kCombatMenu)));
    });
});

describe("the line the view keeps at its bottom", () => {
    test("with a menu at the end, the line above its choices; else the last line", () => {
        const attack = ["3", "", "", "You attack the enemy with your big ol' sword",
            "You have inflicted 7 points of damage to the enemy", "", "", "The troll swipes at you with its jagged claws!",
            "You suffer 5 points of damage", ...kCombatMenu];
        const cases = [
            { lines: kMainMenu, end: 2 },
            { lines: attack, end: attack.indexOf("Make your choice: ") },
            { lines: attack.slice(0, 8), end: 7 },
            { lines: ["1 - begin combat"], end: 0 },
            { lines: [...kMainMenu, "0", "", kFarewell], end: kMainMenu.length + 2 },
            { lines: [], end: -1 },
        ];
        for (const { lines, end } of cases) {
            assert.equal(viewEndLine(lines), end, JSON.stringify(lines));
        }
    });
});

describe("what the live region says", () => {
    const result = ["", "", "Current Health Points: 45", "Current Magic Points: 10", "Healing Potions Remaining: 2", ""];

    test("an answer once, without blank lines; a menu's choices only when the menu is new", () => {
        const first = announcementOf(kCombatMenu, null);
        assert.equal(first.text, ["Make your choice: ", ...menuChoices(kCombatMenu).map(({ number, label }) =>
            `${number} - ${label}`)].join("\n"));
        const again = announcementOf([...result, ...kCombatMenu], first.menuKey);
        assert.equal(again.text, "Current Health Points: 45\nCurrent Magic Points: 10\nHealing Potions Remaining: 2\nMake your choice: ");
        assert.equal(again.menuKey, first.menuKey);
        const main = announcementOf(["", ...kMainMenu], first.menuKey);
        assert.match(main.text, /0 - exit program$/);
        assert.notEqual(main.menuKey, first.menuKey);
    });

    test("lines without a menu are said as they are, and blank ones not at all", () => {
        const key = menuKeyOf(menuChoices(kMainMenu));
        assert.deepEqual(announcementOf(["", kFarewell], key), { text: kFarewell, menuKey: key });
        assert.deepEqual(announcementOf(["", "", ""], key), { text: "", menuKey: key });
        assert.deepEqual(announcementOf([], null), { text: "", menuKey: null });
    });
});

describe("the connection's states", () => {
    const run = (...events) => events.reduce(nextConnection, initialConnection());
    const open = { type: "open" };
    const close = { type: "close" };
    const line = (text) => ({ type: "line", line: text });

    test("connecting, then playing once open", () => {
        assert.equal(run().phase, Phase.connecting);
        assert.equal(run(open).phase, Phase.playing);
        assert.equal(run(open, line("1 - begin combat")).phase, Phase.playing);
        assert.ok(!canSend(run()));
        assert.ok(canSend(run(open)));
    });

    test("a close right after the farewell is the game's end; any other close is a loss", () => {
        const cases = [
            { events: [open, line(""), line(kFarewell), close], phase: Phase.ended },
            { events: [open, line(kFarewell), { type: "error" }, close], phase: Phase.ended },
            { events: [open, line("0 - exit program"), close], phase: Phase.lost },
            { events: [open, line(kFarewell), line(""), close], phase: Phase.lost },
            { events: [open, close], phase: Phase.lost },
            { events: [close], phase: Phase.lost },
            { events: [{ type: "error" }], phase: Phase.lost },
        ];
        for (const { events, phase } of cases) {
            const state = run(...events);
            assert.equal(state.phase, phase, JSON.stringify(events));
            assert.ok(canPlayAgain(state));
            assert.ok(!canSend(state));
        }
    });

    test("once over, later events change nothing", () => {
        const ended = run(open, line(kFarewell), close);
        assert.deepEqual(run(open, line(kFarewell), close, open, line("x"), close), ended);
    });

    test("every state in words; a connection never opened says it could not reach the game", () => {
        assert.match(describeConnection(run()), /^Connecting/);
        assert.match(describeConnection(run(open)), /^Playing/);
        assert.equal(describeConnection(run(open, line(kFarewell), close)), "The game has ended.");
        assert.equal(describeConnection(run(open, close)), "The connection was lost.");
        assert.match(describeConnection(run(close)), /^The game could not be reached: the server may be full or down/);
    });
});

describe("the bridge's address", () => {
    test("the page's own host and folder, with the matching WebSocket scheme", () => {
        const cases = [
            ["http://127.0.0.1:8080/", "ws://127.0.0.1:8080/"],
            ["http://127.0.0.1:8080/index.html?x=1#y", "ws://127.0.0.1:8080/"],
            ["https://games.example/mud/", "wss://games.example/mud/"],
            ["https://games.example/mud/index.html", "wss://games.example/mud/"],
        ];
        for (const [page, bridge] of cases) {
            assert.equal(bridgeUrl(page), bridge, page);
        }
    });
});
