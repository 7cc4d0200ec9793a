"""Checks a release package as a user gets it: its layout, its install text, its checksums, each binary's
machine type and imports, no trace of the build tree, and the packaged modules at work: the behaviour suites
of the test builds run over the packaged wrappers (under Wine for Windows, over the fake token module), the
packaged dialog modules load and answer, and each packaged velpkknw-check checks its folder's wrapper.

usage: check_package.py ZIP --win32-tree BUILD_WIN32 --win64-tree BUILD_WIN64 --host-tree BUILD_HOST
"""

import argparse
import ctypes
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import uuid
import zipfile

sys.dont_write_bytecode = True

ARGS = None
UNPACKED = None
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

FOLDERS = {
    # folder: (files, PE machine or None for ELF, build tree option)
    "windows-x86": (("velpkknw.dll", "veldlkn1.dll", "velpkknw-check.exe"), 0x014C, "win32_tree"),
    "windows-x64": (("velpkknw.dll", "veldlkn1.dll", "velpkknw-check.exe"), 0x8664, "win64_tree"),
    "linux-x86_64": (("velpkknw.so", "veldlkn1.so", "velpkknw-check"), None, "host_tree"),
}
BINARIES = sorted("%s/%s" % (folder, name) for folder, (names, _, _) in FOLDERS.items() for name in names)
SCRIPTS = ["linux-x86_64/velpkknw-setup"]
FILES = sorted(BINARIES + SCRIPTS + ["INSTALL.txt", "SHA256SUMS"])

# A few suites of every trip through the wrapper: identity, pass-through, own answers, lifecycle, the
# held session, the login triggers and, on x64, the calling convention.
SUITES = ":".join([
    "Identity.*", "ExportList.*", "Forwarding.*", "GetFunctionList.*", "Cases/GetInfo.*", "Cases/SeedRandom.*",
    "Cases/Lifecycle.*", "HeldSession.*", "ObjectWriteTriggers.*", "Bound/LoginTrigger.*",
    "CallingConvention.*", "Cases/OwnFunctionConvention.*",
])


def binary(name):
    with open(os.path.join(UNPACKED, name), "rb") as f:
        return f.read()


def pe_headers(data):
    """(machine, optional header magic, link time) of a PE image."""
    offset = int.from_bytes(data[0x3C:0x40], "little")
    if data[:2] != b"MZ" or data[offset:offset + 4] != b"PE\0\0":
        return None
    machine = int.from_bytes(data[offset + 4:offset + 6], "little")
    stamp = int.from_bytes(data[offset + 8:offset + 12], "little")
    magic = int.from_bytes(data[offset + 24:offset + 26], "little")
    return machine, magic, stamp


def objdump_for(machine):
    return "i686-w64-mingw32-objdump" if machine == 0x014C else "x86_64-w64-mingw32-objdump"


def windows_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class Layout(unittest.TestCase):
    def test_entries_are_the_three_folders_and_their_files_in_a_fixed_order(self):
        with zipfile.ZipFile(ARGS.zip) as archive:
            infos = archive.infolist()
        folders = sorted(folder + "/" for folder in FOLDERS)
        self.assertEqual([info.filename for info in infos], folders + FILES)
        for info in infos:
            with self.subTest(info.filename):
                self.assertEqual(info.date_time, (1980, 1, 1, 0, 0, 0))
                mode = info.external_attr >> 16
                expected = 0o40755 if info.filename.endswith("/") else 0o100644
                if "/velpkknw-check" in info.filename or info.filename in SCRIPTS:
                    expected = 0o100755
                self.assertEqual(mode, expected)


