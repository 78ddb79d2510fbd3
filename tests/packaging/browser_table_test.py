#!/usr/bin/env python3
"""packaging/browsers.json against what the build made from it
(cmake/browsers.cmake): the registration check's places on this system, the
table that install-host's build copy holds, the NSIS installer's keys and
their CreatedParents bits, and what the table's `registers` gives the
packages and installers to register. The packages, installers and the check
have literal suites of their own (tests/packaging, tests/check);
this one ties each to the data file and holds what no other suite states:
the bits that installations keep.

  browser_table_test.py BUILD_DIR

ctest hands over NATIVE_HOST_CHECK (the built check) and
NATIVE_HOST_INSTALL_HOST (the build's copy of install-host)."""

import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
TABLE_FILE = os.path.join(SOURCE, "packaging", "browsers.json")
BUILD = None
NAME = "com.example.table_test"

with open(TABLE_FILE, encoding="utf-8") as f:
    TABLE = json.load(f)
BROWSERS = TABLE["browsers"]
# The four browsers the browser suites and the installers' suites test.
TESTED = ("chrome", "chromium", "edge", "firefox")
STARTS = ("$HOME", "$CONFIG", "$CHROME_CONFIG", "$PATH", "$LOCALAPPDATA", "$APPDATA", "$PROGRAMFILES")

# What the packages and installers register today, as their suites check it.
LINUX_LINKS = {
    "etc/opt/chrome/native-messaging-hosts": ("chrome", None),
    "etc/chromium/native-messaging-hosts": ("chrome", None),
    "etc/opt/edge/native-messaging-hosts": ("chrome", None),
    "usr/lib/mozilla/native-messaging-hosts": ("firefox", None),
    "usr/lib64/mozilla/native-messaging-hosts": ("firefox", ["rpm"]),
}
MACOS_MANIFESTS = {
    "Library/Google/Chrome/NativeMessagingHosts": "chrome",
    "Library/Application Support/Chromium/NativeMessagingHosts": "chrome",
    "Library/Microsoft/Edge/NativeMessagingHosts": "chrome",
    "Library/Application Support/Mozilla/NativeMessagingHosts": "firefox",
}
WINDOWS_KEYS = [
    ("CHROME", "chrome", r"Software\Google\Chrome\NativeMessagingHosts"),
    ("CHROMIUM", "chrome", r"Software\Chromium\NativeMessagingHosts"),
    ("EDGE", "chrome", r"Software\Microsoft\Edge\NativeMessagingHosts"),
    ("FIREFOX", "firefox", r"Software\Mozilla\NativeMessagingHosts"),
]
# The bits that each installation keeps in its entry's CreatedParents, as
# every release since the installer's first has given them: a change here
# makes an upgrade misread what the installed release made.
CREATED_PARENT_BITS = [
    ("CHROME", 0x001, "${NH_CHROME_KEY}"),
    ("CHROME", 0x002, r"Software\Google\Chrome"),
    ("CHROME", 0x004, r"Software\Google"),
    ("CHROME", 0x008, "${NH_CHROMIUM_KEY}"),
    ("CHROME", 0x010, r"Software\Chromium"),
    ("CHROME", 0x020, "${NH_EDGE_KEY}"),
    ("CHROME", 0x040, r"Software\Microsoft\Edge"),
    ("FIREFOX", 0x080, "${NH_FIREFOX_KEY}"),
    ("FIREFOX", 0x100, r"Software\Mozilla"),
]


def kind_of(browser):
    return TABLE["families"][browser["family"]]["manifest"]


def system_folders(facts):
    """(folder, packages) of a system's entry; packages None: every format."""
    return [(f, None) if isinstance(f, str) else (f["folder"], f.get("packages")) for f in facts.get("system", [])]


def every_path(browser):
    for system in ("linux", "macos", "windows"):
        facts = browser.get(system, {})
        for member in ("user", "programs", "profiles"):
            yield from facts.get(member, [])
        yield from (folder for folder, _ in system_folders(facts))
    for sandbox in browser.get("sandboxes", []):
        yield from sandbox.get("places", [])


