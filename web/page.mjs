// Wires the page to one game at a time over a WebSocket: the game's lines go
// to the screen as text, what the player types or taps goes to the game, the
// connection's state is shown in words, and each answer is said once. A
// link lost mid-game is made again, and the game picked up by its record.
import {
    answerOf,
    canPickUp,
    decodeCurrentGame,
    encodeCurrentGame,
    initialRecord,
    kAnswerMilliseconds,
    nextWait,
    ownLineBytes,
    recordAfter,
    recordPieceOf,
    resumeMessage,
    textBytes,
} from "./pickup.mjs";
import {
    Phase,
    activationGate,
    announcementOf,
    bridgeUrl,
    canPlayAgain,
    canSend,
    connectionTexts,
    decodeGames,
    describeConnection,
    encodeGames,
    entryKeyAction,
    entryLine,
    historyAdd,
    historyCleared,
    historyStep,
    initialConnection,
    initialHistory,
    initialVitals,
    isSideMessage,
    kEarlierGamesKept,
    kLateMilliseconds,
    kMenuSettleMilliseconds,
    kRunMilliseconds,
    kTranscriptName,
    kVitalsSeparator,
    menuChoices,
    menuIsWhole,
    menuKeyOf,
    nextConnection,
    parseSideMessage,
    screenTextOf,
    splitLines,
    vitalsAfter,
    vitalsShown,
} from "./terminal.mjs";

const view = document.getElementById("view");
const earlier = document.getElementById("earlier");
const screen = document.getElementById("screen");
const form = document.getElementById("input");
const entry = document.getElementById("entry");
const send = document.getElementById("send");
const choices = document.getElementById("choices");
const status = document.getElementById("status");
const vitalsView = document.getElementById("vitals");
const over = document.getElementById("over");
const again = document.getElementById("again");
const save = document.getElementById("save");
const news = document.getElementById("news");

// Lines kept for finding the menu on screen: the last few suffice.
const kLinesKept = 64;
// The screen is laid out in blocks of this many lines, each a box of its
// own: a new line lays out its block alone, never the full ones above it, so
// a line costs the same after an hour's game as at its start.
const kBlockLines = 48;
// Lines that no menu follows (a warning of the game's own, say) are said once
// they have come and nothing more has for this long.
const kQuietMilliseconds = 1500;
// The tab's earlier games, kept across a reload; and the game on screen, to
// be picked up again after one.
const kStoredGames = "mud-battle-earlier-games";
const kCurrentGame = "mud-battle-current-game";

let socket = null;
let connection = initialConnection();
// The last lines on the screen, the game's and the typed ones.
let lines = [];
// A line begun but not yet ended by the bridge's messages, and its node.
let pending = "";
let unfinished = null;
// The block of the screen that takes the next lines, and how many it holds.
let block = null;
let blockLines = 0;
// The first line of the answer now coming: the line the player sent, or the
// first that came unasked after a whole menu (a warning of the game's own);
// none before the first. Whether the answer's menu has come whole.
let answerStart = null;
let answerWhole = false;
// Everything the game wrote in the game that last connected, for its
// transcript: a failed new connection leaves it as it was.
let gameText = "";
// This game as pieces [typed, text], and the earlier games so, for the tab's
// session storage.
let pieces = [];
let earlierGames = [];
// The choices on the buttons now, and whether they still wait for an answer.
let shownMenu = "";
let answered = false;
// The game's lines not yet said by the live region, and the menu said last.
let unsaid = [];
let saidMenu = null;
let quietTimer = 0;
// An answer's menu takes no tap or key at once, nor ever a held key's repeats.
const gate = activationGate(() => performance.now());
let settleTimer = 0;
// A focus that moves once the answer has been said.
let focusTimer = 0;
// Shown once an answer is late.
let lateTimer = 0;
// The view kept in place once a frame, however many lines came in it.
let viewFrame = 0;
let history = initialHistory();
let vitals = initialVitals();
// The game's record, for a pick-up.
let gameRecord = initialRecord();
// Bytes of a line of the served game's own still to come: not the game's.
let ownLeft = 0;
// While the page picks a game up: when the link was lost, the tries failed
// since, the wait for the next; and the messages of a try held back until
// its answer (null while none is awaited).
let resuming = null;
let held = null;
let answerTimer = 0;
// A refused pick-up's new game, held until the server's line that says so
// has come, so that the line stands above it.
let newGameHeld = null;

