#!/usr/bin/env python3
"""Builds the packages that the packaging tests check, as a release would:
two release-like builds (versions A and B, for the upgrade), each configured
with the test build's registration, then `cpack -G DEB` and `cpack -G RPM`.

  build_packages.py OUT

ctest hands over the versions, the identity, the registration and the test
build's generator and compilers (tests/packaging/CMakeLists.txt). OUT/a and OUT/b receive the packages; OUT/latest.deb and OUT/latest.rpm link
to B's. A format whose tool is missing is left out: the test that needs it
then says so (and fails under CI=true)."""

import os
import shutil
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, HERE)
import support  # noqa: E402

VERSIONS = support.release_versions()
FORMATS = {"DEB": ("dpkg-deb", ".deb"), "RPM": ("rpmbuild", ".rpm")}


def run(command, log):
    started = time.monotonic()
    r = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    log.append("$ %s  (%.1f s)\n%s" % (" ".join(command), time.monotonic() - started, r.stdout))
    if r.returncode != 0:
        print("\n".join(log))
        sys.exit("failed: %s" % " ".join(command))


def cmake_args():
    env = os.environ
    args = ["-G", env["NATIVE_HOST_CMAKE_GENERATOR"],
            "-DCMAKE_C_COMPILER=" + env["NATIVE_HOST_C_COMPILER"],
            "-DCMAKE_CXX_COMPILER=" + env["NATIVE_HOST_CXX_COMPILER"]]
    for name in ("APP_NAME", "COMPANY_NAME", "MANIFEST_NAME", "DESCRIPTION", "PACKAGE_NAME",
                 "LINUX_DIR", "MACOS_DIR"):
        args.append("-DNATIVE_HOST_%s=%s" % (name, env["NATIVE_HOST_" + name]))
    for name in ("CHROME_EXTENSION_IDS", "FIREFOX_EXTENSION_IDS"):
        args.append("-DNATIVE_HOST_%s=%s" % (name, env["NATIVE_HOST_" + name].replace(",", ";")))
    return args


def main(argv):
    out = argv[0]
    os.makedirs(out, exist_ok=True)
    formats = [g for g, (tool, _) in FORMATS.items() if shutil.which(tool)]
    for g, (tool, _) in FORMATS.items():
        if g not in formats:
            print("*** %s not found: no %s package (its tests will say so)" % (tool, g))
    started = time.monotonic()
    # Both builds at once: each is a short configure and a handful of sources.
    builds = {}
    for key, version in VERSIONS.items():
        build = os.path.join(out, "build-" + key)
        configure = ["cmake", "-S", SOURCE, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                     "-DNATIVE_HOST_BUILD_TESTS=OFF", "-DNATIVE_HOST_BUILD_BENCH=OFF",
                     "-DNATIVE_HOST_VERSION=" + version, *cmake_args()]
        builds[key] = (build, subprocess.Popen(
            ["sh", "-c", '"$@" >"%s.log" 2>&1 && cmake --build "%s" >>"%s.log" 2>&1'
             % (build, build, build), "sh", *configure]))
    for key, (build, process) in builds.items():
        if process.wait() != 0:
            with open(build + ".log") as f:
                print(f.read())
            sys.exit("the release-like build %s failed" % key)
    print("release-like builds: %.1f s" % (time.monotonic() - started))
    for key, (build, _) in builds.items():
        packages = os.path.join(out, key)
        shutil.rmtree(packages, ignore_errors=True)
        for generator in formats:
            log = []
            started = time.monotonic()
            run(["cpack", "-G", generator, "-B", packages, "--config", os.path.join(build, "CPackConfig.cmake")], log)
            print("cpack -G %s (%s): %.1f s" % (generator, VERSIONS[key], time.monotonic() - started))
    for generator in FORMATS:
        suffix = FORMATS[generator][1]
        latest = os.path.join(out, "latest" + suffix)
        if os.path.lexists(latest):
            os.remove(latest)
        if generator in formats:
            for key in VERSIONS:
                found = [f for f in os.listdir(os.path.join(out, key)) if f.endswith(suffix)]
                if len(found) != 1:
                    sys.exit("expected one %s package in %s/%s, found %s" % (suffix, out, key, found))
                print("%s: %s (%d bytes)" % (key, found[0], os.path.getsize(os.path.join(out, key, found[0]))))
            os.symlink(os.path.join("b", found[0]), latest)
    print("1 passed, 0 failed")


if __name__ == "__main__":
    with support.own_home():
        main(sys.argv[1:])
