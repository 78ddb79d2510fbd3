// A system in memory for the registration check's fuzz targets: a few files,
// folders and registry keys behind the check's Platform table, files handed
// over in pieces of chosen sizes, and a file that keeps growing while it is
// read. The properties of the check's report that hold whatever it read.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "../check/check.h"  // by its path: "check.h" beside this file is the fuzz checks'
#include "check.h"
#include "json.h"

namespace fuzz {

struct CheckSystem {
  check::System system = check::System::Linux;
  std::map<std::string, std::string> env = {{"HOME", "/home/u"}};
  std::map<std::string, std::string> files;  // regular and writable, by path (the check's root is always "")
  std::set<std::string> executables;
  std::set<std::string> folders = {"/home/u"};  // writable
  std::map<std::string, std::vector<std::string>> listings;
  std::map<std::tuple<check::Hive, check::View, std::string>, std::string> keys;  // a key's default value
  std::vector<std::size_t> pieces = {4096};  // the sizes files are handed over in, in turn
  // A file that holds its bytes and then grows by blanks for as long as the
  // check keeps taking them, as a platform would that fails to stop at the limit.
  std::string growing;
  std::size_t growth = 256 * 1024;

  // What the reads handed over, by path.
  mutable std::map<std::string, std::uint64_t> handed;

  check::Platform platform() const {
    check::Platform p;
    p.system = system;
    p.read_file = [this](const std::string& root, const std::string& path, std::uint64_t limit,
                         const check::Take& take) {
      FUZZ_CHECK(root.empty(), "the check reads inside a root it was not given: " + shown(root));
      check::ReadResult result;
      if (folders.count(path)) {
        result.state = check::ReadResult::State::not_regular;
        result.what = "a folder";
        return result;
      }
      const auto it = files.find(path);
      if (it == files.end()) return result;
      std::uint64_t& total = handed[path];
      const std::string_view text = it->second;
      if (path == growing) {
        // Hands over more than `limit`: the check must stop taking at the piece that crosses it.
        const std::string blanks(growth, ' ');
        bool taking = take(text);
        total += text.size();
        while (taking) {
          FUZZ_CHECK(total <= limit, "the check took " + std::to_string(total) +
                                         " bytes of a file, past its limit of " + std::to_string(limit));
          taking = take(blanks);
          total += blanks.size();
        }
        result.state = check::ReadResult::State::read;
        result.size = total;
        return result;
      }
      result.size = text.size();
      if (result.size > limit) {
        result.state = check::ReadResult::State::too_large;
        return result;
      }
      std::size_t turn = 0;
      for (std::size_t at = 0; at < text.size();) {
        const std::size_t piece = std::max<std::size_t>(1, pieces[turn++ % pieces.size()]);
        const std::string_view part = text.substr(at, piece);
        at += part.size();
        total += part.size();
        if (!take(part)) break;
      }
      result.state = check::ReadResult::State::read;
      return result;
    };
    p.stat = [this](const std::string& root, const std::string& path) {
      FUZZ_CHECK(root.empty(), "the check looks inside a root it was not given: " + shown(root));
      check::FileInfo info;
      info.regular = files.count(path) > 0;
      info.directory = folders.count(path) > 0;
      info.exists = info.regular || info.directory;
      info.executable = info.regular && executables.count(path) > 0;
      info.writable = info.exists;
      return info;
    };
    p.list_folder = [this](const std::string&, const std::string& folder) {
      const auto it = listings.find(folder);
      return it == listings.end() ? std::vector<std::string>() : it->second;
    };
    p.registry_default = [this](check::Hive hive, check::View view,
                                const std::string& key) -> std::optional<std::string> {
      const auto it = keys.find({hive, view, key});
      if (it == keys.end()) return std::nullopt;
      return it->second;
    };
    p.registry_dword = [](check::Hive, check::View, const std::string&,
                          const std::string&) -> std::optional<std::uint32_t> { return std::nullopt; };
    p.get_env = [this](const std::string& name) -> std::optional<std::string> {
      const auto it = env.find(name);
      if (it == env.end() || it->second.empty()) return std::nullopt;
      return it->second;
    };
    p.version_strings = [](const std::string&) { return std::map<std::string, std::string>(); };
    return p;
  }
};

// A build of the check's own kind, for the targets' fake systems.
inline check::Build check_build() {
  return {
      "com.example.fuzz_host",      "Fuzz Host", "1.2.3", "Example Fuzzing, Inc.", {"abcdefghijklmnopabcdefghijklmnop"},
      {"host@fuzz.example.invalid"}};
}

// The image of a host of a build: some code around the identity marker.
inline std::string host_image(const check::Build& build) {
  std::string object;
  json::dump_to(object, json::Object{{"name", build.manifest_name},
                                     {"app", build.app_name},
                                     {"version", build.version},
                                     {"company", build.company_name}});
  return std::string(
             "\x7f"
             "ELF\2\1\1",
             7) +
         check::marker_prefix + object + std::string(1, '\0') + "\x90\xc3";
}

// What a reader of the report's text may meet: valid UTF-8, lines ended by
// LF and no other C0 control, no DEL, no C1 control, no U+2028 or U+2029.
inline void check_report_text(std::string_view text) {
  FUZZ_CHECK(valid_utf8(text), "the report is not UTF-8: " + shown(text));
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const auto next = [&](std::size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0; };
    const bool raw = (c < 0x20 && c != '\n') || c == 0x7F || (c == 0xC2 && next(1) < 0xA0) ||
                     (c == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9));
    FUZZ_CHECK(!raw, "a raw control at byte " + std::to_string(i) + " of the report " +
                         shown(text.substr(i >= 40 ? i - 40 : 0)));
  }
}

