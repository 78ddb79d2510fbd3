/*
 * Turns a protocol list into a JSON value tree, and into text by dumping that same tree.
 */
#include "discovery.h"

namespace discovery {

json::Value to_value(const ProtocolList& protocols) {
  json::Array records;
  records.reserve(protocols.size());
  for (const auto& record : protocols)
    records.emplace_back(json::Object{{"version", record.version}, {"protocol", record.protocol}});
  // An empty list gives an empty array here.
  return records;
}

std::string to_json(const ProtocolList& protocols) { return json::dump(to_value(protocols)); }

}  // namespace discovery
