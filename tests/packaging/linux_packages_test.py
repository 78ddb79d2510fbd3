#!/usr/bin/env python3
"""The .deb and the .rpm as a user gets them: what each package says it is,
the files it holds (modes, owners, links), lint-clean, and installed into a
scratch root (`dpkg --root`, `rpm --root`), upgraded from version A to B and
removed, with the registration working in between and nothing left after.

  linux_packages_test.py deb|rpm PACKAGES_DIR

PACKAGES_DIR is what build_packages.py made (a/, b/). ctest hands over the
registration (NATIVE_HOST_MANIFEST_NAME, ...) and NATIVE_HOST_PACKAGE_NAME,
NATIVE_HOST_LINUX_DIR."""

import os
import re
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import support  # noqa: E402

SOURCE = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
PACKAGES = None
NAME = os.environ.get("NATIVE_HOST_PACKAGE_NAME", "")
DIR = os.environ.get("NATIVE_HOST_LINUX_DIR", "")
VERSIONS = support.release_versions()

# Each browser's system folder and the manifest its entry links to.
SYSTEM_FOLDERS = {
    "etc/opt/chrome/native-messaging-hosts": "chrome",
    "etc/chromium/native-messaging-hosts": "chrome",
    "etc/opt/edge/native-messaging-hosts": "chrome",
    "usr/lib/mozilla/native-messaging-hosts": "firefox",
}


def run(*command, **kwargs):
    r = subprocess.run(command, capture_output=True, text=True, **kwargs)
    if r.returncode != 0:
        raise AssertionError("%s: exit %d\n%s%s" % (" ".join(command), r.returncode, r.stdout, r.stderr))
    return r.stdout