// The JSON report: one line of JSON by the writer's rules that the reader
// reads back, with the browser's verdict and the exit status in it. Returns it.
inline json::Value check_report_json(const std::string& text, const check::BrowserReport& report) {
  FUZZ_CHECK(!text.empty() && text.back() == '\n', "the JSON report does not end its line: " + shown(text));
  const std::string_view line = std::string_view(text).substr(0, text.size() - 1);
  check_wire_text(line);
  json::Value document;
  try {
    document = json::parse(line);
  } catch (const json::ParseError& e) {
    fail(__FILE__, __LINE__, "json::parse", std::string("the JSON report does not read back: ") + e.what());
  }
  const json::Value* browsers = document.find("browsers");
  FUZZ_CHECK(browsers != nullptr && browsers->is_array() && browsers->as_array().size() == 1,
             "the JSON report has not one browser: " + shown(text));
  const json::Value* verdict = browsers->as_array()[0].find("verdict");
  FUZZ_CHECK(verdict != nullptr && verdict->is_string() && verdict->as_string() == check::verdict_word(report.verdict),
             "the JSON report's verdict is not the report's: " + shown(text));
  const json::Value* summary = document.find("summary");
  const json::Value* status = summary != nullptr ? summary->find("exit_status") : nullptr;
  FUZZ_CHECK(status != nullptr && status->kind() == json::Value::Kind::integer &&
                 status->as_integer().text == std::to_string(check::exit_status({report})),
             "the JSON report's exit status is not the check's: " + shown(text));
  return document;
}

// The verdict is one of the check's words, the report's outlines are of its
// kinds, and both renderings hold for a reader.
inline void check_report(const check::BrowserReport& report, const check::Build& build, const check::Options& options) {
  static const std::set<std::string> words = {"OK",      "NOT FOUND",   "BAD MANIFEST",  "FORBIDDEN", "BAD HOST",
                                              "BAD LOG", "NOT CHECKED", "NOT INSTALLED", "SANDBOXED", "BLOCKED"};
  const std::string word = check::verdict_word(report.verdict);
  FUZZ_CHECK(words.count(word) > 0, "an unknown verdict " + shown(word));
  FUZZ_CHECK(!report.reason.empty(), "a verdict without a reason: " + word);
  for (const auto& looked : report.looked)
    FUZZ_CHECK(
        looked.state == "none" || looked.state == "used" || looked.state == "skipped" || looked.state == "shadowed",
        "an unknown state " + shown(looked.state) + " of " + shown(looked.place));
  const std::string text = check::render({report}, build, options);
  check_report_text(text);
  const std::string verdict_line = "\nverdict: " + report.browser + ": " + word + ": ";
  FUZZ_CHECK(text.find(verdict_line) != std::string::npos, "the report has no verdict line: " + shown(text));
  check_report_json(check::render_json({report}, build, options), report);
}

}  // namespace fuzz
