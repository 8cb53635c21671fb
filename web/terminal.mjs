// The page's logic that needs no browser: what a message from the bridge adds
// to the screen, which menu choices are on screen and whether they have all
// come, what the view keeps in sight and the live region says, and the states
// of the connection. The page (page.mjs) only wires these to the document.

// websocketd sends each line the game writes as one text message, without its
// line end (it drops a CR before the LF too, which the game never writes).
// Putting the LF back gives the screen exactly the bytes the game wrote. A
// message that holds line ends itself (a bridge in another mode) is kept as it
// is, with one LF after it: the bytes stay the game's either way.
export function screenTextOf(message) {
    return `${message}\n`;
}

// The lines that a run of screen text completes, and the unfinished rest that
// waits for the next text. Split on LF alone: the game ends its lines so.
export function splitLines(pending, text) {
    const parts = (pending + text).split("\n");
    const rest = parts.pop();
    return { lines: parts, rest };
}

// A line of menu choices is one or more "N - label" items, separated by
// commas, and nothing else: "1 - begin combat", or "1 - easy, 2 - normal,
// 3 - tough," (the line may end with the comma that leads to the next line).
const kChoiceItem = /^\s*([+-]?\d+) - (\S.*?)\s*$/;

export function choicesOfLine(line) {
    const items = line.replace(/,\s*$/, "").split(",");
    const choices = [];
    for (const item of items) {
        const match = kChoiceItem.exec(item);
        if (match === null) {
            return [];
        }
        choices.push({ number: match[1], label: match[2] });
    }
    return choices;
}

// The last line of each of the game's menus: the game reads its answer right
// after it (the combat menu writes one blank line first, which changes
// nothing). A menu comes a line a message; until this line has come it is
// still arriving, and buttons or the focus that followed each line would hop.
export const kMenuLastLines = Object.freeze([
    "0 - exit program",
    "4 - tougher, 5 - you've got to be kidding",
    "1 - troll, 2 - goblin, 3 - magic-user, 4 - dragon",
    "0 - exit to initial menu",
]);

// Where the block of choice lines nearest the end stands, with only blank
// lines after it (the game writes a blank line after the combat menu): lines
// start to end - 1, none when start equals end. Any other line after the
// choices means the menu has been answered.
function trailingMenu(lines) {
    let end = lines.length;
    while (end > 0 && lines[end - 1].trim() === "") {
        end -= 1;
    }
    let start = end;
    while (start > 0 && choicesOfLine(lines[start - 1]).length > 0) {
        start -= 1;
    }
    return { start, end };
}

// The menu now on screen, whole or still arriving.
export function menuChoices(lines) {
    const { start, end } = trailingMenu(lines);
    return lines.slice(start, end).flatMap(choicesOfLine);
}

// Whether the menu at the end has come whole: its last line is one of the
// game's menus' last lines, after which the game waits for the answer.
export function menuIsWhole(lines) {
    const { start, end } = trailingMenu(lines);
    return end > start && kMenuLastLines.includes(lines[end - 1]);
}

// One text for a menu's choices: two menus with the same text are the same
// menu, whose buttons (and the focus on one) may stay as they are.
export function menuKeyOf(choices) {
    return choices.map(({ number, label }) => `${number} ${label}`).join("\n");
}

// The line to keep at the bottom of the screen's view: with a menu at the end,
// the line before its choices (the menu's heading), so that the newest result
// stands just above it while the buttons stand for the choices; otherwise the
// last line. -1 for no lines.
export function viewEndLine(lines) {
    const { start, end } = trailingMenu(lines);
    if (end > start) {
        return start > 0 ? start - 1 : start;
    }
    return lines.length - 1;
}

// What the live region says for an answer, once: the answer's lines but the
// blank ones, and without the menu's choices when that menu was the last one
// said (its buttons are there, and hearing seven unchanged lines each turn
// drowns the result). Returns the text ("" for nothing to say) and the menu
// said last from then on.
export function announcementOf(answer, lastMenuKey) {
    const { start, end } = trailingMenu(answer);
    const choices = answer.slice(start, end).flatMap(choicesOfLine);
    const menuKey = choices.length > 0 ? menuKeyOf(choices) : lastMenuKey;
    const said = choices.length > 0 && menuKey === lastMenuKey ? answer.slice(0, start) : answer;
    return { text: said.filter((line) => line.trim() !== "").join("\n"), menuKey };
}