class Package:
    """The checks both formats pass; each subclass says how its tools list,
    extract, install and remove."""

    suffix = None
    folders = SYSTEM_FOLDERS
    extra_files = {}
    # Folders that other packages or the base system own: the package must not list them.
    unowned_folders = set(support.BASE_FOLDERS)

    @classmethod
    def setUpClass(cls):
        cls.reg = support.registration()
        cls.packages = {}
        for key in VERSIONS:
            found = [f for f in os.listdir(os.path.join(PACKAGES, key)) if f.endswith(cls.suffix)]
            if len(found) != 1:
                raise AssertionError("no %s package in %s/%s: %s" % (cls.suffix, PACKAGES, key, found))
            cls.packages[key] = os.path.join(PACKAGES, key, found[0])
        cls.host_path = DIR + "/native_host"
        cls.programs = support.packaged_programs(os.path.join(PACKAGES, "build-b"))

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="native-host-package-")
        self.addCleanup(self.tmp.cleanup)

    def expected_entries(self):
        """path (relative to /) -> ('file', mode) or ('link', target)."""
        name = self.reg["name"]
        base = DIR.lstrip("/")
        entries = {"%s/%s" % (base, program): ("file", 0o755) for program in self.programs}
        entries.update({
            "%s/%s.chrome.json" % (base, name): ("file", 0o644),
            "%s/%s.firefox.json" % (base, name): ("file", 0o644),
            "usr/share/doc/%s/copyright" % NAME: ("file", 0o644),
        })
        for folder, kind in self.folders.items():
            entries["%s/%s.json" % (folder, name)] = ("link", "%s/%s.%s.json" % (DIR, name, kind))
        entries.update({path % NAME: e for path, e in self.extra_files.items()})
        return entries

    def test_files_modes_owners_and_links(self):
        entries = self.list_entries(self.packages["b"])
        for path, (kind, mode, owner, target) in entries.items():
            with self.subTest(path=path):
                self.assertEqual(owner, "root/root")
                if kind == "dir":
                    self.assertEqual(mode, 0o755)
        shipped = {p: (("link", t) if k == "link" else (k, m)) for p, (k, m, _, t) in entries.items() if k != "dir"}
        self.assertEqual(shipped, self.expected_entries())
        # The folders it owns, which its removal takes away once empty: those above
        # its files, less the base system's and other packages' own.
        above = set()
        for path in shipped:
            while path := os.path.dirname(path):
                above.add(path)
        self.assertEqual({p for p, e in entries.items() if e[0] == "dir"}, above - self.unowned_folders)

    def test_programs_are_stripped_and_every_manifest_names_the_host(self):
        root = os.path.join(self.tmp.name, "tree")
        self.extract(self.packages["b"], root)
        self.assertIn("native_host", self.programs)
        for program in self.programs:
            sections = run("readelf", "--section-headers", "--wide", os.path.join(root, DIR.lstrip("/"), program))
            self.assertNotRegex(sections, r"\.symtab|\.debug_", "%s is stripped" % program)
        for folder, kind in self.folders.items():
            with self.subTest(folder=folder):
                manifest = support.read_manifest(self, root, "/%s/%s.json" % (folder, self.reg["name"]))
                self.assertEqual(manifest, support.expected_manifest(self.reg, kind, self.host_path))

    def test_install_upgrade_remove_in_a_scratch_root(self):
        root = os.path.join(self.tmp.name, "root")
        support.make_system(root)
        self.init_database(root)
        before = support.snapshot(root, skip=("var",))
        home = os.path.join(self.tmp.name, "home")
        os.mkdir(home)

        for key in ("a", "b"):
            with self.subTest(step="install " + key):
                self.install(root, self.packages[key])
                self.assertEqual(self.installed_version(root), VERSIONS[key])
                self.verify(root)
                for folder, kind in self.folders.items():
                    manifest = support.read_manifest(self, root, "/%s/%s.json" % (folder, self.reg["name"]))
                    self.assertEqual(manifest, support.expected_manifest(self.reg, kind, self.host_path))
                # The installed host answers, and its own package is no opener it lists.
                answer = support.ask_host(os.path.join(root, self.host_path.lstrip("/")), {"act": "get_protocols"},
                                          self.host_env(root, home))
                self.assertEqual(answer["protocols"], "[]")
                # The packaged check finds the host through every system folder the package fills.
                check = [os.path.join(root, DIR.lstrip("/"), "native_host_check"), "--root", root,
                         "--browser", "chrome", "--browser", "chromium", "--browser", "edge", "--browser", "firefox"]
                checked = subprocess.run(check, capture_output=True, text=True, env={"HOME": home, "PATH": "/usr/bin:/bin"})
                self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
                for browser in ("chrome", "chromium", "edge", "firefox"):
                    self.assertIn("\nverdict: %s: OK" % browser, checked.stdout)

        self.remove(root)
        self.assertEqual(support.snapshot(root, skip=("var",)), before, "the removal leaves nothing behind")
        self.assertIsNone(self.installed_version(root))

    def test_install_where_the_base_folders_are_missing(self):
        """As an earlier .deb left a system whose /opt and /etc/opt its removal
        took: the install makes them, the removal leaves them."""
        root = os.path.join(self.tmp.name, "root")
        support.make_system(root, base_folders=False)
        self.init_database(root)
        before = support.snapshot(root, skip=("var",))
        self.install(root, self.packages["b"])
        self.verify(root)
        self.remove(root)
        made = {folder: oct(stat.S_IFDIR | 0o755) for folder in support.BASE_FOLDERS}
        self.assertEqual(support.snapshot(root, skip=("var",)), {**before, **made})

    def host_env(self, root, home):
        """The host's package queries pointed at the scratch root."""
        tools = os.path.join(self.tmp.name, "tools")
        os.makedirs(tools, exist_ok=True)
        for tool, line in self.tool_wrappers(root).items():
            path = os.path.join(tools, tool)
            with open(path, "w") as f:
                f.write("#!/bin/sh\n%s\n" % line)
            os.chmod(path, 0o755)
        return {"HOME": home, "PATH": tools + ":/usr/bin:/bin"}


