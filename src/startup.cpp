#include "startup.h"

#include <array>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "discovery.h"
#include "failure.h"
#include "host.h"
#include "identity.h"
#include "log_location.h"
#include "logging.h"
#include "os.h"
#include "routing.h"
#include "versions.h"

namespace startup {

namespace {

// Makes the missing folders of `folder`, each one the user's alone: the log
// they lead to holds whole requests.
std::error_code create_private_folders(const std::filesystem::path& folder) {
  std::error_code ec;
  if (std::filesystem::exists(folder, ec) || ec) return ec;
  const std::filesystem::path parent = folder.parent_path();
  if (!parent.empty() && parent != folder) {
    if (ec = create_private_folders(parent); ec) return ec;
  }
  // Someone else may have made it meanwhile.
  if (const int error = os::make_private_folder(folder.string()); error != 0 && error != EEXIST)
    return std::error_code(error, std::generic_category());
  return {};
}

}  // namespace

std::string create_folder_if_not_exist(const std::string& path) {
  const std::size_t cut = path.find_last_of(os::path_separators());
  std::string folder = cut == std::string::npos ? std::string() : path.substr(0, cut);
  if (!folder.empty() && folder[0] == '~') {
    const std::optional<std::string> home = os::environment("HOME");
    if (!home) throw std::runtime_error("Can't expand '~': HOME is not set");
    folder = *home + folder.substr(1);
  }
  if (folder.empty()) throw std::runtime_error("Can't create log folder '': No such file or directory");
  if (const std::error_code ec =
          create_private_folders(std::filesystem::path(std::u8string(folder.begin(), folder.end()))))
    throw std::runtime_error("Can't create log folder '" + folder + "': " + ec.message());
  return folder;
}

namespace {

// The product identity from the executable's own version resource; the first
// missing property ends the takeover, keeping what was taken before it.
void take_identity_from_resource(host::State& state) {
  std::map<std::string, std::string> info;
  try {
    info = os::identity_strings(os::program_path());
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
// into is closed to them. An unset, empty or relative HOME or TEMP would put
// the log beside whatever folder the host was started in: it counts as missing.
std::string log_file_path(const std::string& system, const std::string& app_name, const std::string& company_name) {
  const log_location::Place place = log_location::place(
      system, app_name, company_name, [](const std::string& name) { return os::environment(name.c_str()); });
  if (place.missing != log_location::Place::Missing::no) throw failure::MissingKey(place.variable);
  if (system == "Linux" || system == "Darwin") {
    const std::string made = create_folder_if_not_exist(place.folder + "/");
    os::restrict_folder_to_user(made);
  }
  return place.file;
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
  logging::Logger& logger = host::logger();
  const char* step = "setting the product identity";
  try {
    state.app_name = identity::APP_NAME;
    state.version = identity::VERSION;
    state.company_name = identity::COMPANY_NAME;
    state.opener_mask = std::string(discovery::OPENER_MASK);

    const std::string system = routing::running_system_name();
    if (system == "Windows") take_identity_from_resource(state);

    step = "finding the log folder";
    state.log_file_default = log_file_path(system, state.app_name, state.company_name);

    step = "opening the log file";
    logging::configure_logger(logger, state.log_file_default);
    logger.info("Product Info:");
    logger.info("\tApp Name: " + state.app_name);
    logger.info("\tVersion: " + state.version);
    logger.info("\tCompany Name: " + state.company_name);
    logger.info("\tOpener Mask: " + state.opener_mask);

    step = "discovering the opener schemes";
    state.major_version = versions::get_major_version(state.version);
    state.protocols = routing::get_protocols_internal(state.major_version, state.opener_mask);
    state.protocols_json = discovery::to_json(state.protocols);

    logger.info("\tMajor Version: " + state.major_version);
    logger.info("\tProtocol Names: " + state.protocols_json);
    logger.info("\tOS: " + os::system_description());
    logger.info("\tRuntime: " + runtime_description());
  } catch (const std::exception& e) {
    // Start-up failures are not logged: the log may be what failed.
    const failure::Described d = failure::describe(e);
    os::write_error(d.description + "\nstart-up: " + step + ": " + d.details + "\n");
    routing::wait_for_launches();
    return 1;
  }
  const int status = host::main();
  routing::wait_for_launches();
  return status;
}

}  // namespace startup
