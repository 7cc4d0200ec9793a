#!/usr/bin/env python3
"""Every forwarded export of the built wrapper is exactly one instruction: an indirect jump through its
own entry of the forwarding table (entry i at i pointers from the table's start), with nothing before it
and only alignment padding after it. Works on the disassembly of any target (ELF or PE, i686 or x86_64).

usage: forwarders_jump.py MODULE FUNCTION_ROWS OBJDUMP NM
FUNCTION_ROWS is the preprocessed list (function_row index name handling).
"""
import re
import subprocess
import sys

PADDING = re.compile(
    r"^(nop|nop[wl] .*|xchg %ax,%ax|int3|data16 .*|cs nopw .*|lea 0x0\(%[er][sd]i(,%[er]iz,1)?\),%[er][sd]i"
    r"|mov %[er][sd]i,%[er][sd]i|\(bad\))$")


def main():
    module, rows_file, objdump, nm = sys.argv[1:5]
    rows = re.findall(r"function_row (\d+) (\w+) (\w+)", open(rows_file).read())
    forwarded = [(int(index), name) for index, name, handling in rows if handling == "FORWARDED"]
    if len(rows) != 68 or not forwarded:
        print(f"not ok: the list gives {len(rows)} functions, {len(forwarded)} forwarded")
        return 1

    symbols = {}
    for line in subprocess.run([nm, module], check=True, capture_output=True, text=True).stdout.splitlines():
        parts = line.split()
        if len(parts) == 3:
            symbols[parts[2]] = int(parts[0], 16)
    prefix = "_" if "_forwardingTable" in symbols else ""
    table = symbols.get(prefix + "forwardingTable")
    if table is None:
        print(f"not ok: no forwardingTable symbol in {module}")
        return 1
    header = subprocess.run([objdump, "-f", module], check=True, capture_output=True, text=True).stdout
    pointer = 8 if re.search(r"x86-64|x86_64|pe-x86-64|elf64", header) else 4

    disassembly = subprocess.run([objdump, "-d", "--no-show-raw-insn", module], check=True, capture_output=True,
                                 text=True).stdout
    bodies = {}
    current = None
    for line in disassembly.splitlines():
        label = re.match(r"^[0-9a-f]+ <([^>]+)>:$", line)
        if label:
            current = bodies.setdefault(label.group(1), [])
            continue
        instruction = re.match(r"^\s*[0-9a-f]+:\s+(.*)$", line)
        if instruction and current is not None:
            current.append(re.sub(r"\s+", " ", instruction.group(1)).strip())
        elif not line.strip():
            current = None

    failures = 0
    for index, name in forwarded:
        # The jump first; after it only the padding that aligns the next function.
        instructions = bodies.get(prefix + name, [])
        body = instructions[:1] + [i for i in instructions[1:] if not PADDING.match(i)]
        expected = table + pointer * index
        reason = ""
        if not body:
            reason = "not found in the disassembly"
        elif len(body) != 1:
            reason = f"{len(body)} instructions, not one"
        else:
            jump = re.match(r"^jmp \*(?:0x([0-9a-f]+)|0x[0-9a-f]+\(%rip\) # ([0-9a-f]+)(?: <.*>)?)$", body[0])
            if not jump:
                reason = "not an indirect jmp through a fixed address"
            else:
                target = int(jump.group(1) or jump.group(2), 16)
                if target != expected:
                    reason = f"jumps through {target:#x}, not entry {index} at {expected:#x}"
        if reason:
            print(f"not ok {name}: {reason}")
            for instruction in bodies.get(prefix + name, []):
                print(f"    {instruction}")
            failures += 1
        else:
            print(f"ok {name}: {body[0]}")
    print(f"forwarders: {len(forwarded) - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
