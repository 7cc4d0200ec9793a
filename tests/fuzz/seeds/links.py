#!/usr/bin/env python3
"""Writes the seed corpus of the links fuzz target: the path to resolve, then the file system, one entry a
line ("d PATH", "f PATH", "l PATH TARGET")."""
import os
import sys


def chain(count):
    lines = ["/c/0", "f /c/end"]
    for i in range(count):
        lines.append("l /c/%d %s" % (i, str(i + 1) if i + 1 < count else "end"))
    return "\n".join(lines)


SEEDS = {
    "plain": "/usr/lib/velpkknw.so\nf /usr/lib/velpkknw.so",
    "relative_link": "/opt/p/lib/velpkknw.so\nl /opt/p/lib ../real/lib\nf /opt/real/lib/velpkknw.so",
    "absolute_link": "/a/b/../link/./x\nd /a/b\nl /a/link /t\nf /t/x",
    "loop": "/l/a\nl /l/a b\nl /l/b a",
    "chain_40": chain(40),
    "chain_41": chain(41),
    "file_dot": "/d/file/.\nf /d/file",
    "file_dotdot": "/d/file/..\nf /d/file",
    "dangling": "/d/link\nl /d/link nowhere",
    "root": "/..//./\nd /x",
}


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "corpus", "links")
    os.makedirs(out, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(out, "seed-" + name), "w") as f:
            f.write(data)


main()
