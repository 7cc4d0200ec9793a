#!/usr/bin/env python3
"""Writes the seed corpus of the conversation fuzz target: a mode byte (bit 0: the pinentry goes once it
has answered; bit 1: the lock notice), the buffer size, the token's minimum PIN length, the request's
flags (bit 0 count not low, bit 1 final try, bit 2 first attempt), a label (a length byte, its bytes), then
what the pinentry writes."""
import os
import sys


def seed(replies, mode=0, buffer=32, minimum=4, flags=5, label=b"Demo token"):
    return bytes([mode, buffer, minimum, flags, len(label)]) + label + b"".join(line + b"\n" for line in replies)


GREETING = [b"OK Pleased to meet you"]
SET_UP = [b"OK"] * 4  # OPTION lc-ctype or none, SETTITLE, SETDESC, SETPROMPT
SEEDS = {
    "pin": seed(GREETING + SET_UP + [b"D 1234", b"OK", b"OK"]),
    "escaped_pin": seed(GREETING + SET_UP + [b"S PASSWORD_FROM_CACHE", b"D 12%2534", b"OK", b"OK"]),
    "cancel": seed(GREETING + SET_UP + [b"ERR 83886179 Operation cancelled <Pinentry>", b"OK"]),
    "too_long_then_pin": seed(GREETING + SET_UP + [b"D " + b"9" * 40, b"OK", b"OK", b"D 4321", b"OK", b"OK"],
                              buffer=16),
    "empty_then_pin": seed(GREETING + SET_UP + [b"OK", b"OK", b"D 5555", b"OK", b"OK"], flags=1),
    "inquire": seed(GREETING + SET_UP + [b"INQUIRE QUALITY 1", b"D 1111", b"OK", b"OK"]),
    "unknown_option": seed(GREETING + [b"ERR 83886254 Unknown option <Pinentry>"] + [b"OK"] * 3 +
                           [b"D 2468", b"OK", b"OK"]),
    "dies": seed(GREETING + [b"OK", b"OK"], mode=1),
    "notice": seed(GREETING + [b"OK", b"OK", b"OK", b"OK", b"OK"], mode=2, label=b"\x9b2J locked"),
    "notice_closed": seed(GREETING + [b"OK", b"ERR 83886179 cancelled"], mode=3),
    "nonsense": seed([b"HELLO"]),
}


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "corpus", "conversation")
    os.makedirs(out, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(out, "seed-" + name), "wb") as f:
            f.write(data)


main()
