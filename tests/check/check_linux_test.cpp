// The built native_host_check on real files: a per-user registration written
// by install-host in a temporary HOME, and a package-shaped tree (host and
// manifests under /opt, links in the browsers' system folders) read through
// --root. Nothing outside the temporary folders is written.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::HasSubstr;

namespace {

// Builds folder trees on disk, starts the compiled checker on them as a child process, and judges
// it by its exit status and by fragments of its printed report. A helper gives the child an
// environment derived from a temporary home and hands back status and text. The tests go from a
// per-user registration through a package tree, whole and then damaged, to unusable files at the
// manifest and host places. Trees and homes are built anew for each test, and for each damage
// case, so no case sees what another one left behind.
const std::string name = CHECK_MANIFEST_NAME;
// The path as manifests, links and the report spell it. Joining it to a root needs "." + opt,
// because std::filesystem drops the left side of a join when the right side is absolute.
const std::string opt = "/opt/kestrix/native-host";

// The exit status and standard output of one run. Standard error is not kept, since run_check
// already expects it to be empty.
struct Checked {
  int status;
  std::string out;
};

// Arguments go behind the program's path unchanged. The expectation on standard error does not
// stop the test, because gtest's ASSERT macros cannot be used in a function that returns a value.
Checked run_check(const fs::path& home, const std::vector<std::string>& arguments) {
  test_support::RunOptions options;
  options.argv = {CHECK_EXE};
  options.argv.insert(options.argv.end(), arguments.begin(), arguments.end());
  options.env = test_support::host_env(home);
  const auto result = test_support::run(options);
  EXPECT_EQ(result.err, "");
  return {result.exit_status, result.out};
}

// The leading newline ties the match to the start of a line, and the colon after the browser keeps
// "chrome" from matching "chrome-canary". The word may be just the start of what follows, so "NOT
// INSTALLED" matches whatever reason comes after it.
std::string verdict(const std::string& browser, const std::string& word) {
  return "\nverdict: " + browser + ": " + word;
}

// Takes the arguments by value and appends one pair per browser: {"--root", "/r"} with {"firefox"}
// gives --root /r --browser firefox. An empty list adds nothing, and the program then checks all
// the browsers it knows.
std::vector<std::string> with_browsers(std::vector<std::string> arguments, const std::vector<std::string>& browsers) {
  for (const auto& browser : browsers) {
    arguments.push_back("--browser");
    arguments.push_back(browser);
  }
  return arguments;
}

// Goes through the whole life of a registration in a fixed order: install, check, start the host,
// check again. The host run has to come between the last two checks, because it creates the log
// that the last one must report as existing.
TEST(PerUser, ARegistrationByInstallHostIsFoundAndTheHostsOwnLogIsNamed) {
  test_support::TempDir temp;
  const fs::path home = temp.path() / "home";
  const fs::path empty_root = temp.path() / "root";
  fs::create_directories(home);
  // An empty root keeps registrations in the real system folders of the machine running the test
  // out of the result.
  fs::create_directories(empty_root);
  test_support::RunOptions install;
  // clang-format off
  install.argv = {CHECK_PYTHON, CHECK_INSTALL_HOST, "install", "--host", CHECK_HOST_EXE, "--name", name,
                  "--extension-id", CHECK_CHROME_ID, "--firefox-extension-id", CHECK_FIREFOX_ID,
                  "--browser", "chrome", "--browser", "chromium", "--browser", "firefox"};
  // clang-format on
  install.env = test_support::host_env(home);
  const auto installed = test_support::run(install);
  // Fatal, because nothing after it means anything without the registration.
  ASSERT_EQ(installed.exit_status, 0) << installed.err;

  Checked checked = run_check(home, {"--root", empty_root.string()});
  // With no browser named all 16 are checked, and those that find nothing but still count, such as
  // Edge and Brave, make the status 1.
  EXPECT_EQ(checked.status, 1) << checked.out;
  // Brave reads Chrome's system folder, which the packages fill and install-host does not;
  // Vivaldi neither is installed in the root nor has the installation registered it.
  EXPECT_THAT(checked.out, AllOf(HasSubstr(verdict("chrome", "OK")), HasSubstr(verdict("chromium", "OK")),
                                 HasSubstr(verdict("firefox", "OK")), HasSubstr(verdict("edge", "NOT FOUND")),
                                 HasSubstr(verdict("brave", "NOT FOUND")),
                                 HasSubstr(verdict("vivaldi", "NOT INSTALLED: not installed, not registered"))));
  // The newline right after "found" also shows that the manifest is a plain file here; a link
  // would be followed by its target.
  EXPECT_THAT(checked.out, HasSubstr("    1. " + (home / ".config/chromium/NativeMessagingHosts").string() + "/" +
                                     name + ".json: found\n"));
  // Of the 16 browsers, Chrome, Chromium and Firefox are registered and Waterfox reads Firefox's
  // folder, which makes 4 that pass. Vivaldi, Opera and LibreWolf are not counted, so 16 - 4 - 3 =
  // 9 fail.
  EXPECT_THAT(checked.out, HasSubstr("\nsummary: FAILED: 9 of 16 browsers"));

  // The log the check names is the one the host writes.
  checked = run_check(home, with_browsers({"--root", empty_root.string()}, {"chrome", "chromium", "firefox"}));
  // Limited to the three registered browsers, the same home passes.
  EXPECT_EQ(checked.status, 0) << checked.out;
  // Holds just because the host has not yet run with this home.
  EXPECT_THAT(checked.out, HasSubstr("(not written yet; the host makes its folder)"));
  EXPECT_THAT(checked.out, HasSubstr("\nsummary: OK: every browser checked finds the host\n"));
  test_support::RunOptions host;
  host.argv = {CHECK_HOST_EXE};
  host.env = test_support::host_env(home);
  // The host gets the same environment as the check, so that both work out the log's path from the
  // same home.
  ASSERT_EQ(test_support::run(host).exit_status, 0);
  checked = run_check(home, with_browsers({"--root", empty_root.string()}, {"firefox"}));
  const std::size_t log = checked.out.find("  log: ");
  ASSERT_NE(log, std::string::npos) << checked.out;
  // Cuts the rest of the line behind the 7 characters of "  log: ". With the label at 100 and the
  // line's end at 160, it takes 160 - 100 - 7 = 53 characters from position 107.
  const std::string line = checked.out.substr(log + 7, checked.out.find('\n', log) - log - 7);
  EXPECT_THAT(line, HasSubstr(" (exists, writable)"));
  // Takes the path up to the first " (" and looks for it on disk, so the report is compared with
  // what the host really wrote.
  EXPECT_TRUE(fs::is_regular_file(line.substr(0, line.find(" (")))) << line;
}

// A package's tree: the host and its manifests under /opt, absolute and
// relative links to them from the system folders.
struct PackageTree {
  // Declared first because root and home are initialised from it, and members are initialised in
  // the order of their declaration.
  test_support::TempDir temp;
  fs::path root = temp.path() / "root";
  fs::path home = temp.path() / "home";