// A new block of lines at the end of `pre`.
function openBlock(pre) {
    const opened = document.createElement("span");
    opened.className = "block";
    pre.append(opened);
    return opened;
}

// Each line its own text node, so that the view can find an answer's first
// line. Text only, never HTML.
function appendLine(line, node, placed = false) {
    if (!placed) {
        if (block === null || blockLines >= kBlockLines) {
            block = openBlock(screen);
            blockLines = 0;
        }
        block.append(node);
        blockLines += 1;
    }
    lines.push(line);
    if (lines.length > kLinesKept) {
        lines = lines.slice(-kLinesKept);
    }
}

// The typed line as a terminal echoes it: what was typed, then the line end.
// Marked by weight and a sign before it too, not by colour alone.
function typedNode(text) {
    const typed = document.createElement("span");
    typed.className = "typed";
    typed.textContent = `${text}\n`;
    return typed;
}

function appendTyped(text) {
    const typed = typedNode(text);
    appendLine(text, typed);
    pieces.push([1, text]);
    return typed;
}

// A line of the served game's own (a limit's, a pick-up's refusal): on the
// screen, marked apart, said, but neither the game's text nor a line that
// hides the menu above it.
function noteNode(text) {
    const note = document.createElement("span");
    // The line end that puts the line on a line of its own bears no sign.
    note.className = text === "\n" ? "note blank" : "note";
    note.textContent = text;
    return note;
}

function appendNote(text) {
    if (block === null || blockLines >= kBlockLines) {
        block = openBlock(screen);
        blockLines = 0;
    }
    block.append(noteNode(text));
    blockLines += 1;
    pieces.push([2, text]);
    say(text.trim());
    keepInViewSoon();
}

// Where a node's own characters are on the page (not the empty box of a line
// end): its top and bottom.
function extentOf(node) {
    const range = document.createRange();
    range.selectNodeContents(node);
    const boxes = Array.from(range.getClientRects()).filter((box) => box.width > 0);
    if (boxes.length === 0) {
        const box = range.getBoundingClientRect();
        return { top: box.top, bottom: box.bottom };
    }
    return { top: Math.min(...boxes.map((box) => box.top)), bottom: Math.max(...boxes.map((box) => box.bottom)) };
}

// Keeps the newest answer in sight, from its first line: the view follows
// the newest line, but never so far that the answer's first line goes out
// at the top. An answer that fits stands whole above the menu's lines, which
// the buttons show too; a longer one is read from its start down, as a page
// is.
function keepInView() {
    viewFrame = 0;
    delete view.dataset.moving;
    const toBottom = view.scrollHeight - view.clientHeight;
    const top = view.getBoundingClientRect().top + view.clientTop + parseFloat(getComputedStyle(view).paddingTop);
    const toAnswer = view.scrollTop + Math.floor(extentOf(answerStart ?? screen).top - top);
    view.scrollTop = Math.min(toBottom, toAnswer);
}

// Once for all the lines of a frame: each placing reads the layout, and a
// read after every line would lay the screen out again for each. Marked on
// the view until done.
function keepInViewSoon() {
    if (viewFrame === 0) {
        view.dataset.moving = "";
        viewFrame = requestAnimationFrame(keepInView);
    }
}

function say(text) {
    if (text === "") {
        return;
    }
    // A new node each time: a text equal to the last one is still said.
    const said = document.createElement("p");
    said.textContent = text;
    news.replaceChildren(said);
}

// Says what came since the last announcement, in one. An answer to be said
// soon is marked on the live region meanwhile, for tests to wait on.
function sayUnsaid() {
    clearTimeout(quietTimer);
    delete news.dataset.saying;
    const { text, menuKey } = announcementOf(unsaid, saidMenu);
    unsaid = [];
    saidMenu = menuKey;
    say(text);
}

