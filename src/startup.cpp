#include "startup.h"

#include <algorithm>
#include <array>
#include <exception>
#include <map>
#include <string>
#include <utility>

#include "failure.h"
#include "host.h"
#include "identity.h"
#include "log_location.h"
#include "os.h"
#include "utility.h"

namespace startup {

namespace {

std::string join_path(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;  // an empty folder is the working folder
  const std::string_view separators = os::path_separators();
  if (separators.find(folder.back()) != std::string_view::npos) return folder + name;
  return folder + separators.front() + name;
}

// The folder a variable names. An empty or relative one would put the log
// beside whatever folder the host was started in: it counts as missing.
std::string required_folder(const std::string& system, const char* name) {
  std::optional<std::string> value = os::environment(name);
  if (!value || !log_location::is_absolute(system, *value)) throw failure::MissingKey(name);
  return *value;
}

// The product identity from the executable's own version resource; the first
// missing property ends the takeover, keeping what was taken before it.
void take_identity_from_resource(host::State& state) {
  std::map<std::string, std::string> info;
  try {
    info = utility::get_product_info(os::program_path());
  } catch (const std::exception&) {
    return;
  }
  const std::array<std::pair<const char*, std::string*>, 3> takeover = {{
      {"ProductName", &state.app_name},
      {"FileVersion", &state.version},
      {"CompanyName", &state.company_name},
  }};
  for (const auto& [property, field] : takeover) {
    auto it = info.find(property);
    if (it == info.end()) return;
    *field = it->second;
  }
}

// The log file's path on `system`; its folder under HOME is created if
// missing, and one of an earlier version that others could enter or write
// into is closed to them.
std::string log_file_path(const std::string& system, const std::string& app_name, const std::string& company_name) {
  const std::string file_name = log_location::file_name(app_name);
  if (system == "Windows") return join_path(required_folder(system, "TEMP"), file_name);
  if (system == "Linux" || system == "Darwin") {
    const std::string folder = join_path(required_folder(system, "HOME"), log_location::folder_name(company_name));
    const std::string made = utility::create_folder_if_not_exist(folder + "/");
    os::restrict_folder_to_user(made);
    return join_path(made, file_name);
  }
  return file_name;
}

std::string runtime_description() {
  std::string text = "C++ " + std::to_string(__cplusplus);
#if defined(__clang__)
  text += ", clang " __clang_version__;
#elif defined(__GNUC__)
  text += ", GCC " __VERSION__;
#elif defined(_MSC_VER)
  text += ", MSVC " + std::to_string(_MSC_VER);
#endif
  return text;
}

}  // namespace


int run(int argc, char** argv) {
  // A browser that went away must end in the failure path, not in a signal.
  os::ignore_broken_pipe();
  host::State& state = host::state();
  // Kept for get_host_info: the browser's origin, or its manifest path and extension id.
  state.arguments = os::arguments(argc, argv);
  utility::Logger& logger = host::logger();
  const char* step = "setting the product identity";
  try {
    state.app_name = identity::APP_NAME;
    state.version = identity::VERSION;
    state.company_name = identity::COMPANY_NAME;
    state.opener_mask = std::string(host::OPENER_MASK);

    const std::string system = utility::running_system_name();
    if (system == "Windows") take_identity_from_resource(state);

    step = "finding the log folder";
    state.log_file_default = log_file_path(system, state.app_name, state.company_name);

    step = "opening the log file";
    utility::configure_logger(logger, state.log_file_default);
    logger.info("Product Info:");
    logger.info("\tApp Name: " + state.app_name);
    logger.info("\tVersion: " + state.version);
    logger.info("\tCompany Name: " + state.company_name);
    logger.info("\tOpener Mask: " + state.opener_mask);

    step = "discovering the opener schemes";
    state.major_version = utility::get_major_version(state.version);
    state.protocols = utility::get_protocols_internal(state.major_version, state.opener_mask);
    state.protocols_json = utility::to_json(state.protocols);

    logger.info("\tMajor Version: " + state.major_version);
    logger.info("\tProtocol Names: " + state.protocols_json);
    logger.info("\tOS: " + os::system_description());
    logger.info("\tRuntime: " + runtime_description());
  } catch (const std::exception& e) {
    // Start-up failures are not logged: the log may be what failed.
    const failure::Described d = failure::describe(e);
    os::write_error(d.description + "\nstart-up: " + step + ": " + d.details + "\n");
    utility::wait_for_launches();
    return 1;
  }
  const int status = host::main();
  utility::wait_for_launches();
  return status;
}

}  // namespace startup
