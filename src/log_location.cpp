#include "log_location.h"

#include <algorithm>

namespace log_location {

std::string file_name(const std::string& app_name) {
  std::string name = app_name;
  std::replace(name.begin(), name.end(), ' ', '_');
  return name + ".log";
}

std::string folder_name(const std::string& company_name) {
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
  const bool drive = path.size() >= 3 && ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')) &&
                     path[1] == ':' && separator(path[2]);
  return drive || (path.size() >= 2 && separator(path[0]) && separator(path[1]));
}

}  // namespace log_location
