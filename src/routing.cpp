/*
 * Forwards each platform operation to the function table backend::native. The two discovery calls
 * go through serving() and throw when the table does not serve the running system. Launching and
 * waiting test their function pointers for null instead, and do without quietly.
 */
#include "routing.h"

#include <stdexcept>
#include <utility>

#include "backend.h"

namespace routing {

namespace {

// The back end that serves the running system, or none.
const backend::Backend* serving() {
  // Both names must agree: a table serving "Linux" under a kernel of another name yields null.
  const std::string system = running_system_name();
  for (std::string_view name : {"Windows", "Darwin", "Linux"})
    if (system == name && backend::native.serves == name) return &backend::native;
  return nullptr;
}

[[noreturn]] void not_implemented() {
  throw std::runtime_error("Not implemented for " + std::string(backend::native.platform_id));
}

}  // namespace

std::string running_system_name() { return backend::native.system_name(); }

std::vector<std::string> get_supported_schemes() {
  if (const backend::Backend* b = serving()) return b->supported_schemes();
  not_implemented();
}

discovery::ProtocolList get_protocols_internal(const std::string& major_version, const std::string& opener_mask) {
  if (const backend::Backend* b = serving()) return b->protocols(major_version, opener_mask);
  not_implemented();
}

std::string open_protocol(const std::string& protocol_name, std::string&& url) {
  // The URL is moved only on this path; otherwise the caller's string stays untouched.
  if (running_system_name() == "Windows" && backend::native.open_protocol != nullptr)
    return backend::native.open_protocol(protocol_name, std::move(url));
  return "Not needed";
}

std::string back_end_name() {
  return backend::native.serves.empty() ? std::string("none") : std::string(backend::native.serves);
}

void wait_for_launches() {
  if (backend::native.wait_for_launches != nullptr) backend::native.wait_for_launches();
}

}  // namespace routing