function choiceButton({ number, label }) {
    const button = document.createElement("button");
    button.type = "button";
    button.className = "choice";
    button.dataset.choice = number;
    const numberText = document.createElement("span");
    numberText.className = "key";
    numberText.textContent = number;
    const labelText = document.createElement("span");
    labelText.className = "label";
    labelText.textContent = ` ${label}`;
    button.append(numberText, labelText);
    return button;
}

// Until the moment after an answer's menu has passed, its buttons take
// nothing; marked on the group meanwhile, for the look and for tests to wait
// on.
function settleMenu() {
    clearTimeout(settleTimer);
    gate.menuShown();
    choices.dataset.settling = "";
    const settled = () => {
        const left = gate.settlesIn();
        if (left > 0) {
            settleTimer = setTimeout(settled, left);
        } else {
            delete choices.dataset.settling;
        }
    };
    settleTimer = setTimeout(settled, gate.settlesIn());
}

// The focus moves to `element` once the answer has been said and the moment
// after it has passed, never in the same instant as the announcement (which
// comes sooner): marked on the body meanwhile, for tests to wait on. Only
// from where the page left it, nowhere: a player who has put the focus
// somewhere since keeps it there.
function focusSoon(element) {
    clearTimeout(focusTimer);
    document.body.dataset.focusing = "";
    focusTimer = setTimeout(() => {
        delete document.body.dataset.focusing;
        if (unsaid.length > 0) {
            sayUnsaid();
        }
        const at = document.activeElement;
        if (element.isConnected && (at === null || at === document.body)) {
            element.focus();
        }
    }, kMenuSettleMilliseconds);
}

// The buttons of a whole menu. The same menu again keeps its buttons, and so
// the focus on one; a new menu's first button takes the focus only from a
// button of the last one, so that the focus moves at most once an answer and
// never away from where the player reads or types.
function showMenu() {
    const offered = menuChoices(lines);
    const key = menuKeyOf(offered);
    markAnswered(false);
    settleMenu();
    if (key === shownMenu) {
        return;
    }
    shownMenu = key;
    const focusOnChoice = choices.contains(document.activeElement);
    const buttons = offered.map(choiceButton);
    choices.replaceChildren(...buttons);
    if (focusOnChoice && buttons.length > 0) {
        focusSoon(buttons[0]);
    }
}

// The waiting state: shown only once an answer is late, so that a quick
// answer does not flash it; never said (the look alone, aria-hidden).
function stopWaiting() {
    clearTimeout(lateTimer);
    lateTimer = 0;
    delete document.body.dataset.waiting;
}

function startWaiting() {
    clearTimeout(lateTimer);
    lateTimer = setTimeout(() => {
        document.body.dataset.waiting = "";
    }, kLateMilliseconds);
}

// Until the game answers, the buttons stay where they are (the focus with
// them) but take no tap: an answer of the game comes first.
function markAnswered(waiting) {
    answered = waiting;
    if (waiting) {
        startWaiting();
    } else {
        stopWaiting();
    }
    for (const button of choices.children) {
        if (waiting) {
            button.setAttribute("aria-disabled", "true");
        } else {
            button.removeAttribute("aria-disabled");
        }
    }
}

function clearMenu() {
    shownMenu = "";
    answered = false;
    stopWaiting();
    clearTimeout(settleTimer);
    delete choices.dataset.settling;
    clearTimeout(focusTimer);
    delete document.body.dataset.focusing;
    choices.replaceChildren();
}

// The player's vitals as the served game sends them beside its text: a
// labelled status that a screen reader reads when asked, never at each
// change. Nothing shown before the first.
function showVitals() {
    const items = vitalsShown(vitals).map(({ key, before, value, after }) => {
        const item = document.createElement("span");
        item.className = "vital";
        item.dataset.vital = key;
        const number = document.createElement("b");
        number.textContent = value;
        item.append(before, number, after);
        return item;
    });
    vitalsView.replaceChildren(...items.flatMap((item, index) => (index === 0 ? [item] : [kVitalsSeparator, item])));
    vitalsView.dataset.fight = vitals.fight === null ? "" : vitals.fight.enemy;
}

