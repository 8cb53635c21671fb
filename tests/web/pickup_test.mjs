// The page's logic for picking a game up again, apart from any browser: the
// record from its pieces, the count and hash of the game's bytes shown, the
// first message, the answers, the lines of the served game's own, when to
// try again, and the game kept for the tab.
// Run with `node --test` (Node's own runner; nothing to install).
import assert from "node:assert/strict";
import { describe, test } from "node:test";

import {
    answerOf,
    canPickUp,
    decodeCurrentGame,
    encodeCurrentGame,
    gameTextOf,
    hashOf,
    initialRecord,
    kGiveUpMilliseconds,
    kHashWindow,
    nextWait,
    ownLineBytes,
    recordAfter,
    recordPieceOf,
    resumeMessage,
    textBytes,
} from "../../web/pickup.mjs";

describe("the record and the screen's count", () => {
    const bytes = (text) => new TextEncoder().encode(text);

    test("FNV-1a as the served game computes it", () => {
        assert.equal(hashOf(bytes("")), 0x811c9dc5);
        assert.equal(hashOf(bytes("a")), 0xe40c292c);
        assert.equal(hashOf(bytes("foobar")), 0xbf9cf968);
    });

    test("pieces make the record; the first message counts the game's text and hashes its last bytes", () => {
        let state = initialRecord();
        assert.ok(!canPickUp(state));
        for (const message of ["\x1eGame.Record 1:1800000000:", "\x1eGame.Record 3.", "\x1eGame.Record a"]) {
            state = recordAfter(state, recordPieceOf(message));
        }
        assert.ok(canPickUp(state));
        const hex = (text) => hashOf(bytes(text)).toString(16).padStart(8, "0");
        assert.equal(resumeMessage(state, "foobar\n"), `\x1eGame.Resume 7 ${hex("foobar\n")} 1:1800000000:3.a`);
        const long = `${"x".repeat(5000)}${"y".repeat(kHashWindow - 1)}z`;
        assert.equal(resumeMessage(state, long),
            `\x1eGame.Resume ${long.length} ${hex(long.slice(-kHashWindow))} 1:1800000000:3.a`);
        // A hash with leading zeros keeps its eight digits; no text, no bytes.
        assert.match(resumeMessage({ record: "1:5:" }, ""), /^\x1eGame\.Resume 0 811c9dc5 1:5:$/);
        assert.equal(recordPieceOf("\x1eChar.Vitals {}"), null);
        assert.equal(recordPieceOf("Game.Record 3."), null);
    });

    test("the answers and the marks of the served game's own lines", () => {
        assert.equal(answerOf("\x1eGame.Resumed {}"), "resumed");
        assert.equal(answerOf("\x1eGame.Refused {}"), "refused");
        for (const other of ["\x1eGame.Record 1:5:", "\x1eChar.Vitals {}", "Game.Resumed {}", ""]) {
            assert.equal(answerOf(other), null, other);
        }
        assert.equal(ownLineBytes('\x1eServed.Line {"bytes":42}'), 42);
        assert.equal(ownLineBytes('\x1eServed.Line {"bytes":-1}'), null);
        assert.equal(ownLineBytes("Served.Line {\"bytes\":4}"), null);
        assert.equal(textBytes(""), 1);
        assert.equal(textBytes("Are you still there?"), 21);
    });
});

describe("when to try again", () => {
    test("at once, then 0.5 s doubling to 15 s, none after two minutes", () => {
        const lostAt = 1000;
        const waits = [];
        let now = lostAt;
        for (let failures = 0; ; failures += 1) {
            const wait = nextWait(failures, lostAt, now);
            if (wait === null) {
                break;
            }
            waits.push(wait);
            now += wait + 100; // each try takes a tenth of a second to fail
        }
        assert.deepEqual(waits.slice(0, 8), [0, 500, 1000, 2000, 4000, 8000, 15000, 15000]);
        assert.ok(now - lostAt <= kGiveUpMilliseconds + 15000 + 100);
        assert.ok(now - lostAt >= kGiveUpMilliseconds - 15000);
        assert.equal(nextWait(0, lostAt, lostAt + kGiveUpMilliseconds), null);
    });
});

describe("the game kept for the tab", () => {
    test("its record and pieces come back as they were; the game's text alone is the transcript", () => {
        const pieces = [[0, "Welcome\n"], [1, "2"], [2, "Are you still there?\n"], [0, "HP 30\n"]];
        assert.deepEqual(decodeCurrentGame(encodeCurrentGame("1:5:2.", pieces)), { record: "1:5:2.", pieces });
        assert.equal(gameTextOf(pieces), "Welcome\nHP 30\n");
    });

    test("anything but a game with a record is none", () => {
        for (const text of [null, "", "{", "[]", "{}", '{"record":"","pieces":[]}', '{"record":1,"pieces":[]}',
            '{"record":"1:5:","pieces":[[3,"x"]]}', '{"record":"1:5:"}']) {
            assert.equal(decodeCurrentGame(text), null, JSON.stringify(text));
        }
    });
});
