/*
 * Builds the logging block, which splits entries by logger name: the access log takes those under
 * "http.log.access" and the default log excludes them, so none lands in both.
 */
#include "edge/blocks.h"

namespace steerd::edge {

Json AccessLogging() {
  Json drop = Json::Obj({{"filter", "delete"}});
  // A ">" steps into a nested field. With the last filter "/a?t=1&x=2" is logged as "/a", and a
  // path without "?" stays whole. Each use of drop copies it.
  Json fields = Json::Obj({
      {"request>remote_ip", drop},
      {"request>remote_port", drop},
      {"request>client_ip", drop},
      {"request>headers", drop},
      {"resp_headers", drop},
      // Everything from the first "?" on: query strings carry tokens.
      {"request>uri", Json::Obj({{"filter", "regexp"}, {"regexp", "\\?.*$"}, {"value", ""}})},
  });
  return Json::Obj(
      {{"logs", Json::Obj({
                    {"default", Json::Obj({{"exclude", Json::Arr({"http.log.access"})}})},
                    {"access", Json::Obj({
                                   {"include", Json::Arr({"http.log.access"})},
                                   {"encoder", Json::Obj({
                                                   {"format", "filter"},
                                                   {"wrap", Json::Obj({{"format", "json"}})},
                                                   {"fields", std::move(fields)},
                                               })},
                               })},
                })}});
}

}  // namespace steerd::edge
