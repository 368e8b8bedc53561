#include "core/text.h"
#include "edge/blocks.h"

namespace steerd::edge {

std::string CaddyAdminListen(std::string_view socket) {
  return "unix/" + std::string(TrimSpace(socket));
}

Json AdminConfig(std::string_view socket) {
  // The reloader keeps the copy of what it loaded; an edge that saved its own
  // would come back from a restart with a configuration nobody planned.
  return Json::Obj({
      {"listen", CaddyAdminListen(socket)},
      {"config", Json::Obj({{"persist", false}})},
  });
}

Json StorageConfig(std::string_view dir) {
  return Json::Obj({{"module", "file_system"}, {"root", TrimSpace(dir)}});
}

std::string CaddyBootstrap(std::string_view socket, std::string_view dir) {
  return MarshalConfig(
      Json::Obj({{"admin", AdminConfig(socket)}, {"storage", StorageConfig(dir)}}));
}

}  // namespace steerd::edge
