// Wires the page to one game at a time over a WebSocket: the game's lines go
// to the screen as text, what the player types or taps goes to the game, the
// connection's state is shown in words, and each answer is said once.
import {
    announcementOf,
    bridgeUrl,
    canPlayAgain,
    canSend,
    describeConnection,
    initialConnection,
    kTranscriptName,
    menuChoices,
    menuIsWhole,
    menuKeyOf,
    nextConnection,
    screenTextOf,
    splitLines,
    viewEndLine,
} from "./terminal.mjs";

const view = document.getElementById("view");
const earlier = document.getElementById("earlier");
const screen = document.getElementById("screen");
const form = document.getElementById("input");
const entry = document.getElementById("entry");
const send = document.getElementById("send");
const choices = document.getElementById("choices");
const status = document.getElementById("status");
const over = document.getElementById("over");
const again = document.getElementById("again");
const save = document.getElementById("save");
const news = document.getElementById("news");

// Lines kept for finding the menu and the view's end: the last few suffice.
const kLinesKept = 64;
// Earlier games kept above the one being played; older ones go.
const kEarlierGamesKept = 10;
// Lines that no menu follows (a warning of the game's own, say) are said once
// they have come and nothing more has for this long.
const kQuietMilliseconds = 1500;

let socket = null;
let connection = initialConnection();
// The lines on the screen, the game's and the typed ones, each with the DOM
// node that shows it.
let lines = [];
let nodes = [];
// A line begun but not yet ended by the bridge's messages, and its node.
let pending = "";
let unfinished = null;
// The first line of the answer now coming: the line the player sent (none
// before the first).
let answerStart = null;
// Everything the game wrote in this game, for its transcript.
let gameText = "";
// The choices on the buttons now, and whether they still wait for an answer.
let shownMenu = "";
let answered = false;
// The game's lines not yet said by the live region, and the menu said last.
let unsaid = [];
let saidMenu = null;
let quietTimer = 0;

// Each line its own text node, so that the view can find it. Text only,
// never HTML.
function appendLine(line, node) {
    screen.append(node);
    lines.push(line);
    nodes.push(node);
    if (lines.length > kLinesKept) {
        lines = lines.slice(-kLinesKept);
        nodes = nodes.slice(-kLinesKept);
    }
}