// A game's transcript as a plain-text file holds exactly the bytes the game
// wrote, as a pipe gets them; what the player typed is not among them.
export const kTranscriptName = "mud-battle-transcript.txt";

// The game's last line: when it has arrived and then the connection closes,
// the game ended as it should. websocketd drops the connection without a
// closing handshake when the game exits, so the close itself cannot tell an
// ended game from a lost connection; the farewell can. Only the served
// game's own lines may follow it (why a limit ended the game).
export const kFarewell = "Perhaps I might find braver warriors elsewhere...";

export const Phase = Object.freeze({
    connecting: "connecting",
    playing: "playing",
    // The link was lost mid-game: the page tries to pick the game up again.
    resuming: "resuming",
    ended: "ended",
    lost: "lost",
});

export function initialConnection() {
    return { phase: Phase.connecting, opened: false, farewellCame: false, resumable: false, gaveUp: false };
}

// The connection's next state after an event: { type: "open" }, { type: "line",
// line }, { type: "record" } (a piece of the game's record came, so the game
// can be picked up), { type: "close" } or { type: "error" }; and while the
// page picks a game up, { type: "resumed" }, { type: "refused" } (a new game
// instead) or { type: "gaveUp" }; { type: "restore" } for a game the tab kept
// across a reload. Open, it is still connecting until the game's first
// line: a game slow to start has nothing to play yet. Once ended or lost, it
// stays so: a new game takes a new connection.
export function nextConnection(state, event) {
    if (state.phase === Phase.ended || state.phase === Phase.lost) {
        return state;
    }
    switch (event.type) {
        case "open":
            return state.phase === Phase.resuming ? state : { ...state, opened: true };
        case "line":
            return {
                ...state,
                // A screen put back while the game is picked up plays nothing yet.
                phase: state.opened && state.phase !== Phase.resuming ? Phase.playing : state.phase,
                farewellCame: state.farewellCame || event.line === kFarewell,
            };
        case "record":
            return { ...state, resumable: true };
        case "close":
        case "error":
            if (state.phase === Phase.resuming) {
                return state;  // the try failed: the page tries again
            }
            if (state.farewellCame) {
                return { ...state, phase: Phase.ended };
            }
            return { ...state, phase: state.opened && state.resumable ? Phase.resuming : Phase.lost };
        case "resumed":
            return state.phase === Phase.resuming ? { ...state, phase: Phase.playing } : state;
        case "refused":
            return state.phase === Phase.resuming ? { ...state, phase: Phase.playing, farewellCame: false } : state;
        case "gaveUp":
            return state.phase === Phase.resuming ? { ...state, phase: Phase.lost, gaveUp: true } : state;
        case "restore":
            return { ...state, phase: Phase.resuming, opened: true, resumable: true };
        default:
            return state;
    }
}

// The state in words, as the page shows it and a screen reader reads it.
export function describeConnection(state) {
    switch (state.phase) {
        case Phase.connecting:
            return "Connecting to the game…";
        case Phase.playing:
            return "Playing: type or tap a choice.";
        case Phase.resuming:
            return "Picking the game up again…";
        case Phase.ended:
            return "The game has ended.";
        default:
            if (state.gaveUp) {
                return "The game is lost.";
            }
            return state.opened
                ? "The connection was lost."
                : "Could not reach the game: the server may be full or down.";
    }
}

// The texts of the state's line, for the page to keep room for the tallest
// whatever it shows: those that can stand beside the vitals, and those that
// only come before any (a connection never opened: no vitals have come).
export function connectionTexts() {
    const beside = [
        { phase: Phase.connecting, opened: true },
        { phase: Phase.playing, opened: true },
        { phase: Phase.resuming, opened: true },
        { phase: Phase.ended, opened: true },
        { phase: Phase.lost, opened: true },
        { phase: Phase.lost, opened: true, gaveUp: true },
    ];
    const alone = [{ phase: Phase.connecting, opened: false }, { phase: Phase.lost, opened: false }];
    const texts = (states) => [...new Set(states.map(describeConnection))];
    return { beside: texts(beside), alone: texts(alone) };
}

export function canSend(state) {
    return state.phase === Phase.playing;
}

