#pragma once

// Lenient reading of the tenant daemon's JSON documents into plain fields.
// Included by .cpp files only: the JSON library stays out of public headers.

#include <fmt/format.h>

#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "backup/archive.h"
#include "core/error.h"

namespace steerd::backup {

// Lenient decoding: a missing or null key keeps the zero value; a value of
// another JSON type is refused.
class JsonFields {
 public:
  explicit JsonFields(const nlohmann::json& j) : j_(j) {}
  const std::string& error() const { return error_; }

  template <typename T>
  void Int(const char* key, T& out) {
    const nlohmann::json* v = Find(key);
    if (v == nullptr) return;
    if (!v->is_number_integer()) return Bad(key, "a whole number");
    if (v->is_number_unsigned() &&
        v->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<T>::max())) {
      return Bad(key, "a number in range");
    }
    int64_t x = v->get<int64_t>();
    if (x < std::numeric_limits<T>::min() || x > std::numeric_limits<T>::max()) {
      return Bad(key, "a number in range");
    }
    out = static_cast<T>(x);
  }
  void Text(const char* key, std::string& out) {
    const nlohmann::json* v = Find(key);
    if (v == nullptr) return;
    if (!v->is_string()) return Bad(key, "a string");
    out = v->get<std::string>();
  }
  void Texts(const char* key, std::vector<std::string>& out) {
    const nlohmann::json* v = Find(key);
    if (v == nullptr) return;
    if (!v->is_array()) return Bad(key, "a list");
    for (const auto& x : *v) {
      if (!x.is_string()) return Bad(key, "a list of strings");
      out.push_back(x.get<std::string>());
    }
  }
  void Counts(const char* key, std::map<std::string, int64_t>& out) {
    const nlohmann::json* v = Find(key);
    if (v == nullptr) return;
    if (!v->is_object()) return Bad(key, "an object");
    for (const auto& [k, x] : v->items()) {
      if (!x.is_number_integer() ||
          (x.is_number_unsigned() &&
           x.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))) {
        return Bad(key, "an object of whole numbers");
      }
      out[k] = x.get<int64_t>();
    }
  }

 private:
  const nlohmann::json* Find(const char* key) {
    if (!error_.empty()) return nullptr;
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  void Bad(const char* key, const char* want) {
    error_ = fmt::format("key {:?} is not {}", key, want);
  }

  const nlohmann::json& j_;
  std::string error_;
};

// The archive manifest's members, under the archive's own snake-case names
// or the camel-case names of the daemon's restore report. The report writes
// createdAt as RFC 3339 text, which is handed back unconverted.
enum class ManifestKeys { kArchive, kCamelCase };
Result<Manifest> DecodeManifest(const nlohmann::json& j, ManifestKeys keys,
                                std::string* created_at_text = nullptr);

}  // namespace steerd::backup
