// The registration check reading a manifest: the bytes of the manifest file a
// browser finds, read by its family's rules (a byte-order mark, the Chrome
// family's // and /* */ comments, the size limit, JSON, then name,
// description, type, path and the allowed list). Whatever the bytes, the
// verdict is one of the check's words, the report's text holds no raw
// control, its JSON reads back, and a manifest that grows while it is read is
// given up at the limit. The verdict agrees with the rules applied here on
// their own: a manifest that breaks one is a bad manifest, one that allows
// none of the build's extensions is forbidden, any other goes on to the host.
//
// The first byte chooses the system, the browser and the fake system's
// answers; the rest is the manifest.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check_system.h"

namespace {

using check::System;

// The Chrome family's comments as blanks, in a second way: outside strings
// a // comment runs to the line's end and a /* comment to the next */; one
// that is never closed leaves the text as it stands from there.
std::string strip_comments(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      // A string to its closing quote, escapes and all.
      std::size_t end = i + 1;
      while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
      end = std::min(end + 1, text.size());
      out.append(text.substr(i, end - i));
      i = end;
    } else if (text.substr(i, 2) == "//") {
      const std::size_t end = text.find_first_of("\r\n", i);
      out += ' ';
      i = end == std::string_view::npos ? text.size() : end;
    } else if (text.substr(i, 2) == "/*") {
      const std::size_t end = text.find("*/", i + 2);
      if (end == std::string_view::npos) {
        out.append(text.substr(i));
        break;
      }
      out += ' ';
      i = end + 2;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

std::string ascii_lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  return text;
}

// An allowed_origins item by the Chrome family's rule: chrome-extension://ID/
// and a path pattern, the scheme and the id in any case, one id only. The
// id it allows, when its pattern matches "/"; nothing for an item that makes
// the browser refuse the manifest.
struct OriginRule {
  bool valid = false;
  std::optional<std::string> allows;
};

OriginRule origin_rule(const std::string& item) {
  static const std::string scheme = "chrome-extension://";
  OriginRule rule;
  if (item.size() < scheme.size() || ascii_lower(item.substr(0, scheme.size())) != scheme) return rule;
  const std::size_t slash = item.find('/', scheme.size());
  if (slash == std::string::npos || slash == scheme.size()) return rule;
  const std::string id = ascii_lower(item.substr(scheme.size(), slash - scheme.size()));
  if (id.find('*') != std::string::npos) return rule;
  rule.valid = true;
  if (item.find_first_not_of('*', slash + 1) == std::string::npos) rule.allows = id;
  return rule;
}

enum class Expected { bad_manifest, forbidden, goes_on };

// The rules on their own, and the host the manifest names.
Expected judge(std::string_view bytes, bool chromium, System system, const check::Build& build,
               const std::string& manifest_path, std::string& host) {
  if (bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  json::Value manifest;
  try {
    manifest = json::parse(chromium ? strip_comments(bytes) : std::string(bytes));
  } catch (const json::ParseError&) {
    return Expected::bad_manifest;
  }
  if (!manifest.is_object()) return Expected::bad_manifest;
  bool bad = false;
  const auto text = [&](const char* key) -> std::optional<std::string> {
    const json::Value* value = manifest.find(key);
    if (value == nullptr || !value->is_string()) return std::nullopt;
    return value->as_string();
  };
  const auto name = text("name");
  const auto description = text("description");
  const auto type = text("type");
  const auto path = text("path");
  bad |= name != build.manifest_name;
  bad |= !description || (chromium && description->empty());
  bad |= type != "stdio";
  if (!path || path->empty()) {
    bad = true;
  } else if (system == System::Windows) {
    const std::string& p = *path;
    const bool absolute = (p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' &&
                           (p[2] == '\\' || p[2] == '/')) ||
                          (p.size() >= 2 && (p[0] == '\\' || p[0] == '/') && (p[1] == '\\' || p[1] == '/'));
    host = absolute ? p : manifest_path.substr(0, manifest_path.find_last_of("\\/") + 1) + p;
  } else if ((*path)[0] != '/') {
    bad = true;
  } else {
    host = *path;
  }
  const json::Value* list = manifest.find(chromium ? "allowed_origins" : "allowed_extensions");
  if (list == nullptr || !list->is_array()) return Expected::bad_manifest;
  std::vector<std::string> allowed;
  for (const auto& item : list->as_array()) {
    if (!item.is_string()) {
      bad = true;
      continue;
    }
    if (!chromium) {
      allowed.push_back(item.as_string());
      continue;
    }
    const OriginRule rule = origin_rule(item.as_string());
    bad |= !rule.valid;
    if (rule.allows) allowed.push_back(*rule.allows);
  }
  if (bad) return Expected::bad_manifest;
  for (const auto& id : chromium ? build.chrome_ids : build.firefox_ids)
    if (std::find(allowed.begin(), allowed.end(), chromium ? ascii_lower(id) : id) == allowed.end())
      return Expected::forbidden;
  return Expected::goes_on;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned config = data[0];
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  // Bits 0-2: the system and the browser (0-1 Linux, 2-3 macOS, 4-5
  // Windows, 6-7 Linux again; even Chrome, odd Firefox). Bit 3: the manifest
  // in the last place looked at, not the first. Bit 4: the path it names is a
  // host of the build (else only /opt/fuzz/native_host is). Bit 5: the Chrome
  // family's policy folder on Linux holds the same bytes as a policy file,
  // and with 6 or 7 the manifest grows while it is read, a slow try kept rare.
  // Bits 6-7: the size of every other piece the files are read in.
  const unsigned choice = config & 7;
  const bool policy = config & 32;
  const bool grows = choice >= 6 && policy;
  const System system = choice % 6 < 2 ? System::Linux : choice % 6 < 4 ? System::MacOS : System::Windows;
  const bool chromium = choice % 2 == 0;
  const std::string browser = chromium ? "chrome" : "firefox";
  const bool last_place = config & 8;
  const bool host_there = config & 16;

  const check::Build build = fuzz::check_build();
  const check::Options options;
  fuzz::CheckSystem fake;
  fake.system = system;
  fake.pieces = {1 + (config >> 6) * 300, 4096};
  if (system == System::Windows) fake.env = {{"TEMP", "C:\\T"}}, fake.folders = {"C:\\T"};
  const auto places = check::lookup_order(system, browser, build.manifest_name, fake.platform().get_env);
  FUZZ_CHECK(!places.empty(), "no place to look for " + browser);
  // A policy may switch the per-user places off: the manifest is then in a system-wide one.
  const check::Place& place = last_place || policy ? places.back() : places.front();
  std::string manifest_path = place.path;
  if (place.registry) {
    manifest_path = "C:\\M\\" + browser + ".json";
    fake.keys[{place.hive, place.view, place.path}] = manifest_path;
  }
  fake.files[manifest_path] = bytes;
  if (grows) fake.growing = manifest_path;
  if (policy && system == System::Linux && chromium) {
    fake.listings["/etc/opt/chrome/policies/managed"] = {"fuzz.json"};
    fake.files["/etc/opt/chrome/policies/managed/fuzz.json"] = bytes;
  }
  const std::string image = fuzz::host_image(build);
  const std::string fixed_host = system == System::Windows ? "C:\\M\\native_host.exe" : "/opt/fuzz/native_host";
  fake.files[fixed_host] = image;
  fake.executables.insert(fixed_host);

  std::string host;
  const Expected expected = judge(bytes, chromium, system, build, manifest_path, host);
  if (host_there && !host.empty() && !fake.files.count(host) && !fake.folders.count(host)) {
    fake.files[host] = image;
    fake.executables.insert(host);
  }

  const check::BrowserReport report = check::check_browser(fake.platform(), build, options, browser);
  fuzz::check_report(report, build, options);

  const std::string word = check::verdict_word(report.verdict);
  if (grows) {
    FUZZ_CHECK(report.verdict == check::Verdict::bad_manifest && report.reason.find("larger than") != std::string::npos,
               "a manifest that grows past the limit is " + word + ": " + fuzz::shown(report.reason));
    return 0;
  }
  // A host that a sandbox path names makes the browser a sandboxed one, whatever the manifest holds.
  if (!report.sandbox.empty()) return 0;
  // Firefox on Linux and macOS passes over a manifest it cannot use: it then uses none.
  const bool passed_over = !chromium && system != System::Windows && expected != Expected::goes_on;
  FUZZ_CHECK(report.manifest == (passed_over ? "" : manifest_path),
             "the manifest used is " + fuzz::shown(report.manifest));
  const std::string why = " for " + fuzz::shown(bytes) + ": " + word + ", " + fuzz::shown(report.reason);
  switch (expected) {
    case Expected::bad_manifest:
      FUZZ_CHECK(report.verdict == check::Verdict::bad_manifest, "a manifest that breaks a rule is not refused" + why);
      break;
    case Expected::forbidden:
      FUZZ_CHECK(report.verdict == check::Verdict::forbidden,
                 "a manifest without the build's ids is not forbidden" + why);
      break;
    case Expected::goes_on:
      FUZZ_CHECK(report.verdict == check::Verdict::ok || report.verdict == check::Verdict::bad_host ||
                     report.verdict == check::Verdict::bad_log,
                 "a manifest by the rules does not lead to its host" + why);
      FUZZ_CHECK(report.host == host, "the host is " + fuzz::shown(report.host) + ", not " + fuzz::shown(host) + why);
      if (fake.executables.count(host) &&
          (system != System::Windows || (host.size() >= 4 && ascii_lower(host.substr(host.size() - 4)) == ".exe")))
        FUZZ_CHECK(report.verdict != check::Verdict::bad_host, "a host of the build is a bad host" + why);
      break;
  }
  return 0;
}
