#!/usr/bin/env python3
"""The macOS payload as packaging/macos/build-pkg hands it to pkgbuild, with
pkgbuild played by a stand-in that keeps the tree and its arguments (no .pkg
can be built here): the files, their modes, the manifests in the browsers'
system folders naming the installed host, and the refusal of a build without
a release version.

  macos_payload_test.py PACKAGES_DIR

PACKAGES_DIR/build-b is the release-like build of build_packages.py."""

import json
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import support  # noqa: E402

SOURCE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
BUILD_PKG = os.path.join(SOURCE, "packaging", "macos", "build-pkg")
MACOS_DIR = os.environ.get("NATIVE_HOST_MACOS_DIR", "")
SYSTEM_FOLDERS = {
    "Library/Google/Chrome/NativeMessagingHosts": "chrome",
    "Library/Application Support/Chromium/NativeMessagingHosts": "chrome",
    "Library/Microsoft/Edge/NativeMessagingHosts": "chrome",
    "Library/Application Support/Mozilla/NativeMessagingHosts": "firefox",
}

# Keeps what pkgbuild was given: its arguments and a copy of the --root tree.
FAKE_PKGBUILD = r"""#!/usr/bin/env python3
import json, os, shutil, sys
keep = os.environ["PKGBUILD_KEEP"]
args = sys.argv[1:]
json.dump(args, open(os.path.join(keep, "args.json"), "w"))
shutil.copytree(args[args.index("--root") + 1], os.path.join(keep, "root"), symlinks=True)
open(args[-1], "w").close()
"""


class MacosPayload(unittest.TestCase):
    release_build = None

    def setUp(self):
        tmp = tempfile.TemporaryDirectory(prefix="native-host-macos-")
        self.addCleanup(tmp.cleanup)
        self.tmp = tmp.name
        self.keep = os.path.join(self.tmp, "kept")
        os.mkdir(self.keep)
        self.fake = os.path.join(self.tmp, "pkgbuild")
        with open(self.fake, "w") as f:
            f.write(FAKE_PKGBUILD)
        os.chmod(self.fake, 0o755)

    def build_pkg(self, build, output):
        env = dict(os.environ, PKGBUILD=self.fake, PKGBUILD_KEEP=self.keep)
        return subprocess.run(["bash", BUILD_PKG, build, output], capture_output=True, text=True, env=env)

    def test_payload_tree_and_pkgbuild_arguments(self):
        reg = support.registration()
        output = os.path.join(self.tmp, "out.pkg")
        r = self.build_pkg(self.release_build, output)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        with open(os.path.join(self.keep, "args.json")) as f:
            args = json.load(f)
        options = dict(zip(args[:-1:2], args[1:-1:2]))
        self.assertTrue(options.pop("--root", None), args)
        self.assertEqual(options, {"--install-location": "/", "--ownership": "recommended",
                                   "--identifier": reg["name"], "--version": support.release_versions()["b"]})
        self.assertEqual(args[-1], output)

        root = os.path.join(self.keep, "root")
        host = MACOS_DIR + "/native_host"
        entries = support.snapshot(root)
        files = {path: mode for path, mode in entries.items() if not os.path.isdir(os.path.join(root, path))}
        programs = support.packaged_programs(self.release_build)
        expected = {"%s/%s" % (MACOS_DIR.lstrip("/"), p): oct(0o100755) for p in programs}
        expected.update({"%s/%s.json" % (folder, reg["name"]): oct(0o100644) for folder in SYSTEM_FOLDERS})
        self.assertEqual(files, expected)
        for path, mode in entries.items():
            if os.path.isdir(os.path.join(root, path)):
                self.assertEqual(mode, oct(0o40755), path)
        for folder, kind in SYSTEM_FOLDERS.items():
            with self.subTest(folder=folder):
                manifest = support.read_manifest(self, root, "/%s/%s.json" % (folder, reg["name"]))
                self.assertEqual(manifest, support.expected_manifest(reg, kind, host))

    def test_refuses_a_build_without_a_release_version(self):
        # A build configured with the placeholder identity, as a test build is.
        build = os.path.join(self.tmp, "build")
        os.mkdir(build)
        with open(os.path.join(build, "CMakeCache.txt"), "w") as f:
            f.write("NATIVE_HOST_VERSION:STRING=#VERSION#\nNATIVE_HOST_MANIFEST_NAME:STRING=com.example.host\n")
        r = self.build_pkg(build, os.path.join(self.tmp, "out.pkg"))
        self.assertEqual(r.returncode, 1)
        self.assertIn("no release version", r.stderr)
        self.assertEqual(os.listdir(self.keep), [], "pkgbuild was not run")


if __name__ == "__main__":
    support.require_tools("bash", "cmake")
    MacosPayload.release_build = os.path.join(sys.argv[1], "build-b")
    support.run_suite(MacosPayload)
