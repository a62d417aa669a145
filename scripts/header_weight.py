#!/usr/bin/env python3
"""Counts, for each header under app/src/, the project headers it pulls in transitively.

Includes are resolved against app/src/ (the one include folder the sources use) and then
beside the including file; system headers are not counted. Prints the heaviest headers
first, or the headers named on the command line (--why: what each one's direct includes
bring). With --limit N (and optionally --only REGEX on the paths) it exits 1 when a
header it checks exceeds N.
"""
import argparse
import re
import sys
from functools import lru_cache
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
SRC = ROOT / "app" / "src"
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def resolve(name: str, beside: Path):
    for base in (SRC, beside):
        path = base / name
        if path.is_file():
            return path.resolve().relative_to(SRC.resolve()).as_posix()
    return None


@lru_cache(maxsize=None)
def direct(rel: str) -> frozenset:
    path = SRC / rel
    text = path.read_text(encoding="utf-8", errors="replace")
    found = set()
    for name in INCLUDE.findall(text):
        target = resolve(name, path.parent)
        if target and target != rel:
            found.add(target)
    return frozenset(found)


def closure(rel: str) -> set:
    seen, todo = set(), [rel]
    while todo:
        for target in direct(todo.pop()):
            if target not in seen and target != rel:
                seen.add(target)
                todo.append(target)
    return seen


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("headers", nargs="*", help="paths below app/src/ (all headers if none)")
    parser.add_argument("--most", type=int, default=25, help="rows to print (default 25)")
    parser.add_argument("--limit", type=int, help="fail when a matched header exceeds this")
    parser.add_argument("--only", default="", help="regular expression on the paths checked")
    parser.add_argument("--why", action="store_true", help="under each header, its direct includes and their weight")
    args = parser.parse_args()

    if args.headers:
        headers = [h.removeprefix("app/src/") for h in args.headers]
    else:
        headers = sorted(p.relative_to(SRC).as_posix() for p in SRC.rglob("*.h"))
    only = re.compile(args.only)
    rows = sorted(((len(closure(h)), h) for h in headers if only.search(h)), reverse=True)
    shown = rows if args.headers else rows[: args.most]
    for count, header in shown:
        print(f"{count:4d}  {header}")
        if args.why:
            for target in sorted(direct(header), key=lambda d: -len(closure(d))):
                print(f"        {len(closure(target)) + 1:4d}  {target}")
    if args.limit is None:
        return 0
    over = [(c, h) for c, h in rows if c > args.limit]
    for count, header in over:
        print(f"over {args.limit}: {header} pulls in {count} project headers", file=sys.stderr)
    return 1 if over else 0


if __name__ == "__main__":
    sys.exit(main())
