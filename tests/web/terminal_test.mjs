// The page's logic apart from any browser: the screen's text from the bridge's
// messages, the menu choices found on screen and when they are whole, what
// the view keeps in sight and the live region says, and the connection's
// states.
// Run with `node --test` (Node's own runner; nothing to install).
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import {
    Phase,
    acceptsActivation,
    activationGate,
    bridgeUrl,
    canPlayAgain,
    canSend,
    choicesOfLine,
    connectionTexts,
    describeConnection,
    initialConnection,
    announcementOf,
    decodeGames,
    encodeGames,
    entryKeyAction,
    entryLine,
    historyAdd,
    historyCleared,
    historyStep,
    initialHistory,
    initialVitals,
    isSideMessage,
    kEarlierGamesKept,
    kFarewell,
    kHistoryKept,
    kMenuSettleMilliseconds,
    menuChoices,
    menuIsWhole,
    menuKeyOf,
    nextConnection,
    parseSideMessage,
    screenTextOf,
    splitLines,
    vitalsAfter,
    vitalsShown,
    vitalsText,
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

    test("connecting, still once open, and playing from the game's first line", () => {
        assert.equal(run().phase, Phase.connecting);
        assert.equal(run(open).phase, Phase.connecting);
        assert.equal(describeConnection(run(open)), describeConnection(run()));
        assert.equal(run(open, line("")).phase, Phase.playing);
        assert.equal(run(open, line(""), line("1 - begin combat")).phase, Phase.playing);
        assert.ok(!canSend(run()));
        assert.ok(!canSend(run(open)));
        assert.ok(canSend(run(open, line(""))));
    });

    test("a close after the farewell is the game's end; any other close is a loss", () => {
        const cases = [
            { events: [open, line(""), line(kFarewell), close], phase: Phase.ended },
            { events: [open, line(kFarewell), { type: "error" }, close], phase: Phase.ended },
            { events: [open, line("0 - exit program"), close], phase: Phase.lost },
            // The served game says why a limit ended the game, after the farewell.
            { events: [open, line(kFarewell), line(""), line("Ended: nothing typed for 10 minutes."), close],
              phase: Phase.ended },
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
        assert.match(describeConnection(run(open, line(""))), /^Playing/);
        assert.equal(describeConnection(run(open, line(kFarewell), close)), "The game has ended.");
        assert.equal(describeConnection(run(open, close)), "The connection was lost.");
        assert.equal(describeConnection(run(open, line(""), close)), "The connection was lost.");
        assert.match(describeConnection(run(close)), /^Could not reach the game: the server may be full or down/);
    });

    test("a game that sent its record is picked up after a lost link, until the page gives up", () => {
        const record = { type: "record" };
        const lostMidGame = run(open, record, line("0 - exit program"), close);
        assert.equal(lostMidGame.phase, Phase.resuming);
        assert.ok(!canSend(lostMidGame) && !canPlayAgain(lostMidGame));
        assert.match(describeConnection(lostMidGame), /^Picking the game up again/);
        const cases = [
            // Failed tries change nothing; an answer plays on, a new game too.
            { events: [open, close, { type: "error" }, close, { type: "resumed" }], phase: Phase.playing },
            { events: [open, { type: "refused" }], phase: Phase.playing },
            { events: [{ type: "gaveUp" }], phase: Phase.lost },
            // Once picked up, a farewell and a close end it as ever.
            { events: [{ type: "resumed" }, line(kFarewell), close], phase: Phase.ended },
        ];
        for (const { events, phase } of cases) {
            assert.equal(events.reduce(nextConnection, lostMidGame).phase, phase, JSON.stringify(events));
        }
        assert.equal(describeConnection(nextConnection(lostMidGame, { type: "gaveUp" })), "The game is lost.");
        // The farewell before the close is an end, record or not.
        assert.equal(run(open, record, line(kFarewell), close).phase, Phase.ended);
        // A game the tab kept is picked up at once after a reload.
        assert.equal(run({ type: "restore" }).phase, Phase.resuming);
        assert.equal(run({ type: "restore" }, { type: "resumed" }).phase, Phase.playing);
    });
});