  // Lays out a complete, working installation. The damage cases rely on that: each breaks one
  // thing and expects the verdict to follow from it.
  PackageTree() {
    // Without the "." the join would yield the machine's own /opt and leave the temporary root.
    fs::create_directories(root / ("." + opt));
    fs::create_directories(home);
    const fs::path host = root / ("." + opt) / "native_host";
    // Packages ship the host stripped; the marker must survive that.
    test_support::RunOptions strip;
    // Writes the stripped host to a new file with -o, so the built host stays as it is for the
    // other tests.
    strip.argv = {"/usr/bin/strip", "--strip-all", "-o", host.string(), CHECK_HOST_EXE};
    strip.env = test_support::host_env(home);
    const auto stripped = test_support::run(strip);
    EXPECT_EQ(stripped.exit_status, 0) << stripped.err;
    // Copies, not links, so that a damage case may delete a manifest without touching the source.
    fs::copy_file(CHECK_PACKAGE_DIR "/chrome.json", root / ("." + opt) / (name + ".chrome.json"));
    fs::copy_file(CHECK_PACKAGE_DIR "/firefox.json", root / ("." + opt) / (name + ".firefox.json"));
    // The kernel would follow this absolute target to the machine's own /opt. The check finds the
    // manifest just because it resolves links inside the root itself.
    link("etc/opt/chrome/native-messaging-hosts", opt + "/" + name + ".chrome.json");
    // Relative, with more ".." than there are folders: it stays in the root.
    link("etc/chromium/native-messaging-hosts", "../../../../../.." + opt + "/" + name + ".chrome.json");
    // Four ".." for the four folders etc, opt, edge and native-messaging-hosts, which leads
    // exactly to the root.
    link("etc/opt/edge/native-messaging-hosts", "../../../../opt/kestrix/native-host/" + name + ".chrome.json");
    link("usr/lib/mozilla/native-messaging-hosts", opt + "/" + name + ".firefox.json");
  }
  // The target is stored as text and need not exist, which is why removing the manifest later
  // leaves a dangling link behind.
  void link(const std::string& folder, const std::string& target) {
    fs::create_directories(root / folder);
    fs::create_symlink(target, root / folder / (name + ".json"));
  }
  // Uses the tree's own home as well as its root, so a case can plant per-user manifests that come
  // before the package's.
  Checked check(const std::vector<std::string>& browsers = {}) {
    return run_check(home, with_browsers({"--root", root.string()}, browsers));
  }
};

// Runs a correct package first, then adds a browser that the package does not reach, then names
// the registered browsers alone.
TEST(Package, TheSystemFoldersLinksAreFollowedInsideTheRoot) {
  PackageTree tree;
  // A correct installation: what it registers finds the host, and what it does not register and
  // is not installed does not fail the check.
  Checked checked = tree.check();
  EXPECT_EQ(checked.status, 0) << checked.out;
  // The package writes four links, yet the channels pass too: chrome-canary and Brave read
  // Chrome's system folder, edge-dev reads Edge's, and Waterfox reads Mozilla's.
  EXPECT_THAT(checked.out,
              AllOf(HasSubstr(verdict("chrome", "OK")), HasSubstr(verdict("chromium", "OK")),
                    HasSubstr(verdict("edge", "OK")), HasSubstr(verdict("firefox", "OK")),
                    HasSubstr(verdict("chrome-canary", "OK")), HasSubstr(verdict("edge-dev", "OK")),
                    HasSubstr(verdict("brave", "OK")), HasSubstr(verdict("brave-nightly", "OK")),
                    HasSubstr(verdict("waterfox", "OK")), HasSubstr(verdict("vivaldi", "NOT INSTALLED")),
                    HasSubstr(verdict("opera", "NOT INSTALLED")), HasSubstr(verdict("librewolf", "NOT INSTALLED"))));
  EXPECT_THAT(checked.out, HasSubstr("\nsummary: OK: every browser that should find the host does; not counted: "
                                     "vivaldi NOT INSTALLED, opera NOT INSTALLED, librewolf NOT INSTALLED\n"));
  // Installed in the root, Vivaldi has to find the host, and does not.
  fs::create_directories(tree.root / "opt/vivaldi");
  // Once its program is there, Vivaldi counts. It has no system folder, so the package's links do
  // not help it and its verdict turns from NOT INSTALLED to NOT FOUND.
  test_support::write_script(tree.root / "opt/vivaldi/vivaldi", "exit 0\n");
  checked = tree.check();
  EXPECT_EQ(checked.status, 1) << checked.out;
  EXPECT_THAT(checked.out, HasSubstr("\nvivaldi:\n  installed: program /opt/vivaldi/vivaldi\n"));
  EXPECT_THAT(checked.out, HasSubstr(verdict("vivaldi", "NOT FOUND")));
  fs::remove_all(tree.root / "opt/vivaldi");
  // These matches still read the report of the run before the removal. Chromium's link has six
  // ".." for three folders, and the report shows its target as a plain /opt path, so surplus steps
  // end at the root.
  EXPECT_THAT(checked.out, HasSubstr("    2. /etc/chromium/native-messaging-hosts/" + name + ".json: found -> " + opt +
                                     "/" + name + ".chrome.json\n"));
  EXPECT_THAT(checked.out, HasSubstr("  path: " + opt + "/native_host (executable; a host of this build: "));
  EXPECT_THAT(checked.out, HasSubstr("system folders read inside " + tree.root.string() + "\n"));

  checked = tree.check({"chrome", "chromium", "edge", "firefox"});
  EXPECT_EQ(checked.status, 0) << checked.out;
}

// Applies one fault per case to a working package and expects the verdict word and a phrase that
// names the cause.
TEST(Package, BrokenInstallationsAreNamedWithTheBrowserThatFails) {
  struct Case {
    const char* label;
    // Runs on the case's own tree, after the constructor has finished it.
    std::function<void(PackageTree&)> damage;
    const char* browser;
    std::string word;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"the host removed, the manifest left", [&](PackageTree& t) { fs::remove(t.root / ("." + opt) / "native_host"); },
       "chrome", "BAD HOST", "the manifest's path " + opt + "/native_host names no file"},
      {"the manifest removed, the link left",
       [&](PackageTree& t) { fs::remove(t.root / ("." + opt) / (name + ".firefox.json")); }, "firefox", "NOT FOUND",
       "2. /usr/lib/mozilla/native-messaging-hosts/" + name + ".json: no file (a link to " + opt + "/" + name +
           ".firefox.json)"},
      {"the host not executable",
       [&](PackageTree& t) {
         // Takes away execution but keeps reading, so the refusal comes from the missing
         // permission and not from a failed read.
         fs::permissions(t.root / ("." + opt) / "native_host", fs::perms::owner_read | fs::perms::owner_write);
       },
       "edge", "BAD HOST", "is not executable"},
      {"another program in the host's place",
       [&](PackageTree& t) {
         // The old file goes first, since copy_file without an overwrite option fails on an
         // existing target. The checker is a real program with execute permission, so the identity
         // marker is all that sets it apart from a host.
         fs::remove(t.root / ("." + opt) / "native_host");
         fs::copy_file(CHECK_EXE, t.root / ("." + opt) / "native_host");
       },
       "chromium", "BAD HOST", "has no identity marker"},
      {"a stale per-user manifest shadows the package",
       [&](PackageTree& t) {
         // The per-user place is looked at first, so this manifest wins although the package's own
         // is in order. The expected phrase shows that the check still mentions the second one.
         test_support::write_file(t.home / ".config/chromium/NativeMessagingHosts" / (name + ".json"),
                                  test_support::read_file(CHECK_PACKAGE_DIR "/stale.json"));
       },
       "chromium", "BAD HOST",
       "2. /etc/chromium/native-messaging-hosts/" + name + ".json: not reached; holds a manifest too"},
      {"a policy switches the stale per-user manifest off",
       [&](PackageTree& t) {
         test_support::write_file(t.home / ".config/chromium/NativeMessagingHosts" / (name + ".json"),
                                  test_support::read_file(CHECK_PACKAGE_DIR "/stale.json"));
         // The policy file lies inside the root, like the system manifests, and takes the per-user
         // place out of the search, so the same stale manifest no longer matters.
         test_support::write_file(t.root / "etc/chromium/policies/managed/hosts.json",
                                  "{\"NativeMessagingUserLevelHosts\": false}");
       },
       "chromium", "OK",
       "skipped: policy NativeMessagingUserLevelHosts is false in /etc/chromium/policies/managed/hosts.json"},
      {"a link that loops",
       [&](PackageTree& t) {
         fs::remove(t.root / "etc/opt/chrome/native-messaging-hosts" / (name + ".json"));
         // The link names itself, so following it never ends at a file. The package's link had to
         // be removed first, because create_symlink fails on an existing path.
         fs::create_symlink(name + ".json", t.root / "etc/opt/chrome/native-messaging-hosts" / (name + ".json"));
       },
       "chrome", "NOT FOUND", "2. /etc/opt/chrome/native-messaging-hosts/" + name + ".json: skipped: a link loop\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new tree for each case, because the damage is not undone.
    PackageTree tree;
    c.damage(tree);
    const Checked checked = tree.check({c.browser});
    // Of the verdicts used here, just OK goes with status 0.
    EXPECT_EQ(checked.status, c.word == "OK" ? 0 : 1) << checked.out;
    EXPECT_THAT(checked.out, AllOf(HasSubstr(verdict(c.browser, c.word)), HasSubstr(c.says))) << checked.out;
  }
}

// ---- Hostile files -----------------------------------------------------------------
//
// What a manifest place or a host path may hold that is no manifest or host at
// all. The check must end, in bounded memory, with a verdict that names it;
// its peak memory and time are printed for the record, not asserted.

struct Hostile : ::testing::Test {
  test_support::TempDir temp;
  fs::path home = temp.path() / "home";
  fs::path root = temp.path() / "root";
  // The place each browser reads first, in the real home and outside the root, so nothing earlier
  // in the search can hide what a test puts there.
  fs::path chromium_place = home / ".config/chromium/NativeMessagingHosts" / (name + ".json");
  fs::path firefox_place = home / ".mozilla/native-messaging-hosts" / (name + ".json");

