#!/usr/bin/env python3
"""public_names.py OUT_LIST OUT_MAP HEADER...

Lists the functions and variables that the given C headers declare, one name
a line (OUT_LIST), and writes a linker version script exporting exactly those
(OUT_MAP). Declarations between the doc markers "@cond internal" and
"@endcond" are left out: such headers keep a few declarations for the
library's own sources that an application must not see.
"""
import re
import sys

COMMENT = re.compile(r"/\*.*?\*/|//[^\n]*", re.S)
IDENT = re.compile(r"[A-Za-z_]\w*")
KEYWORDS = {"const", "volatile", "restrict", "signed", "unsigned", "struct",
            "union", "enum", "extern", "inline", "static", "void", "char",
            "short", "int", "long", "float", "double"}


def strip_comments(text):
    """Drops comments, and the code between @cond internal and @endcond."""
    out, pos, hidden = [], 0, False
    for m in COMMENT.finditer(text):
        if not hidden:
            out.append(text[pos:m.start()])
        body = m.group(0)
        if re.search(r"[@\\]cond\s+internal\b", body):
            hidden = True
        elif re.search(r"[@\\]endcond\b", body):
            hidden = False
        out.append(" ")
        pos = m.end()
    if not hidden:
        out.append(text[pos:])
    return "".join(out)


def strip_preprocessor(text):
    """Drops directives, and what only C++ sees (extern "C" blocks)."""
    lines = text.replace("\\\n", " ").split("\n")
    out, stack = [], []
    for line in lines:
        s = line.strip()
        if s.startswith("#"):
            d = s[1:].strip()
            if d.startswith(("if", "ifdef", "ifndef")):
                stack.append("__cplusplus" in d and not d.startswith("ifndef"))
            elif d.startswith("else") or d.startswith("elif"):
                if stack:
                    stack[-1] = False
            elif d.startswith("endif"):
                if stack:
                    stack.pop()
            continue
        if not any(stack):
            out.append(line)
    return "\n".join(out)


def strip_attributes(text):
    while True:
        i = text.find("__attribute__")
        if i < 0:
            return text
        j = text.find("(", i)
        depth, k = 0, j
        while k < len(text):
            depth += {"(": 1, ")": -1}.get(text[k], 0)
            k += 1
            if depth == 0:
                break
        text = text[:i] + " " + text[k:]


def statements(text):
    """Top-level statements with the contents of braces removed; a function
    body (braces after a closing parenthesis) ends its statement."""
    cur, depth, body = [], 0, False
    for ch in text:
        if ch == "{":
            if depth == 0 and "".join(cur).rstrip().endswith(")"):
                body = True
            depth += 1
            continue
        if ch == "}":
            depth -= 1
            if depth == 0 and body:
                cur, body = [], False  # inline definition: not a library symbol
            continue
        if depth:
            continue
        if ch == ";":
            yield " ".join("".join(cur).split())
            cur = []
        else:
            cur.append(ch)


def declared_name(stmt):
    words = IDENT.findall(stmt)
    if not words or words[0] == "typedef" or "static" in words:
        return None
    paren = stmt.find("(")
    if paren >= 0:
        rest = stmt[paren + 1:].lstrip()
        if rest.startswith("*"):  # pointer to function: a variable
            if "extern" not in words:
                return None
            m = IDENT.search(rest)
            return m.group(0) if m else None
        names = IDENT.findall(stmt[:paren])
        return names[-1] if names and names[-1] not in KEYWORDS else None
    if "extern" not in words:
        return None
    head = re.split(r"[=\[]", stmt)[0]
    names = IDENT.findall(head)
    return names[-1] if names and names[-1] not in KEYWORDS else None


def names_of(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    text = strip_attributes(strip_preprocessor(strip_comments(text)))
    return {n for n in map(declared_name, statements(text)) if n}


def main(argv):
    if len(argv) < 3:
        sys.exit(__doc__)
    names = set()
    for header in argv[2:]:
        names |= names_of(header)
    names = sorted(names)
    with open(argv[0], "w") as f:
        f.write("".join(n + "\n" for n in names))
    with open(argv[1], "w") as f:
        f.write("{\n  global:\n")
        f.write("".join("    %s;\n" % n for n in names))
        f.write("  local:\n    *;\n};\n")


if __name__ == "__main__":
    main(sys.argv[1:])