// The typed line as a terminal echoes it: what was typed, then the line end.
// Marked by weight and a sign before it too, not by colour alone.
function appendTyped(text) {
    const typed = document.createElement("span");
    typed.className = "typed";
    typed.textContent = `${text}\n`;
    appendLine(text, typed);
    return typed;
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

// Keeps the newest result in sight. The view follows the newest line, but
// never so far that the answer's first line goes out at the top, nor so far
// back that the line viewEndLine names (a menu's heading, with the result
// above it) goes out at the bottom: what a small view loses is the menu's
// lines, which the buttons show.
function keepInView() {
    const toBottom = view.scrollHeight - view.clientHeight;
    const index = viewEndLine(lines);
    if (index < 0 || index === lines.length - 1) {
        view.scrollTop = toBottom;
        return;
    }
    const box = view.getBoundingClientRect();
    const style = getComputedStyle(view);
    const top = box.top + view.clientTop + parseFloat(style.paddingTop);
    const bottom = box.top + view.clientTop + view.clientHeight - parseFloat(style.paddingBottom);
    const toHeading = view.scrollTop + Math.ceil(extentOf(nodes[index]).bottom - bottom);
    const toAnswer = view.scrollTop + Math.floor(extentOf(answerStart ?? screen).top - top);
    view.scrollTop = Math.max(toHeading, Math.min(toBottom, toAnswer));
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

function sayUnsaid() {
    clearTimeout(quietTimer);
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
    button.append(numberText, ` ${label}`);
    return button;
}

// The buttons of a whole menu. The same menu again keeps its buttons, and so
// the focus on one; a new menu's first button takes the focus only from a
// button of the last one, so that the focus moves at most once an answer and
// never away from where the player reads or types.
function showMenu() {
    const offered = menuChoices(lines);
    const key = menuKeyOf(offered);
    markAnswered(false);
    if (key === shownMenu) {
        return;
    }
    shownMenu = key;
    const focusOnChoice = choices.contains(document.activeElement);
    const buttons = offered.map(choiceButton);
    choices.replaceChildren(...buttons);
    if (focusOnChoice && buttons.length > 0) {
        buttons[0].focus();
    }
}

// Until the game answers, the buttons stay where they are (the focus with
// them) but take no tap: an answer of the game comes first.
function markAnswered(waiting) {
    answered = waiting;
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
    choices.replaceChildren();
}

function showConnection() {
    status.textContent = describeConnection(connection);
    status.dataset.phase = connection.phase;
    document.body.dataset.phase = connection.phase;
    // Read before the input is disabled, which takes the focus away from it.
    const focused = document.activeElement;
    const focusWasInInput = focused === null || focused === document.body || form.contains(focused)
        || choices.contains(focused);
    const playing = canSend(connection);
    entry.disabled = !playing;
    send.disabled = !playing;
    over.hidden = !canPlayAgain(connection);
    if (!playing) {
        clearMenu();
        // The game's last words are said before the page says it has ended.
        sayUnsaid();
    }
    if (!over.hidden && focusWasInInput) {
        again.focus();
    }
}

function update(event) {
    const before = connection.phase;
    connection = nextConnection(connection, event);
    if (connection.phase !== before) {
        showConnection();
    }
}

function receive(message) {
    const text = screenTextOf(message);
    gameText += text;
    const split = splitLines(pending, text);
    pending = split.rest;
    for (const line of split.lines) {
        // The first may finish a line that an earlier message began.
        const node = unfinished ?? document.createTextNode("");
        unfinished = null;
        node.data = `${line}\n`;
        appendLine(line, node);
        unsaid.push(line);
        update({ type: "line", line });
    }
    // Never the case with websocketd, which ends each message at a line end.
    if (pending !== "") {
        unfinished ??= screen.appendChild(document.createTextNode(""));
        unfinished.data = pending;
    }
    clearTimeout(quietTimer);
    if (canSend(connection) && menuIsWhole(lines)) {
        showMenu();
        sayUnsaid();
    } else {
        quietTimer = setTimeout(sayUnsaid, kQuietMilliseconds);
    }
    keepInView();
}

function sendLine(text) {
    if (!canSend(connection) || socket === null) {
        return;
    }
    // Whatever came since the last answer is said before the next one starts.
    sayUnsaid();
    socket.send(text);
    answerStart = appendTyped(text);
    markAnswered(true);
    keepInView();
}

// The game played so far stays readable above the next one.
function keepEarlierGame() {
    if (screen.childNodes.length === 0) {
        return;
    }
    const kept = document.createElement("pre");
    kept.className = "earlier";
    kept.append(...screen.childNodes);
    const next = document.createElement("p");
    next.className = "next-game";
    next.textContent = "A new game";
    earlier.append(kept, next);
    while (earlier.children.length > 2 * kEarlierGamesKept) {
        earlier.firstElementChild.remove();
    }
}

function closeSocket() {
    if (socket !== null) {
        const closing = socket;
        socket = null;
        closing.close();
    }
}

function connect() {
    closeSocket();
    keepEarlierGame();
    lines = [];
    nodes = [];
    pending = "";
    unfinished = null;
    answerStart = null;
    gameText = "";
    unsaid = [];
    saidMenu = null;
    clearTimeout(quietTimer);
    clearMenu();
    connection = initialConnection();
    showConnection();
    let opened;
    try {
        opened = new WebSocket(bridgeUrl(document.location.href));
    } catch {
        // No address to reach, as for a page opened from a file.
        update({ type: "error" });
        return;
    }
    socket = opened;
    // Events of an earlier connection must not touch the new game.
    const ours = (handler) => (event) => {
        if (socket === opened) {
            handler(event);
        }
    };
    opened.addEventListener("open", ours(() => {
        update({ type: "open" });
        entry.focus();
    }));
    opened.addEventListener("message", ours((event) => {
        if (typeof event.data === "string") {
            receive(event.data);
        }
    }));
    opened.addEventListener("close", ours(() => update({ type: "close" })));
    opened.addEventListener("error", ours(() => update({ type: "error" })));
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
    sendLine(entry.value);
    entry.value = "";
    entry.focus();
});

choices.addEventListener("click", (event) => {
    const button = event.target.closest("button.choice");
    if (button !== null && !answered) {
        sendLine(button.dataset.choice);
    }
});

// A phone turned or a window resized: the result stays in sight.
new ResizeObserver(keepInView).observe(view);

again.addEventListener("click", connect);
save.addEventListener("click", saveTranscript);

// Leaving the page ends its game at once, even when the browser keeps the
// page to show again on Back; shown again so, it starts a new game.
window.addEventListener("pagehide", closeSocket);
window.addEventListener("pageshow", (event) => {
    if (event.persisted) {
        connect();
    }
});

connect();
