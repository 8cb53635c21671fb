// The page's logic for picking a game up again after a lost link, apart
// from any browser: the game's record as the served game sends it beside
// its text, the count and hash of the game's bytes the screen shows, the
// first message that hands both to a new connection, the answer to it, the
// lines of the served game's own, when to try again, and the game kept in
// the tab's session storage across a reload. The page (page.mjs) wires
// these to its socket and its screen.
import { kSideMark } from "./terminal.mjs";

// The served game's side messages about the record (src/served/game_record.h).
const kRecordPrefix = `${kSideMark}Game.Record `;
const kResumeName = "Game.Resume";
export const kResumed = `${kSideMark}Game.Resumed {}`;
export const kRefused = `${kSideMark}Game.Refused {}`;
const kOwnLine = /^\x1eServed\.Line \{"bytes":(\d+)\}$/;

// FNV-1a over 32 bits of bytes: the served game hashes what it replays the
// same. The first message hashes the screen's last kHashWindow bytes of the
// game's text (as UTF-8; the game writes ASCII) and counts the rest.
export const kHashStart = 0x811c9dc5;
export const kHashWindow = 4096;
const kEncoder = new TextEncoder();

export function hashOf(bytes) {
    let value = kHashStart;
    for (const byte of bytes) {
        value = Math.imul(value ^ byte, 16777619) >>> 0;
    }
    return value;
}

// What the page knows of the game's record: none before its first piece
// ("1:START:"), which means a game that cannot be picked up (a bridge that
// sends no record).
export function initialRecord() {
    return { record: "" };
}

// A message that is a piece of the record: the piece; otherwise null.
export function recordPieceOf(message) {
    return message.startsWith(kRecordPrefix) ? message.slice(kRecordPrefix.length) : null;
}

export function recordAfter(state, piece) {
    return { ...state, record: state.record + piece };
}

export function canPickUp(state) {
    return state.record !== "";
}

// The first message on a new connection, which picks the game up again: the
// record, and the game's text the screen shows (its transcript).
export function resumeMessage(state, gameText) {
    const bytes = kEncoder.encode(gameText);
    const hash = hashOf(bytes.subarray(Math.max(0, bytes.length - kHashWindow))).toString(16).padStart(8, "0");
    return `${kSideMark}${kResumeName} ${bytes.length} ${hash} ${state.record}`;
}

// A line of the served game's own comes after a mark that says how many
// bytes it takes (its line ends too): those bytes are not the game's. The
// count a mark gives, or null for any other message.
export function ownLineBytes(message) {
    const match = kOwnLine.exec(message);
    return match === null ? null : Number(match[1]);
}

// The bytes a message of text takes on the screen: websocketd drops the
// line end, which the page puts back.
export function textBytes(message) {
    return kEncoder.encode(message).length + 1;
}

// When to try again after a lost link: at once, then 0.5 s doubling to 15 s
// between tries, and none that would start 2 minutes after the loss.
export const kFirstWaitMilliseconds = 500;
export const kLongestWaitMilliseconds = 15000;
export const kGiveUpMilliseconds = 120000;
// A try whose connection opens but does not answer in this time has failed.
export const kAnswerMilliseconds = 10000;

// The wait before the next try after `failures` failed ones since the loss,
// at `now`; null once the tries are over.
export function nextWait(failures, lostAt, now) {
    const wait = failures === 0 ? 0 : Math.min(kLongestWaitMilliseconds, kFirstWaitMilliseconds * 2 ** (failures - 1));
    return now + wait - lostAt >= kGiveUpMilliseconds ? null : wait;
}

// The answer to a first message: "resumed", "refused", or null for a message
// that is none (the new game's own, held back until the answer comes).
export function answerOf(message) {
    if (message === kResumed) {
        return "resumed";
    }
    return message === kRefused ? "refused" : null;
}

// The game on screen, kept for the tab across a reload: its record and its
// pieces ([kind, text]: 0 the game's text, 1 a line typed, 2 a note of the
// served game's own). Stored as JSON; anything else read back is no game.
export function encodeCurrentGame(record, pieces) {
    return JSON.stringify({ record, pieces });
}

export function decodeCurrentGame(text) {
    let game;
    try {
        game = JSON.parse(text ?? "null");
    } catch {
        return null;
    }
    const piece = (p) => Array.isArray(p) && p.length === 2 && [0, 1, 2].includes(p[0]) && typeof p[1] === "string";
    if (game === null || typeof game !== "object" || typeof game.record !== "string" || game.record === ""
        || !Array.isArray(game.pieces) || !game.pieces.every(piece)) {
        return null;
    }
    return { record: game.record, pieces: game.pieces };
}

// The game's text of a game's pieces: what the screen shows of the game's
// bytes, and so what its transcript holds.
export function gameTextOf(pieces) {
    return pieces.filter(([kind]) => kind === 0).map(([, text]) => text).join("");
}
