/*
 * Builds the log's path by string handling alone, keeping nothing between calls. place() drives
 * the rest: it reads one variable through the caller's lookup, has is_absolute() vet the value,
 * and only then assembles folder and file with join().
 */
#include "log_location.h"

#include <algorithm>
#include <string_view>

namespace log_location {

std::string file_name(const std::string& app_name) {
  std::string name = app_name;
  std::replace(name.begin(), name.end(), ' ', '_');
  return name + ".log";
}

std::string folder_name(const std::string& company_name) {
  // Without a comma find() gives npos and substr() keeps the whole name.
  std::string word = company_name.substr(0, company_name.find(','));
  for (char& c : word) {
    if (c == ' ') c = '_';
    else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  word.insert(word.begin(), '.');
  return word;
}

bool is_absolute(const std::string& system, const std::string& path) {
  if (system != "Windows") return !path.empty() && path[0] == '/';
  const auto separator = [](char c) { return c == '\\' || c == '/'; };
  // The size test comes first to keep the indexing in range; "C:logs" fails because its third
  // character is no separator.
  const bool drive = path.size() >= 3 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
                     path[1] == ':' && separator(path[2]);
  return drive || (path.size() >= 2 && separator(path[0]) && separator(path[1]));
}

std::string join(const std::string& system, const std::string& folder, const std::string& name) {
  const std::string_view separators = system == "Windows" ? "\\/" : "/";
  // back() is undefined on an empty string, hence the check before it.
  if (!folder.empty() && separators.find(folder.back()) != std::string_view::npos) return folder + name;
  return folder + separators.front() + name;
}

Place place(const std::string& system, const std::string& app_name, const std::string& company_name,
            const Environment& environment) {
  Place found;
  const bool windows = system == "Windows";
  if (!windows && system != "Linux" && system != "Darwin") {
    found.file = file_name(app_name);
    return found;
  }
  // Set before the checks, so a failed result still names its variable.
  found.variable = windows ? "TEMP" : "HOME";
  const std::optional<std::string> value = environment(found.variable);
  if (!value) {
    found.missing = Place::Missing::unset;
    return found;
  }
  if (!is_absolute(system, *value)) {
    found.missing = Place::Missing::not_absolute;
    return found;
  }
  // On Linux, HOME "/home/u" and company "Big Fox, Ltd" give "/home/u/.big_fox".
  found.folder = windows ? *value : join(system, *value, folder_name(company_name));
  found.file = join(system, found.folder, file_name(app_name));
  return found;
}

}  // namespace log_location