function showConnection() {
    // Read before the input is disabled, which takes the focus away from it.
    const focused = document.activeElement;
    const focusWasInInput = focused === null || focused === document.body || form.contains(focused)
        || choices.contains(focused);
    const playing = canSend(connection);
    if (!playing) {
        clearMenu();
        // The game's last words are said before the page says it has ended.
        sayUnsaid();
    }
    status.textContent = describeConnection(connection);
    status.dataset.phase = connection.phase;
    document.body.dataset.phase = connection.phase;
    entry.disabled = !playing;
    send.disabled = !playing;
    over.hidden = !canPlayAgain(connection);
    if (!over.hidden && focusWasInInput) {
        focusSoon(again);
    }
}

function update(event) {
    const before = connection.phase;
    connection = nextConnection(connection, event);
    if (connection.phase !== before) {
        showConnection();
        // The game has begun: the entry takes the keys.
        if (canSend(connection)) {
            entry.focus();
        }
    }
}

function receive(message) {
    // The record and the vitals beside the text: never on the screen nor in
    // the transcript.
    if (isSideMessage(message)) {
        const piece = recordPieceOf(message);
        const own = ownLineBytes(message);
        if (piece !== null) {
            gameRecord = recordAfter(gameRecord, piece);
            update({ type: "record" });
        } else if (own !== null) {
            ownLeft = own;
        } else {
            vitals = vitalsAfter(vitals, parseSideMessage(message));
            showVitals();
        }
        return;
    }
    if (ownLeft > 0) {
        ownLeft -= textBytes(message);
        appendNote(screenTextOf(message));
        return;
    }
    const text = screenTextOf(message);
    gameText += text;
    if (pieces.length > 0 && pieces[pieces.length - 1][0] === 0) {
        pieces[pieces.length - 1][1] += text;
    } else {
        pieces.push([0, text]);
    }
    const split = splitLines(pending, text);
    pending = split.rest;
    for (const line of split.lines) {
        // The first may finish a line that an earlier message began.
        const node = unfinished ?? document.createTextNode("");
        node.data = `${line}\n`;
        appendLine(line, node, unfinished !== null);
        unfinished = null;
        // A line after a whole menu, unasked: an answer of its own (the
        // blank line that ends the combat menu is still the menu's).
        if (answerWhole && line.trim() !== "") {
            answerStart = node;
            answerWhole = false;
        }
        unsaid.push(line);
        update({ type: "line", line });
    }
    // Never the case with websocketd, which ends each message at a line end.
    if (pending !== "") {
        if (unfinished === null) {
            unfinished = document.createTextNode("");
            if (block === null) {
                block = openBlock(screen);
                blockLines = 0;
            }
            block.append(unfinished);
        }
        unfinished.data = pending;
    }
    // Said once the run of lines has stopped: at once after a whole menu,
    // unless more follows it at once; lines that no menu follows (a warning
    // of the game's own) once nothing more has come for a while.
    clearTimeout(quietTimer);
    answerWhole = canSend(connection) && menuIsWhole(lines);
    if (answerWhole) {
        showMenu();
        news.dataset.saying = "";
    } else {
        delete news.dataset.saying;
    }
    quietTimer = setTimeout(sayUnsaid, answerWhole ? kRunMilliseconds : kQuietMilliseconds);
    keepInViewSoon();
}

function sendLine(text) {
    if (!canSend(connection) || socket === null) {
        return;
    }
    // Whatever came since the last answer is said before the next one starts.
    sayUnsaid();
    socket.send(text);
    history = historyAdd(history, text);
    answerStart = appendTyped(text);
    answerWhole = false;
    markAnswered(true);
    keepInViewSoon();
}

