#!/usr/bin/env python3
"""Writes the seed corpus of the prompt_text fuzz target: a size byte, the token's minimum and maximum PIN
length and the caller's buffer (each one byte: 0..7 pick 0, 1, 4, 8, 255, 256, 257 or all bits set, the
rest n - 8), then a label or program name; for the whole prompt text, NULs part the program, the token's
label and the key's name."""
import os
import sys

SEEDS = {
    "plain": bytes([64, 12, 16, 5]) + b"Demo token",
    "escape": bytes([64, 0, 0, 5]) + b"\x1b[2J\x1b]0;owned\x07label",
    "c1_utf8": bytes([32, 8, 3, 6]) + b"a\xc2\x9b2Jb\xc2\xa0c",
    "c1_raw": bytes([32, 8, 3, 6]) + b"\x9b2J \x85 \xe9t\xe9",
    "utf8": bytes([16, 9, 7, 2]) + "Jeton éèê €𝄞 ok".encode(),
    "cut": bytes([5, 12, 12, 12]) + "ééééé".encode(),
    "wide": bytes([200, 1, 1, 1]) + b"a\x00\x1b\x00\x85\x00\x9f\x00\xa0\x00",
    "long": bytes([255, 20, 4, 7]) + b"L" * 300,
    "sign": bytes([200, 9, 9, 9]) + b"java\0Demo token\0Signing key",
    "decrypt_cut": bytes([90, 9, 10, 14]) + b"app\0" + "Jeton é".encode() + b"\0" + "clé ".encode() * 40,
    "key_controls": bytes([120, 9, 11, 13]) + b"p\x1b]0;x\x07\0t\x9b2J\0k\xc2\x85\x9b\x7f",
}


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "corpus", "prompt_text")
    os.makedirs(out, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(out, "seed-" + name), "wb") as f:
            f.write(data)


main()
