#!/usr/bin/env python3
"""Every forwarded export of the built wrapper is exactly one instruction: an indirect jump through its
own entry of the forwarding table (entry i at i pointers from the table's start), with nothing before it
and only alignment padding after it. The operation calls that may first need the key's context login
(CONTEXT_LOGIN rows) reach that same jump on their unmarked path, the one they take
while nothing is marked, in at most UNMARKED_BOUND instructions with no call on the way: their count is
printed. Works on the disassembly of any target (ELF or PE, i686 or x86_64).

usage: forwarders_jump.py MODULE FUNCTION_ROWS OBJDUMP NM
FUNCTION_ROWS is the preprocessed list (function_row index name handling).
"""
import re
import subprocess
import sys

# The unmarked path: a test of the mark count, a branch to the marked path, the jump.
UNMARKED_BOUND = 3
INDIRECT_JUMP = re.compile(r"^jmp \*(?:0x([0-9a-f]+)|0x[0-9a-f]+\(%rip\) # ([0-9a-f]+)(?: <.*>)?)$")

PADDING = re.compile(
    r"^(nop|nop[wl] .*|xchg %ax,%ax|int3|data16 .*|cs nopw .*|lea 0x0\(%[er][sd]i(,%[er]iz,1)?\),%[er][sd]i"
    r"|mov %[er][sd]i,%[er][sd]i|\(bad\))$")


def main():
    module, rows_file, objdump, nm = sys.argv[1:5]
    rows = re.findall(r"function_row (\d+) (\w+) (\w+)", open(rows_file).read())
    forwarded = [(int(index), name) for index, name, handling in rows if handling == "FORWARDED"]
    unmarked = [(int(index), name) for index, name, handling in rows if handling == "CONTEXT_LOGIN"]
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
            jump = INDIRECT_JUMP.match(body[0])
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

    unmarkedFailures = 0
    for index, name in unmarked:
        reason, path = unmarked_path(bodies.get(prefix + name, []), table + pointer * index)
        if not reason and len(path) > UNMARKED_BOUND:
            reason = f"{len(path)} instructions, more than {UNMARKED_BOUND}"
        if reason:
            print(f"not ok {name} unmarked: {reason}")
            for instruction in bodies.get(prefix + name, [])[:16]:
                print(f"    {instruction}")
            unmarkedFailures += 1
        else:
            print(f"ok {name} unmarked: {len(path)} instructions: {'; '.join(path)}")
    print(f"unmarked paths: {len(unmarked) - unmarkedFailures} passed, {unmarkedFailures} failed")
    return 1 if failures or unmarkedFailures or not unmarked else 0


def unmarked_path(instructions, expected):
    """The instructions from the entry to the jump through the entry at expected, taking no branch:
    (reason, path), reason empty when the path reaches that jump without a call or another jump."""
    path = []
    for instruction in instructions:
        path.append(instruction)
        jump = INDIRECT_JUMP.match(instruction)
        if jump:
            target = int(jump.group(1) or jump.group(2), 16)
            if target != expected:
                return f"jumps through {target:#x}, not its entry at {expected:#x}", path
            return "", path
        mnemonic = instruction.split(" ", 1)[0]
        if mnemonic.startswith("call") or mnemonic.startswith("ret") or mnemonic.startswith("jmp"):
            return f"{instruction!r} before the jump", path
    return "no jump through the table", path


if __name__ == "__main__":
    sys.exit(main())