class InstallText(unittest.TestCase):
    """INSTALL.txt is the one page a deployer reads: Windows line ends, the steps, the package's own paths."""

    def text(self):
        return binary("INSTALL.txt").decode("utf-8")

    def test_every_line_ends_in_crlf(self):
        data = binary("INSTALL.txt")
        self.assertTrue(data.endswith(b"\r\n"))
        self.assertEqual(data.count(b"\n"), data.count(b"\r\n"), "a line feed without a carriage return")
        self.assertEqual(data.count(b"\r"), data.count(b"\r\n"), "a carriage return without a line feed")

    def test_names_every_folder_and_the_steps(self):
        text = self.text()
        steps = list(FOLDERS) + [
            "velpkkn1.dll", "velpkkn1.so", "32-bit", "64-bit", "glibc 2.34 or later",
            "sha256sum -c SHA256SUMS", "Get-FileHash",  # checking the files
            "C:\\Program Files\\velpkknw", "C:\\Program Files (x86)\\velpkknw", "System32", "never from PATH",
            "/opt/velpkknw", "velpkknw-check.exe", "/opt/velpkknw/velpkknw-check",  # where, and checking it
            "/etc/pkcs11/modules/velpkknw.module", "module: /opt/velpkknw/velpkknw.so", "enable-in:",  # p11-kit
            "modutil -dbdir sql:$HOME/.pki/nssdb -add velpkknw -libfile /opt/velpkknw/velpkknw.so",  # NSS
            "modutil -dbdir sql:$HOME/.pki/nssdb -delete velpkknw",
            "pinentry-gnome3", "pinentry-gtk2", "pinentry-qt", "/opt/velpkknw/pinentry",  # the prompt
            "REMOVING", "TROUBLESHOOTING", "CKR_GENERAL_ERROR (0x5)", "shows twice", "No PIN prompt",
            "CKR_USER_NOT_LOGGED_IN", "journalctl -t velpkknw", "DebugView",
            # the installers and the package first
            "velpkknw-@-x64.msi", "velpkknw-@-x86.msi", "msiexec /i velpkknw-@-x64.msi /qn",
            "apt install ./velpkknw_@_amd64.deb", "velpkknw-setup token", "velpkknw-setup nss",
            "velpkknw-setup status", "velpkknw-setup remove", "/usr/lib/x86_64-linux-gnu/velpkknw/",
            "never installs, overwrites or removes velpkkn1.dll", "it stays when velpkknw is upgraded or removed",
            "As root (or with sudo)", "32-bit Windows has no \"Program Files (x86)\"", "SysWOW64", ".lnk",
            # the steps that failed as they were written
            "mkdir -p /etc/pkcs11/modules", "comes with the package p11-kit", "p11-kit ignores that folder for root",
            "mkdir -p $HOME/.pki/nssdb", "certutil -N -d sql:$HOME/.pki/nssdb --empty-password",
            "-libfile /opt/velpkknw/velpkknw.so -force", "SEC_ERROR_BAD_DATABASE",
        ]
        text = text.replace(self.version(), "@")
        for needle in steps:
            with self.subTest(needle):
                self.assertTrue(needle in text, "INSTALL.txt lacks %r" % needle)

    def version(self):
        return zip_version()

    def test_removal_takes_the_override_too(self):
        removing = self.text().split("REMOVING")[1].split("TROUBLESHOOTING")[0]
        self.assertIn("/etc/pkcs11/modules/velpkknw.module", removing)
        self.assertIn("/etc/pkcs11/modules/<token>.module", removing)
        self.assertIn("-delete velpkknw -force", removing)
        # The folders the steps made go too, and the administrator's token module stays.
        self.assertIn("rmdir /etc/pkcs11/modules /etc/pkcs11", removing)
        self.assertIn("rmdir /usr/lib/pkcs11", removing)
        self.assertIn("Your velpkkn1.dll stays", removing)
        self.assertIn("velpkknw-setup remove", removing)

    def test_no_command_starts_with_sudo(self):
        """A root-only system has no sudo: the steps say "as root (or with sudo)" instead."""
        self.assertEqual(re.findall(r"(?m)^\s*sudo .*$", self.text()), [])

    def test_names_only_files_that_are_in_the_package(self):
        text = self.text()
        named = set(re.findall(r"\b(?:%s)[/\\][A-Za-z0-9_.-]+" % "|".join(FOLDERS), text))
        self.assertTrue(named, "no packaged file named")
        for path in named:
            with self.subTest(path):
                self.assertIn(path.replace("\\", "/"), FILES)
        # Every file of the package's folders is named, folder by folder or by name.
        for name in BINARIES:
            with self.subTest(name):
                self.assertTrue(name.split("/")[1] in text, "INSTALL.txt does not name %s" % name)

    def test_one_set_of_paths(self):
        text = self.text()
        self.assertFalse("/usr/local" in text, "INSTALL.txt names /usr/local besides /opt/velpkknw")
        # Wherever our files are put, it is the one directory of each platform.
        for path in re.findall(r"(?<![\w.$~-])/[\w./-]*(?:velpkknw|veldlkn1|velpkkn1)[\w.-]*", text):
            with self.subTest(path):
                # The zip's folder, the package's folder and commands, the set-up's record, p11-kit's file.
                self.assertTrue(path.startswith(("/opt/velpkknw", "/usr/lib/x86_64-linux-gnu/velpkknw",
                                                 "/usr/bin/velpkknw-", "/var/lib/velpkknw"))
                                or path == "/etc/pkcs11/modules/velpkknw.module", path)
        for path in re.findall(r"[A-Z]:\\[^\r\n,;]*velpkknw", text):
            with self.subTest(path):
                self.assertIn(path, ("C:\\Program Files\\velpkknw", "C:\\Program Files (x86)\\velpkknw"))


class Checksums(unittest.TestCase):
    def test_sums_cover_every_other_file_once_and_match(self):
        lines = binary("SHA256SUMS").decode("ascii").splitlines()
        listed = {}
        for line in lines:
            match = re.fullmatch(r"([0-9a-f]{64})  (\S+)", line)
            self.assertIsNotNone(match, line)
            self.assertNotIn(match.group(2), listed)
            listed[match.group(2)] = match.group(1)
        self.assertEqual(sorted(listed), [name for name in FILES if name != "SHA256SUMS"])
        for name, digest in listed.items():
            with self.subTest(name):
                self.assertEqual(hashlib.sha256(binary(name)).hexdigest(), digest)

    def test_sha256sum_accepts_them_as_the_install_text_says(self):
        result = subprocess.run(["sha256sum", "-c", "SHA256SUMS"], cwd=UNPACKED, capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)


class Reproducible(unittest.TestCase):
    def test_a_clone_in_another_directory_packs_the_same_bytes_zip_installers_and_debian_package(self):
        """Only a committed tree can be cloned as it is: with uncommitted changes there is nothing to compare."""
        if subprocess.run(["git", "status", "--porcelain"], cwd=ROOT, capture_output=True, text=True).stdout:
            self.skipTest("the tree has uncommitted changes")
        elsewhere = tempfile.mkdtemp(prefix="velpkknw-clone-")
        try:
            clone = os.path.join(elsewhere, "another", "checkout")
            subprocess.run(["git", "clone", "-q", "--no-local", "--no-hardlinks", ROOT, clone], check=True)
            head = subprocess.run(["git", "rev-parse", "HEAD"], cwd=ROOT, capture_output=True, text=True).stdout
            subprocess.run(["git", "checkout", "-q", "--detach", head.strip()], cwd=clone, check=True)
            subprocess.run([os.path.join(clone, "scripts", "package"), "--out", os.path.join(elsewhere, "dist")],
                           cwd=clone, check=True, stdout=subprocess.DEVNULL)
            for ours in [ARGS.zip] + sorted(installers().values()):
                with self.subTest(os.path.basename(ours)):
                    with open(ours, "rb") as mine, open(os.path.join(elsewhere, "dist", os.path.basename(ours)),
                                                        "rb") as theirs:
                        self.assertEqual(hashlib.sha256(theirs.read()).hexdigest(),
                                         hashlib.sha256(mine.read()).hexdigest())
        finally:
            shutil.rmtree(elsewhere, ignore_errors=True)


