#!/usr/bin/python3
"""Every relative link of the project's Markdown pages points somewhere.

A link or image to a file or folder of the project must find it, and an anchor
must name a heading of its page, as GitHub makes heading anchors. Links with a
scheme (https:, mailto:) go to other sites and are not followed: nothing here
reaches the network. Code spans and fenced code hold no links.

    links_test.py SOURCE_DIR      check the project's tracked *.md files
    links_test.py --self-test     check the checker against pages made up here
"""

import os
import re
import subprocess
import sys
import tempfile
import urllib.parse

FENCE = re.compile(r"^ {0,3}(```|~~~)")
HEADING = re.compile(r"^ {0,3}#{1,6}(?:[ \t]+(.*?))?(?:[ \t]+#+)?[ \t]*$")
# A code span ends where it began, within its paragraph.
CODE_SPAN = re.compile(r"(`+)((?:(?!\n[ \t]*\n).)+?)\1", re.S)
# [text](target "title") and ![alt](target); the text may hold one level of
# brackets and run over lines.
INLINE_LINK = re.compile(r"!?\[(?:[^\[\]]|\[[^\[\]]*\])*\]"
                         r"\(\s*<?([^\s()<>]*)>?(?:\s+\"[^\"]*\")?\s*\)")
REFERENCE = re.compile(r"^ {0,3}\[[^\]]+\]:\s*<?(\S+?)>?(?:\s|$)", re.M)
SCHEME = re.compile(r"^([A-Za-z][A-Za-z0-9+.-]*:|//)")
LINE_ANCHOR = re.compile(r"^L(\d+)(?:-L(\d+))?$")


def prose(text):
    """The text with fenced code blanked out, line ends kept in place."""
    lines, fence = [], None
    for line in text.split("\n"):
        opening = FENCE.match(line)
        if fence is None and opening:
            fence = opening.group(1)
            lines.append("")
        elif fence is not None:
            if line.strip().startswith(fence):
                fence = None
            lines.append("")
        else:
            lines.append(line)
    return "\n".join(lines)


def anchors(text):
    """The anchors GitHub gives the page's headings, repeats numbered -1, -2."""
    found, seen = set(), {}
    for line in prose(text).split("\n"):
        heading = HEADING.match(line)
        if not heading:
            continue
        title = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", heading.group(1) or "")
        title = re.sub(r"<[^>]+>", "", title)
        slug = re.sub(r"[^\w\- ]", "", title.strip().lower()).replace(" ", "-")
        count = seen.get(slug, 0)
        seen[slug] = count + 1
        found.add(slug if count == 0 else f"{slug}-{count}")
    return found


def links(text):
    """(line number, target) of every link and reference definition."""
    # A code span becomes as many line ends as it held, so numbers stay true.
    text = CODE_SPAN.sub(lambda span: "\n" * span.group(0).count("\n"), prose(text))
    for match in [*INLINE_LINK.finditer(text), *REFERENCE.finditer(text)]:
        yield text.count("\n", 0, match.start()) + 1, match.group(1)


def problem(root, page, target, read):
    """Why a link from PAGE to TARGET points nowhere, or None."""
    path, _, anchor = urllib.parse.unquote(target).partition("#")
    if SCHEME.match(target):
        return None
    if not path:
        found = page
    elif path.startswith("/"):
        found = os.path.normpath(os.path.join(root, path.lstrip("/")))
    else:
        found = os.path.normpath(os.path.join(os.path.dirname(page), path))
    if os.path.relpath(found, root).split(os.sep)[0] == os.pardir:
        return "outside the project"
    if not os.path.exists(found):
        return "no such file or folder"
    if not anchor:
        return None
    if found.endswith(".md"):
        return None if anchor in anchors(read(found)) else f"no heading with the anchor #{anchor}"
    lines = LINE_ANCHOR.match(anchor)
    if lines and os.path.isfile(found):
        last = int(lines.group(2) or lines.group(1))
        return None if last <= len(read(found).splitlines()) else "past the file's last line"
    return f"#{anchor} names nothing in a page that is not Markdown"


