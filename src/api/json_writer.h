#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "api/instant.h"
#include "api/uuid.h"
#include "core/error.h"
#include "core/json_text.h"

namespace steerd::api {

// A compact JSON writer. Keys are written in the order they are given; the
// record encoders give them in ascending order. The first failure (an instant
// that cannot be written) is kept and reported by Finish.
class JsonWriter {
 public:
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  void Key(std::string_view key);

  void String(std::string_view v);
  void Int(int64_t v);
  void Bool(bool v);
  void Null();
  void Uuid(const api::Uuid& v);
  void Instant(const api::Instant& v);

  // Presence classes: a nullable key is always written (null when unset),
  // an optional key is left out when unset.
  template <typename T>
  void Nullable(std::string_view key, const std::optional<T>& v) {
    Key(key);
    if (v) {
      Value(*v);
    } else {
      Null();
    }
  }
  template <typename T>
  void Optional(std::string_view key, const std::optional<T>& v) {
    if (!v) return;
    Key(key);
    Value(*v);
  }
  template <typename T>
  void Field(std::string_view key, const T& v) {
    Key(key);
    Value(v);
  }

  void Value(const std::string& v) { String(v); }
  void Value(std::string_view v) { String(v); }
  void Value(int64_t v) { Int(v); }
  void Value(int32_t v) { Int(v); }
  void Value(bool v) { Bool(v); }
  void Value(const api::Uuid& v) { Uuid(v); }
  void Value(const api::Instant& v) { Instant(v); }

  // From now on, each time the text written so far reaches piece_bytes it
  // is handed to the sink and the writer goes on with an empty buffer, so a
  // long answer leaves in pieces and is never held whole. A failing sink is
  // the writer's failure; nothing more is handed to it.
  using Sink = std::function<Status(std::string piece)>;
  void StreamTo(Sink sink, size_t piece_bytes);

  // Room for this many bytes of text, taken at once instead of by growing.
  void Reserve(size_t bytes) { out_.reserve(bytes); }

  // The text (what the sink has not taken), or the first failure.
  Result<std::string> Finish() &&;
  // The same ended by a line feed, as an answer's body ends.
  Result<std::string> FinishLine() &&;

 private:
  void Separate();
  void MaybeHandOver();

  std::string out_;
  bool first_ = true;  // no value yet at the current nesting level
  bool after_key_ = false;
  std::optional<Error> error_;
  Sink sink_;
  size_t piece_bytes_ = 0;
};

}  // namespace steerd::api