class Deb(Package, unittest.TestCase):
    suffix = ".deb"
    extra_files = {
        "usr/share/doc/%s/changelog.Debian.gz": ("file", 0o644),
        "usr/share/lintian/overrides/%s": ("file", 0o644),
    }

    def list_entries(self, package):
        entries = {}
        for line in run("dpkg-deb", "--contents", package).splitlines():
            perms, owner, _, _, _, path = line.split(None, 5)
            path, _, target = path.partition(" -> ")
            path = path[2:].rstrip("/")
            kind = {"d": "dir", "l": "link", "-": "file"}[perms[0]]
            if path:
                entries[path] = (kind, perm_bits(perms), owner, target)
        return entries

    def extract(self, package, root):
        run("dpkg-deb", "-x", package, root)

    def test_metadata(self):
        fields = {}
        for field in ("Package", "Version", "Section", "Priority", "Maintainer", "Description", "Depends"):
            fields[field] = run("dpkg-deb", "--field", self.packages["b"], field).rstrip("\n")
        self.assertEqual(fields["Package"], NAME)
        self.assertEqual(fields["Version"], VERSIONS["b"] + "-1")
        self.assertEqual(fields["Section"], "web")
        self.assertRegex(fields["Maintainer"], r"^[^<>]+ <[^<>@]+@[^<>@]+>$")
        summary, _, long = fields["Description"].partition("\n")
        self.assertIn("native messaging host", summary)
        self.assertIn(self.reg["name"], long)
        self.assertNotIn("CPack", fields["Description"])
        self.assertIn("libc6", fields["Depends"])
        # A plain file under /etc would be a conffile and outlive `apt remove`.
        r = subprocess.run(["dpkg-deb", "--info", self.packages["b"], "conffiles"], capture_output=True, text=True)
        self.assertNotEqual(r.returncode, 0, "no conffiles: %s" % r.stdout)

    def test_lintian_clean(self):
        out = subprocess.run(["lintian", self.packages["b"]], capture_output=True, text=True)
        tags = [line for line in out.stdout.splitlines() if re.match(r"^[EWX]: ", line)]
        self.assertEqual(tags, [], out.stdout + out.stderr)

    def init_database(self, root):
        admin = os.path.join(root, "var", "lib", "dpkg")
        for folder in ("info", "updates"):
            os.makedirs(os.path.join(admin, folder))
        open(os.path.join(admin, "status"), "w").close()
        os.makedirs(os.path.join(root, "var", "log"))

    def dpkg(self, root, *args):
        # The log goes to the scratch root, not to the machine's /var/log. The
        # maintainer scripts run with the machine's shell, DPKG_ROOT naming the
        # root (the scratch root has no shell to chroot into).
        return run("dpkg", "--root=" + root, "--log=" + os.path.join(root, "var", "log", "dpkg.log"),
                   "--force-script-chrootless", *args)

    def install(self, root, package):
        # The scratch root has no libc6 and friends to depend on.
        self.dpkg(root, "--force-depends", "--install", package)

    def remove(self, root):
        self.dpkg(root, "--purge", NAME)

    def verify(self, root):
        self.dpkg(root, "--verify", NAME)

    def installed_version(self, root):
        r = subprocess.run(["dpkg-query", "--root=" + root, "-W", "-f=${db:Status-Status} ${Version}", NAME],
                           capture_output=True, text=True)
        status, _, version = r.stdout.partition(" ")
        return version.removesuffix("-1") if r.returncode == 0 and status == "installed" else None

    def tool_wrappers(self, root):
        return {"dpkg": 'exec /usr/bin/dpkg --root="%s" "$@"' % root, "rpm": "exit 0"}


