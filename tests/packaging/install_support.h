// What a suite of a Windows installation needs under Wine: the registry as
// reg.exe exports it, snapshots of the keys and files that an installation
// can touch, in both registry views, and the browsers' own lookup order from
// a key to the manifest.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/wine.h"

namespace install {

std::string lower(std::string text);
// UTF-16LE bytes (a .reg file, a version resource) as UTF-8.
std::string from_utf16le(std::string_view bytes);
// Where a C: path of the prefix lies on this side.
std::filesystem::path linux_path(const wine::Suite& suite, const std::string& windows);

// Keys (lower case, as the system compares them) to values (lower-case name,
// "" for the default) to data: strings unescaped, other types as written,
// REG_EXPAND_SZ decoded, REG_MULTI_SZ decoded with its strings joined by '\n'.
using Registry = std::map<std::string, std::map<std::string, std::string>>;
// A .reg file as reg.exe exports it: UTF-16LE after a byte-order mark.
Registry parse_registry(const std::string& utf16);

struct Snapshot {
  std::map<int, Registry> views;  // 32, 64: what a 32-bit and a 64-bit program see
  std::set<std::string> files;    // under drive_c, folders with a trailing '/'

  const std::map<std::string, std::string>* key(const std::string& path, int view) const;
  std::optional<std::string> default_value(const std::string& path, int view) const;
};

// The keys (full paths, HKEY_...) in both views, exported by the 64-bit
// reg.exe (/reg:32 and /reg:64) all at once, and every file of drive_c.
// HKCU\Software and Session Manager exist on every system: a failed export
// of either (seen on a busy machine after a prefix restart) is run again.
Snapshot snapshot(const wine::Suite& suite, const std::vector<std::string>& keys);
// What differs between two snapshots, one line each; `ignore` says which new
// files (paths as in Snapshot::files) are no change.
std::vector<std::string> differences(const Snapshot& before, const Snapshot& after,
                                     const std::function<bool(const std::string& file)>& ignore = {});

struct Browser {
  std::string name;
  std::string key;                                 // under HKCU or HKLM
  std::string manifest;                            // which of the two manifests it is pointed at: chrome or firefox
  std::vector<std::pair<std::string, int>> order;  // root and view, in lookup order
};
// Chrome, Chromium, Edge and Firefox.
const std::vector<Browser>& browsers();

struct Registration {
  std::string root;
  int view = 0;
  std::string manifest;  // the default value: the manifest's full path
};
// The first key in the browser's lookup order that names a manifest for `name`.
std::optional<Registration> find_registration(const Snapshot& now, const Browser& browser, const std::string& name);

// `count` bytes from a pipe, or what came before `seconds` ran out.
std::string read_bytes(int fd, std::size_t count, int seconds = 30);
// One framed request to a host that keeps running, and its answer unframed
// ("<no answer>" when none came).
std::string ask(test_support::Process& host, const std::string& frame);

// A throwaway certificate authority for signed builds, made with openssl: a
// code-signing certificate it issued, in a PKCS#12 file whose password has
// characters that a shell would take apart (also in `password_file`, from
// which a build's environment gets it), a time-stamping certificate of the
// same authority, and a second authority that issued nothing of ours.
// The command that configures a cross build of the source tree for Windows
// with these cache variables.
std::string configure_command(const std::string& cmake, const std::string& source, const std::filesystem::path& build,
                              const std::string& generator, const std::map<std::string, std::string>& variables);

// "<tool> is missing (<package>)" for the first of (tool, package) that is
// not on PATH; nothing when all are.
std::optional<std::string> missing_tool(const std::vector<std::pair<std::string, std::string>>& tools);

struct Authority {
  std::filesystem::path ca, other_ca, pkcs12, password_file;
  std::string password;
};
// Made in `dir`; the commands' output goes to `log`. nullopt when one failed.
std::optional<Authority> make_authority(const wine::Suite& suite, const std::filesystem::path& dir,
                                        const std::filesystem::path& log);
// The authority's time-stamp server (RFC 3161 over HTTP, `openssl ts -reply`
// behind Python's http.server) on a free port of this machine; `url` is set
// to its address. nullptr when it did not start.
std::unique_ptr<test_support::Process> start_timestamp_authority(const wine::Suite& suite,
                                                                 const std::filesystem::path& dir, std::string& url);
// osslsigncode verify's verdict on a file against an authority (for the
// signature and its time stamp), and its report.
std::pair<int, std::string> verify_signature(const wine::Suite& suite, const std::filesystem::path& file,
                                             const std::filesystem::path& ca);

}  // namespace install