export function canPlayAgain(state) {
    return state.phase === Phase.ended || state.phase === Phase.lost;
}

// The bridge's address: the page's own origin and folder, with the WebSocket
// scheme that matches the page's (wss: behind TLS).
export function bridgeUrl(pageUrl) {
    const url = new URL(".", pageUrl);
    url.protocol = url.protocol === "https:" ? "wss:" : "ws:";
    url.search = "";
    url.hash = "";
    return url.href;
}

// What the player typed, as it goes to the game; null for a line with nothing
// but blanks, which the game would skip without an answer: nothing is sent
// then, and nothing waits for an answer that will not come.
export function entryLine(text) {
    return text.trim() === "" ? null : text;
}

// The served game's vitals come beside its text, each as a line of its own
// that begins with the byte RS (websocketd makes it a message of its own):
// "\x1eChar.Vitals {...}" or "\x1eChar.Fight {...}". A message that begins
// otherwise is the game's text. The text stays exactly the game's bytes: a
// side message never reaches the screen or the transcript.
export const kSideMark = "\x1e";

export function isSideMessage(message) {
    return message.startsWith(kSideMark);
}

// A side message's name and its data, or null for one that is not of the
// form "NAME {json object}".
export function parseSideMessage(message) {
    if (!isSideMessage(message)) {
        return null;
    }
    const match = /^([A-Za-z][\w.]*) (\{.*\})$/s.exec(message.slice(kSideMark.length));
    if (match === null) {
        return null;
    }
    try {
        const data = JSON.parse(match[2]);
        return data !== null && typeof data === "object" && !Array.isArray(data) ? { name: match[1], data } : null;
    } catch {
        return null;
    }
}

// The vitals the page keeps and shows, in the order it shows them: each
// one's field in "Char.Vitals {...}", and the words before and after its
// number ("HP 30", "2 potions"). The parser and the display walk this list.
export const kVitalsFields = Object.freeze([
    Object.freeze({ key: "hp", words: () => ["HP ", ""] }),
    Object.freeze({ key: "mp", words: () => ["MP ", ""] }),
    Object.freeze({ key: "potions", words: (count) => ["", count === 1 ? " potion" : " potions"] }),
]);
// Between two vitals, so that they read as three and not as one number.
export const kVitalsSeparator = ", ";

// The game keeps each as a 16-bit number: every one of those is a value to
// show, a fallen warrior's negative health points too; nothing else is.
function isVital(value) {
    return Number.isInteger(value) && value >= -32768 && value <= 32767;
}

// The player's vitals known from the side messages: none before the first,
// the last whole Char.Vitals after it, and the fight on (its difficulty and
// enemy) or none. A message that is malformed, or of a name not known here,
// changes nothing; one with more fields than those listed (the maxima, say)
// counts for those. The enemy's health is never among them.
export function initialVitals() {
    return { vitals: null, fight: null };
}

export function vitalsAfter(state, side) {
    if (side === null) {
        return state;
    }
    if (side.name === "Char.Vitals") {
        if (!kVitalsFields.every(({ key }) => isVital(side.data[key]))) {
            return state;
        }
        return { ...state, vitals: Object.fromEntries(kVitalsFields.map(({ key }) => [key, side.data[key]])) };
    }
    if (side.name === "Char.Fight") {
        const { difficulty, enemy } = side.data;
        const fight = typeof difficulty === "string" && typeof enemy === "string" ? { difficulty, enemy } : null;
        return { ...state, fight };
    }
    return state;
}

// The vitals as the page shows them, each its number and the words around
// it; none before the first.
export function vitalsShown(state) {
    if (state.vitals === null) {
        return [];
    }
    return kVitalsFields.map(({ key, words }) => {
        const [before, after] = words(state.vitals[key]);
        return { key, before, value: String(state.vitals[key]), after };
    });
}

// The vitals' line as a whole: "HP 30, MP 10, 2 potions".
export function vitalsText(state) {
    return vitalsShown(state).map(({ before, value, after }) => `${before}${value}${after}`).join(kVitalsSeparator);
}

// An answer just come takes no activation for this long, whatever menu it
// shows: a tap or a key meant for the last turn must not land on a button
// that now stands under the finger or the focus, a new menu's or the same
// one's again (a double tap on "attack" is one attack, however fast the game
// answered the first). Short enough to go unnoticed by a player who reads
// the answer first.
export const kMenuSettleMilliseconds = 300;

