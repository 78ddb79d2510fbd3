"""What the packaging tests share: the registration the build was configured
with, the loud skip for a missing tool, manifest checks, a file tree's
snapshot, and one request to a host over its stdin and stdout."""

import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

# Exit status that ctest reads as "skipped".
SKIP = 77


def cannot_run(why):
    """Says loudly that the suite cannot run; under CI that is a failure."""
    line = "*" * 72
    print("%s\n* packaging suite NOT RUN: %s\n* install with: sudo scripts/deps/packaging.sh (the browsers: scripts/deps/browser.sh)\n%s"
          % (line, why, line), file=sys.stderr)
    ci = os.environ.get("CI") == "true"
    print("0 passed, 1 failed" if ci else "0 passed, 0 failed, 1 skipped")
    sys.exit(1 if ci else SKIP)


def require_tools(*tools):
    missing = [t for t in tools if not shutil.which(t)]
    if missing:
        cannot_run("missing " + ", ".join(missing))


def release_versions():
    """Versions A and B of the packaged builds, A first."""
    return dict(zip("ab", os.environ["NATIVE_HOST_RELEASE_VERSIONS"].split(",")))


def packaged_programs(build):
    """The programs that `build` puts in its packages (cmake/packaging.cmake)."""
    with open(os.path.join(build, "packaging", "packaged-programs.txt")) as f:
        return [line for line in f.read().splitlines() if line]


def registration():
    """The registration the build was configured with, as ctest hands it over."""
    env = os.environ
    return {
        "name": env["NATIVE_HOST_MANIFEST_NAME"],
        "description": env["NATIVE_HOST_DESCRIPTION"],
        "chrome_ids": [i for i in env.get("NATIVE_HOST_CHROME_EXTENSION_IDS", "").split(",") if i],
        "firefox_ids": [i for i in env.get("NATIVE_HOST_FIREFOX_EXTENSION_IDS", "").split(",") if i],
    }


def expected_manifest(reg, kind, host_path):
    allowed = ({"allowed_extensions": reg["firefox_ids"]} if kind == "firefox" else
               {"allowed_origins": ["chrome-extension://%s/" % i for i in reg["chrome_ids"]]})
    return {"name": reg["name"], "description": reg["description"], "path": host_path,
            "type": "stdio", **allowed}


def read_manifest(test, root, system_path):
    """The manifest that `system_path` leads to inside `root` (links followed
    as the browser would, with `root` standing for /), checked to be valid
    JSON that names an absolute path to an executable file in `root`."""
    path = system_path
    for _ in range(10):
        full = os.path.join(root, path.lstrip("/"))
        if not os.path.islink(full):
            break
        target = os.readlink(full)
        path = target if target.startswith("/") else os.path.normpath(os.path.join(os.path.dirname(path), target))
    test.assertTrue(os.path.isfile(full), "%s leads to %s, which is no file" % (system_path, path))
    with open(full, encoding="utf-8") as f:
        manifest = json.load(f)
    host = manifest.get("path", "")
    test.assertTrue(host.startswith("/"), "%s: path %r is not absolute" % (system_path, host))
    host_file = os.path.join(root, host.lstrip("/"))
    test.assertTrue(os.path.isfile(host_file) and os.access(host_file, os.X_OK),
                    "%s: the host %s is not an executable file" % (system_path, host))
    return manifest


def snapshot(root, skip=()):
    """Every path under `root` with its kind and mode (link targets for links)."""
    entries = {}
    for folder, dirs, files in os.walk(root):
        rel_folder = os.path.relpath(folder, root)
        if any(rel_folder == s or rel_folder.startswith(s + "/") for s in skip):
            dirs[:] = []
            continue
        for name in dirs + files:
            full = os.path.join(folder, name)
            rel = os.path.normpath(os.path.join(rel_folder, name))
            if any(rel == s for s in skip):
                continue
            st = os.lstat(full)
            entries[rel] = os.readlink(full) if os.path.islink(full) else oct(st.st_mode)
    return entries


# Folders the base system makes and no package owns (Debian's base-files makes
# them on a new system, Fedora's filesystem package owns them).
BASE_FOLDERS = ("opt", "etc/opt")


def make_system(root, base_folders=True):
    """A scratch root with the folders that a real system's base packages own,
    each holding a file of "another package", and the base system's unowned
    folders, empty as on a new system (left out with base_folders=False), so
    that a removal that took a shared or a base folder shows."""
    for folder in ("etc", "usr/lib", "usr/lib64", "usr/share/doc"):
        os.makedirs(os.path.join(root, folder), exist_ok=True)
        with open(os.path.join(root, folder, "owned-by-another-package"), "w") as f:
            f.write("x\n")
    for folder in BASE_FOLDERS if base_folders else ():
        os.makedirs(os.path.join(root, folder), mode=0o755)


def ask_host(host, request, env):
    """One framed request to `host`; returns the decoded answer."""
    payload = json.dumps(request).encode("utf-8")
    r = subprocess.run([host], input=struct.pack("=I", len(payload)) + payload,
                       capture_output=True, env=env, timeout=30)
    if len(r.stdout) < 4:
        raise AssertionError("no answer from %s (exit %s): %s" % (host, r.returncode, r.stderr.decode()))
    (length,) = struct.unpack("=I", r.stdout[:4])
    return json.loads(r.stdout[4:4 + length].decode("utf-8"))


def own_home():
    """A home folder of our own for the tools run from here: Debian's rpm and
    rpmbuild keep their database in ~/.rpmdb, which must not be the user's."""
    home = tempfile.TemporaryDirectory(prefix="native-host-packaging-home-")
    os.environ["HOME"] = home.name
    return home


def run_suite(*cases):
    """Runs the test cases; ends with the line ctest's callers read."""
    suite = unittest.TestSuite(unittest.defaultTestLoader.loadTestsFromTestCase(c) for c in cases)
    with own_home():
        result = unittest.TextTestRunner(verbosity=2).run(suite)
    failed = len({test.id().split(" ")[0] for test, _ in result.failures + result.errors})
    skipped = len(result.skipped)
    print("%d passed, %d failed%s" % (result.testsRun - failed - skipped, failed,
                                     ", %d skipped" % skipped if skipped else ""))
    sys.exit(0 if failed == 0 else 1)


if __name__ == "__main__":
    # `support.py WHY`: the loud skip for a suite whose runner is missing.
    cannot_run(" ".join(sys.argv[1:]))
