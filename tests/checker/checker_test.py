"""velpkknw-check on each set-up mistake and on working set-ups: its exit status and the line that names
the file or the missing library. Each case lays out a directory of its own (under the build tree, so that
a Windows checker finds the tree's Wine prefix) with the checker beside the wrapper, as in the package,
and runs the checker there; the Windows cases under Wine, a few at a time.

usage: checker_test.py --checker C --wrapper W --token T --token-no-entry T --token-needs-dependency T
                       --dependency D --dialog D --dialog-without-notice D --scripted-token T --work DIR
                       [--runner R] [--softhsm-dialog D] [--sanitized]
"""

import argparse
import concurrent.futures
import os
import re
import shutil
import stat
import subprocess
import sys
import tempfile

sys.dont_write_bytecode = True
TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TESTS, "support"))
sys.path.insert(0, os.path.join(TESTS, "fuzz", "seeds"))

ARGS = None
WINDOWS = False
SUFFIX = ".so"


def native(path):
    """A path as the checker prints it."""
    return "Z:" + path.replace("/", "\\") if WINDOWS else path


def quoted(path):
    return re.escape(native(path))


def patch_width(path):
    """Turns a library of this tree's width into one that claims the other width: an ELF class and
    machine of 32-bit x86, or the other PE machine."""
    with open(path, "r+b") as f:
        data = bytearray(f.read())
        if data[:4] == b"\x7fELF":
            data[4] = 1
            data[18:20] = (3).to_bytes(2, "little")
        else:
            offset = int.from_bytes(data[0x3C:0x40], "little")
            machine = int.from_bytes(data[offset + 4:offset + 6], "little")
            other = 0x014C if machine == 0x8664 else 0x8664
            data[offset + 4:offset + 6] = other.to_bytes(2, "little")
        f.seek(0)
        f.write(data)


def patch_file(path, change):
    """Rewrites a file with change(bytearray) applied."""
    with open(path, "r+b") as f:
        data = bytearray(f.read())
        change(data)
        f.seek(0)
        f.write(data)


def pe_header(data):
    return int.from_bytes(data[0x3C:0x40], "little")


def make_arm64(data):
    """The same width, another machine: 64-bit ARM, in ELF or PE."""
    if data[:4] == b"\x7fELF":
        data[18:20] = (183).to_bytes(2, "little")
    else:
        data[pe_header(data) + 4:pe_header(data) + 6] = (0xAA64).to_bytes(2, "little")


def make_program(data):
    """An ELF executable (ET_EXEC), or a PE image without its DLL mark."""
    if data[:4] == b"\x7fELF":
        data[16:18] = (2).to_bytes(2, "little")
    else:
        at = pe_header(data) + 22
        flags = int.from_bytes(data[at:at + 2], "little") & ~0x2000
        data[at:at + 2] = flags.to_bytes(2, "little")


class Case:
    """A directory laid out by `lay_out`, the checker run on `argument` (relative to the directory, or
    None for the default: the wrapper beside it), the exit status and the patterns its output must match
    (and must not)."""

    def __init__(self, name, lay_out, status, expect, reject=(), argument=None, terminal=False, env=None,
                 windows=True, posix=True, limit_address_space=False, checker_in=None):
        self.name, self.lay_out, self.status = name, lay_out, status
        self.limit_address_space, self.checker_in = limit_address_space, checker_in
        self.expect, self.reject, self.argument = expect, reject, argument
        self.terminal, self.env = terminal, env or {}
        self.runs_here = windows if WINDOWS else posix
        self.directory = None
        self.output = ""
        self.returncode = None


def base_layout(directory, token=True, dialog=True):
    os.makedirs(directory, exist_ok=True)
    shutil.copy(ARGS.checker, os.path.join(directory, os.path.basename(ARGS.checker)))
    shutil.copy(ARGS.wrapper, os.path.join(directory, "velpkknw" + SUFFIX))
    if token:
        shutil.copy(ARGS.token, os.path.join(directory, "velpkkn1" + SUFFIX))
    if dialog:
        shutil.copy(ARGS.dialog, os.path.join(directory, "veldlkn1" + SUFFIX))


