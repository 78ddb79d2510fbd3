// Runs tests/support/osx/fixtures.py, which writes property lists with Python's
// plistlib (or assembles binary ones object by object) at test time.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "json.h"
#include "support/test_support.h"

extern char** environ;

namespace osx_fixtures {

// A JSON string literal of `text`.
inline std::string quoted(const std::string& text) {
  std::string out;
  json::dump_string(out, text);
  return out;
}

// A job that has plistlib write `value_json` (see fixtures.py) at `path`.
inline std::string plistlib_job(const std::string& path, const std::string& form, const std::string& value_json) {
  return "{\"path\": " + quoted(path) + ", \"kind\": \"plistlib\", \"form\": " + quoted(form) +
         ", \"value\": " + value_json + "}";
}

// Writes the files of a JSON array of jobs; a failure of the writer fails the test.
inline void write(const std::string& jobs_json) {
  test_support::RunOptions options;
  options.argv = {test_support::python_exe(), OSX_FIXTURES_SCRIPT};
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const auto eq = entry.find('=');
    if (eq != std::string::npos) options.env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  options.input = jobs_json;
  const test_support::RunResult result = test_support::run(options);
  ASSERT_EQ(result.exit_status, 0) << result.err;
}

}  // namespace osx_fixtures
