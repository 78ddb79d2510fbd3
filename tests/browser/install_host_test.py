#!/usr/bin/env python3
"""packaging/install-host on every system it serves: where each browser's
manifest lands, what it holds, the Windows registry keys it prints, the
uninstall, and the inputs it refuses. Linux and macOS are run here with
--platform; the browser suites use the Linux and custom --user-data-dir paths
for real."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "..", "packaging", "install-host")
CHROME_IDS = ["cilmkbbfmnockkofkldgmlajbnnbnhhi", "abcdefghijklmnopabcdefghijklmnop"]
FIREFOX_ID = "native-host-harness@tests.kestrix.invalid"
NAME = "com.kestrix.native_host"


class InstallHost(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.home = os.path.join(self.tmp.name, "home")
        os.mkdir(self.home)
        self.host = os.path.join(self.tmp.name, "bin", "native_host")
        os.mkdir(os.path.dirname(self.host))
        with open(self.host, "w") as f:
            f.write("#!/bin/sh\n")
        os.chmod(self.host, 0o755)

    def tearDown(self):
        self.tmp.cleanup()

    def run_script(self, *args, cwd=None):
        env = dict(os.environ, HOME=self.home)
        return subprocess.run([sys.executable, SCRIPT, *args], env=env, cwd=cwd,
                              capture_output=True, text=True)

    def all_files(self):
        found = []
        for folder, _, files in os.walk(self.home):
            found += [os.path.relpath(os.path.join(folder, f), self.home) for f in files]
        return sorted(found)

    def read(self, relative):
        with open(os.path.join(self.home, relative), encoding="utf-8") as f:
            return json.load(f)

    def test_per_user_folders_and_contents(self):
        cases = [
            ("linux", "chrome", ".config/google-chrome/NativeMessagingHosts"),
            ("linux", "chromium", ".config/chromium/NativeMessagingHosts"),
            ("linux", "firefox", ".mozilla/native-messaging-hosts"),
            ("macos", "chrome", "Library/Application Support/Google/Chrome/NativeMessagingHosts"),
            ("macos", "chromium", "Library/Application Support/Chromium/NativeMessagingHosts"),
            ("macos", "firefox", "Library/Application Support/Mozilla/NativeMessagingHosts"),
        ]
        for platform, browser, folder in cases:
            with self.subTest(platform=platform, browser=browser):
                ids = ["--firefox-extension-id", FIREFOX_ID] if browser == "firefox" else [
                    a for i in CHROME_IDS for a in ("--extension-id", i)]
                r = self.run_script("install", "--platform", platform, "--browser", browser,
                                    "--host", self.host, *ids)
                self.assertEqual(r.returncode, 0, r.stderr)
                relative = os.path.join(folder, NAME + ".json")
                self.assertEqual(self.all_files(), [relative])
                manifest = self.read(relative)
                allowed = ({"allowed_extensions": [FIREFOX_ID]} if browser == "firefox" else
                           {"allowed_origins": ["chrome-extension://%s/" % i for i in CHROME_IDS]})
                self.assertEqual(manifest, {"name": NAME, "description": manifest["description"],
                                            "path": self.host, "type": "stdio", **allowed})
                r = self.run_script("uninstall", "--platform", platform, "--browser", browser)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(self.all_files(), [])

    def test_default_browsers_follow_the_ids_given(self):
        r = self.run_script("install", "--platform", "linux", "--host", self.host,
                            "--extension-id", "chrome-extension://%s/" % CHROME_IDS[0],
                            "--firefox-extension-id", FIREFOX_ID, "--name", "org.example.other_host")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.all_files(), [
            ".config/chromium/NativeMessagingHosts/org.example.other_host.json",
            ".config/google-chrome/NativeMessagingHosts/org.example.other_host.json",
            ".mozilla/native-messaging-hosts/org.example.other_host.json",
        ])
        self.assertEqual(self.read(".config/chromium/NativeMessagingHosts/org.example.other_host.json")
                         ["allowed_origins"], ["chrome-extension://%s/" % CHROME_IDS[0]])
        # Uninstall takes away only the named host.
        self.run_script("install", "--platform", "linux", "--host", self.host, "--firefox-extension-id", FIREFOX_ID)
        self.run_script("uninstall", "--platform", "linux", "--name", "org.example.other_host")
        self.assertEqual(self.all_files(), [".mozilla/native-messaging-hosts/%s.json" % NAME])

    def test_custom_chromium_user_data_dir_and_relative_host_path(self):
        user_data = os.path.join(self.tmp.name, "profile")
        r = self.run_script("install", "--platform", "linux", "--browser", "chromium",
                            "--host", os.path.join("bin", "native_host"), "--extension-id", CHROME_IDS[0],
                            "--chromium-user-data-dir", user_data, cwd=self.tmp.name)
        self.assertEqual(r.returncode, 0, r.stderr)
        path = os.path.join(user_data, "NativeMessagingHosts", NAME + ".json")
        with open(path, encoding="utf-8") as f:
            self.assertEqual(json.load(f)["path"], self.host)
        self.run_script("uninstall", "--platform", "linux", "--browser", "chromium",
                        "--chromium-user-data-dir", user_data)
        self.assertFalse(os.path.exists(path))

    def test_windows_prints_the_registry_keys(self):
        folder = os.path.join(self.tmp.name, "manifests")
        r = self.run_script("install", "--platform", "windows", "--host", r"C:\Program Files\Kestrix\native_host.exe",
                            "--extension-id", CHROME_IDS[0], "--firefox-extension-id", FIREFOX_ID,
                            "--manifest-dir", folder)
        self.assertEqual(r.returncode, 0, r.stderr)
        keys = {
            "chrome": r"HKEY_CURRENT_USER\Software\Google\Chrome\NativeMessagingHosts",
            "chromium": r"HKEY_CURRENT_USER\Software\Chromium\NativeMessagingHosts",
            "firefox": r"HKEY_CURRENT_USER\Software\Mozilla\NativeMessagingHosts",
        }
        for browser, key in keys.items():
            with self.subTest(browser=browser):
                manifest_path = os.path.join(folder, "%s.%s.json" % (NAME, browser))
                self.assertIn('reg add "%s\\%s" /ve /t REG_SZ /d "%s" /f' % (key, NAME, manifest_path), r.stdout)
                with open(manifest_path, encoding="utf-8") as f:
                    self.assertEqual(json.load(f)["path"], r"C:\Program Files\Kestrix\native_host.exe")
        r = self.run_script("uninstall", "--platform", "windows", "--manifest-dir", folder)
        self.assertEqual(r.returncode, 0, r.stderr)
        for key in keys.values():
            self.assertIn('reg delete "%s\\%s" /f' % (key, NAME), r.stdout)
        self.assertEqual(os.listdir(folder), [])

    def test_refused_inputs_write_nothing(self):
        plain_file = os.path.join(self.tmp.name, "not-executable")
        open(plain_file, "w").close()
        cases = [
            (["--host", self.host, "--extension-id", "tooshort"], "not a Chromium extension id"),
            (["--host", self.host, "--extension-id", "q" * 32], "not a Chromium extension id"),
            (["--host", self.host, "--extension-id", CHROME_IDS[0], "--name", "Bad-Name"], "host name"),
            (["--host", self.host, "--extension-id", CHROME_IDS[0], "--name", "a..b"], "host name"),
            (["--host", plain_file, "--extension-id", CHROME_IDS[0]], "not an executable"),
            (["--host", self.host], "give --extension-id"),
            (["--host", self.host, "--browser", "firefox", "--extension-id", CHROME_IDS[0]], "no extension id for firefox"),
            (["--extension-id", CHROME_IDS[0]], "--host PATH is required"),
        ]
        for args, message in cases:
            with self.subTest(args=args):
                r = self.run_script("install", "--platform", "linux", *args)
                self.assertEqual(r.returncode, 1)
                self.assertIn(message, r.stderr)
                self.assertEqual(self.all_files(), [])


if __name__ == "__main__":
    result = unittest.TextTestRunner(verbosity=2).run(
        unittest.defaultTestLoader.loadTestsFromTestCase(InstallHost))
    # A failed sub-test is reported under its test's id; count each test once.
    failed = len({test.id().split(" ")[0] for test, _ in result.failures + result.errors})
    print("%d passed, %d failed" % (result.testsRun - failed, failed))
    sys.exit(0 if failed == 0 else 1)
