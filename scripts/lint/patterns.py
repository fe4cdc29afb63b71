"""Refuses the toolkit bypasses in the native module files (everything under src/tarnwick/, not src/core/).

A module raises through the toolkit's error call and checks its arguments with the toolkit's checks, so
that every refusal has one wording and one error channel. Three things in a module file bypass that:

- `PyErr_Set...`: setting the Python error by hand;
- a string literal holding "must be": a refusal text written in the module instead of the toolkit's;
- `refuse_type(`: a hand-written argument check in place of the toolkit's checks.

Comments are not looked at. A site that needs one of them is listed in patterns.allow, with its reason.
Usage: patterns.py [FILE ...] (default: every .cpp and .hpp under src/tarnwick/).
"""

from __future__ import annotations

import re
import sys
from dataclasses import dataclass
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
MODULES = ROOT / "src" / "tarnwick"
ALLOWLIST = Path(__file__).resolve().with_name("patterns.allow")

# name -> (where it is looked for: "code" or "text" (string literals), pattern, what to do instead)
PATTERNS = {
    "PyErr_Set": ("code", re.compile(r"\bPyErr_Set\w*"), "raise through tw::raise_error (errors.hpp)"),
    '"must be': ("text", re.compile(r"must be"), "use the toolkit's checks and their texts (args.hpp)"),
    "refuse_type(": ("code", re.compile(r"\brefuse_type\s*\("), "use or add a check in args.hpp"),
}

RAW_STRING = re.compile(r'(?:u8|[uUL])?R"([^(\s]*)\(')


@dataclass(frozen=True)
class Finding:
    path: str
    line: int
    pattern: str
    text: str


def split_source(source: str) -> tuple[str, str]:
    """The code of a C++ file with comments and literals blanked, and the contents of its string literals.

    Both keep the file's line breaks, so a match's line number is the line it is on.
    """
    code: list[str] = []
    text: list[str] = []
    i, n = 0, len(source)

    def blank(chunk: str) -> str:
        return "".join(c if c == "\n" else " " for c in chunk)

    while i < n:
        c = source[i]
        if source.startswith("//", i):
            end = source.find("\n", i)
            end = n if end < 0 else end
            code.append(blank(source[i:end]))
            text.append(blank(source[i:end]))
            i = end
        elif source.startswith("/*", i):
            end = source.find("*/", i + 2)
            end = n if end < 0 else end + 2
            code.append(blank(source[i:end]))
            text.append(blank(source[i:end]))
            i = end
        elif (raw := RAW_STRING.match(source, i)) and (i == 0 or not _word(source[i - 1])):
            close = ")" + raw.group(1) + '"'
            start = raw.end()
            end = source.find(close, start)
            end = n if end < 0 else end
            code.append(blank(source[i : end + len(close)]))
            text.append(blank(source[i:start]) + source[start:end] + blank(close))
            i = end + len(close)
        elif c in "\"'":
            j = i + 1
            while j < n and source[j] != c and source[j] != "\n":
                j += 2 if source[j] == "\\" else 1
            end = min(j + 1, n)
            code.append(blank(source[i:end]))
            text.append(" " + source[i + 1 : end - 1] + " " if c == '"' else blank(source[i:end]))
            i = end
        else:
            code.append(c)
            text.append("\n" if c == "\n" else " ")
            i += 1
    return "".join(code), "".join(text)


def _word(c: str) -> bool:
    return c.isalnum() or c == "_"


def findings_in(path: Path) -> list[Finding]:
    source = path.read_text(encoding="utf-8")
    views = dict(zip(("code", "text"), split_source(source), strict=True))
    lines = source.splitlines()
    found = []
    for name, (where, pattern, _) in PATTERNS.items():
        for match in pattern.finditer(views[where]):
            line = views[where].count("\n", 0, match.start()) + 1
            found.append(Finding(relative(path), line, name, lines[line - 1].strip()))
    return sorted(found, key=lambda f: (f.path, f.line))


def relative(path: Path) -> str:
    return path.resolve().relative_to(ROOT).as_posix()


def read_allowlist() -> dict[tuple[str, str], int]:
    """(file, pattern) -> line of the allowlist; every entry must follow a comment giving its reason."""
    allowed: dict[tuple[str, str], int] = {}
    reason = False
    for number, raw in enumerate(ALLOWLIST.read_text(encoding="utf-8").splitlines(), start=1):
        line = raw.strip()
        if not line:
            reason = False
        elif line.startswith("#"):
            reason = True
        else:
            path, _, pattern = line.partition(" ")
            pattern = pattern.strip()
            if pattern not in PATTERNS:
                known = ", ".join(PATTERNS)
                sys.exit(f"{ALLOWLIST.name}:{number}: unknown pattern {pattern!r} (one of {known})")
            if not reason:
                sys.exit(f"{ALLOWLIST.name}:{number}: {line}: give the reason in a comment line above it")
            allowed[(path, pattern)] = number
    return allowed


def main(argv: list[str]) -> int:
    files = [Path(a) for a in argv] or sorted(p for p in MODULES.rglob("*") if p.suffix in (".cpp", ".hpp"))
    files = [f for f in files if f.resolve().is_relative_to(MODULES) and f.suffix in (".cpp", ".hpp")]
    allowed = read_allowlist()
    used: set[tuple[str, str]] = set()
    refused = []
    for path in files:
        for finding in findings_in(path):
            key = (finding.path, finding.pattern)
            if key in allowed:
                used.add(key)
            else:
                refused.append(finding)
    for f in refused:
        print(f"{f.path}:{f.line}: {f.pattern} -- {PATTERNS[f.pattern][2]}\n    {f.text}")
    # Entries whose file was looked at but no longer has the pattern: the allowlist should not outlive them.
    looked_at = {relative(p) for p in files}
    stale = sorted((k, n) for k, n in allowed.items() if k[0] in looked_at and k not in used)
    for (path, pattern), number in stale:
        print(f"{ALLOWLIST.name}:{number}: {path} no longer holds {pattern}: remove the entry")
    if refused or stale:
        counts = {name: sum(f.pattern == name for f in refused) for name in PATTERNS}
        summary = ", ".join(f"{name} {count}" for name, count in counts.items() if count)
        files_hit = len({f.path for f in refused})
        print(
            f"patterns: {len(refused)} finding(s) in {files_hit} file(s)"
            + (f" ({summary})" if summary else "")
            + (f", {len(stale)} stale allowlist entries" if stale else "")
        )
        return 1
    print(f"patterns: {len(files)} module files clean")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
