#!/usr/bin/python3
"""Writes the seed inputs of the binary_file fuzz target into the directory given: minimal ELF32 and
ELF64 headers (library, program, other machines, big-endian), PE32 and PE32+ DLLs with an import table,
and truncated copies of them. Every byte is made here.

usage: binary_file.py DIRECTORY
"""

import os
import struct
import sys


def elf(bits, machine, elf_type=3, little=True):
    order = "<" if little else ">"
    ident = b"\x7fELF" + bytes([1 if bits == 32 else 2, 1 if little else 2, 1]) + bytes(9)
    if bits == 32:
        rest = struct.pack(order + "HHIIIIIHHHHHH", elf_type, machine, 1, 0, 0, 0, 0, 52, 0, 0, 40, 0, 0)
    else:
        rest = struct.pack(order + "HHIQQQIHHHHHH", elf_type, machine, 1, 0, 0, 0, 0, 64, 0, 0, 64, 0, 0)
    return ident + rest


def pe(plus, machine, imports, dll=True):
    """A DLL whose one section (.idata, RVA 0x1000, at file offset 0x200) holds the import descriptors
    and the names."""
    optional_size = 240 if plus else 224
    header = 0x40
    descriptors = 20 * (len(imports) + 1)
    names = b""
    offsets = []
    for name in imports:
        offsets.append(descriptors + len(names))
        names += name.encode() + b"\0"
    section = bytearray(descriptors) + names
    for i, offset in enumerate(offsets):
        struct.pack_into("<IIIII", section, 20 * i, 0, 0, 0, 0x1000 + offset, 0)
    section += bytes(-len(section) % 0x200)
    coff = struct.pack("<4sHHIIIHH", b"PE\0\0", machine, 1, 0, 0, 0, optional_size, 0x2002 if dll else 0x0002)
    # The standard fields and the windows fields up to NumberOfRvaAndSizes, then 16 data directories.
    fixed = 108 if plus else 92
    optional = bytearray(optional_size)
    struct.pack_into("<H", optional, 0, 0x20B if plus else 0x10B)
    struct.pack_into("<I", optional, fixed, 16)
    struct.pack_into("<II", optional, fixed + 4 + 8, 0x1000, descriptors)
    table = struct.pack("<8sIIIIIIHHI", b".idata", len(section), 0x1000, len(section), 0x200, 0, 0, 0, 0, 0xC0000040)
    dos = bytearray(header)
    dos[0:2] = b"MZ"
    struct.pack_into("<I", dos, 0x3C, header)
    image = bytes(dos) + coff + bytes(optional) + table
    return image + bytes(0x200 - len(image)) + bytes(section)


def seeds():
    made = {
        "elf32_x86_library": elf(32, 3),
        "elf64_x86_64_library": elf(64, 62),
        "elf64_arm64_library": elf(64, 183),
        "elf64_x86_64_program": elf(64, 62, elf_type=2),
        "elf32_big_endian": elf(32, 8, little=False),
        "pe32_one_import": pe(False, 0x014C, ["kernel32.dll"]),
        "pe32plus_one_import": pe(True, 0x8664, ["kernel32.dll"]),
        "pe32plus_two_imports": pe(True, 0x8664, ["fake_dependency.dll", "msvcrt.dll"]),
        "pe32_import_with_folder": pe(False, 0x014C, ["..\\x.dll"]),
        "pe32plus_arm64_program": pe(True, 0xAA64, ["kernel32.dll"], dll=False),
    }
    for name in ("elf64_x86_64_library", "pe32_one_import", "pe32plus_one_import"):
        made[name + "_truncated"] = made[name][: len(made[name]) * 2 // 3]
    for name in ("pe32_one_import", "pe32plus_two_imports"):
        made[name + "_cut_in_its_descriptors"] = made[name][: 0x200 + 10]
    return made


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    os.makedirs(sys.argv[1], exist_ok=True)
    for name, data in sorted(seeds().items()):
        with open(os.path.join(sys.argv[1], name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