class Binaries(unittest.TestCase):
    def test_each_binary_is_built_for_its_folder(self):
        for name in BINARIES:
            machine = FOLDERS[name.split("/")[0]][1]
            data = binary(name)
            with self.subTest(name):
                if machine is None:
                    # ELF, 64-bit, little-endian, a shared object for x86-64
                    self.assertEqual(data[:4], b"\x7fELF")
                    self.assertEqual((data[4], data[5]), (2, 1))
                    self.assertEqual(int.from_bytes(data[16:18], "little"), 3)
                    self.assertEqual(int.from_bytes(data[18:20], "little"), 62)
                else:
                    headers = pe_headers(data)
                    self.assertIsNotNone(headers, "no PE image")
                    self.assertEqual(headers[0], machine)
                    self.assertEqual(headers[1], 0x20B if machine == 0x8664 else 0x10B)
                    self.assertEqual(headers[2], 0, "a link time in the PE header")

    def test_no_build_path_is_left_in_any_binary(self):
        needles = [ROOT.encode(), b"build/release-", b"/work/"]
        for name in BINARIES:
            data = binary(name)
            for needle in needles:
                with self.subTest(name, needle=needle):
                    self.assertNotIn(needle, data)

    def test_windows_imports_only_system_libraries_and_msvcrt(self):
        allowed = {"velpkknw.dll": {"kernel32.dll", "msvcrt.dll"},
                   "veldlkn1.dll": {"kernel32.dll", "user32.dll", "gdi32.dll", "msvcrt.dll"},
                   "velpkknw-check.exe": {"kernel32.dll", "user32.dll", "msvcrt.dll"}}
        for name in BINARIES:
            folder, file_name = name.split("/")
            machine = FOLDERS[folder][1]
            if machine is None:
                continue
            dump = subprocess.run([objdump_for(machine), "-p", os.path.join(UNPACKED, name)], capture_output=True,
                                  text=True, check=True).stdout
            imports = {module.lower() for module in re.findall(r"DLL Name: (\S+)", dump)}
            with self.subTest(name):
                self.assertIn("kernel32.dll", imports)
                self.assertLessEqual(imports, allowed[file_name])

    def test_linux_binaries_run_on_glibc_2_34(self):
        """glibc 2.34 or later, as INSTALL.txt says; the modules need no C++ runtime, the checker no more of
        the system's libstdc++ than the oldest one beside a glibc 2.34 has (GCC 11's, GLIBCXX_3.4.29)."""
        def versions(symbols, prefix):
            return {tuple(int(part) for part in version.split("."))
                    for version in re.findall(prefix + r"_([0-9]+(?:\.[0-9]+)+)", symbols)}
        for name in BINARIES:
            if FOLDERS[name.split("/")[0]][1] is not None:
                continue
            path = os.path.join(UNPACKED, name)
            symbols = subprocess.run(["objdump", "-T", path], capture_output=True, text=True, check=True).stdout
            needed = subprocess.run(["readelf", "-d", path], capture_output=True, text=True, check=True).stdout
            glibc = versions(symbols, "GLIBC")
            with self.subTest(name):
                self.assertTrue(glibc, "no glibc symbol versions")
                self.assertLessEqual(max(glibc), (2, 34), "needs glibc %s" % ".".join(map(str, max(glibc))))
                if name.endswith(".so"):
                    self.assertNotIn("libstdc++", needed)
                else:
                    self.assertLessEqual(max(versions(symbols, "GLIBCXX") or {(0,)}), (3, 4, 29))

    def test_linux_modules_carry_no_search_path(self):
        for name in BINARIES:
            if not name.endswith(".so"):
                continue
            dynamic = subprocess.run(["readelf", "-d", os.path.join(UNPACKED, name)], capture_output=True, text=True,
                                     check=True).stdout
            with self.subTest(name):
                self.assertNotRegex(dynamic, r"\((RPATH|RUNPATH)\)")