class Table(unittest.TestCase):
    def test_the_table_is_well_formed(self):
        ids = [b["id"] for b in BROWSERS]
        self.assertEqual(len(ids), len(set(ids)), "an id is listed twice")
        self.assertEqual(list(TABLE["families"]), ["chromium", "mozilla"])
        for browser in BROWSERS:
            with self.subTest(browser=browser["id"]):
                self.assertRegex(browser["id"], r"^[a-z][a-z0-9-]*$")
                self.assertIn(browser["family"], TABLE["families"])
                self.assertTrue(any(s in browser for s in ("linux", "macos", "windows")), "known nowhere")
                for path in every_path(browser):
                    self.assertTrue(path.startswith("/") or path.split("/")[0].split("\\")[0] in STARTS, path)
                windows = browser.get("windows", {})
                self.assertFalse(windows.get("user") or windows.get("system"), "Windows has keys, not folders")
                for key in windows.get("keys", []):
                    self.assertRegex(key, r"^Software\\[^\\]")

    def test_registers_follows_the_rule(self):
        """On for the four tested browsers, and for every browser that reads
        one of their system folders (Linux, macOS) or their own keys (Windows)."""
        for system in ("linux", "macos", "windows"):
            tested = [b for b in BROWSERS if b["id"] in TESTED and system in b]
            folders = {f for b in tested for f, _ in system_folders(b[system])}
            keys = {b[system]["keys"][0] for b in tested if b[system].get("keys")}
            for browser in BROWSERS:
                if system not in browser:
                    continue
                facts = browser[system]
                shares = any(f in folders for f, _ in system_folders(facts)) or any(
                    k in keys for k in facts.get("keys", []))
                with self.subTest(system=system, browser=browser["id"]):
                    self.assertEqual(bool(facts.get("registers")), browser["id"] in TESTED or shares)

    def registered(self, system):
        return [b for b in BROWSERS if b.get(system, {}).get("registers")]

    def test_what_the_packages_register_is_what_their_suites_check(self):
        links = {}
        for browser in self.registered("linux"):
            for folder, packages in system_folders(browser["linux"]):
                entry = (kind_of(browser), packages)
                self.assertEqual(links.setdefault(folder.lstrip("/"), entry), entry, folder)
        self.assertEqual(links, LINUX_LINKS)
        manifests = {}
        for browser in self.registered("macos"):
            for folder, _ in system_folders(browser["macos"]):
                self.assertEqual(manifests.setdefault(folder.lstrip("/"), kind_of(browser)), kind_of(browser))
        self.assertEqual(manifests, MACOS_MANIFESTS)

    def test_what_the_installers_register_is_what_their_suites_check(self):
        keys = []
        for browser in self.registered("windows"):
            key = browser["windows"]["keys"][0]
            if key not in [k for _, _, k in keys]:
                keys.append((browser["id"].upper().replace("-", "_"), kind_of(browser), key))
        self.assertEqual(keys, WINDOWS_KEYS)

    def test_the_nsis_header_writes_those_keys_with_the_bits_installations_keep(self):
        with open(os.path.join(BUILD, "browsers", "installer.nsh"), encoding="utf-8") as f:
            text = f.read()
        defines = re.findall(r'^!define NH_(\w+)_KEY "([^"]*)"$', text, re.M)
        self.assertEqual(defines, [(p, k) for p, _, k in WINDOWS_KEYS])
        for macro, step in (("NH_REGISTER_BROWSERS", "NH_REGISTER"), ("NH_UNREGISTER_BROWSERS", "NH_UNREGISTER")):
            body = re.search(r"^!macro %s\n(.*?)^!macroend" % macro, text, re.M | re.S).group(1)
            calls = re.findall(r'^  !ifdef NH_(\w+)_MANIFEST$|^    !insertmacro %s "\$\{NH_(\w+)_KEY\}" '
                               r'"\$\{NH_(\w+)_MANIFEST\}"$' % step, body, re.M)
            written, open_kind = [], None
            for ifdef, property_, kind in calls:
                if ifdef:
                    open_kind = ifdef
                    continue
                self.assertEqual(kind, open_kind, "a key written outside the !ifdef of its manifest")
                written.append((property_, kind.lower()))
            self.assertEqual(written, [(p, k) for p, k, _ in WINDOWS_KEYS], macro)
        body = re.search(r"^!macro NH_FOR_EACH_BROWSER_PARENT operation\n(.*?)^!macroend", text, re.M | re.S).group(1)
        bits, open_kind = [], None
        for line in body.splitlines():
            ifdef = re.fullmatch(r"  !ifdef NH_(\w+)_MANIFEST", line)
            parent = re.fullmatch(r'    !insertmacro \$\{operation\}Key (0x[0-9a-f]+) "([^"]*)"', line)
            if ifdef:
                open_kind = ifdef.group(1)
            elif parent:
                bits.append((open_kind, int(parent.group(1), 16), parent.group(2)))
            else:
                self.assertEqual(line, "  !endif")
        self.assertEqual(bits, CREATED_PARENT_BITS)

    def test_install_host_holds_the_table(self):
        with open(os.environ["NATIVE_HOST_INSTALL_HOST"], encoding="utf-8") as f:
            script = f.read()
        held = re.search(r'^BROWSER_TABLE = r"""(.*?)"""$', script, re.M | re.S).group(1)
        with open(TABLE_FILE, encoding="utf-8") as f:
            self.assertEqual(held, f.read())

    def test_the_check_looks_where_the_table_says(self):
        """Every browser the table knows on Linux, under three environments:
        the check's places are the table's per-user folders, expanded, then
        its system folders."""
        with tempfile.TemporaryDirectory() as tmp:
            home, root = os.path.join(tmp, "home"), os.path.join(tmp, "root")
            os.mkdir(home)
            os.mkdir(root)
            environments = [{}, {"XDG_CONFIG_HOME": "/x", "CHROME_CONFIG_HOME": "/c"}, {"XDG_CONFIG_HOME": "x"}]
            for extra in environments:
                env = {"PATH": "/usr/bin:/bin", "HOME": home, **extra}
                config = extra["XDG_CONFIG_HOME"] if extra.get("XDG_CONFIG_HOME", "").startswith("/") else \
                    home + "/.config"
                starts = {"$HOME": home, "$CONFIG": config, "$CHROME_CONFIG": extra.get("CHROME_CONFIG_HOME", config)}
                r = subprocess.run([os.environ["NATIVE_HOST_CHECK"], "--json", "--name", NAME, "--root", root],
                                   env=env, capture_output=True, text=True)
                self.assertIn(r.returncode, (0, 1), r.stderr)
                report = {b["browser"]: b for b in json.loads(r.stdout)["browsers"]}
                self.assertEqual(list(report), [b["id"] for b in BROWSERS if "linux" in b])
                for browser in BROWSERS:
                    if "linux" not in browser:
                        continue
                    with self.subTest(env=extra, browser=browser["id"]):
                        facts = browser["linux"]
                        expected = []
                        for place in facts.get("user", []):
                            start, _, below = place.partition("/")
                            expected.append("%s/%s/%s.json" % (starts[start], below, NAME))
                        expected += ["%s/%s.json" % (folder, NAME) for folder, _ in system_folders(facts)]
                        self.assertEqual([p["place"] for p in report[browser["id"]]["looked"]], expected)


if __name__ == "__main__":
    BUILD = sys.argv.pop(1)
    result = unittest.TextTestRunner(verbosity=2).run(unittest.defaultTestLoader.loadTestsFromTestCase(Table))
    failed = len({test.id().split(" ")[0] for test, _ in result.failures + result.errors})
    print("%d passed, %d failed" % (result.testsRun - failed, failed))
    sys.exit(0 if failed == 0 else 1)