def token_file(directory):
    return os.path.join(directory, "velpkkn1" + SUFFIX)


def with_token(source):
    def lay_out(directory):
        base_layout(directory, token=False)
        shutil.copy(source, token_file(directory))
    return lay_out


def wrong_width_token(directory):
    base_layout(directory)
    patch_width(token_file(directory))


def wrong_width_wrapper(directory):
    base_layout(directory)
    patch_width(os.path.join(directory, "velpkknw" + SUFFIX))


def wrapper_copy(directory):
    base_layout(directory, token=False)
    shutil.copy(ARGS.wrapper, token_file(directory))


def wrapper_copy_one_byte_longer(directory):
    wrapper_copy(directory)
    with open(token_file(directory), "ab") as f:
        f.write(b"\0")


def patched_token(change):
    def lay_out(directory):
        base_layout(directory)
        patch_file(token_file(directory), change)
    return lay_out


def other_platforms_library(directory):
    """A minimal library of the other platform's format under the token module's name."""
    import binary_file
    base_layout(directory, token=False)
    with open(token_file(directory), "wb") as f:
        f.write(binary_file.elf(64, 62) if WINDOWS else binary_file.pe(True, 0x8664, ["kernel32.dll"]))


def dangling_token_link(directory):
    base_layout(directory, token=False)
    os.symlink("/nonexistent/libtoken.so", token_file(directory))


def huge_sparse_token(directory):
    """The fake token module followed by 3 GB that take no disk."""
    base_layout(directory)
    os.truncate(token_file(directory), 3 << 30)


def scripted_token(directory):
    base_layout(directory, token=False)
    shutil.copy(ARGS.scripted_token, token_file(directory))


def dialog_without_notice(directory):
    base_layout(directory, dialog=False)
    shutil.copy(ARGS.dialog_without_notice, os.path.join(directory, "veldlkn1" + SUFFIX))


def import_with_folder(directory):
    """The checker and its modules in app/, a token module that imports "..\\x.dll", and an x.dll in the
    folder that name reaches."""
    app = os.path.join(directory, "app")
    base_layout(app, token=False)
    with open(ARGS.token_needs_dependency, "rb") as f:
        data = bytearray(f.read())
    name = b"fake_dependency.dll\0"
    at = data.find(name)
    assert at > 0 and data.find(name, at + 1) < 0, "one import name to rewrite"
    data[at:at + len(name)] = b"..\\x.dll".ljust(len(name), b"\0")
    with open(token_file(app), "wb") as f:
        f.write(data)
    shutil.copy(ARGS.dependency, os.path.join(directory, "x.dll"))


def rewrite_import(path, old, new):
    with open(path, "rb") as f:
        data = bytearray(f.read())
    at = data.find(old + b"\0")
    assert at > 0 and data.find(old + b"\0", at + 1) < 0, "one import name %r to rewrite" % old
    data[at:at + len(old) + 1] = new.ljust(len(old) + 1, b"\0")
    with open(path, "wb") as f:
        f.write(data)


def dependency_imports_with_folder(directory):
    """A token module whose own DLL beside it imports "..\\z.dll" in place of msvcrt.dll, so that it does
    not load, and a z.dll (a library that loads) in the folder that name reaches."""
    app = os.path.join(directory, "app")
    with_token(ARGS.token_needs_dependency)(app)
    dependency = os.path.join(app, os.path.basename(ARGS.dependency))
    shutil.copy(ARGS.dependency, dependency)
    rewrite_import(dependency, b"msvcrt.dll", b"..\\z.dll")
    shutil.copy(ARGS.dialog, os.path.join(directory, "z.dll"))


def text_file(directory):
    base_layout(directory, token=False)
    with open(token_file(directory), "w") as f:
        f.write("This is a text file where the token module should be.\n" * 8)


def dependency_beside(directory):
    with_token(ARGS.token_needs_dependency)(directory)
    shutil.copy(ARGS.dependency, os.path.join(directory, os.path.basename(ARGS.dependency)))


