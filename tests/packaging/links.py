#!/usr/bin/python3
"""Every relative link in the given Markdown files names a file that exists, and a heading
of it where the link has a #part (as GitHub makes a heading's anchor).

    links.py FILE.md|FOLDER...

A FOLDER stands for its README.md, BENCHMARKS.md and docs/*.md (the source tree, or the
documentation as installed).
"""
import re
import sys
from pathlib import Path

LINK = re.compile(r"!?\[[^\]]*\]\(([^)\s]+)\)")


def without_code(text):
    text = re.sub(r"^```.*?^```", "", text, flags=re.S | re.M)
    return re.sub(r"`[^`\n]*`", "", text)


def anchors(path):
    found = set()
    for line in without_code(path.read_text()).splitlines():
        m = re.match(r"#+ (.*)", line)
        if m:
            slug = re.sub(r"[^\w\- ]", "", m.group(1).strip().lower()).replace(" ", "-")
            found.add(slug)
    return found


def main(files):
    broken = []
    checked = 0
    for name in files:
        path = Path(name)
        for target in LINK.findall(without_code(path.read_text())):
            if re.match(r"[a-z]+:", target):
                continue  # a web address or mail: not ours to check
            checked += 1
            file, _, part = target.partition("#")
            dest = (path.parent / file).resolve() if file else path.resolve()
            if not dest.exists():
                broken.append(f"{name}: {target}: no such file")
            elif part and dest.suffix == ".md" and part not in anchors(dest):
                broken.append(f"{name}: {target}: no such heading in {dest.name}")
    for b in broken:
        print(b)
    print(f"links: {checked} relative links in {len(files)} files, {len(broken)} broken")
    return 1 if broken else 0


def expand(args):
    files = []
    for arg in args:
        folder = Path(arg)
        if folder.is_dir():
            files += [str(folder / n) for n in ("README.md", "BENCHMARKS.md")]
            files += sorted(str(f) for f in (folder / "docs").glob("*.md"))
        else:
            files.append(arg)
    return files


if __name__ == "__main__":
    sys.exit(main(expand(sys.argv[1:])))
