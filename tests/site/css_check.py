#!/usr/bin/python3
"""Fails when a stylesheet under the given folder does not parse as plain CSS.

A brace left open swallows every rule after it, silently on most browsers, so each file must
close what it opens; comments and strings are skipped so braces inside them do not count.
"""
import pathlib
import sys


def problems(text):
    found = []
    depth = 0
    line = 1
    index = 0
    open_lines = []
    while index < len(text):
        char = text[index]
        if char == "\n":
            line += 1
        if text.startswith("/*", index):
            end = text.find("*/", index + 2)
            if end < 0:
                found.append(f"line {line}: comment never closed")
                return found
            line += text.count("\n", index, end)
            index = end + 2
            continue
        if char in "\"'":
            end = index + 1
            while end < len(text) and text[end] != char:
                if text[end] == "\\":
                    end += 1
                if end < len(text) and text[end] == "\n":
                    found.append(f"line {line}: string runs past the end of the line")
                    return found
                end += 1
            index = end + 1
            continue
        if char == "{":
            depth += 1
            open_lines.append(line)
        elif char == "}":
            if depth == 0:
                found.append(f"line {line}: '}}' without an open block")
            else:
                depth -= 1
                open_lines.pop()
        index += 1
    for opened in open_lines:
        found.append(f"line {opened}: block never closed")
    found.extend(nested_at_rules(text))
    return found


def nested_at_rules(text):
    """An @media inside another @media here is always a missing brace: the site nests none."""
    found = []
    stack = []
    line = 1
    index = 0
    clean = strip_comments(text)
    while index < len(clean):
        char = clean[index]
        if char == "\n":
            line += 1
        elif char == "@" and clean.startswith("@media", index):
            if "media" in stack:
                found.append(f"line {line}: @media inside a block that was left open")
            brace = clean.find("{", index)
            if brace >= 0:
                line += clean.count("\n", index, brace)
                stack.append("media")
                index = brace + 1
                continue
        elif char == "{":
            stack.append("rule")
        elif char == "}" and stack:
            stack.pop()
        index += 1
    return found


def strip_comments(text):
    out = []
    index = 0
    while index < len(text):
        if text.startswith("/*", index):
            end = text.find("*/", index + 2)
            end = len(text) if end < 0 else end + 2
            out.append("\n" * text.count("\n", index, end))
            index = end
        else:
            out.append(text[index])
            index += 1
    return "".join(out)


def main(root):
    files = sorted(pathlib.Path(root).rglob("*.css"))
    if not files:
        print(f"no stylesheets under {root}")
        return 1
    failed = False
    for path in files:
        for problem in problems(path.read_text(encoding="utf-8")):
            print(f"{path}: {problem}")
            failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "site"))