class Rpm(Package, unittest.TestCase):
    suffix = ".rpm"
    # Fedora's and openSUSE's 64-bit Firefox read /usr/lib64/mozilla.
    folders = {**SYSTEM_FOLDERS, "usr/lib64/mozilla/native-messaging-hosts": "firefox"}
    # The filesystem package's, which CPack RPM leaves out by default.
    unowned_folders = set(support.BASE_FOLDERS) | {"etc", "usr", "usr/lib", "usr/lib64", "usr/share", "usr/share/doc"}

    def list_entries(self, package):
        entries = {}
        query = "[%{FILEMODES:perms} %{FILEUSERNAME}/%{FILEGROUPNAME} %{FILEFLAGS:fflags}|%{FILENAMES}|%{FILELINKTOS}\n]"
        for line in run("rpm", "-qp", "--queryformat", query, package).splitlines():
            head, path, target = line.split("|")
            perms, owner, *flags = head.split(" ")
            path = path.lstrip("/")
            # rpmbuild's links from the build id to the binary, for debuggers.
            if path.startswith("usr/lib/.build-id"):
                continue
            # A %config file would become .rpmnew on upgrade instead of being replaced.
            self.assertNotIn("c", "".join(flags), "%s is marked %%config" % path)
            kind = {"d": "dir", "l": "link", "-": "file"}[perms[0]]
            entries[path] = (kind, perm_bits(perms), owner, target)
        return entries

    def extract(self, package, root):
        os.makedirs(root)
        archive = subprocess.run(["rpm2cpio", package], capture_output=True, check=True).stdout
        subprocess.run(["cpio", "-idm", "--quiet"], input=archive, cwd=root, check=True)

    def test_metadata(self):
        query = "%{NAME}|%{VERSION}|%{RELEASE}|%{SUMMARY}|%{LICENSE}|%{PACKAGER}|%{GROUP}|%{VENDOR}\n%{DESCRIPTION}"
        head, _, description = run("rpm", "-qp", "--queryformat", query, self.packages["b"]).partition("\n")
        name, version, release, summary, license, packager, group, vendor = head.split("|")
        self.assertEqual((name, version, release), (NAME, VERSIONS["b"], "1"))
        self.assertIn("native messaging host", summary)
        self.assertIn(self.reg["name"], description)
        self.assertNotIn("CPack", description)
        self.assertRegex(packager, r"^[^<>]+ <[^<>@]+@[^<>@]+>$")
        self.assertNotIn("(none)", (license, group, vendor))
        self.assertIn(VERSIONS["b"], run("rpm", "-qp", "--changelog", self.packages["b"]))
        # The build's libraries, not a blanket: the RPM asks for what the host links.
        self.assertIn("libstdc++.so.6()(64bit)", run("rpm", "-qpR", self.packages["b"]))

    def test_rpmlint_clean(self):
        config = os.path.join(SOURCE, "packaging", "linux", "rpmlint.toml")
        out = subprocess.run(["rpmlint", "-c", config, self.packages["b"]], capture_output=True, text=True)
        self.assertRegex(out.stdout, r"\b0 errors, 0 warnings\b", out.stdout + out.stderr)

    def rpm(self, root, *args):
        # An own database in the scratch root (Debian's rpm keeps it under ~).
        return run("rpm", "--root", root, "--dbpath", "/var/lib/rpm", *args)

    def init_database(self, root):
        self.rpm(root, "--initdb")

    def install(self, root, package):
        self.rpm(root, "--upgrade", "--nodeps", package)

    def remove(self, root):
        self.rpm(root, "--erase", NAME)

    def verify(self, root):
        self.rpm(root, "--verify", "--nodeps", NAME)

    def installed_version(self, root):
        r = subprocess.run(["rpm", "--root", root, "--dbpath", "/var/lib/rpm", "-q", "--queryformat", "%{VERSION}", NAME],
                           capture_output=True, text=True)
        return r.stdout if r.returncode == 0 else None

    def tool_wrappers(self, root):
        return {"rpm": 'exec /usr/bin/rpm --root "%s" --dbpath /var/lib/rpm "$@" 2>/dev/null' % root, "dpkg": "exit 0"}


def perm_bits(perms):
    """'-rwxr-xr-x' -> 0o755"""
    bits = 0
    for i, flag in enumerate(perms[1:10]):
        if flag not in "-":
            bits |= 1 << (8 - i)
    return stat.S_IMODE(bits)


if __name__ == "__main__":
    kind, PACKAGES = sys.argv[1], sys.argv[2]
    if kind == "deb":
        support.require_tools("dpkg", "dpkg-deb", "dpkg-query", "lintian", "readelf")
        support.run_suite(Deb)
    else:
        support.require_tools("rpm", "rpmbuild", "rpm2cpio", "cpio", "rpmlint", "readelf")
        support.run_suite(Rpm)
