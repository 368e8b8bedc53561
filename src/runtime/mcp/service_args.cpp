/*
 * Rewrites a service's argument list so that its listen flag, and its metrics flag if it has one,
 * carry the given addresses. ServiceArgs applies SubstituteFlag once for each flag, the second
 * time to the result of the first.
 */
#include "core/quote.h"
#include "core/text.h"
#include "runtime/mcp/service.h"

namespace steerd::runtime::mcp {

std::vector<std::string> SubstituteFlag(const std::vector<std::string>& args, std::string_view flag,
                                        std::string_view value) {
  // The "=" belongs to the match, so "--addr" does not catch "--address=x".
  const std::string joined = std::string(flag) + "=";
  std::vector<std::string> out;
  bool found = false;
  for (size_t i = 0; i < args.size(); i++) {
    if (args[i] == flag && i + 1 < args.size()) {
      out.emplace_back(flag);
      out.emplace_back(value);
      i++;
      found = true;
    } else if (args[i].starts_with(joined)) {
      out.push_back(joined + std::string(value));
      found = true;
    } else {
      out.push_back(args[i]);
    }
  }
  if (!found) {
    out.emplace_back(flag);
    out.emplace_back(value);
  }
  return out;
}

Result<std::vector<std::string>> ServiceArgs(std::string_view listen, std::string_view metrics,
                                             const ServiceSpec& spec) {
  const std::string_view listen_flag = TrimSpace(spec.ListenFlag);
  // A flag of blanks only counts as missing, since it is trimmed first.
  if (listen_flag.empty()) {
    return Fail("service " + Quote(spec.Key) +
                " does not name its listen flag, so a host process cannot be told which address "
                "to bind");
  }
  auto args = SubstituteFlag(spec.Args, listen_flag, listen);
  if (const auto metrics_flag = TrimSpace(spec.MetricsFlag); !metrics_flag.empty()) {
    args = SubstituteFlag(args, metrics_flag, metrics);
  }
  return args;
}

}  // namespace steerd::runtime::mcp
