"""The game's fixed texts, read at run time from the headers that the game is
built from (src/*/*.h): every `std::string_view` constant and every array of
them, by its name in the code. The screens the tests expect are put together
from them here, as the game writes them, so that no test retypes a line."""

import functools
import os
import re

SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# C++ as far as these declarations need: comments and literals are skipped
# or kept whole, so that a quote in a comment or a brace in a text cannot
# mislead the reading.
_TOKEN = re.compile(r"""
      (?P<space>\s+)
    | (?P<comment>//[^\n]*|/\*.*?\*/)
    | (?P<string>"(?:[^"\\\n]|\\.)*")
    | (?P<char>'(?:[^'\\\n]|\\.)*')
    | (?P<word>[A-Za-z_]\w*(?:::[A-Za-z_]\w*)*)
    | (?P<number>\d[\w']*)
    | (?P<punctuation>.)
""", re.S | re.X)
_ESCAPES = {"n": "\n", "r": "\r", "t": "\t", "\\": "\\", '"': '"', "'": "'", "?": "?",
            "a": "\a", "b": "\b", "f": "\f", "v": "\v"}
_ESCAPE = re.compile(r"\\(x[0-9A-Fa-f]+|[0-7]{1,3}|.)")


class TextError(ValueError):
    """A header holds a declaration of a text that this cannot read."""


def _tokens(source):
    for match in _TOKEN.finditer(source):
        kind = match.lastgroup
        if kind not in ("space", "comment"):
            yield kind, match.group()


def _decode(literal):
    def one(match):
        code = match.group(1)
        if code in _ESCAPES:
            return _ESCAPES[code]
        if code[0] == "x":
            return chr(int(code[1:], 16))
        if code[0].isdigit():
            return chr(int(code, 8))
        raise TextError(f"unknown escape \\{code} in {literal}")
    return _ESCAPE.sub(one, literal[1:-1])


def _literals(tokens, at, stop):
    """The adjacent literals from `at` to the token `stop`, joined as C++
    joins them; and where `stop` is."""
    text = []
    while tokens[at] != ("punctuation", stop):
        kind, value = tokens[at]
        if kind != "string":
            raise TextError(f"{value!r} where a string literal belongs")
        text.append(_decode(value))
        at += 1
    if not text:
        raise TextError("no string literal")
    return "".join(text), at


def read_header(source):
    """{name: text, or list of texts} of every constant text in the header."""
    tokens = list(_tokens(source))
    found = {}
    for at in range(len(tokens) - 2):
        if tokens[at] != ("word", "constexpr"):
            continue
        kind = tokens[at + 1]
        if kind == ("word", "std::string_view"):
            name = tokens[at + 2][1]
            if tokens[at + 3] != ("punctuation", "="):
                raise TextError(f"{name}: no = after its name")
            found[name], _ = _literals(tokens, at + 4, ";")
        elif kind == ("word", "std::array") and tokens[at + 3] == ("word", "std::string_view"):
            # std::array < std::string_view , N > NAME { "..." , ... } ;
            size, name = int(tokens[at + 5][1].replace("'", "")), tokens[at + 7][1]
            if tokens[at + 8] != ("punctuation", "{"):
                raise TextError(f"{name}: no {{ after its name")
            items, position = [], at + 9
            while tokens[position] != ("punctuation", "}"):
                item, position = _literals(tokens, position, ",")
                items.append(item)
                position += 1  # past the comma; the last one is the house style
            if len(items) != size:
                raise TextError(f"{name}: {len(items)} texts for a size of {size}")
            found[name] = items
    return found


@functools.lru_cache(maxsize=None)
def all_texts(source_dir=SOURCE_DIR):
    """Every constant text of the game's headers, by name; a name declared
    in two headers fails."""
    found = {}
    src = os.path.join(source_dir, "src")
    for folder in sorted(os.listdir(src)):
        path = os.path.join(src, folder)
        if not os.path.isdir(path):
            continue
        for name in sorted(os.listdir(path)):
            if not name.endswith(".h"):
                continue
            header = os.path.join(path, name)
            with open(header, encoding="utf-8") as file:
                try:
                    texts = read_header(file.read())
                except (TextError, IndexError, ValueError) as error:
                    raise TextError(f"{header}: {error}") from None
            twice = found.keys() & texts.keys()
            if twice:
                raise TextError(f"{header}: {sorted(twice)} declared in another header too")
            found.update(texts)
    return found


def text(name):
    """One text constant of the game, such as kFarewellLine."""
    value = all_texts()[name]
    if not isinstance(value, str):
        raise TextError(f"{name} is a list of texts")
    return value


def lines(name):
    """One array of texts of the game, such as kMainMenu."""
    value = all_texts()[name]
    if isinstance(value, str):
        raise TextError(f"{name} is one text, not a list")
    return list(value)


def written(*screen):
    """What the game writes for a screen of lines: each with its line end."""
    return "".join(f"{line}\n" for line in screen)


# The screens as the game writes them: a blank line, then the menu's lines.
MAIN_MENU_LINES = ["", *lines("kMainMenu")]
MAIN_MENU = written(*MAIN_MENU_LINES)
FAREWELL_LINE = text("kFarewellLine")
# What choosing 0 at the main menu writes: a blank line and the farewell.
FAREWELL = written("", FAREWELL_LINE)
# Two blank lines, the menu, and one more blank line after it.
COMBAT_MENU_LINES = ["", "", *lines("kCombatMenu"), ""]
# "1 - begin combat": the greeting and the difficulty prompt ...
DIFFICULTY_PROMPT_LINES = ["", text("kDoomGreeting"), "", *lines("kDifficultyPrompt")]
# ... and once a level is chosen, the enemy prompt.
ENEMY_PROMPT_LINES = ["", *lines("kEnemyPrompt")]

# The last line of every prompt that the game then waits on, with its line
# end: a screen that ends so is whole.
MAIN_MENU_END = written(MAIN_MENU_LINES[-1])
DIFFICULTY_PROMPT_END = written(DIFFICULTY_PROMPT_LINES[-1])
ENEMY_PROMPT_END = written(ENEMY_PROMPT_LINES[-1])
COMBAT_MENU_END = written(*COMBAT_MENU_LINES[-2:])  # the menu ends with a blank line
PROMPT_ENDS = (MAIN_MENU_END, DIFFICULTY_PROMPT_END, ENEMY_PROMPT_END, COMBAT_MENU_END)