// A game's pieces as a block of the screen's kind, for the earlier games.
function gameElement(gamePieces) {
    const kept = document.createElement("pre");
    kept.className = "earlier";
    let into = openBlock(kept);
    let count = 0;
    for (const [typed, text] of gamePieces) {
        if (typed === 1) {
            into.append(typedNode(text));
            count += 1;
        } else if (typed === 2) {
            into.append(noteNode(text));
            count += 1;
        } else {
            into.append(text);
            count += text.split("\n").length - 1;
        }
        if (count >= kBlockLines) {
            into = openBlock(kept);
            count = 0;
        }
    }
    return kept;
}

function nextGameMark() {
    const next = document.createElement("p");
    next.className = "next-game";
    next.textContent = "A new game";
    return next;
}

// The game played so far stays readable above the next one.
function keepEarlierGame() {
    if (screen.childNodes.length === 0) {
        return;
    }
    const kept = document.createElement("pre");
    kept.className = "earlier";
    kept.append(...screen.childNodes);
    earlier.append(kept, nextGameMark());
    earlierGames.push(pieces);
    pieces = [];
    while (earlier.children.length > 2 * kEarlierGamesKept) {
        earlier.firstElementChild.remove();
    }
    earlierGames = earlierGames.slice(-kEarlierGamesKept);
}

// A reload keeps the earlier games as Back does: the tab's session storage
// holds them, the one on the screen last; the oldest go first when they do
// not all fit. A browser that keeps nothing loses them, and plays the same.
function storeGames() {
    const current = storeCurrentGame();
    const games = pieces.length > 0 && !current ? [...earlierGames, pieces] : [...earlierGames];
    while (games.length > 0) {
        try {
            sessionStorage.setItem(kStoredGames, encodeGames(games));
            return;
        } catch {
            games.shift();
        }
    }
    try {
        sessionStorage.removeItem(kStoredGames);
    } catch {
        // No storage for this tab at all: nothing to keep.
    }
}

// The game on screen, while it can still be picked up: its record and its
// screen. True when kept.
function storeCurrentGame() {
    const keep = canPickUp(gameRecord) && (connection.phase === Phase.playing || connection.phase === Phase.resuming);
    try {
        if (keep) {
            sessionStorage.setItem(kCurrentGame, encodeCurrentGame(gameRecord.record, pieces));
        } else {
            sessionStorage.removeItem(kCurrentGame);
        }
        return keep;
    } catch {
        return false;
    }
}

function restoreCurrentGame() {
    try {
        const current = decodeCurrentGame(sessionStorage.getItem(kCurrentGame));
        sessionStorage.removeItem(kCurrentGame);
        return current;
    } catch {
        return null;
    }
}

function restoreGames() {
    let stored = null;
    try {
        stored = sessionStorage.getItem(kStoredGames);
    } catch {
        return;
    }
    earlierGames = decodeGames(stored);
    earlier.replaceChildren(...earlierGames.flatMap((game) => [gameElement(game), nextGameMark()]));
}

function closeSocket() {
    if (socket !== null) {
        const closing = socket;
        socket = null;
        closing.close();
    }
}

// The screen and the state of a game that begins: the one before it stays
// readable above.
function startScreen() {
    keepEarlierGame();
    lines = [];
    pending = "";
    unfinished = null;
    block = null;
    blockLines = 0;
    answerStart = null;
    answerWhole = false;
    unsaid = [];
    saidMenu = null;
    clearTimeout(quietTimer);
    delete news.dataset.saying;
    clearMenu();
    vitals = initialVitals();
    showVitals();
    gameRecord = initialRecord();
    ownLeft = 0;
}

// A connection to the bridge; its events, and no earlier connection's, reach
// the handlers.
function openSocket() {
    closeSocket();
    let opened;
    try {
        opened = new WebSocket(bridgeUrl(document.location.href));
    } catch {
        // No address to reach, as for a page opened from a file.
        return false;
    }
    socket = opened;
    const ours = (handler) => (event) => {
        if (socket === opened) {
            handler(event);
        }
    };
    opened.addEventListener("open", ours(opensSocket));
    opened.addEventListener("message", ours((event) => {
        if (typeof event.data === "string") {
            takeMessage(event.data);
        }
    }));
    opened.addEventListener("close", ours(closesSocket));
    opened.addEventListener("error", ours(closesSocket));
    return true;
}