// Whether a choice may be activated now, from the time the last answer's
// menu came (null before any) and the event's own key repeat: a held key's
// repeats never activate anything.
export function acceptsActivation({ repeat = false, now, menuShownAt }) {
    if (repeat) {
        return false;
    }
    return menuShownAt === null || now - menuShownAt >= kMenuSettleMilliseconds;
}

// The gate of the buttons, on the clock given (the page's performance.now;
// a test's own): menuShown() when an answer's menu comes, new or the same
// again, accepts(event) for an activation.
export function activationGate(clock) {
    let menuShownAt = null;
    return {
        menuShown() {
            menuShownAt = clock();
        },
        accepts(event = {}) {
            return acceptsActivation({ repeat: event.repeat === true, now: clock(), menuShownAt });
        },
        settlesIn() {
            return menuShownAt === null ? 0 : Math.max(0, menuShownAt + kMenuSettleMilliseconds - clock());
        },
    };
}

// An answer later than this shows that it is on its way (and says nothing).
export const kLateMilliseconds = 150;

// An answer is said once its menu has come and nothing more for this long:
// lines that follow at once belong to the same run (at a time limit, the
// limit's line, the main menu and the farewell come within milliseconds),
// said in one announcement, in order. Well under the settling of a menu,
// after which the focus may move to it: the focus moves after the
// announcement, never with it.
export const kRunMilliseconds = 100;

// What a key does to the entry, as a terminal takes keys wherever the focus
// is: Escape clears it, and a digit typed while the focus is on a choice or
// on the page (not in the entry itself, nor on another control) goes into
// it. `focus` is "entry", "choice", "page" or "other". Returns "clear",
// "append" (the key's digit) or null for a key left to the browser; keys
// with Ctrl, Alt or Meta are the browser's.
export function entryKeyAction({ key, focus, ctrlKey = false, altKey = false, metaKey = false }) {
    if (ctrlKey || altKey || metaKey) {
        return null;
    }
    if (key === "Escape") {
        return "clear";
    }
    return /^[0-9]$/.test(key) && (focus === "choice" || focus === "page") ? "append" : null;
}

// The lines sent, for Up and Down in the entry, as in a MUD client: the
// newest last, the same line twice in a row kept once, the oldest dropped
// past the cap. `at` is the line recalled (lines.length for none: the draft,
// what was being typed before Up).
export const kHistoryKept = 100;

export function initialHistory() {
    return { lines: [], at: 0, draft: "" };
}

export function historyAdd(history, line) {
    const lines = history.lines.at(-1) === line ? history.lines : [...history.lines, line].slice(-kHistoryKept);
    return { lines, at: lines.length, draft: "" };
}

// The entry cleared: a recall starts again from the newest line.
export function historyCleared(history) {
    return { ...history, at: history.lines.length, draft: "" };
}

// Up (-1) or Down (+1) from the entry's text `current`: the history's next
// state and the text for the entry. Up past the oldest and Down past the
// draft stay where they are.
export function historyStep(history, direction, current) {
    const at = Math.min(history.lines.length, Math.max(0, history.at + direction));
    const draft = history.at === history.lines.length ? current : history.draft;
    const text = at === history.lines.length ? draft : history.lines[at];
    return { history: { ...history, at, draft }, text };
}

// The earlier games kept for the tab across a reload: each game a list of
// pieces [kind, text], kind 1 for a line the player typed, 0 for the game's
// own text, 2 for a line of the served game's own (a limit's, say). Stored
// as JSON; anything else read back is no games.
export const kEarlierGamesKept = 10;

export function encodeGames(games) {
    return JSON.stringify(games.slice(-kEarlierGamesKept));
}

export function decodeGames(text) {
    let games;
    try {
        games = JSON.parse(text ?? "[]");
    } catch {
        return [];
    }
    const piece = (p) => Array.isArray(p) && p.length === 2 && [0, 1, 2].includes(p[0]) && typeof p[1] === "string";
    if (!Array.isArray(games) || !games.every((game) => Array.isArray(game) && game.every(piece))) {
        return [];
    }
    return games.filter((game) => game.length > 0).slice(-kEarlierGamesKept);
}
