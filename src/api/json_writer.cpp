/*
 * Builds JSON text in one buffer; each key or value places the comma before itself through
 * Separate, steered by first_ and after_key_. With a sink set, strings and container ends hand the
 * buffer over once it is long enough, and Finish returns the rest. Begin and End calls have to be
 * paired by the caller.
 */
#include "api/json_writer.h"

#include <charconv>

namespace steerd::api {

void JsonWriter::StreamTo(Sink sink, size_t piece_bytes) {
  sink_ = std::move(sink);
  piece_bytes_ = piece_bytes;
}

// Called where a value or a container has just ended.
void JsonWriter::MaybeHandOver() {
  if (!sink_ || out_.size() < piece_bytes_) return;
  if (error_) {
    // After a failure the text is dropped, so a long answer does not pile up.
    out_.clear();
    return;
  }
  std::string piece;
  piece.swap(out_);
  if (auto st = sink_(std::move(piece)); !st) error_ = st.error();
}

void JsonWriter::Separate() {
  // Key has already placed the comma for the pair, so its value takes none.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_) out_.push_back(',');
  first_ = false;
}

void JsonWriter::BeginObject() {
  Separate();
  out_.push_back('{');
  first_ = true;
}

void JsonWriter::EndObject() {
  out_.push_back('}');
  // The closed object is itself a value of the enclosing level, so a sibling needs a comma.
  first_ = false;
  MaybeHandOver();
}

void JsonWriter::BeginArray() {
  Separate();
  out_.push_back('[');
  first_ = true;
}

void JsonWriter::EndArray() {
  out_.push_back(']');
  first_ = false;
  MaybeHandOver();
}

void JsonWriter::Key(std::string_view key) {
  Separate();
  AppendJsonString(out_, key);
  out_.push_back(':');
  after_key_ = true;
}

void JsonWriter::String(std::string_view v) {
  Separate();
  AppendJsonString(out_, v);
  MaybeHandOver();
}

void JsonWriter::Int(int64_t v) {
  Separate();
  char digits[24];
  auto end = std::to_chars(digits, digits + sizeof digits, v).ptr;
  out_.append(digits, end);
}

void JsonWriter::Bool(bool v) {
  Separate();
  out_ += v ? "true" : "false";
}

void JsonWriter::Null() {
  Separate();
  out_ += "null";
}

void JsonWriter::Uuid(const api::Uuid& v) {
  Separate();
  out_.push_back('"');
  v.AppendTo(out_);
  out_.push_back('"');
}

void JsonWriter::Instant(const api::Instant& v) {
  auto text = FormatInstant(v);
  if (!text) {
    if (!error_) error_ = text.error().Wrap("encoding instant");
    // Null calls Separate itself; calling it earlier here would write the comma twice.
    Null();
    return;
  }
  Separate();
  out_.push_back('"');
  out_ += *text;
  out_.push_back('"');
}

Result<std::string> JsonWriter::Finish() && {
  if (error_) return Fail(*error_);
  return std::move(out_);
}

Result<std::string> JsonWriter::FinishLine() && {
  if (error_) return Fail(*error_);
  out_.push_back('\n');
  return std::move(out_);
}

}  // namespace steerd::api