function opensSocket() {
    if (connection.phase === Phase.resuming) {
        // The record goes first; the new game's own text waits for the answer.
        held = [];
        socket.send(resumeMessage(gameRecord, gameText));
        answerTimer = setTimeout(failTry, kAnswerMilliseconds);
        return;
    }
    // A new game has connected: its transcript starts.
    gameText = "";
    update({ type: "open" });
}

function takeMessage(message) {
    if (held === null) {
        receive(message);
        if (newGameHeld !== null && ownLeft <= 0 && ownLineBytes(message) === null) {
            const newGame = newGameHeld;
            newGameHeld = null;
            newGame.forEach(receive);
        }
        return;
    }
    const answer = answerOf(message);
    if (answer === null) {
        held.push(message);
        return;
    }
    clearTimeout(answerTimer);
    const newGame = held;
    held = null;
    resuming = null;
    if (answer === "resumed") {
        update({ type: "resumed" });
        if (menuIsWhole(lines)) {
            showMenu();
        }
    } else {
        // Refused: the new game that the server began instead, from its
        // start, once the line that says why has come.
        startScreen();
        gameText = "";
        update({ type: "refused" });
        newGameHeld = newGame;
    }
}

function closesSocket() {
    if (connection.phase === Phase.resuming) {
        failTry();
        return;
    }
    update({ type: "close" });
    if (connection.phase === Phase.resuming) {
        startResuming();
    }
}

// The link is lost mid-game: tries at once, then after waits that grow, no
// message for each; the game is lost only once the tries are over.
function startResuming() {
    closeSocket();
    held = null;
    resuming = { lostAt: performance.now(), failures: 0, timer: 0 };
    storeGames();
    tryAgain();
}

function tryAgain() {
    clearTimeout(resuming.timer);
    const wait = nextWait(resuming.failures, resuming.lostAt, performance.now());
    if (wait === null) {
        resuming = null;
        update({ type: "gaveUp" });
        return;
    }
    resuming.timer = setTimeout(() => {
        if (!openSocket()) {
            failTry();
        }
    }, wait);
}

function failTry() {
    clearTimeout(answerTimer);
    closeSocket();
    held = null;
    if (resuming !== null) {
        resuming.failures += 1;
        tryAgain();
    }
}

// The page shown again, the network back, or the page back from the cache:
// a dead link is made again at once, with the tries afresh.
function wake() {
    if (connection.phase === Phase.playing && (socket === null || socket.readyState >= WebSocket.CLOSING)) {
        closesSocket();
    } else if (resuming !== null && held === null && (socket === null || socket.readyState !== WebSocket.CONNECTING)) {
        resuming.failures = 0;
        resuming.lostAt = performance.now();
        tryAgain();
    }
}

function connect() {
    closeSocket();
    clearTimeout(resuming?.timer);
    resuming = null;
    held = null;
    newGameHeld = null;
    startScreen();
    connection = initialConnection();
    showConnection();
    if (!openSocket()) {
        update({ type: "error" });
    }
}

// A game the tab kept across a reload: its screen as it was, then a pick-up.
function resumeKept({ record, pieces: kept }) {
    startScreen();
    gameText = "";
    for (const [kind, text] of kept) {
        if (kind === 1) {
            history = historyAdd(history, text);
            answerStart = appendTyped(text);
        } else if (kind === 2) {
            appendNote(text);
        } else {
            text.split("\n").slice(0, -1).forEach(receive);
        }
    }
    unsaid = [];
    gameRecord = { record };
    connection = nextConnection(initialConnection(), { type: "restore" });
    showConnection();
    startResuming();
}

// The transcript as a file of plain text, through a link to it that is
// clicked once and let go.
function saveTranscript() {
    const link = document.createElement("a");
    link.href = URL.createObjectURL(new Blob([gameText], { type: "text/plain;charset=utf-8" }));
    link.download = kTranscriptName;
    link.click();
    setTimeout(() => URL.revokeObjectURL(link.href), 60000);
}