class AtWork(unittest.TestCase):
    """The test builds' programs over the packaged modules."""

    def run_suites(self, tree, program, wrapper, runner):
        env = dict(os.environ, VELPKKNW_TEST_WRAPPER=os.path.join(UNPACKED, wrapper))
        argv = runner + [os.path.join(tree, "tests", program), "--gtest_filter=" + SUITES, "--gtest_brief=1"]
        result = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=600)
        summary = re.findall(r"\[  PASSED  \] (\d+) tests?", result.stdout)
        self.assertEqual(result.returncode, 0, result.stdout[-6000:] + result.stderr[-2000:])
        self.assertTrue(summary and int(summary[-1]) > 50, "too few tests ran:\n" + result.stdout[-2000:])
        print("\n    %s over %s: %s tests passed" % (program, wrapper, summary[-1]), end=" ", file=sys.stderr)

    def test_windows_wrappers_pass_the_suites_under_wine(self):
        for folder in ("windows-x86", "windows-x64"):
            tree = getattr(ARGS, FOLDERS[folder][2])
            with self.subTest(folder):
                self.run_suites(tree, "wrapper_tests.exe", folder + "/velpkknw.dll",
                                [os.path.join(ROOT, "scripts", "wine-run")])

    def test_linux_wrapper_passes_the_suites(self):
        self.run_suites(ARGS.host_tree, "wrapper_tests", "linux-x86_64/velpkknw.so", [])

    def test_each_windows_wrapper_is_refused_by_a_process_of_the_other_width(self):
        for program_folder, wrapper_folder in (("windows-x64", "windows-x86"), ("windows-x86", "windows-x64")):
            tree = getattr(ARGS, FOLDERS[program_folder][2])
            env = dict(os.environ, VELPKKNW_OTHER_WIDTH_WRAPPER=os.path.join(UNPACKED, wrapper_folder, "velpkknw.dll"))
            argv = [os.path.join(ROOT, "scripts", "wine-run"), os.path.join(tree, "tests", "wrapper_tests.exe"),
                    "--gtest_filter=WrapperWidth.*"]
            with self.subTest(program=program_folder, wrapper=wrapper_folder):
                result = subprocess.run(argv, env=env, capture_output=True, text=True, timeout=120)
                self.assertEqual(result.returncode, 0, result.stdout[-4000:])
                self.assertIn("[  PASSED  ] 1 test.", result.stdout)
                self.assertNotIn("SKIPPED", result.stdout)

    def test_windows_dialogs_load_and_report_their_version(self):
        for folder in ("windows-x86", "windows-x64"):
            tree = getattr(ARGS, FOLDERS[folder][2])
            driver = os.path.join(tree, "tests", "pin_dialog", "pin_dialog_driver.exe")
            module = windows_path(os.path.join(UNPACKED, folder, "veldlkn1.dll"))
            with self.subTest(folder):
                result = subprocess.run([os.path.join(ROOT, "scripts", "wine-run"), driver, module, "version"],
                                        capture_output=True, text=True, timeout=120,
                                        env={k: v for k, v in os.environ.items() if k != "DISPLAY"})
                self.assertIn("version file=1.0.0.0 original=veldlkn1.dll", result.stdout, result.stderr[-2000:])

    def run_checker(self, folder, token, terminal=False, env=None):
        """The packaged checker beside its folder's packaged wrapper and dialog, with token as velpkkn1, in a
        directory of its own; a Windows one under the build tree of its width, so that Wine takes that tree's
        prefix. Returns (exit status, output)."""
        windows = FOLDERS[folder][1] is not None
        parent = os.path.join(getattr(ARGS, FOLDERS[folder][2]), "tests") if windows else None
        directory = tempfile.mkdtemp(prefix="package-checker-", dir=parent)
        self.addCleanup(shutil.rmtree, directory, True)
        for name in FOLDERS[folder][0]:
            shutil.copy(os.path.join(UNPACKED, folder, name), os.path.join(directory, name))
        shutil.copy(token, os.path.join(directory, "velpkkn1" + (".dll" if windows else ".so")))
        checker = os.path.join(directory, "velpkknw-check" + (".exe" if windows else ""))
        argv = ([os.path.join(ROOT, "scripts", "wine-run")] if windows else []) + [checker]
        if terminal:
            sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
            from pty_session import PtySession
            session = PtySession(argv, env=env)
            try:
                status = session.finish(timeout=120)
                return status, session.output.decode(errors="replace").replace("\r\n", "\n")
            finally:
                session.close()
        result = subprocess.run(argv, capture_output=True, text=True, timeout=180, stdin=subprocess.DEVNULL, env=env)
        return result.returncode, result.stdout.replace("\r\n", "\n") + result.stderr

    def test_windows_checkers_find_their_set_up_working_over_the_fake_token(self):
        for folder in ("windows-x86", "windows-x64"):
            token = os.path.join(getattr(ARGS, FOLDERS[folder][2]), "tests", "fakes", "velpkkn1.dll")
            with self.subTest(folder):
                status, output = self.run_checker(folder, token)
                self.assertEqual(status, 0, output)
                self.assertRegex(output, r'(?m)^ok: slot 1: token "Fake Token One"$')
                self.assertRegex(output, r"(?m)^the set-up works$")

    def test_windows_checkers_name_a_token_module_of_the_other_width(self):
        for folder, token_tree, token_width, own_width in (("windows-x64", "win32_tree", "32-bit x86", "64-bit x64"),
                                                           ("windows-x86", "win64_tree", "64-bit x64", "32-bit x86")):
            token = os.path.join(getattr(ARGS, token_tree), "tests", "fakes", "velpkkn1.dll")
            with self.subTest(folder):
                status, output = self.run_checker(folder, token)
                self.assertEqual(status, 1, output)
                self.assertRegex(output, r"(?m)^problem: the token module cannot be loaded: .*velpkkn1\.dll \(it is %s, "
                                 r"the wrapper %s; the loader says: Windows error 193" % (token_width, own_width))

    def test_linux_checker_finds_its_set_up_working_over_softhsm2(self):
        sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
        from softhsm import Tokens
        work = tempfile.mkdtemp(prefix="package-softhsm-")
        self.addCleanup(shutil.rmtree, work, True)
        tokens = Tokens(work)
        tokens.init_token("package check", "246813", "97531246")
        # No display: the prompt's place is then this terminal, whatever the caller's session has.
        env = {k: v for k, v in tokens.env.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        status, output = self.run_checker("linux-x86_64", tokens.library, terminal=True, env=env)
        self.assertEqual(status, 0, output)
        self.assertRegex(output, r'(?m)^ok: slot \d+ "SoftHSM slot ID 0x[0-9a-f]+": token "package check"$')
        self.assertRegex(output, r"(?m)^ok: a prompt can appear in this session: on this terminal")

    def test_linux_modules_load_and_hand_out_their_tables(self):
        wrapper = ctypes.CDLL(os.path.join(UNPACKED, "linux-x86_64", "velpkknw.so"))
        table = ctypes.c_void_p()
        self.assertEqual(wrapper.C_GetFunctionList(ctypes.byref(table)), 0)
        self.assertEqual(ctypes.string_at(table.value, 2), b"\x02\x01")
        dialog = ctypes.CDLL(os.path.join(UNPACKED, "linux-x86_64", "veldlkn1.so"))
        dialog.DLG_GetFunctionList.restype = ctypes.c_void_p
        self.assertTrue(dialog.DLG_GetFunctionList())

def installers():
    """The Windows installers and the Debian package that scripts/package writes beside the zip."""
    folder = os.path.dirname(os.path.abspath(ARGS.zip))
    version = zip_version()
    return {"x86": os.path.join(folder, "velpkknw-%s-x86.msi" % version),
            "x64": os.path.join(folder, "velpkknw-%s-x64.msi" % version),
            "deb": os.path.join(folder, "velpkknw_%s_amd64.deb" % version)}


def zip_version():
    return re.fullmatch(r"velpkknw-(.+)\.zip", os.path.basename(ARGS.zip)).group(1)


def version_strings(data):
    """CompanyName, ProductName and FileVersion of a PE image's version resource (UTF-16 key, value)."""
    found = {}
    for key in ("CompanyName", "ProductName", "FileVersion"):
        start = data.find(key.encode("utf-16-le") + b"\0\0")
        if start < 0:
            continue
        value = start + 2 * len(key) + 2
        while data[value:value + 2] == b"\0\0":
            value += 2
        end = value
        while data[end:end + 2] != b"\0\0":
            end += 2
        found[key] = data[value:end].decode("utf-16-le")
    return found


def msi_table(path, table):
    """The rows of one table of an installer database, as msiinfo exports them (three header lines)."""
    text = subprocess.run(["msiinfo", "export", path, table], capture_output=True, text=True, check=True).stdout
    return [line.split("\t") for line in text.splitlines()[3:]]


def newer_installer(original, directory, version):
    """A copy of an installer as the next release would be: another version, product code and package
    code, the same upgrade code."""
    path = os.path.join(directory, "%s-%s" % (version, os.path.basename(original)))
    shutil.copy(original, path)
    old_version = dict(msi_table(path, "Property"))["ProductVersion"]
    subprocess.run(["msibuild", path, "-q", "UPDATE Property SET Value='%s' WHERE Property='ProductVersion'" % version],
                   check=True)
    code = "{%s}" % str(uuid.uuid5(uuid.NAMESPACE_URL, "test product %s %s" % (original, version))).upper()
    subprocess.run(["msibuild", path, "-q", "UPDATE Property SET Value='%s' WHERE Property='ProductCode'" % code],
                   check=True)
    table = subprocess.run(["msiinfo", "export", path, "Upgrade"], capture_output=True, text=True, check=True).stdout
    idt = os.path.join(directory, "Upgrade.idt")
    with open(idt, "w") as f:
        f.write(table.replace(old_version, version))
    subprocess.run(["msibuild", path, "-i", idt], check=True)
    template = subprocess.run(["msiinfo", "suminfo", path], capture_output=True, text=True, check=True).stdout
    template = re.search(r"(?m)^Template: (.*)$", template).group(1)
    package = "{%s}" % str(uuid.uuid5(uuid.NAMESPACE_URL, "test package %s %s" % (original, version))).upper()
    subprocess.run(["msibuild", path, "-s", "Installation Database", "velpkknw project", template, package],
                   check=True, stdout=subprocess.DEVNULL)
    return path


class WindowsPrefix:
    """The Wine prefix of a build tree (scripts/wine-run's), made when missing. The installers' cases
    leave it as they found it: each uninstalls what it installed."""

    def __init__(self, tree, arch):
        self.env = dict(os.environ, WINEPREFIX=os.path.join(os.path.abspath(tree), "wineprefix"), WINEARCH=arch,
                        WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
        self.env.pop("DISPLAY", None)
        self.arch = arch
        self.making = None
        if not os.path.exists(os.path.join(self.env["WINEPREFIX"], "system.reg")):
            self.making = subprocess.Popen(["wineboot", "-i"], env=self.env, stdin=subprocess.DEVNULL,
                                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def ready(self):
        if self.making:
            self.making.wait(timeout=600)
            subprocess.run(["wineserver", "-w"], env=self.env, timeout=600)
            self.making = None

    def drive_c(self, *parts):
        return os.path.join(self.env["WINEPREFIX"], "drive_c", *parts)

    def run(self, *argv, timeout=300):
        self.ready()
        result = subprocess.run(["wine"] + list(argv), env=self.env, capture_output=True, timeout=timeout,
                                stdin=subprocess.DEVNULL)
        return result.returncode, result.stdout.decode(errors="replace").replace("\r\n", "\n")

    def msiexec(self, *argv):
        """msiexec's result (Wine passes on its low byte only) and its log."""
        log = self.drive_c("msiexec.log")
        if os.path.exists(log):
            os.unlink(log)
        status, _ = self.run("msiexec", *argv, "/qn", "/l*v", "C:\\msiexec.log")
        text = ""
        if os.path.exists(log):
            with open(log, "rb") as f:
                data = f.read()
            text = data.decode("utf-16-le" if data[:2] == b"\xff\xfe" else "utf-8", errors="replace")
        return status, text

    def installed_programs(self):
        """{product code: {DisplayName, DisplayVersion, Publisher}} under installed programs, both views."""
        subprocess.run(["wineserver", "-w"], env=self.env, timeout=600)
        with open(os.path.join(self.env["WINEPREFIX"], "system.reg"), encoding="utf-8", errors="replace") as f:
            text = f.read()
        programs = {}
        pattern = (r"(?m)^\[Software\\\\(?:Wow6432Node\\\\)?Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\"
                   r"(\{[0-9A-F-]+\})\][^\n]*\n((?:(?!\[).*\n)*)")
        for code, body in re.findall(pattern, text):
            values = dict(re.findall(r'(?m)^"(DisplayName|DisplayVersion|Publisher)"="([^"]*)"$', body))
            programs[code] = values
        return programs


class WindowsInstallers(unittest.TestCase):
    """Both installers under Wine as an administrator uses them: install, the administrator's token module
    put beside, the installed checker, the same version again, a newer one, an older one over it, and
    uninstalling, which leaves the token module alone."""

    CASES = [
        # (installer, prefix width, folder under drive C, zip folder with the same files)
        ("x64", "win64", "Program Files", "windows-x64"),
        ("x86", "win32", "Program Files", "windows-x86"),
        ("x86", "win64", "Program Files (x86)", "windows-x86"),
    ]

    @classmethod
    def setUpClass(cls):
        cls.directory = tempfile.mkdtemp(prefix="velpkknw-wine-")
        cls.prefixes = {"win32": WindowsPrefix(ARGS.win32_tree, "win32"),
                        "win64": WindowsPrefix(ARGS.win64_tree, "win64")}

    @classmethod
    def tearDownClass(cls):
        for prefix in cls.prefixes.values():
            prefix.ready()
        shutil.rmtree(cls.directory, ignore_errors=True)

    def test_properties_are_the_wrappers_version_resource(self):
        for arch, folder in (("x86", "windows-x86"), ("x64", "windows-x64")):
            resource = version_strings(binary(folder + "/velpkknw.dll"))
            properties = dict(row[:2] for row in msi_table(installers()[arch], "Property"))
            with self.subTest(arch):
                self.assertEqual(properties["ProductName"], resource["ProductName"])
                self.assertEqual(properties["Manufacturer"], resource["CompanyName"])
                self.assertEqual(properties["ProductVersion"], resource["FileVersion"])
                self.assertEqual(properties["ProductVersion"], zip_version())
                self.assertEqual(properties["ALLUSERS"], "1")  # per machine
                files = sorted(row[2] for row in msi_table(installers()[arch], "File"))
                self.assertEqual(files, ["INSTALL.txt", "veldlkn1.dll", "velpkknw-check.exe", "velpkknw.dll"])
                self.assertIn(["NOT WIX_DOWNGRADE_DETECTED", "A newer version of [ProductName] is installed already: "
                               "remove it first (Settings, Apps) to install this older one."],
                              msi_table(installers()[arch], "LaunchCondition"))
        # One upgrade code for each width, for ever; the two widths install side by side.
        codes = {arch: dict(row[:2] for row in msi_table(installers()[arch], "Property"))["UpgradeCode"]
                 for arch in ("x86", "x64")}
        self.assertEqual(codes, {"x86": "{81ED6364-01DA-42B3-A953-391C07D28B6B}",
                                 "x64": "{4B368DDC-86D2-4482-9808-1A4CE99D8DD3}"})

    def test_install_check_reinstall_upgrade_refuse_older_and_uninstall(self):
        for arch, width, program_files, zip_folder in self.CASES:
            with self.subTest(installer=arch, windows=width):
                prefix = self.prefixes[width]
                try:
                    self.lifecycle(arch, prefix, program_files, zip_folder)
                finally:
                    # Whatever a failure left, so that the next case starts from nothing.
                    for msi in [installers()[arch]] + [os.path.join(self.directory, name) for name in
                                                       os.listdir(self.directory)]:
                        if msi.endswith("-" + os.path.basename(installers()[arch])):
                            prefix.msiexec("/x", windows_path(msi))
                        if msi == installers()[arch]:
                            prefix.msiexec("/x", windows_path(msi))
                    shutil.rmtree(prefix.drive_c(program_files, "velpkknw"), ignore_errors=True)

    def lifecycle(self, arch, prefix, program_files, zip_folder):
        msi = installers()[arch]
        version = zip_version()
        newer_version = "%s.%d.0" % (".".join(version.split(".")[:2]), int(version.split(".")[2]) + 1)
        newer = newer_installer(msi, self.directory, newer_version)
        folder = prefix.drive_c(program_files, "velpkknw")
        expected = {"velpkknw.dll": binary(zip_folder + "/velpkknw.dll"),
                    "veldlkn1.dll": binary(zip_folder + "/veldlkn1.dll"),
                    "velpkknw-check.exe": binary(zip_folder + "/velpkknw-check.exe"),
                    "INSTALL.txt": binary("INSTALL.txt")}
        product = dict(row[:2] for row in msi_table(msi, "Property"))

        def contents():
            found = {}
            for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
                with open(os.path.join(folder, name), "rb") as f:
                    found[name] = f.read()
            return found

        def ours():
            return {code: values for code, values in prefix.installed_programs().items()
                    if values.get("DisplayName") == product["ProductName"]}

        status, log = prefix.msiexec("/i", windows_path(msi))
        self.assertEqual(status, 0, log[-3000:])
        self.assertEqual(contents(), expected)
        self.assertEqual(ours(), {product["ProductCode"]: {"DisplayName": product["ProductName"],
                                                           "DisplayVersion": version,
                                                           "Publisher": product["Manufacturer"]}})

        # The administrator's token module beside it (the fake token of the same width), and the
        # installed checker run from there.
        tree = getattr(ARGS, "win64_tree" if arch == "x64" else "win32_tree")
        with open(os.path.join(tree, "tests", "fakes", "velpkkn1.dll"), "rb") as f:
            token = f.read()
        with open(os.path.join(folder, "velpkkn1.dll"), "wb") as f:
            f.write(token)
        expected["velpkkn1.dll"] = token
        status, output = prefix.run("C:\\%s\\velpkknw\\velpkknw-check.exe" % program_files)
        self.assertEqual(status, 0, output)
        self.assertRegex(output, r'(?m)^ok: slot 1: token "Fake Token One"$')
        self.assertRegex(output, r"(?m)^the set-up works$")

        # The same version again changes nothing.
        status, log = prefix.msiexec("/i", windows_path(msi))
        self.assertEqual(status, 0, log[-3000:])
        self.assertEqual(contents(), expected)
        self.assertEqual(list(ours()), [product["ProductCode"]])

        # A newer one replaces it: one entry, the newer version's.
        status, log = prefix.msiexec("/i", windows_path(newer))
        self.assertEqual(status, 0, log[-3000:])
        self.assertEqual(contents(), expected)
        entries = ours()
        self.assertEqual(len(entries), 1, entries)
        self.assertEqual(list(entries.values())[0]["DisplayVersion"], newer_version)

        # A release that differs in the fourth field alone, which Windows Installer does not compare,
        # replaces it too rather than installing beside it.
        fourth_version = newer_version[:-1] + "1"
        fourth = newer_installer(msi, self.directory, fourth_version)
        status, log = prefix.msiexec("/i", windows_path(fourth))
        self.assertEqual(status, 0, log[-3000:])
        self.assertEqual(contents(), expected)
        entries = ours()
        self.assertEqual([values["DisplayVersion"] for values in entries.values()], [fourth_version])

        # An older one over it is refused, by the launch condition on the newer one found, and changes
        # nothing. (A silent install shows no message; the condition's message is checked above.)
        status, log = prefix.msiexec("/i", windows_path(msi))
        self.assertIn(status, (1603, 1603 & 0xFF), log[-3000:])
        self.assertIn("WIX_DOWNGRADE_DETECTED = %s" % list(entries)[0], log)
        self.assertEqual(contents(), expected)
        self.assertEqual([values["DisplayVersion"] for values in ours().values()], [fourth_version])

        # Uninstalling takes what it installed and leaves the administrator's token module.
        status, log = prefix.msiexec("/x", windows_path(fourth))
        self.assertEqual(status, 0, log[-3000:])
        self.assertEqual(contents(), {"velpkkn1.dll": token})
        self.assertEqual(ours(), {})
        shutil.rmtree(folder)


def sonames_needed(path):
    dynamic = subprocess.run(["readelf", "-d", path], capture_output=True, text=True, check=True).stdout
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dynamic)


class DebianPackage(unittest.TestCase):
    LAYOUT = {
        # path: (type and mode, the zip's file with the same bytes, or a link's target)
        "./usr/bin/velpkknw-check": ("lrwxrwxrwx", "../lib/x86_64-linux-gnu/velpkknw/velpkknw-check"),
        "./usr/bin/velpkknw-setup": ("-rwxr-xr-x", "linux-x86_64/velpkknw-setup"),
        "./usr/lib/x86_64-linux-gnu/velpkknw/velpkknw.so": ("-rw-r--r--", "linux-x86_64/velpkknw.so"),
        "./usr/lib/x86_64-linux-gnu/velpkknw/veldlkn1.so": ("-rw-r--r--", "linux-x86_64/veldlkn1.so"),
        "./usr/lib/x86_64-linux-gnu/velpkknw/velpkknw-check": ("-rwxr-xr-x", "linux-x86_64/velpkknw-check"),
        "./usr/share/doc/velpkknw/INSTALL.txt": ("-rw-r--r--", None),
        "./usr/share/doc/velpkknw/changelog.gz": ("-rw-r--r--", None),
        "./usr/share/doc/velpkknw/copyright": ("-rw-r--r--", None),
        "./usr/share/lintian/overrides/velpkknw": ("-rw-r--r--", None),
        "./usr/share/man/man1/velpkknw-check.1.gz": ("-rw-r--r--", None),
        "./usr/share/man/man1/velpkknw-setup.1.gz": ("-rw-r--r--", None),
    }

    def deb(self):
        return installers()["deb"]

    def test_lintian_finds_nothing(self):
        result = subprocess.run(["lintian", "--fail-on", "error,warning", self.deb()], capture_output=True,
                                text=True)
        complaints = [line for line in result.stdout.splitlines() if re.match(r"[EWX]: ", line)]
        self.assertEqual(complaints, [])
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_control_fields(self):
        fields = {}
        for name in ("Package", "Version", "Architecture", "Maintainer", "Section", "Priority", "Depends",
                     "Recommends", "Installed-Size"):
            fields[name] = subprocess.run(["dpkg-deb", "-f", self.deb(), name], capture_output=True, text=True,
                                          check=True).stdout.strip()
        self.assertEqual(fields["Package"], "velpkknw")
        self.assertEqual(fields["Version"], zip_version())
        self.assertEqual(fields["Architecture"], "amd64")
        self.assertRegex(fields["Maintainer"], r"^[^<]+ <[^@>]+@[^>]+>$")
        self.assertEqual(fields["Recommends"], "pinentry-gnome3 | pinentry-qt | pinentry-gtk2")
        self.assertTrue(fields["Installed-Size"].isdigit())
        depends = [part.strip() for part in fields["Depends"].split(",")]
        self.assertIn("libc6 (>= 2.34)", depends)
        self.assertIn("python3", depends)  # velpkknw-setup
        # Every library the binaries link has its package among the dependencies.
        names = {part.split(" ")[0] for part in depends}
        for binary_name in ("velpkknw.so", "veldlkn1.so", "velpkknw-check"):
            for soname in sonames_needed(os.path.join(UNPACKED, "linux-x86_64", binary_name)):
                owner = None
                for folder in ("/lib/x86_64-linux-gnu", "/usr/lib/x86_64-linux-gnu"):
                    found = subprocess.run(["dpkg-query", "-S", os.path.join(folder, soname)], capture_output=True,
                                           text=True)
                    if found.returncode == 0:
                        owner = found.stdout.split(":")[0]
                        break
                with self.subTest(binary_name, library=soname):
                    self.assertIn(owner, names)

    def test_contents_owners_modes_and_dates(self):
        listing = subprocess.run(["dpkg-deb", "-c", self.deb()], capture_output=True, text=True,
                                 check=True).stdout.splitlines()
        entries = {}
        dates = set()
        for line in listing:
            mode, owner, _size, day, clock, path = line.split(None, 5)
            target = None
            if " -> " in path:
                path, target = path.split(" -> ")
            entries[path] = (mode, owner, target)
            dates.add(day + " " + clock)
        files = {path: value for path, value in entries.items() if not value[0].startswith("d")}
        self.assertEqual(sorted(files), sorted(self.LAYOUT))
        self.assertEqual({owner for _, owner, _ in entries.values()}, {"root/root"})
        self.assertEqual({mode for mode, _, _ in entries.values() if mode.startswith("d")}, {"drwxr-xr-x"})
        self.assertEqual(len(dates), 1, "more than one date: %s" % sorted(dates))
        extracted = tempfile.mkdtemp(prefix="velpkknw-deb-")
        self.addCleanup(shutil.rmtree, extracted, True)
        subprocess.run(["dpkg-deb", "-x", self.deb(), extracted], check=True)
        for path, (mode, source) in self.LAYOUT.items():
            with self.subTest(path):
                self.assertEqual(files[path][0], mode)
                if mode.startswith("l"):
                    self.assertEqual(files[path][2], source)
                elif source:
                    with open(os.path.join(extracted, path), "rb") as f:
                        self.assertEqual(f.read(), binary(source))
        with open(os.path.join(extracted, "usr/share/doc/velpkknw/copyright")) as f:
            copyright_text = f.read()
        self.assertTrue(copyright_text.startswith(
            "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"))
        self.assertRegex(copyright_text, r"(?m)^Files: \*\nCopyright: \d{4} .+\nLicense: \S+")

    def test_installed_set_up_and_purged_in_a_throwaway_root(self):
        """dpkg --root runs the maintainer scripts outside the root, with DPKG_ROOT set: the prerm's
        velpkknw-setup remove undoes a set-up made there, and the root is as before."""
        if os.geteuid() != 0:
            self.skipTest("dpkg --root needs root")
        root = tempfile.mkdtemp(prefix="velpkknw-root-")
        self.addCleanup(shutil.rmtree, root, True)
        for folder in ("var/lib/dpkg/info", "var/lib/dpkg/updates", "etc"):
            os.makedirs(os.path.join(root, folder))
        open(os.path.join(root, "var/lib/dpkg/status"), "w").close()

        def tree():
            found = set()
            for base, folders, names in os.walk(root):
                for name in folders + names:
                    path = os.path.relpath(os.path.join(base, name), root)
                    if not path.startswith("var/lib/dpkg"):
                        found.add(path)
            return found

        def dpkg(*argv):
            result = subprocess.run(["dpkg", "--root", root, "--force-script-chrootless", "--force-depends",
                                     "--log=/dev/null"] + list(argv), capture_output=True, text=True)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            return result.stdout + result.stderr

        before = tree()
        dpkg("-i", self.deb())
        self.assertIn("usr/lib/x86_64-linux-gnu/velpkknw/velpkknw.so", tree())

        sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
        from softhsm import Tokens
        tokens = Tokens(os.path.join(root, "softhsm-work"))
        tokens.init_token("deb check", "246813", "97531246")
        before.add("softhsm-work")
        before |= {path for path in tree() if path.startswith("softhsm-work")}
        from pty_session import PtySession
        env = {k: v for k, v in tokens.env.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        session = PtySession([os.path.join(root, "usr/bin/velpkknw-setup"), "--root", root, "token",
                              tokens.library], env=env)
        try:
            status = session.finish(timeout=120)
            output = session.output.decode(errors="replace").replace("\r\n", "\n")
        finally:
            session.close()
        # The checker behind /usr/bin/velpkknw-check finds the wrapper and the token beside its real file.
        self.assertEqual(status, 0, output)
        self.assertRegex(output, r'(?m)^ok: slot \d+ "SoftHSM slot ID 0x[0-9a-f]+": token "deb check"$')
        self.assertRegex(output, r"(?m)^the set-up works$")
        made = tree() - before
        self.assertIn("usr/lib/x86_64-linux-gnu/velpkknw/velpkkn1.so", made)
        self.assertIn("etc/pkcs11/modules/velpkknw.module", made)
        self.assertIn("var/lib/velpkknw/setup.json", made)

        output = dpkg("--purge", "velpkknw")
        self.assertIn("deleting the link %s/usr/lib/x86_64-linux-gnu/velpkknw/velpkkn1.so" % root, output)
        self.assertEqual(tree(), before)


class SetUpCommand(unittest.TestCase):
    def test_token_nss_errors_remove_and_status_in_a_private_etc(self):
        script = os.path.join(ROOT, "tests", "package", "setup_in_namespace.sh")
        fakes = os.path.join(ARGS.host_tree, "tests", "fakes")
        result = subprocess.run(["bash", script, os.path.join(UNPACKED, "linux-x86_64"),
                                 os.path.join(fakes, "veldlkn1.so"), os.path.join(fakes, "velpkkn1.so")],
                                capture_output=True, text=True, timeout=300, stdin=subprocess.DEVNULL)
        if result.returncode == 77:
            self.skipTest(result.stderr.strip())
        self.assertEqual(result.returncode, 0, result.stdout[-6000:] + result.stderr[-3000:])


def main():
    global ARGS, UNPACKED
    parser = argparse.ArgumentParser()
    parser.add_argument("zip")
    parser.add_argument("--win32-tree", required=True)
    parser.add_argument("--win64-tree", required=True)
    parser.add_argument("--host-tree", required=True)
    ARGS, rest = parser.parse_known_args()
    UNPACKED = tempfile.mkdtemp(prefix="velpkknw-package-")
    try:
        with zipfile.ZipFile(ARGS.zip) as archive:
            archive.extractall(UNPACKED)
            # The modes the zip records, as unzip sets them: the checkers can be run where they are.
            for info in archive.infolist():
                mode = (info.external_attr >> 16) & 0o777
                if mode and not info.filename.endswith("/"):
                    os.chmod(os.path.join(UNPACKED, info.filename), mode)
        program = unittest.main(argv=[sys.argv[0]] + rest, verbosity=2, exit=False)
    finally:
        shutil.rmtree(UNPACKED, ignore_errors=True)
    sys.exit(0 if program.result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
