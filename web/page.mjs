// Wires the page to one game at a time over a WebSocket: the game's lines go
// to the screen as text, what the player types or taps goes to the game, and
// the connection's state is shown in words.
import {
    bridgeUrl,
    canPlayAgain,
    canSend,
    describeConnection,
    initialConnection,
    menuChoices,
    nextConnection,
    screenTextOf,
    splitLines,
} from "./terminal.mjs";

const screen = document.getElementById("screen");
const form = document.getElementById("input");
const entry = document.getElementById("entry");
const send = document.getElementById("send");
const choices = document.getElementById("choices");
const status = document.getElementById("status");
const again = document.getElementById("again");

// Lines kept for finding the menu: the last few are all it needs.
const kLinesKept = 64;

// The place of the choice button last pressed, so that each next menu's
// button there takes the focus and a keyboard user goes on from it; -1 once
// the focus is elsewhere.
let pressedChoice = -1;
// The choices on the buttons now, so that a line that changes nothing leaves
// the buttons (and the focus on one) alone.
let shownChoices = null;

let socket = null;
let connection = initialConnection();
let lines = [];
let pending = "";

// Each line its own text node: a screen reader announces an added node more
// surely than a grown one. Text only, never HTML.
function appendGameText(text) {
    screen.append(document.createTextNode(text));
}

// The typed line as a terminal echoes it: what was typed, then the line end.
function appendTyped(text) {
    const typed = document.createElement("span");
    typed.className = "typed";
    typed.textContent = `${text}\n`;
    screen.append(typed);
}

function scrollToNewest() {
    screen.scrollTop = screen.scrollHeight;
}

function showChoices() {
    const offered = canSend(connection) ? menuChoices(lines) : [];
    const key = offered.map(({ number, label }) => `${number} ${label}`).join("\n");
    if (key === shownChoices) {
        return;
    }
    shownChoices = key;
    const buttons = offered.map(({ number, label }) => {
        const button = document.createElement("button");
        button.type = "button";
        button.className = "choice";
        button.dataset.choice = number;
        const numberText = document.createElement("span");
        numberText.className = "key";
        numberText.textContent = number;
        button.append(numberText, ` ${label}`);
        return button;
    });
    choices.replaceChildren(...buttons);
    if (pressedChoice >= 0 && buttons.length > 0) {
        buttons[Math.min(pressedChoice, buttons.length - 1)].focus();
    }
}

function showConnection() {
    status.textContent = describeConnection(connection);
    status.dataset.phase = connection.phase;
    document.body.dataset.phase = connection.phase;
    // Read before the input is disabled, which takes the focus away from it.
    // A pressed button that went with its menu leaves the focus on the body.
    const focused = document.activeElement;
    const focusWasInInput = focused === entry || focused === document.body || choices.contains(focused);
    const playing = canSend(connection);
    entry.disabled = !playing;
    send.disabled = !playing;
    again.hidden = !canPlayAgain(connection);
    showChoices();
    if (!again.hidden && focusWasInInput) {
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
    appendGameText(text);
    const split = splitLines(pending, text);
    pending = split.rest;
    for (const line of split.lines) {
        update({ type: "line", line });
    }
    lines = lines.concat(split.lines).slice(-kLinesKept);
    showChoices();
    scrollToNewest();
}

function sendLine(text) {
    if (!canSend(connection) || socket === null) {
        return;
    }
    socket.send(text);
    appendTyped(text);
    // The menu answered: its buttons go until the game's answer brings the next.
    lines = lines.concat([text]).slice(-kLinesKept);
    showChoices();
    scrollToNewest();
}

function connect() {
    screen.replaceChildren();
    lines = [];
    pending = "";
    shownChoices = null;
    connection = initialConnection();
    showConnection();
    let opened;
    try {
        opened = new WebSocket(bridgeUrl(document.location.href));
    } catch {
        // No address to reach, as for a page opened from a file.
        socket = null;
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

form.addEventListener("submit", (event) => {
    event.preventDefault();
    pressedChoice = -1;
    sendLine(entry.value);
    entry.value = "";
    entry.focus();
});

choices.addEventListener("click", (event) => {
    const button = event.target.closest("button.choice");
    if (button !== null) {
        pressedChoice = Array.prototype.indexOf.call(choices.children, button);
        sendLine(button.dataset.choice);
    }
});

document.addEventListener("focusin", (event) => {
    if (!choices.contains(event.target)) {
        pressedChoice = -1;
    }
});

again.addEventListener("click", () => {
    if (socket !== null) {
        socket.close();
    }
    connect();
});

connect();
