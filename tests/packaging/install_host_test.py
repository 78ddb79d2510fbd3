#!/usr/bin/env python3
"""packaging/install-host on every system it serves: where each browser's
manifest lands, what it holds, the Windows registry keys it prints, the
uninstall, the build's defaults, and the inputs it refuses. Linux and macOS
are run here with --platform; the browser suites use the Linux and custom
--user-data-dir paths for real.

ctest hands over the build's copy (NATIVE_HOST_INSTALL_HOST, with the build's
registration as defaults) and that registration (NATIVE_HOST_MANIFEST_NAME,
...). By hand: ctest --test-dir build -R install_host"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_SCRIPT = os.path.join(HERE, "..", "..", "packaging", "install-host")
SCRIPT = os.environ.get("NATIVE_HOST_INSTALL_HOST")
CHROME_IDS = ["cilmkbbfmnockkofkldgmlajbnnbnhhi", "abcdefghijklmnopabcdefghijklmnop"]
FIREFOX_ID = "native-host-harness@tests.kestrix.invalid"
NAME = os.environ.get("NATIVE_HOST_MANIFEST_NAME", "com.kestrix.native_host")
# What the build's copy registers when no id is given.
BUILD_REGISTRATION = {
    "name": NAME,
    "description": os.environ.get("NATIVE_HOST_DESCRIPTION"),
    "chrome": [i for i in os.environ.get("NATIVE_HOST_CHROME_EXTENSION_IDS", "").split(",") if i],
    "firefox": [i for i in os.environ.get("NATIVE_HOST_FIREFOX_EXTENSION_IDS", "").split(",") if i],
}
CHROME_FAMILY = ("chrome", "chromium", "edge", "brave", "vivaldi")
# Spare uids: "another user" of the runs as root, and the user and another
# user of the runs under a uid of their own.
OTHER_UID = 65534
SECOND_UID = 65533
AS_ROOT = os.geteuid() == 0
LINUX_FOLDERS = {
    "chrome": ".config/google-chrome/NativeMessagingHosts",
    "chromium": ".config/chromium/NativeMessagingHosts",
    "edge": ".config/microsoft-edge/NativeMessagingHosts",
    "brave": ".config/BraveSoftware/Brave-Browser/NativeMessagingHosts",
    "vivaldi": ".config/vivaldi/NativeMessagingHosts",
    "firefox": ".mozilla/native-messaging-hosts",
}
# The browsers that install-host knows from packaging/browsers.json beyond
# those six, on Linux only, each registered only when named with --browser.
MORE_LINUX_FOLDERS = {
    "chrome-beta": ".config/google-chrome-beta/NativeMessagingHosts",
    "chrome-dev": ".config/google-chrome-unstable/NativeMessagingHosts",
    "chrome-canary": ".config/google-chrome-canary/NativeMessagingHosts",
    "edge-beta": ".config/microsoft-edge-beta/NativeMessagingHosts",
    "edge-dev": ".config/microsoft-edge-dev/NativeMessagingHosts",
    "brave-beta": ".config/BraveSoftware/Brave-Browser-Beta/NativeMessagingHosts",
    "brave-nightly": ".config/BraveSoftware/Brave-Browser-Nightly/NativeMessagingHosts",
    "opera": ".config/opera/NativeMessagingHosts",
    "librewolf": ".librewolf/native-messaging-hosts",
    "waterfox": ".mozilla/native-messaging-hosts",
}
MOZILLA_FAMILY = ("firefox", "librewolf", "waterfox")
MACOS_FOLDERS = {
    "chrome": "Library/Application Support/Google/Chrome/NativeMessagingHosts",
    "chromium": "Library/Application Support/Chromium/NativeMessagingHosts",
    "edge": "Library/Application Support/Microsoft Edge/NativeMessagingHosts",
    "brave": "Library/Application Support/BraveSoftware/Brave-Browser/NativeMessagingHosts",
    "vivaldi": "Library/Application Support/Vivaldi/NativeMessagingHosts",
    "firefox": "Library/Application Support/Mozilla/NativeMessagingHosts",
}


class InstallHost(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.home = os.path.join(self.tmp.name, "home")
        os.mkdir(self.home)
        # Folders only their owner can write, whatever the umask: the host is refused otherwise.
        os.chmod(self.tmp.name, 0o755)
        self.host = self.make_host(os.path.join(self.tmp.name, "bin"))

    def tearDown(self):
        self.tmp.cleanup()

    def make_host(self, folder, folder_mode=0o755, file_mode=0o755):
        os.makedirs(folder, exist_ok=True)
        os.chmod(folder, folder_mode)
        host = os.path.join(folder, "native_host")
        with open(host, "w") as f:
            f.write("#!/bin/sh\n")
        os.chmod(host, file_mode)
        return host

    def run_script(self, *args, cwd=None, env=None, script=SCRIPT, as_uid=None):
        # The config homes of the machine's user must not steer these runs.
        full = {k: v for k, v in os.environ.items() if k not in ("CHROME_CONFIG_HOME", "XDG_CONFIG_HOME")}
        full.update(HOME=self.home, **(env or {}))
        command = [sys.executable, script, *args]
        if as_uid is not None:
            # The script as that user: a copy it can read, and nothing of root's kept.
            copy = os.path.join(self.tmp.name, "install-host")
            shutil.copy(script, copy)
            command = ["setpriv", "--reuid=%d" % as_uid, "--regid=%d" % as_uid, "--clear-groups",
                       sys.executable, copy, *args]
        return subprocess.run(command, env=full, cwd=cwd, capture_output=True, text=True)

    def all_files(self):
        found = []
        for folder, _, files in os.walk(self.home):
            found += [os.path.relpath(os.path.join(folder, f), self.home) for f in files]
        return sorted(found)

    def read(self, relative):
        with open(os.path.join(self.home, relative), encoding="utf-8") as f:
            return json.load(f)

    def test_per_user_folders_and_contents(self):
        cases = [("linux", b, f) for b, f in {**LINUX_FOLDERS, **MORE_LINUX_FOLDERS}.items()] + [
            ("macos", b, f) for b, f in MACOS_FOLDERS.items()]
        for platform, browser, folder in cases:
            with self.subTest(platform=platform, browser=browser):
                firefox = browser in MOZILLA_FAMILY
                ids = ["--firefox-extension-id", FIREFOX_ID] if firefox else [
                    a for i in CHROME_IDS for a in ("--extension-id", i)]
                r = self.run_script("install", "--platform", platform, "--browser", browser,
                                    "--host", self.host, *ids)
                self.assertEqual(r.returncode, 0, r.stderr)
                relative = os.path.join(folder, NAME + ".json")
                self.assertEqual(self.all_files(), [relative])
                manifest = self.read(relative)
                allowed = ({"allowed_extensions": [FIREFOX_ID]} if firefox else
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
        self.assertEqual(self.all_files(), sorted(
            os.path.join(folder, "org.example.other_host.json") for folder in LINUX_FOLDERS.values()))
        self.assertEqual(self.read(".config/chromium/NativeMessagingHosts/org.example.other_host.json")
                         ["allowed_origins"], ["chrome-extension://%s/" % CHROME_IDS[0]])
        # Uninstall takes away only the named host.
        self.run_script("install", "--platform", "linux", "--host", self.host, "--firefox-extension-id", FIREFOX_ID)
        self.run_script("uninstall", "--platform", "linux", "--name", "org.example.other_host")
        self.assertEqual(self.all_files(), [".mozilla/native-messaging-hosts/%s.json" % NAME])

    def test_the_other_browsers_only_when_named_and_only_on_linux(self):
        """Channels, Opera, LibreWolf and Waterfox: places on Linux only, and
        not among the browsers registered without --browser; an uninstall
        without --browser takes their manifests away too."""
        for browser in MORE_LINUX_FOLDERS:
            for platform in ("macos", "windows"):
                with self.subTest(browser=browser, platform=platform):
                    r = self.run_script("install", "--platform", platform, "--browser", browser, "--host", self.host,
                                        "--extension-id", CHROME_IDS[0], "--firefox-extension-id", FIREFOX_ID,
                                        "--manifest-dir", os.path.join(self.tmp.name, "m"))
                    self.assertEqual(r.returncode, 1)
                    self.assertIn("%s: no per-user registration known on %s" % (browser, platform), r.stderr)
        r = self.run_script("install", "--platform", "linux", "--host", self.host, "--extension-id", CHROME_IDS[0],
                            "--firefox-extension-id", FIREFOX_ID)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.all_files(), sorted(os.path.join(f, NAME + ".json") for f in LINUX_FOLDERS.values()))
        named = [a for b in ("opera", "librewolf", "chrome-canary") for a in ("--browser", b)]
        r = self.run_script("install", "--platform", "linux", "--host", self.host, "--extension-id", CHROME_IDS[0],
                            "--firefox-extension-id", FIREFOX_ID, *named)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.read(".librewolf/native-messaging-hosts/%s.json" % NAME)["allowed_extensions"],
                         [FIREFOX_ID])
        self.assertEqual(self.read(".config/opera/NativeMessagingHosts/%s.json" % NAME)["allowed_origins"],
                         ["chrome-extension://%s/" % CHROME_IDS[0]])
        r = self.run_script("uninstall", "--platform", "linux")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.all_files(), [])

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
            "edge": r"HKEY_CURRENT_USER\Software\Microsoft\Edge\NativeMessagingHosts",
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
            # Only a copy without the build's ids needs them given.
            (["--host", self.host, "--name", NAME], "give --extension-id", SOURCE_SCRIPT),
            (["--host", self.host, "--browser", "firefox", "--extension-id", CHROME_IDS[0]], "no extension id for firefox"),
            (["--extension-id", CHROME_IDS[0]], "--host PATH is required"),
            (["--host", self.host, "--firefox-extension-id", "no-at-sign"], "not a Firefox extension id"),
            (["--host", self.host, "--firefox-extension-id", "a@b@c"], "not a Firefox extension id"),
            (["--host", self.host, "--firefox-extension-id", "{not-a-guid}"], "not a Firefox extension id"),
            (["--host", self.host, "--firefox-extension-id", "{12345678-1234-1234-1234-12345678901}"],
             "not a Firefox extension id"),
            (["--host", self.host, "--firefox-extension-id", "x@tests kestrix"], "not a Firefox extension id"),
        ]
        for args, message, *script in cases:
            with self.subTest(args=args):
                r = self.run_script("install", "--platform", "linux", *args, script=(script or [SCRIPT])[0])
                self.assertEqual(r.returncode, 1)
                self.assertIn(message, r.stderr)
                self.assertEqual(self.all_files(), [])

    def test_firefox_ids_accepted(self):
        for gecko_id in ("a@b", "@b", "Native.Host_1-x@Example.COM", "{1b4d6c2a-9f3e-4c1e-9a57-2b8e0f6a7c31}",
                         "{1B4D6C2A-9F3E-4C1E-9A57-2B8E0F6A7C31}"):
            with self.subTest(id=gecko_id):
                r = self.run_script("install", "--platform", "linux", "--host", self.host,
                                    "--firefox-extension-id", gecko_id)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(self.read(".mozilla/native-messaging-hosts/%s.json" % NAME)["allowed_extensions"],
                                 [gecko_id])

    def test_chrome_family_follows_the_config_home_on_linux(self):
        config = os.path.join(self.tmp.name, "config")
        chrome_config = os.path.join(self.tmp.name, "chrome-config")
        cases = [
            # (environment, browser, folder under self.tmp or home, relative to it)
            ({"XDG_CONFIG_HOME": config}, "chrome", config, "google-chrome/NativeMessagingHosts"),
            ({"XDG_CONFIG_HOME": config}, "edge", config, "microsoft-edge/NativeMessagingHosts"),
            ({"XDG_CONFIG_HOME": config}, "brave", config, "BraveSoftware/Brave-Browser/NativeMessagingHosts"),
            ({"XDG_CONFIG_HOME": config}, "opera", config, "opera/NativeMessagingHosts"),
            ({"CHROME_CONFIG_HOME": chrome_config}, "chrome-beta", chrome_config,
             "google-chrome-beta/NativeMessagingHosts"),
            # Edge, Brave, Vivaldi and Opera follow $XDG_CONFIG_HOME alone, as the
            # check looks for them (packaging/browsers.json: $CONFIG).
            ({"CHROME_CONFIG_HOME": chrome_config}, "edge", self.home, ".config/microsoft-edge/NativeMessagingHosts"),
            ({"CHROME_CONFIG_HOME": chrome_config, "XDG_CONFIG_HOME": config}, "brave", config,
             "BraveSoftware/Brave-Browser/NativeMessagingHosts"),
            ({"XDG_CONFIG_HOME": config, "CHROME_CONFIG_HOME": chrome_config}, "chrome", chrome_config,
             "google-chrome/NativeMessagingHosts"),
            ({"CHROME_CONFIG_HOME": chrome_config}, "chromium", chrome_config, "chromium/NativeMessagingHosts"),
            # A relative value is no config home.
            ({"XDG_CONFIG_HOME": "relative/config"}, "vivaldi", self.home, ".config/vivaldi/NativeMessagingHosts"),
            ({"XDG_CONFIG_HOME": ""}, "chrome", self.home, ".config/google-chrome/NativeMessagingHosts"),
            # The Mozilla family keeps its folders under the home folder.
            ({"XDG_CONFIG_HOME": config}, "firefox", self.home, ".mozilla/native-messaging-hosts"),
            ({"XDG_CONFIG_HOME": config}, "librewolf", self.home, ".librewolf/native-messaging-hosts"),
        ]
        for env, browser, base, folder in cases:
            with self.subTest(env=env, browser=browser):
                ids = ["--firefox-extension-id", FIREFOX_ID] if browser in MOZILLA_FAMILY else [
                    "--extension-id", CHROME_IDS[0]]
                r = self.run_script("install", "--platform", "linux", "--browser", browser, "--host", self.host,
                                    *ids, env=env)
                self.assertEqual(r.returncode, 0, r.stderr)
                manifest = os.path.join(base, folder, NAME + ".json")
                self.assertIn("wrote %s" % manifest, r.stdout)
                self.assertTrue(os.path.isfile(manifest))
                r = self.run_script("uninstall", "--platform", "linux", "--browser", browser, env=env)
                self.assertFalse(os.path.exists(manifest), r.stdout + r.stderr)

    def test_the_build_copy_registers_the_build_registration(self):
        r = self.run_script("install", "--platform", "linux", "--host", self.host)
        self.assertEqual(r.returncode, 0, r.stderr)
        browsers = (list(CHROME_FAMILY) if BUILD_REGISTRATION["chrome"] else []) + (
            ["firefox"] if BUILD_REGISTRATION["firefox"] else [])
        self.assertEqual(self.all_files(), sorted(os.path.join(LINUX_FOLDERS[b], NAME + ".json") for b in browsers))
        for browser in browsers:
            manifest = self.read(os.path.join(LINUX_FOLDERS[browser], NAME + ".json"))
            self.assertEqual(manifest["description"], BUILD_REGISTRATION["description"])
            if browser == "firefox":
                self.assertEqual(manifest["allowed_extensions"], BUILD_REGISTRATION["firefox"])
            else:
                self.assertEqual(manifest["allowed_origins"],
                                 ["chrome-extension://%s/" % i for i in BUILD_REGISTRATION["chrome"]])
        # An id given replaces the build's ids, and only its browsers are registered.
        self.run_script("uninstall", "--platform", "linux")
        r = self.run_script("install", "--platform", "linux", "--host", self.host, "--firefox-extension-id", "other@x")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.all_files(), [".mozilla/native-messaging-hosts/%s.json" % NAME])
        self.assertEqual(self.read(".mozilla/native-messaging-hosts/%s.json" % NAME)["allowed_extensions"], ["other@x"])

    def test_the_source_copy_needs_a_name(self):
        r = self.run_script("install", "--platform", "linux", "--host", self.host, "--extension-id", CHROME_IDS[0],
                            script=SOURCE_SCRIPT)
        self.assertEqual(r.returncode, 1)
        self.assertIn("--name is required", r.stderr)
        self.assertEqual(self.all_files(), [])
        r = self.run_script("install", "--platform", "linux", "--host", self.host, "--extension-id", CHROME_IDS[0],
                            "--browser", "chromium", "--name", NAME, script=SOURCE_SCRIPT)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.all_files(), [".config/chromium/NativeMessagingHosts/%s.json" % NAME])

    def test_host_paths(self):
        """Who could replace the host decides: a folder that group or others
        can write is refused, above the host's own folder unless sticky."""
        t = self.tmp.name
        plain = os.path.join(t, "plain")
        open(plain, "w").close()
        os.chmod(plain, 0o644)
        refused = [
            ("a plain file", plain, "not an executable file"),
            ("a folder", os.path.join(t, "bin"), "not an executable file"),
            ("missing", os.path.join(t, "missing"), "No such file"),
            ("the file writable by group", self.make_host(os.path.join(t, "g"), file_mode=0o775), "writable by group"),
            ("the file writable by all", self.make_host(os.path.join(t, "o"), file_mode=0o757), "writable by group"),
            ("its folder writable by group", self.make_host(os.path.join(t, "gd"), folder_mode=0o775), "folder that group"),
            ("straight in a /tmp-like folder", self.make_host(os.path.join(t, "tmp"), folder_mode=0o1777), "folder that group"),
            ("under a world-writable folder", self.make_host(os.path.join(t, "ww", "bin")), "under a folder"),
        ]
        os.chmod(os.path.join(t, "ww"), 0o777)
        link = os.path.join(t, "link-to-plain")
        os.symlink(plain, link)
        refused.append(("a link to a plain file", link, "not an executable file"))
        for why, host, message in refused:
            with self.subTest(why):
                r = self.run_script("install", "--platform", "linux", "--host", host, "--extension-id", CHROME_IDS[0])
                self.assertEqual(r.returncode, 1, r.stdout)
                self.assertIn(message, r.stderr)
                self.assertEqual(self.all_files(), [])
        # Under a sticky folder (as in /tmp, where others cannot move what they do not
        # own), and through a link, which the manifest resolves to the file itself.
        sticky_host = self.make_host(os.path.join(t, "sticky", "mine"))
        os.chmod(os.path.join(t, "sticky"), 0o1777)
        host_link = os.path.join(t, "host-link")
        os.symlink(sticky_host, host_link)
        for host in (sticky_host, host_link):
            with self.subTest(host=host):
                r = self.run_script("install", "--platform", "linux", "--browser", "chromium", "--host", host,
                                    "--extension-id", CHROME_IDS[0])
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(self.read(".config/chromium/NativeMessagingHosts/%s.json" % NAME)["path"], sticky_host)

    @unittest.skipUnless(AS_ROOT, "needs root, to give files to another uid")
    def test_only_the_user_and_root_are_trusted_with_the_host(self):
        """Run as root: whatever uid OTHER_UID owns on the host's way is refused."""
        t = self.tmp.name
        theirs = self.make_host(os.path.join(t, "theirs", "bin"))
        shutil.chown(os.path.dirname(theirs), OTHER_UID, OTHER_UID)
        shutil.chown(theirs, OTHER_UID, OTHER_UID)
        in_theirs = self.make_host(os.path.join(t, "in-theirs"))
        under_theirs = self.make_host(os.path.join(t, "under-theirs", "bin"))
        sticky_theirs = self.make_host(os.path.join(t, "sticky-theirs", "mine"))
        for folder in ("in-theirs", "under-theirs", "sticky-theirs"):
            os.chown(os.path.join(t, folder), OTHER_UID, OTHER_UID)
        os.chmod(os.path.join(t, "sticky-theirs"), 0o1777)
        cases = [
            ("their host in their folder", theirs, "is owned by uid %d, neither you nor root" % OTHER_UID),
            ("a host in their folder", in_theirs, "lies in a folder owned by uid %d" % OTHER_UID),
            ("a host under their folder", under_theirs, "lies under a folder owned by uid %d" % OTHER_UID),
            ("a host under their sticky folder", sticky_theirs, "lies under a folder owned by uid %d" % OTHER_UID),
        ]
        for why, host, message in cases:
            with self.subTest(why):
                r = self.run_script("install", "--platform", "linux", "--host", host, "--extension-id", CHROME_IDS[0])
                self.assertEqual(r.returncode, 1, r.stdout)
                self.assertIn(message, r.stderr)
                self.assertEqual(self.all_files(), [])

    @unittest.skipUnless(AS_ROOT and shutil.which("setpriv"), "needs root and setpriv, to run as another uid")
    def test_a_user_of_its_own_uid(self):
        """Run as OTHER_UID with a home of its own: its own host and root's are
        taken, one of SECOND_UID's is not, and a sticky folder above the host
        that is not root's counts as one that others can write."""
        t = self.tmp.name
        self.home = os.path.join(t, "user-home")
        os.mkdir(self.home)
        os.chown(self.home, OTHER_UID, OTHER_UID)
        own = self.make_host(os.path.join(t, "own"))
        second = self.make_host(os.path.join(t, "second"))
        sticky = self.make_host(os.path.join(t, "sticky", "bin"))
        for path in (own, os.path.dirname(own), os.path.join(t, "sticky")):
            os.chown(path, OTHER_UID, OTHER_UID)
        os.chown(second, SECOND_UID, SECOND_UID)
        os.chmod(os.path.join(t, "sticky"), 0o1777)
        cases = [
            ("its own host", own, None),
            ("root's host", self.host, None),
            ("another user's host", second, "is owned by uid %d, neither you nor root" % SECOND_UID),
            ("under its own sticky folder", sticky, "lies under a folder that group or others can write"),
        ]
        for why, host, message in cases:
            with self.subTest(why):
                r = self.run_script("install", "--platform", "linux", "--host", host, "--extension-id", CHROME_IDS[0],
                                    "--firefox-extension-id", FIREFOX_ID, as_uid=OTHER_UID)
                if message:
                    self.assertEqual(r.returncode, 1, r.stdout)
                    self.assertIn(message, r.stderr)
                    continue
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(len(self.all_files()), len(LINUX_FOLDERS))
                # What it made is its own, and nobody else can write there.
                for folder, dirs, files in os.walk(self.home):
                    for name in dirs + files:
                        st = os.lstat(os.path.join(folder, name))
                        self.assertEqual(st.st_uid, OTHER_UID, name)
                        self.assertEqual(st.st_mode & 0o777, 0o755 if name in dirs else 0o644, name)
                self.assertEqual(self.read(".mozilla/native-messaging-hosts/%s.json" % NAME)["path"], host)

    @unittest.skipUnless(AS_ROOT, "needs root, to give files to another uid")
    def test_the_manifest_is_never_written_through_a_link_or_into_another_users_folder(self):
        """Whatever lies at the manifest's path or on its folders' way: nothing
        is written through a link (symbolic or hard), and no folder that is a
        link, not a folder, or another user's is used."""
        precious = os.path.join(self.home, "precious.txt")
        elsewhere = os.path.join(self.tmp.name, "elsewhere")
        theirs = os.path.join(self.tmp.name, "theirs")
        chromium = os.path.join(self.home, ".config", "chromium", "NativeMessagingHosts")
        firefox = os.path.join(self.home, ".mozilla", "native-messaging-hosts")

        def plant_symlink():
            os.makedirs(chromium)
            os.symlink(precious, os.path.join(chromium, NAME + ".json"))

        def plant_folder_link():
            os.makedirs(os.path.join(elsewhere, "NativeMessagingHosts"))
            os.makedirs(os.path.dirname(os.path.dirname(chromium)))
            os.symlink(elsewhere, os.path.dirname(chromium))

        def plant_dangling_folder_link():
            os.makedirs(os.path.dirname(firefox))
            os.symlink(os.path.join(self.tmp.name, "nowhere"), firefox)

        def plant_config_home_link():
            os.makedirs(theirs)
            os.chown(theirs, OTHER_UID, OTHER_UID)
            os.symlink(theirs, os.path.join(self.home, ".config"))

        def plant_their_folder():
            os.makedirs(firefox)
            os.chown(os.path.dirname(firefox), OTHER_UID, OTHER_UID)

        def plant_file():
            os.makedirs(os.path.dirname(firefox))
            with open(firefox, "w") as f:
                f.write("not a folder\n")

        refused = [
            ("a link at the manifest's path", "chromium", plant_symlink, "is a link"),
            ("a link at the browser's folder", "chromium", plant_folder_link, "chromium is a link"),
            ("a dangling link at the manifest's folder", "firefox", plant_dangling_folder_link, "is a link"),
            ("the config home a link to their folder", "chromium", plant_config_home_link,
             "is owned by uid %d, neither you nor root" % OTHER_UID),
            ("their folder on the way", "firefox", plant_their_folder, "is owned by uid %d, not by you" % OTHER_UID),
            ("a file for a folder", "firefox", plant_file, "is not a folder"),
        ]
        def fresh_home():
            for path in (self.home, elsewhere, theirs):
                shutil.rmtree(path, ignore_errors=True)
            os.mkdir(self.home)
            with open(precious, "w") as f:
                f.write("precious\n")

        for why, browser, plant, message in refused:
            with self.subTest(why):
                fresh_home()
                plant()
                before = sorted(os.walk(self.tmp.name))
                ids = ["--firefox-extension-id", FIREFOX_ID] if browser == "firefox" else ["--extension-id", CHROME_IDS[0]]
                r = self.run_script("install", "--platform", "linux", "--browser", browser, "--host", self.host, *ids)
                self.assertEqual(r.returncode, 1, r.stdout)
                self.assertIn(message, r.stderr)
                self.assertEqual(sorted(os.walk(self.tmp.name)), before, "nothing was made")
                with open(precious) as f:
                    self.assertEqual(f.read(), "precious\n")

        # A hard link at the manifest's path is replaced, not written through.
        fresh_home()
        os.makedirs(chromium)
        os.link(precious, os.path.join(chromium, NAME + ".json"))
        r = self.run_script("install", "--platform", "linux", "--browser", "chromium", "--host", self.host,
                            "--extension-id", CHROME_IDS[0])
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(precious) as f:
            self.assertEqual(f.read(), "precious\n")
        self.assertEqual(os.stat(os.path.join(chromium, NAME + ".json")).st_nlink, 1)
        self.assertEqual(self.read(".config/chromium/NativeMessagingHosts/%s.json" % NAME)["path"], self.host)
        self.assertEqual(sorted(os.listdir(chromium)), [NAME + ".json"], "no temporary file is left")

    def test_windows_knows_no_brave_or_vivaldi_key(self):
        for browser in ("brave", "vivaldi"):
            with self.subTest(browser=browser):
                r = self.run_script("install", "--platform", "windows", "--browser", browser,
                                    "--host", r"C:\Kestrix\native_host.exe", "--extension-id", CHROME_IDS[0],
                                    "--manifest-dir", os.path.join(self.tmp.name, "m"))
                self.assertEqual(r.returncode, 1)
                self.assertIn("no per-user registration known on windows", r.stderr)


if __name__ == "__main__":
    if not SCRIPT:
        sys.exit("NATIVE_HOST_INSTALL_HOST is not set (ctest sets it to the build's install-host)")
    result = unittest.TextTestRunner(verbosity=2).run(
        unittest.defaultTestLoader.loadTestsFromTestCase(InstallHost))
    # A failed sub-test is reported under its test's id; count each test once.
    failed = len({test.id().split(" ")[0] for test, _ in result.failures + result.errors})
    print("%d passed, %d failed" % (result.testsRun - failed, failed))
    sys.exit(0 if failed == 0 else 1)