def linked_wrapper(directory):
    """The modules in opt/velpkknw, the application's name for the wrapper a link in lib/pkcs11 beside
    decoys of both companions."""
    real = os.path.join(directory, "opt", "velpkknw")
    base_layout(real)
    links = os.path.join(directory, "lib", "pkcs11")
    os.makedirs(links)
    os.symlink("../../opt/velpkknw/velpkknw.so", os.path.join(links, "velpkknw.so"))
    shutil.copy(ARGS.token_no_entry, os.path.join(links, "velpkkn1.so"))


def pinentry_beside(directory):
    base_layout(directory)
    program = os.path.join(directory, "pinentry")
    with open(program, "w") as f:
        f.write("#!/bin/sh\necho OK\n")
    os.chmod(program, os.stat(program).st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)


def softhsm_layout(directory):
    from softhsm import Tokens
    tokens = Tokens(directory)
    tokens.init_token("wrapper check", "246813", "97531246")
    os.makedirs(directory, exist_ok=True)
    for source, name in ((ARGS.checker, os.path.basename(ARGS.checker)), (ARGS.wrapper, "velpkknw.so"),
                         (tokens.library, "velpkkn1.so"), (ARGS.softhsm_dialog, "veldlkn1.so")):
        shutil.copy(source, os.path.join(directory, name))
    return {"SOFTHSM2_CONF": tokens.config}