  // Makes the folders but not the files, so that each test can create a FIFO, a link or a file at
  // the place itself.
  void SetUp() override {
    fs::create_directories(chromium_place.parent_path());
    fs::create_directories(firefox_place.parent_path());
    fs::create_directories(root);
  }

  // Does what run_check does and also takes the time and the peak memory of the child, under a
  // label for the printed figures.
  Checked check(const std::string& browser, const char* what) {
    test_support::RunOptions options;
    options.argv = {CHECK_EXE, "--root", root.string(), "--browser", browser};
    options.env = test_support::host_env(home);
    const auto started = std::chrono::steady_clock::now();
    const auto result = test_support::run(options);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    std::cout << "[ figures  ] " << what << ": " << ms << " ms, peak " << result.peak_rss_kib << " KiB\n";
    EXPECT_EQ(result.err, "");
    // 128 + 9 = 137 is the customary status of a process ended by SIGKILL, so a check that had to
    // be killed fails here with its own message.
    EXPECT_NE(result.exit_status, 128 + 9) << "killed: it did not finish";
    return {result.exit_status, result.out};
  }

  // A manifest naming `host`, for Chromium.
  std::string manifest(const fs::path& host) {
    // The path goes into the JSON unescaped, so it must hold no quote or backslash.
    return "{\"name\": \"" + name + "\", \"description\": \"d\", \"path\": \"" + host.string() +
           "\", \"type\": \"stdio\", \"allowed_origins\": [\"chrome-extension://" CHECK_CHROME_ID "/\"]}";
  }
};

// Opening a FIFO without a writer blocks, and /dev/zero has no end, so a check that simply read
// the manifest would hang or grow. It has to learn the file's type first.
TEST_F(Hostile, AFifoOrADeviceAtAManifestPlaceIsNotRead) {
  // Mode 0600 lets the owner read, so the refusal must come from the type and not from the
  // permissions.
  ASSERT_EQ(::mkfifo(chromium_place.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(firefox_place.c_str(), 0600), 0);
  Checked checked = check("chromium", "a FIFO at Chromium's place");
  EXPECT_EQ(checked.status, 1);
  EXPECT_THAT(checked.out,
              HasSubstr(verdict("chromium", "BAD MANIFEST: the manifest is not a regular file (a FIFO)\n")));
  // Firefox passes over what it cannot use, so the cause stands in the line of the place and not
  // in a BAD MANIFEST verdict as for Chromium.
  checked = check("firefox", "a FIFO at Firefox's place");
  EXPECT_THAT(checked.out,
              HasSubstr("1. " + firefox_place.string() + ": skipped: the manifest is not a regular file (a FIFO)\n"));

  // The FIFO has to go before a link can take its name.
  fs::remove(chromium_place);
  fs::create_symlink("/dev/zero", chromium_place);
  checked = check("chromium", "a link to /dev/zero");
  // The place counts as found although its target is a device; the type is judged after the link
  // has been followed.
  EXPECT_THAT(checked.out, HasSubstr("1. " + chromium_place.string() + ": found -> /dev/zero\n"));
  EXPECT_THAT(checked.out, HasSubstr(verdict(
                               "chromium", "BAD MANIFEST: the manifest is not a regular file (a character device)\n")));
}

TEST_F(Hostile, AManifestLargerThanTheLimitIsNotReadAndOneWithinItIsReadInBoundedMemory) {
  // 100 MB of small values: refused by its size before a byte of it is read.
  // Written in pieces: the check's peak memory would otherwise count this process's pages too.
  const auto write_values = [&](std::size_t bytes) {
    // Truncates, so that the second call replaces the 100 MB file and does not add to it.
    std::ofstream out(chromium_place, std::ios::binary | std::ios::trunc);
    // Grows from 1 character by 2 at a time and stops at 65537, which is 32769 zeros with commas
    // between them.
    std::string piece = "0";
    while (piece.size() < 65536) piece += ",0";
    out << "[";
    std::size_t written = 1;
    // The 2 keeps room for a comma and the closing bracket. For 1048576 bytes the loop writes 15
    // pieces, 983070 bytes with the opening bracket and the commas.
    for (bool first = true; written + piece.size() + 2 <= bytes; first = false) {
      if (!first) out << ',';
      out << piece;
      written += piece.size() + (first ? 0 : 1);
    }
    // Blanks fill the file to the exact size while it stays valid JSON: 1048576 - 983070 - 1 =
    // 65505 blanks, then the bracket.
    out << std::string(bytes - written - 1, ' ') << "]";
  };
  write_values(100'000'000);
  Checked checked = check("chromium", "100 MB of small JSON values");
  EXPECT_THAT(checked.out, HasSubstr(verdict("chromium",
                                             "BAD MANIFEST: the manifest is larger than the check's limit "
                                             "of 1 MiB (100000000 bytes); a real manifest is a few hundred bytes\n")));

  // Just within the limit, the worst shape for the reader: half a million values.
  write_values(1024 * 1024);
  // The limit itself is still allowed, so one byte too many here would test the size refusal a
  // second time and not the reader.
  ASSERT_EQ(fs::file_size(chromium_place), 1024u * 1024u);
  checked = check("chromium", "1 MiB of small JSON values");
  // The file is a valid array, so this verdict proves that it was read to its end and parsed.
  EXPECT_THAT(checked.out, HasSubstr(verdict("chromium", "BAD MANIFEST: the manifest is not a JSON object\n")));

  // Nested as deep as a megabyte allows.
  test_support::write_file(chromium_place, std::string(512 * 1024, '[') + std::string(512 * 1024, ']'));
  // 524288 arrays inside one another. A reader that recursed without a bound would overflow its
  // stack and print no verdict at all.
  checked = check("chromium", "1 MiB of nested arrays");
  EXPECT_THAT(checked.out, HasSubstr(verdict("chromium", "BAD MANIFEST: the manifest is not JSON: ")));
}

TEST_F(Hostile, AHostOfMarkerPrefixesIsSearchedInOnePass) {
  // Lies outside the root, which is right for a per-user manifest: it names a path of the running
  // system.
  const fs::path host = temp.path() / "native_host";
  test_support::write_file(chromium_place, manifest(host));
  // The cases mean something just as long as this is the text the check searches for.
  const std::string prefix = "native-host-identity:";
  struct Case {
    const char* label;
    std::string repeated;
    bool real_marker_after;
    std::string says;
  };
  // At 21 characters the prefix fits about 380953 times into 8 MB. In the second case each one
  // opens an object that is never closed, so searching anew from every prefix would take quadratic
  // time.
  const std::vector<Case> cases = {
      {"8 MB of marker prefixes", prefix, false, "it has no identity marker"},
      {"8 MB of prefixes, each with the start of a marker", prefix + "{\"name\": \"", false,
       "it has no identity marker"},
      {"8 MB of marker prefixes, then the host", prefix, true, "executable; a host of this build: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::string image;
    while (image.size() < 8'000'000) image += c.repeated;
    // The real marker then lies behind all the false starts, and giving up early would miss it.
    if (c.real_marker_after) image += test_support::read_file(CHECK_HOST_EXE);
    test_support::write_file(host, image);
    // Needed for the search to matter: a host without execute permission is refused as such. The
    // image does not begin like a program, and the third case passes all the same.
    fs::permissions(host, fs::perms::owner_all);
    const Checked checked = check("chromium", c.label);
    EXPECT_THAT(checked.out, HasSubstr(c.says));
  }
}

}  // namespace
