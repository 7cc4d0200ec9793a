#!/usr/bin/env python3
"""Writes the seed corpus of the assuan fuzz target: what a pinentry answers, one conversation a file."""
import os
import sys

SEEDS = {
    "greeting": b"OK Pleased to meet you\n",
    "options": b"# comment\nOK\nERR 83886254 Unknown option <Pinentry>\nOK\n",
    "getpin": b"S PASSWORD_FROM_CACHE\nD 1234%25%0A%0D\nOK\n",
    "cancel": b"ERR 83886179 Operation cancelled <Pinentry>\n",
    "inquire": b"INQUIRE QUALITY 1234\nERR 99\n",
    "long_data": b"D " + b"%41" * 300 + b"\nD " + b"x" * 998 + b"\nOK\n",
    "too_long": b"D " + b"y" * 1100 + b"\n",
    "unfinished": b"OK\nD 12",
    "malformed": b"ERR\nERR x\nD\nS\nOKAY\n\n",
}


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "corpus", "assuan")
    os.makedirs(out, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(out, "seed-" + name), "wb") as f:
            f.write(data)


main()