def cases():
    d = "%(dir)s"  # stands for the case's directory in the patterns
    token = d + "/velpkkn1" + re.escape(SUFFIX)
    missing_dependency = (
        r"problem: the token module cannot be loaded: %s \(Windows error 126[^)]*\)\. It needs fake_dependency\.dll, "
        r"which is neither beside it \(%s\) nor in System32 \([^)]*\): the wrapper loads a token module's own DLLs "
        r"only from beside it and from System32, never through PATH" % (token, d) if WINDOWS else
        r"problem: the token module cannot be loaded: %s \(fake_dependency\.so: cannot open shared object file: "
        r"No such file or directory\)\. It needs fake_dependency\.so, which the system's loader does not find" % token)
    width = "32-bit x86" if not WINDOWS or ARGS.bits == 64 else "64-bit x64"
    own_width = {32: "32-bit x86", 64: "64-bit x64" if WINDOWS else "64-bit x86-64"}[ARGS.bits]
    return [
        Case("working set-up over the fake token", base_layout, 0,
             [r"^ok: wrapper %s/velpkknw%s: %s, as this checker%s$" % (
                 d, re.escape(SUFFIX), own_width, "; for %d-bit applications" % ARGS.bits if WINDOWS else ""),
              r"^ok: token module %s: %s, as the wrapper$" % (token, own_width),
              r"^ok: C_Initialize through the wrapper: CKR_OK \(0x0\), with the token module %s$" % token,
              r'^ok: slot 1: token "Fake Token One"$', r'^ok: slot 2: token "Fake Token Two"$',
              r"^ok: C_Finalize: CKR_OK \(0x0\)$", r"^the set-up works$"],
             # The tests' Windows of each width is that width alone: no folder of the other one to name.
             reject=[r"^problem:", r"Program Files \(x86\)"], terminal=True),
        Case("token module of the other width", wrong_width_token, 1,
             [r"^problem: the token module cannot be loaded: %s \(it is %s, the wrapper %s" % (token, width, own_width)
              + (r"; the loader says: .*wrong ELF class: ELFCLASS32\)" if not WINDOWS else
                 # The loader's own text, its %1 filled with the file.
                 r"; the loader says: Windows error 193: [^)]*" + token + r"\)"),
              r"put the token module's %s build there" % own_width,
              r"^problem: C_Initialize through the wrapper answered CKR_GENERAL_ERROR \(0x5\), for the problem above$"],
             reject=[r"%1"], terminal=True),
        Case("wrapper of the other width", wrong_width_wrapper, 1,
             [r"^problem: the wrapper %s/velpkknw%s is %s, this checker %s: run the velpkknw-check of the wrapper's "
              r"own folder" % (d, re.escape(SUFFIX), width, own_width)], reject=[r"^ok: token"]),
        Case("no token module", lambda directory: base_layout(directory, token=False), 1,
             [r"^problem: the token module is missing: %s\. Put your token's PKCS #11 module there under the name "
              r"velpkkn1%s" % (token, re.escape(SUFFIX)),
              r"^problem: C_Initialize through the wrapper answered CKR_GENERAL_ERROR \(0x5\)"], terminal=True),
        Case("the wrapper copied under the token module's name", wrapper_copy, 1,
             [r"^problem: the token module is the wrapper itself \(a copy or a link under the token module's name\): "
              r"%s\." % token], terminal=True),
        Case("a token module whose own dependency is missing", with_token(ARGS.token_needs_dependency), 1,
             [missing_dependency], terminal=True),
        Case("a token module with its dependency beside it", dependency_beside, 0,
             [r'^ok: slot 1: token "Fake Token One"$'], reject=[r"^problem:"], posix=False),
        Case("a library that is no token module", with_token(ARGS.token_no_entry), 1,
             [r"^problem: the token module exports no C_GetFunctionList, so it is no PKCS #11 module: %s\." % token],
             terminal=True),
        Case("a file that is no library", text_file, 1,
             [r"^problem: the token module cannot be loaded: %s \(it is no library: neither an ELF nor a PE header\)"
              % token], terminal=True),
        Case("no PIN dialog module", lambda directory: base_layout(directory, dialog=False), 1,
             [r"^problem: no PIN dialog module at %s/veldlkn1%s: the wrapper cannot ask for the PIN" %
              (d, re.escape(SUFFIX)), r'^ok: slot 1: token "Fake Token One"$'], terminal=True),
        Case("the wrapper reached through a link", linked_wrapper, 0,
             [r"^ok: the wrapper looks for its modules in %s/opt/velpkknw \(beside its real file "
              r"%s/opt/velpkknw/velpkknw\.so, not beside the link\)$" % (d, d),
              r"^ok: token module %s/opt/velpkknw/velpkkn1\.so" % d,
              r"^ok: C_Initialize through the wrapper: CKR_OK \(0x0\), with the token module "
              r"%s/opt/velpkknw/velpkkn1\.so$" % d],
             reject=[r"^problem:"], argument="lib/pkcs11/velpkknw.so", terminal=True, windows=False),
        Case("no terminal and no display", base_layout, 1,
             [r"^problem: no prompt can appear in this session: no display with a pinentry program and no terminal"],
             env={"DISPLAY": "", "WAYLAND_DISPLAY": ""}, windows=False),
        Case("a display and a pinentry beside the dialog", pinentry_beside, 0,
             [r"^ok: a prompt can appear in this session: a pinentry window \(%s/pinentry\) on the display :97$" % d],
             reject=[r"^problem:"], env={"DISPLAY": ":97", "WAYLAND_DISPLAY": ""}, windows=False),
        Case("a terminal and no display", base_layout, 0,
             [r"^ok: a prompt can appear in this session: on this terminal \(no display here for a pinentry window\)$"],
             env={"DISPLAY": "", "WAYLAND_DISPLAY": ""}, terminal=True, windows=False),
        Case("a token module whose own C_Initialize fails", scripted_token, 1,
             [r"^problem: C_Initialize through the wrapper answered CKR_DEVICE_ERROR \(0x30\): the token module's own "
              r"C_Initialize failed: %s \(CKR_DEVICE_ERROR \(0x30\): the token module reports a fault of the token or "
              r"its reader\)\. A token module that refuses by itself has its own set-up to see to" % token],
             env={"CHECKER_TOKEN_INITIALIZE": "30"}, terminal=True),
        Case("a token module whose own C_Initialize gives a result of its maker's", scripted_token, 1,
             [r"^problem: C_Initialize through the wrapper answered 0x80000123: the token module's own C_Initialize "
              r"failed: %s \(0x80000123: a result of the token maker's own, which its documentation explains\)"
              % token], env={"CHECKER_TOKEN_INITIALIZE": "80000123"}, terminal=True),
        Case("a token module with no slot", scripted_token, 1,
             [r"^ok: C_Initialize through the wrapper: CKR_OK \(0x0\)",
              r"^problem: the token module reports no slot, so no application finds a token through the wrapper",
              r"^1 problem found$"], reject=[r"^the set-up works$"], env={"CHECKER_TOKEN_SLOTS": "0"}, terminal=True),
        Case("a token module with a slot", scripted_token, 0,
             [r'^ok: slot 3 "Scripted Slot": token "Scripted Token"$', r"^the set-up works$"], reject=[r"^problem:"],
             terminal=True),
        Case("a token label with a NUL inside", scripted_token, 0,
             [r'^ok: slot 3 "Scripted Slot": token "Scripted"$'], reject=[r"^problem:"],
             env={"CHECKER_TOKEN_LABEL_NUL": "1"}, terminal=True),
        Case("a PIN dialog module without the lock notice", dialog_without_notice, 1,
             [r"^problem: the PIN dialog module's function list is incomplete: %s/veldlkn1%s \(it lacks "
              r"DLG_NotifyPinLocked\); the wrapper goes on without it" % (d, re.escape(SUFFIX))],
             reject=[r"^ok: PIN dialog module"], terminal=True),
        Case("the wrapper one byte longer under the token module's name", wrapper_copy_one_byte_longer, 1,
             [r"^problem: the token module is the wrapper itself \(a copy or a link under the token module's name\): "
              r"%s\." % token], reject=[r"^ok: token module"], terminal=True),
        Case("a library of the other platform", other_platforms_library, 1,
             [r"^problem: the token module cannot be loaded: %s \(it is a %s, not one for this system\)"
              % (token, "Linux library" if WINDOWS else "Windows DLL")], terminal=True),
        Case("a token module for ARM64", patched_token(make_arm64), 1,
             [r"^problem: the token module cannot be loaded: %s \(it is 64-bit ARM64, the wrapper %s" % (token, own_width)],
             reject=[r"^ok: token module .*as the wrapper"], terminal=True),
        Case("a program under the token module's name", patched_token(make_program), 1,
             [r"^problem: the token module cannot be loaded: %s \(it is a program, not a library\)" % token,
              r"^C_Initialize through the wrapper not tried: it would load that token module$"],
             terminal=True),
        Case("a token link that points nowhere", dangling_token_link, 1,
             [r"^problem: the token module is missing: %s \(velpkkn1\.so is a link to /nonexistent/libtoken\.so, "
              r"which does not exist\)\. Put your token's PKCS #11 module there" % token], terminal=True,
             windows=False),
        Case("--version", base_layout, 0, [r"^velpkknw-check \d+\.\d+\.\d+\S*$"],
             reject=[r"^problem:", r"no wrapper at", r"^ok:"], argument="--version"),
        Case("--help", base_layout, 0,
             [r"^usage: velpkknw-check \[PATH-TO-WRAPPER\]$", r"^       velpkknw-check --version \| --help$"],
             reject=[r"^problem:", r"^ok:"], argument="--help"),
        Case("an unknown option", base_layout, 2, [r"^velpkknw-check: unknown option --frobnicate \(try --help\)$"],
             reject=[r"^problem:"], argument="--frobnicate"),
        Case("a huge sparse token module under an address-space limit", huge_sparse_token, 0,
             [r"^ok: token module %s: %s, as the wrapper$" % (token, own_width), r'^ok: slot 1: token "Fake Token One"$',
              r"^the set-up works$"], reject=[r"^problem:"], terminal=True, windows=False,
             limit_address_space=not ARGS.sanitized),
        Case("a token module that imports a name with a folder", import_with_folder, 1,
             [r'^problem: the token module cannot be loaded: %s/app/velpkkn1\.dll \(it imports "\.\.\\x\.dll", a '
              r"name with a folder or drive in it" % d,
              r"^C_Initialize through the wrapper not tried: it would load that token module$"],
             reject=[r"^ok: C_Initialize"], checker_in="app", posix=False),
        Case("a token module's own DLL that imports a name with a folder", dependency_imports_with_folder, 1,
             [r"^problem: the token module cannot be loaded: %s/app/velpkkn1\.dll \(Windows error \d+[^)]*\)\. It needs "
              r'fake_dependency\.dll \(%s/app/fake_dependency\.dll\), which needs "\.\.\\z\.dll", a name with a '
              r"folder or drive in it, which the checker neither looks for nor loads" % (d, d)],
             checker_in="app", posix=False),
    ] + ([Case("working set-up over SoftHSM2", softhsm_layout, 0,
               [r'^ok: slot \d+ "SoftHSM slot ID 0x[0-9a-f]+": token "wrapper check"$',
                r"^ok: token module %s: 64-bit x86-64, as the wrapper$" % token, r"^the set-up works$"],
               reject=[r"^problem:"], terminal=True, windows=False)] if ARGS.softhsm_dialog else [])