describe("the room of the state's line", () => {
    test("every text the state can show is among those it keeps room for", () => {
        const { beside, alone } = connectionTexts();
        const events = [{ type: "open" }, { type: "line", line: "" }, { type: "line", line: kFarewell },
            { type: "close" }, { type: "error" }, { type: "record" }, { type: "resumed" }, { type: "refused" },
            { type: "gaveUp" }, { type: "restore" }];
        // Every state that a run of events can reach, and whether vitals can
        // have come by then (only once the connection has opened).
        const reached = new Map();
        const walk = (state, depth) => {
            reached.set(describeConnection(state), (reached.get(describeConnection(state)) ?? false) || state.opened);
            if (depth > 0) {
                events.forEach((event) => walk(nextConnection(state, event), depth - 1));
            }
        };
        walk(initialConnection(), 5);
        for (const [text, opened] of reached) {
            assert.ok((opened ? beside : [...beside, ...alone]).includes(text), text);
        }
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

describe("what the entry sends", () => {
    test("a line with nothing but blanks is not sent; any other goes as typed", () => {
        const cases = [["", null], [" ", null], ["\t  ", null], ["3", "3"], [" 3 ", " 3 "], ["1 2 4", "1 2 4"]];
        for (const [typed, sent] of cases) {
            assert.equal(entryLine(typed), sent, JSON.stringify(typed));
        }
    });
});

describe("the vitals beside the text", () => {
    const vitals = (json) => `\x1eChar.Vitals ${json}`;
    const run = (...messages) => messages.map(parseSideMessage).reduce(vitalsAfter, initialVitals());

    test("a message is a side message by its first byte alone", () => {
        assert.ok(isSideMessage(vitals('{"hp":45,"mp":10,"potions":2}')));
        assert.ok(isSideMessage("\x1e"));
        for (const text of ["", "Char.Vitals {}", " \x1eChar.Vitals {}", "Current Health Points: 45"]) {
            assert.ok(!isSideMessage(text), JSON.stringify(text));
            assert.equal(parseSideMessage(text), null);
        }
    });

    test("Char.Vitals sets HP, MP and potions; the last whole one counts", () => {
        assert.deepEqual(run().vitals, null);
        assert.deepEqual(run(vitals('{"hp":45,"mp":10,"potions":2}')).vitals, { hp: 45, mp: 10, potions: 2 });
        assert.deepEqual(run(vitals('{"hp":45,"mp":10,"potions":2}'), vitals('{"hp":0,"mp":21,"potions":0}')).vitals,
            { hp: 0, mp: 21, potions: 0 });
        // Fields added later are ignored; the enemy's health is never shown.
        assert.deepEqual(run(vitals('{"potions":1,"hp":7,"mp":3,"enemyHp":9}')).vitals, { hp: 7, mp: 3, potions: 1 });
        assert.deepEqual(run(vitals('{"hp":30,"mp":10,"potions":2,"maxhp":30,"maxmp":10}')).vitals,
            { hp: 30, mp: 10, potions: 2 });
    });

    test("a fallen warrior's health points are shown, and every value the game keeps", () => {
        const cases = [
            ['{"hp":-3,"mp":5,"potions":0}', { hp: -3, mp: 5, potions: 0 }],
            ['{"hp":-32768,"mp":-32768,"potions":-32768}', { hp: -32768, mp: -32768, potions: -32768 }],
            ['{"hp":32767,"mp":32767,"potions":32767}', { hp: 32767, mp: 32767, potions: 32767 }],
        ];
        for (const [json, expected] of cases) {
            assert.deepEqual(run(vitals('{"hp":45,"mp":10,"potions":2}'), vitals(json)).vitals, expected, json);
        }
        assert.deepEqual(vitalsShown(run(vitals('{"hp":-3,"mp":5,"potions":0}'))).map(({ value }) => value),
            ["-3", "5", "0"]);
    });

    test("a malformed or unknown side message changes nothing", () => {
        const known = vitals('{"hp":45,"mp":10,"potions":2}');
        const bad = [
            vitals('{"hp":45,"mp":10}'), vitals('{"hp":-32769,"mp":10,"potions":2}'),
            vitals('{"hp":32768,"mp":10,"potions":2}'), vitals('{"hp":4.5,"mp":10,"potions":2}'),
            vitals('{"hp":"45","mp":10,"potions":2}'), vitals("{hp:45}"), vitals("[1,2,3]"), vitals("null"),
            "\x1eChar.Vitals", '\x1eChar.Vitals{"hp":1,"mp":1,"potions":1}', '\x1eChar.Status {"hp":1,"mp":1,"potions":1}',
            "\x1e", '\x1e {"hp":1,"mp":1,"potions":1}',
        ];
        for (const message of bad) {
            assert.deepEqual(run(known, message), run(known), JSON.stringify(message));
        }
    });

    test("Char.Fight starts a fight with its difficulty and enemy; an empty one ends it", () => {
        const begun = run('\x1eChar.Fight {"difficulty":"normal","enemy":"dragon"}');
        assert.deepEqual(begun.fight, { difficulty: "normal", enemy: "dragon" });
        assert.equal(vitalsAfter(begun, parseSideMessage("\x1eChar.Fight {}")).fight, null);
    });

    test("shown as HP, MP and potions, none before the first", () => {
        assert.deepEqual(vitalsShown(initialVitals()), []);
        assert.equal(vitalsText(initialVitals()), "");
        const shown = (json) => vitalsText(run(vitals(json)));
        assert.equal(shown('{"hp":45,"mp":10,"potions":2}'), "HP 45, MP 10, 2 potions");
        assert.equal(shown('{"hp":3,"mp":0,"potions":1}'), "HP 3, MP 0, 1 potion");
        assert.equal(shown('{"hp":-3,"mp":5,"potions":0}'), "HP -3, MP 5, 0 potions");
        // Each vital's number stands apart from its words, keyed by its field.
        assert.deepEqual(vitalsShown(run(vitals('{"hp":45,"mp":10,"potions":1}'))), [
            { key: "hp", before: "HP ", value: "45", after: "" },
            { key: "mp", before: "MP ", value: "10", after: "" },
            { key: "potions", before: "", value: "1", after: " potion" },
        ]);
    });
});

describe("when a choice may be activated", () => {
    test("never by a held key's repeat; a new menu not before it has settled", () => {
        const cases = [
            { repeat: false, now: 1000, menuShownAt: null, accepted: true },
            { repeat: true, now: 1000, menuShownAt: null, accepted: false },
            { repeat: false, now: 1000, menuShownAt: 1000, accepted: false },
            { repeat: false, now: 1000 + kMenuSettleMilliseconds - 1, menuShownAt: 1000, accepted: false },
            { repeat: false, now: 1000 + kMenuSettleMilliseconds, menuShownAt: 1000, accepted: true },
            { repeat: true, now: 1000 + 10 * kMenuSettleMilliseconds, menuShownAt: 1000, accepted: false },
        ];
        for (const { accepted, ...when } of cases) {
            assert.equal(acceptsActivation(when), accepted, JSON.stringify(when));
        }
    });

    test("the gate on a clock of the test's own: a held Enter through a fight's end", () => {
        let now = 0;
        const gate = activationGate(() => now);
        assert.ok(gate.accepts());
        assert.equal(gate.settlesIn(), 0);
        // Enter held on "3 attack the enemy", repeating each 50 ms; the won
        // fight's main menu comes at 150 ms.
        const activated = [];
        for (let at = 0; at <= 1000; at += 50) {
            now = at;
            if (at === 150) {
                gate.menuShown();
            }
            if (gate.accepts({ repeat: at > 0 })) {
                activated.push(at);
            }
        }
        assert.deepEqual(activated, [0]);
        now = 150 + 100;
        assert.equal(gate.settlesIn(), kMenuSettleMilliseconds - 100);
        assert.ok(!gate.accepts());
        now = 150 + kMenuSettleMilliseconds;
        assert.ok(gate.accepts());
        assert.equal(gate.settlesIn(), 0);
    });

    test("a double tap on attack is one turn: each answer's menu settles, the same menu too", () => {
        let now = 0;
        const gate = activationGate(() => now);
        gate.menuShown();
        // Taps at 400 and 520 ms; the game answers the first at 430 ms with
        // the fight's menu again.
        const taken = [];
        for (const [at, event] of [[400, "tap"], [430, "answer"], [520, "tap"], [800, "tap"]]) {
            now = at;
            if (event === "answer") {
                gate.menuShown();
            } else if (gate.accepts()) {
                taken.push(at);
            }
        }
        assert.deepEqual(taken, [400, 800]);
    });
});

describe("the entry's history", () => {
    const add = (...lines) => lines.reduce(historyAdd, initialHistory());
    const keys = (history, current, ...directions) => {
        const texts = [];
        let state = history;
        let text = current;
        for (const direction of directions) {
            ({ history: state, text } = historyStep(state, direction, text));
            texts.push(text);
        }
        return texts;
    };

    test("Up recalls the lines sent, newest first, and Down comes back to the draft", () => {
        const history = add("1", "2", "4");
        assert.deepEqual(keys(history, "3", -1, -1, -1, -1, +1, +1, +1, +1), ["4", "2", "1", "1", "2", "4", "3", "3"]);
        assert.deepEqual(keys(initialHistory(), "x", -1, +1), ["x", "x"]);
    });

    test("the same line twice in a row is kept once, and only the newest lines are kept", () => {
        assert.deepEqual(add("3", "3", "2", "3").lines, ["3", "2", "3"]);
        const many = add(...Array.from({ length: kHistoryKept + 5 }, (_v, i) => String(i)));
        assert.equal(many.lines.length, kHistoryKept);
        assert.equal(many.lines[0], "5");
    });

    test("the entry cleared ends the recall: Up starts again from the newest", () => {
        const history = historyStep(historyStep(add("1", "2", "4"), -1, "3").history, -1, "4").history;
        assert.deepEqual(keys(historyCleared(history), "", -1, +1), ["4", ""]);
    });

    test("a line sent ends the recall: Up starts again from the newest", () => {
        let history = add("1", "2");
        history = historyStep(history, -1, "").history;
        history = historyAdd(history, "9");
        assert.deepEqual(keys(history, "", -1, -1), ["9", "2"]);
    });
});

describe("keys as a terminal takes them", () => {
    test("Escape clears the entry wherever the focus is; a digit on a choice or the page goes into it", () => {
        const cases = [
            [{ key: "Escape", focus: "entry" }, "clear"],
            [{ key: "Escape", focus: "choice" }, "clear"],
            [{ key: "Escape", focus: "page" }, "clear"],
            [{ key: "3", focus: "choice" }, "append"],
            [{ key: "0", focus: "page" }, "append"],
            // The entry takes its own keys; other controls keep theirs.
            [{ key: "3", focus: "entry" }, null],
            [{ key: "3", focus: "other" }, null],
            [{ key: "3", focus: "choice", ctrlKey: true }, null],
            [{ key: "Escape", focus: "entry", altKey: true }, null],
            [{ key: "a", focus: "page" }, null],
            [{ key: "Enter", focus: "page" }, null],
            [{ key: "F5", focus: "page" }, null],
            [{ key: "-", focus: "choice" }, null],
        ];
        for (const [event, action] of cases) {
            assert.equal(entryKeyAction(event), action, JSON.stringify(event));
        }
    });
});

describe("the earlier games kept for the tab", () => {
    test("games go and come back as they were, the newest kept", () => {
        const games = [[[0, "Welcome\n"], [1, "2"], [0, "HP\n"], [2, "Are you still there?\n"]], [[0, "\n"]]];
        assert.deepEqual(decodeGames(encodeGames(games)), games);
        const many = Array.from({ length: kEarlierGamesKept + 3 }, (_v, i) => [[0, `${i}\n`]]);
        assert.deepEqual(decodeGames(encodeGames(many)), many.slice(-kEarlierGamesKept));
    });

    test("nothing stored, or anything but games, is no games", () => {
        for (const text of [null, "", "{", "{}", "[1]", "[[[3, \"x\"]]]", "[[[0, 1]]]", "[[[0]]]", "[[]]"]) {
            assert.deepEqual(decodeGames(text), [], JSON.stringify(text));
        }
    });
});