def check(root, pages):
    """(page, line, target, why) of every link of PAGES (under ROOT) that points nowhere."""
    texts = {}

    def read(path):
        if path not in texts:
            with open(path, encoding="utf-8") as file:
                texts[path] = file.read()
        return texts[path]

    found = []
    for page in pages:
        for line, target in links(read(page)):
            why = problem(root, page, target, read)
            if why:
                found.append((os.path.relpath(page, root), line, target, why))
    return found


def markdown_pages(root):
    """The tracked *.md files; outside git (a source package), all but the builds'."""
    try:
        listed = subprocess.run(["git", "-C", root, "ls-files", "-z", "--", "*.md"],
                                capture_output=True, check=True).stdout.decode()
        paths = [os.path.join(root, name) for name in listed.split("\0") if name]
        return [path for path in paths if os.path.isfile(path)]
    except (OSError, subprocess.CalledProcessError):
        built = (".", "build", "obj-")
        package = os.path.join(root, "debian", "mud-battle")
        pages = []
        for folder, subfolders, files in os.walk(root):
            subfolders[:] = [name for name in subfolders if not name.startswith(built)
                             and os.path.join(folder, name) != package]
            pages += [os.path.join(folder, name) for name in files if name.endswith(".md")]
        return sorted(pages)


# Made-up pages, each case with the targets that must be found broken.
SELF_TEST_CASES = [
    ("good links pass",
     {"README.md": "# Top\n[a](doc/a.md#b-c) [d](doc/) [t](#top) ![p](doc/p.png)\n"
                   "[w](https://example.invalid/none) [m](mailto:nobody@example.invalid)\n",
      "doc/a.md": "## B c\n", "doc/p.png": ""},
     set()),
    ("a missing file", {"README.md": "[a](doc/none.md)\n"}, {"doc/none.md"}),
    ("a missing anchor",
     {"README.md": "[a](doc/a.md#nowhere)\n", "doc/a.md": "# Somewhere\n"}, {"doc/a.md#nowhere"}),
    ("an anchor of the same page",
     {"README.md": "# Here\n[a](#here) [b](#there)\n"}, {"#there"}),
    ("repeated headings number their anchors",
     {"README.md": "## R\n## R\n[a](#r) [b](#r-1) [c](#r-2)\n"}, {"#r-2"}),
    ("headings lose their punctuation and code marks",
     {"README.md": "## `bench/run` -> the *floor*, 1.5×\n[a](#benchrun---the-floor-15)\n"},
     set()),
    ("code holds no links",
     {"README.md": "```\n[a](none.md)\n```\n`[b](none.md)` and `two\nlines [c](none.md)`\n"},
     set()),
    ("a link may run over lines", {"README.md": "[some\ntext](none.md)\n"}, {"none.md"}),
    ("a link out of the project", {"README.md": "[a](../README.md)\n"}, {"../README.md"}),
    ("reference definitions", {"README.md": "[a][r]\n\n[r]: doc/none.md\n"}, {"doc/none.md"}),
    ("line anchors of other files",
     {"README.md": "[a](a.cpp#L3) [b](a.cpp#L2-L4) [c](a.cpp#main)\n", "a.cpp": "1\n2\n3\n"},
     {"a.cpp#L2-L4", "a.cpp#main"}),
]


def self_test():
    failed = 0
    for name, files, broken in SELF_TEST_CASES:
        with tempfile.TemporaryDirectory() as scratch:
            root = os.path.join(scratch, "project")
            for path, text in files.items():
                os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
                with open(os.path.join(root, path), "w", encoding="utf-8") as file:
                    file.write(text)
            pages = [os.path.join(root, path) for path in files if path.endswith(".md")]
            found = {target for _, _, target, _ in check(root, pages)}
        if found != broken:
            failed += 1
            print(f"FAIL: {name}: found broken {sorted(found)}, expected {sorted(broken)}")
    print(f"{len(SELF_TEST_CASES) - failed} of {len(SELF_TEST_CASES)} cases of the checker pass")
    return 1 if failed else 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    root = os.path.abspath(argv[1])
    pages = markdown_pages(root)
    if not pages:
        print(f"FAIL: no Markdown pages under {root}")
        return 1
    found = check(root, pages)
    for page, line, target, why in found:
        print(f"FAIL: {page}:{line}: {target}: {why}")
    if found:
        return 1
    print(f"every relative link of {len(pages)} Markdown pages points somewhere")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