def lay_out(case, root):
    case.directory = os.path.join(root, re.sub(r"[^a-z0-9]+", "-", case.name.lower()))
    case.env = dict(os.environ, **(case.lay_out(case.directory) or {}), **case.env)


def run(case):
    env = case.env
    checker = os.path.join(case.directory, os.path.basename(ARGS.checker))
    if case.name == "the wrapper reached through a link":
        checker = os.path.join(case.directory, "opt", "velpkknw", os.path.basename(ARGS.checker))
    if case.checker_in:
        checker = os.path.join(case.directory, case.checker_in, os.path.basename(ARGS.checker))
    argv = ARGS.runner + [checker] + ([case.argument] if case.argument else [])
    if case.limit_address_space:
        # 2 GB of address space: less than the file, more than the checker needs.
        argv = ["/bin/sh", "-c", 'ulimit -v 2000000 && exec "$0" "$@"'] + argv
    if case.terminal and not WINDOWS:
        from pty_session import PtySession
        session = PtySession(argv, env=env, cwd=case.directory)
        try:
            case.returncode = session.finish(timeout=120)
            case.output = session.output.decode(errors="replace").replace("\r\n", "\n")
        finally:
            session.close()
    else:
        result = subprocess.run(argv, env=env, cwd=case.directory, stdin=subprocess.DEVNULL, capture_output=True,
                                timeout=300, start_new_session=True)
        case.returncode = result.returncode
        case.output = (result.stdout + result.stderr).decode(errors="replace").replace("\r\n", "\n")
    return case