form.addEventListener("submit", (event) => {
    event.preventDefault();
    const line = entryLine(entry.value);
    if (line === null) {
        entry.value = "";
        return;
    }
    sendLine(line);
    entry.value = "";
    entry.focus();
});

// A held key's repeats activate nothing: neither a button nor the entry's
// Enter, which the browser would turn into a click or a submit.
document.addEventListener("keydown", (event) => {
    const activates = event.key === "Enter" || (event.key === " " && event.target instanceof Element
        && event.target.closest("button") !== null);
    if (event.repeat && activates) {
        event.preventDefault();
    }
}, { capture: true });

// Up and Down in the entry recall the lines sent before.
entry.addEventListener("keydown", (event) => {
    if ((event.key !== "ArrowUp" && event.key !== "ArrowDown") || event.altKey || event.ctrlKey || event.metaKey) {
        return;
    }
    event.preventDefault();
    const step = historyStep(history, event.key === "ArrowUp" ? -1 : 1, entry.value);
    history = step.history;
    entry.value = step.text;
    entry.setSelectionRange(step.text.length, step.text.length);
});

// Keys as a terminal takes them: Escape clears the entry, and a digit typed
// on a choice or on the page goes into the entry, which takes the focus.
document.addEventListener("keydown", (event) => {
    const at = document.activeElement;
    const focus = at === entry ? "entry" : choices.contains(at) ? "choice"
        : at instanceof Element && at.closest("button, input, select, textarea, a[href]") !== null ? "other" : "page";
    const action = entryKeyAction({ key: event.key, focus, ctrlKey: event.ctrlKey, altKey: event.altKey,
        metaKey: event.metaKey });
    if (action === null || entry.disabled || event.isComposing) {
        return;
    }
    event.preventDefault();
    if (action === "clear") {
        entry.value = "";
        history = historyCleared(history);
        return;
    }
    entry.focus();
    entry.value += event.key;
    entry.setSelectionRange(entry.value.length, entry.value.length);
});

choices.addEventListener("click", (event) => {
    const button = event.target.closest("button.choice");
    if (button !== null && !answered && gate.accepts()) {
        sendLine(button.dataset.choice);
    }
});

// A phone turned, a window resized or the font's size changed: the result
// stays in sight.
const resized = new ResizeObserver(keepInViewSoon);
resized.observe(view);
resized.observe(screen);

again.addEventListener("click", connect);
save.addEventListener("click", saveTranscript);

// Leaving the page ends its connection at once, even when the browser keeps
// the page to show again on Back; shown again so, it picks its game up. Its
// games are kept for the tab either way, the one on screen with its record,
// for a reload or a Back that loads the page afresh. A phone may end a
// hidden page without telling it, so they are kept when it is hidden too.
window.addEventListener("pagehide", () => {
    storeGames();
    closeSocket();
});
window.addEventListener("pageshow", (event) => {
    if (event.persisted) {
        wake();
    }
});
document.addEventListener("visibilitychange", () => {
    if (document.visibilityState === "hidden") {
        storeGames();
    } else {
        wake();
    }
});
window.addEventListener("online", wake);

// The state's line keeps the room of the tallest of its texts, whatever it
// shows now, so that nothing below it moves as it changes: each text in a
// box of its own, never seen nor read, in the line's place; those that come
// only before any vitals in the vitals' place too.
function keepStatusRoom() {
    const { beside, alone } = connectionTexts();
    const room = (text, kind) => {
        const box = document.createElement("p");
        box.className = `status-room ${kind}`;
        box.setAttribute("aria-hidden", "true");
        box.textContent = text;
        return box;
    };
    status.after(...beside.map((text) => room(text, "beside")), ...alone.map((text) => room(text, "alone")));
}

keepStatusRoom();
restoreGames();
const kept = restoreCurrentGame();
if (kept === null) {
    connect();
} else {
    resumeKept(kept);
}