def verdict(case):
    problems = []
    if case.returncode != case.status:
        problems.append("exit status %s, not %s" % (case.returncode, case.status))
    for pattern in case.expect:
        # The patterns write paths with "/"; a Windows checker prints them with "\".
        regex = (pattern.replace("/", r"\\") if WINDOWS else pattern) % {"dir": re.escape(native(case.directory))}
        if not re.search(regex, case.output, re.MULTILINE):
            problems.append("no line matches %r" % regex)
    for pattern in case.reject:
        if re.search(pattern, case.output, re.MULTILINE):
            problems.append("a line matches %r" % pattern)
    return problems


def main():
    global ARGS, WINDOWS, SUFFIX
    parser = argparse.ArgumentParser()
    for option in ("checker", "wrapper", "token", "token-no-entry", "token-needs-dependency", "dependency", "dialog",
                   "dialog-without-notice", "scripted-token", "work"):
        parser.add_argument("--" + option, required=True)
    parser.add_argument("--sanitized", action="store_true")
    parser.add_argument("--runner", default="")
    parser.add_argument("--bits", type=int, required=True)
    parser.add_argument("--softhsm-dialog", default="")
    ARGS = parser.parse_args()
    ARGS.runner = [ARGS.runner] if ARGS.runner else []
    WINDOWS = ARGS.wrapper.endswith(".dll")
    SUFFIX = ".dll" if WINDOWS else ".so"
    os.makedirs(ARGS.work, exist_ok=True)
    root = tempfile.mkdtemp(prefix="cases-", dir=ARGS.work)
    chosen = [case for case in cases() if case.runs_here]
    failed = 0
    try:
        # Every file is in place before the first program starts: a program started while another thread
        # still writes an executable would hold it open for writing, and that one would not start.
        for case in chosen:
            lay_out(case, root)
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            for case in pool.map(run, chosen):
                problems = verdict(case)
                print("%s: %s" % ("FAIL" if problems else "ok", case.name))
                if problems:
                    failed += 1
                    for problem in problems:
                        print("    " + problem)
                    print("    output:\n" + "".join("      " + line + "\n" for line in case.output.splitlines()))
    finally:
        shutil.rmtree(root, ignore_errors=True)
    print("velpkknw-check: %d passed, %d failed" % (len(chosen) - failed, failed))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
