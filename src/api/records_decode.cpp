/*
 * Decodes JSON request bodies into the API's request records. Each DecodeJson overload lists its
 * record's fields as setters bound to the output, and DecodeObject parses the body into a Value
 * tree and applies the members to those setters in input order. Builder fills the tree from the
 * parser's events, keeping duplicate members so that the last one wins. Unknown members are
 * ignored and absent ones leave their field as it was, so the caller should pass a fresh record
 * and check for required values itself. On failure, fields set before the bad member keep their
 * new values.
 */
#include <fmt/format.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "api/records_json.h"
#include "core/utf8.h"
#include "http/headers.h"

namespace steerd::api {
namespace {

// A parsed JSON value that keeps every object member in input order,
// duplicates included, and tells integers from numbers with a fraction.
struct Value {
  // The kind tells which member holds the data: kInt uses i, kUint uses u, kFloat and kString
  // share s, kArray uses items and kObject uses members.
  enum Kind { kNull, kBool, kInt, kUint, kFloat, kString, kArray, kObject };

  Value() = default;
  // Declaring the moves rules out copies, so a tree has one owner and is handed on by std::move.
  Value(Value&&) = default;
  Value& operator=(Value&&) = default;
  // Frees nested values from a list of its own rather than by recursion.
  ~Value() {
    // Leaves and values already emptied by take stop here, which is what keeps the destructor from
    // recursing.
    if (items.empty() && members.empty()) return;
    std::vector<Value> pending;
    auto take = [&pending](Value& v) {
      for (auto& item : v.items) pending.push_back(std::move(item));
      for (auto& member : v.members) pending.push_back(std::move(member.second));
      v.items.clear();
      v.members.clear();
    };
    take(*this);
    while (!pending.empty()) {
      // Moved out of the list before take runs, because take appends to pending and may reallocate
      // it under a reference.
      Value v = std::move(pending.back());
      pending.pop_back();
      take(v);
    }
  }

  Kind kind = kNull;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  std::string s;
  std::vector<Value> items;
  std::vector<std::pair<std::string, Value>> members;
};

const char* KindName(Value::Kind k) {
  switch (k) {
    case Value::kNull:
      return "null";
    case Value::kBool:
      return "bool";
    case Value::kInt:
    case Value::kUint:
    case Value::kFloat:
      return "number";
    case Value::kString:
      return "string";
    case Value::kArray:
      return "array";
    case Value::kObject:
      return "object";
  }
  return "value";
}

// No request body of ours nests nearly this deep; deeper ones are refused
// before they cost stack anywhere.
constexpr size_t kMaxJsonDepth = 128;

// Receives the parser's events and builds the tree under root. Returning false from an event stops
// the parse, with the reason left in error_ where there is one.
class Builder : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return Put(Value{}); }
  bool boolean(bool v) override {
    Value x;
    x.kind = Value::kBool;
    x.b = v;
    return Put(std::move(x));
  }
  bool number_integer(number_integer_t v) override {
    Value x;
    x.kind = Value::kInt;
    x.i = v;
    return Put(std::move(x));
  }
  bool number_unsigned(number_unsigned_t v) override {
    Value x;
    x.kind = Value::kUint;
    x.u = v;
    return Put(std::move(x));
  }
  // The raw text is kept instead of the double. Integers too large for 64 bits also arrive here,
  // so they count as numbers with a fraction and Int32Field refuses them, as it does 1.0.
  bool number_float(number_float_t, const string_t& raw) override {
    Value x;
    x.kind = Value::kFloat;
    x.s = raw;
    return Put(std::move(x));
  }
  bool string(string_t& v) override {
    if (v.find('\0') != std::string::npos) {
      error_ = "text holds a NUL character, which cannot be stored";
      return false;
    }
    Value x;
    x.kind = Value::kString;
    x.s = std::move(v);
    return Put(std::move(x));
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override {
    Value x;
    x.kind = Value::kObject;
    return Open(std::move(x));
  }
  bool key(string_t& k) override {
    // Adds the member with a null placeholder; the value event that follows overwrites it through
    // Slot.
    stack_.back()->members.emplace_back(std::move(k), Value{});
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    Value x;
    x.kind = Value::kArray;
    return Open(std::move(x));
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    error_ = ex.what();
    return false;
  }

  Value root;
  std::string error_;

 private:
  // Finds where the next value belongs: the root when nothing is open, a new element at the end of
  // an open array, or the placeholder that key just added to an open object.
  Value* Slot() {
    if (stack_.empty()) return &root;
    Value* top = stack_.back();
    if (top->kind == Value::kArray) {
      top->items.emplace_back();
      return &top->items.back();
    }
    return &top->members.back().second;
  }
  bool Put(Value v) {
    *Slot() = std::move(v);
    return true;
  }
  bool Open(Value v) {
    // Checked before Slot adds anything: 128 containers may be open at once, and the 129th is
    // refused.
    if (stack_.size() >= kMaxJsonDepth) {
      error_ = fmt::format("JSON nested deeper than {} levels", kMaxJsonDepth);
      return false;
    }
    Value* slot = Slot();
    *slot = std::move(v);
    stack_.push_back(slot);
    return true;
  }
  // The open containers, outermost first, as pointers into the tree. They stay valid because only
  // the innermost container grows; a parent's vector gets its next element after the child has
  // been popped.
  std::vector<Value*> stack_;
};

Result<Value> ParseFirstValue(std::string_view body) {
  // An empty body or one of JSON whitespace alone is an error, unlike a body of null, which
  // DecodeObject accepts.
  size_t start = body.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return Fail("EOF");
  Builder b;
  // Invalid UTF-8 becomes U+FFFD before parsing, so texts keep their shape.
  std::string clean = ValidUtf8(body.substr(start));
  // Not strict: reading ends after the first complete value.
  bool ok = nlohmann::json::sax_parse(clean, &b, nlohmann::json::input_format_t::json, false);
  if (!ok) return Fail(b.error_.empty() ? std::string("invalid JSON") : b.error_);
  return std::move(b.root);
}

struct Field {
  std::string_view key;
  // Sets the field from a non-null value; fails on a value of the wrong type.
  std::function<Status(const Value&)> set;
  // Leaves the field unset (a null).
  std::function<void()> reset;
};

// Names the kind found and the place it was meant for, for example "cannot decode number into
// TenantSqlRequest.maxRows of type int32".
Error TypeError(std::string_view record, std::string_view key, const Value& v,
                std::string_view want) {
  return Error(
      fmt::format("cannot decode {} into {}.{} of type {}", KindName(v.kind), record, key, want));
}

Status DecodeObject(std::string_view body, std::string_view record, std::vector<Field> fields) {
  auto root = ParseFirstValue(body);
  if (!root) return Fail(root.error());
  // A body of null succeeds and changes nothing in the record, just as {} does.
  if (root->kind == Value::kNull) return {};
  if (root->kind != Value::kObject) {
    return Fail(fmt::format("cannot decode {} into {}", KindName(root->kind), record));
  }
  // Members are applied in order, so {"slug":"a","slug":"b"} ends with b, and a later null resets
  // what an earlier member set.
  for (const auto& [key, value] : root->members) {
    const Field* hit = nullptr;
    for (const auto& f : fields) {
      if (f.key == key) {
        hit = &f;
        break;
      }
    }
    if (!hit) {
      // Only when no key matches exactly is case ignored, so "SLUG" still sets slug. Both
      // spellings in one body hit the same field, and the later one wins.
      for (const auto& f : fields) {
        if (http::EqualFold(f.key, key)) {
          hit = &f;
          break;
        }
      }
    }
    if (!hit) continue;
    if (value.kind == Value::kNull) {
      hit->reset();
      continue;
    }
    if (auto st = hit->set(value); !st) return st;
  }
  return {};
}

// Field builders, one per field type.

Field TextField(std::string_view record, std::string_view key, std::string* dst) {
  return {key,
          [=](const Value& v) -> Status {
            if (v.kind != Value::kString) return Fail(TypeError(record, key, v, "string"));
            *dst = v.s;
            return {};
          },
          [=] { dst->clear(); }};
}

Field OptTextField(std::string_view record, std::string_view key, std::optional<std::string>* dst) {
  return {key,
          [=](const Value& v) -> Status {
            if (v.kind != Value::kString) return Fail(TypeError(record, key, v, "string"));
            *dst = v.s;
            return {};
          },
          [=] { dst->reset(); }};
}

Field BoolField(std::string_view record, std::string_view key, std::optional<bool>* dst) {
  return {key,
          [=](const Value& v) -> Status {
            if (v.kind != Value::kBool) return Fail(TypeError(record, key, v, "bool"));
            *dst = v.b;
            return {};
          },
          [=] { dst->reset(); }};
}

Field Int32Field(std::string_view record, std::string_view key, std::optional<int32_t>* dst) {
  return {key,
          [=](const Value& v) -> Status {
            // The parser reports non-negative integers as unsigned and negative ones as signed, so
            // both kinds are checked: 2147483647 fits, 2147483648 does not, and -5 comes through
            // the signed branch.
            bool fits = (v.kind == Value::kInt && v.i >= INT32_MIN && v.i <= INT32_MAX) ||
                        (v.kind == Value::kUint && v.u <= INT32_MAX);
            if (!fits) return Fail(TypeError(record, key, v, "int32"));
            *dst = static_cast<int32_t>(v.kind == Value::kInt ? v.i : static_cast<int64_t>(v.u));
            return {};
          },
          [=] { dst->reset(); }};
}

Field UuidField(std::string_view record, std::string_view key, std::optional<Uuid>* dst) {
  return {key,
          [=](const Value& v) -> Status {
            if (v.kind != Value::kString) return Fail(TypeError(record, key, v, "UUID"));
            auto id = ParseUuid(v.s);
            // The parse error is wrapped with the field's place, such as
            // CreateNodeRequest.jumpNodeId, since it does not come from TypeError.
            if (!id) return Wrap(id.error(), fmt::format("{}.{}", record, key));
            *dst = *id;
            return {};
          },
          [=] { dst->reset(); }};
}

Field TextListField(std::string_view record, std::string_view key, std::vector<std::string>* dst) {
  return {key,
          [=](const Value& v) -> Status {
            if (v.kind != Value::kArray) return Fail(TypeError(record, key, v, "[]string"));
            // Collected aside first, so a bad element leaves the destination list untouched.
            std::vector<std::string> out;
            for (const auto& item : v.items) {
              // A null element becomes an empty text and keeps its position: ["a",null] gives two
              // entries, the second empty.
              if (item.kind == Value::kNull) {
                out.emplace_back();
              } else if (item.kind == Value::kString) {
                out.push_back(item.s);
              } else {
                // Reports the element's kind, not the array's.
                return Fail(TypeError(record, key, item, "string"));
              }
            }
            *dst = std::move(out);
            return {};
          },
          [=] { dst->clear(); }};
}

}  // namespace

// No field is required here: a body without slug decodes well and leaves slug empty.
Status DecodeJson(std::string_view body, CreateTenantRequest* out) {
  constexpr std::string_view r = "CreateTenantRequest";
  return DecodeObject(body, r,
                      {TextField(r, "displayName", &out->display_name),
                       OptTextField(r, "hostingKind", &out->hosting_kind),
                       TextField(r, "signupAdminEmail", &out->signup_admin_email),
                       TextField(r, "slug", &out->slug)});
}

// An explicit null and an absent member both leave these fields unset in a fresh record, so a
// caller cannot tell them apart.
Status DecodeJson(std::string_view body, UpdateTenantRequest* out) {
  constexpr std::string_view r = "UpdateTenantRequest";
  return DecodeObject(body, r,
                      {OptTextField(r, "displayName", &out->display_name),
                       OptTextField(r, "hostingKind", &out->hosting_kind)});
}

Status DecodeJson(std::string_view body, SetImagePinRequest* out) {
  constexpr std::string_view r = "SetImagePinRequest";
  return DecodeObject(body, r, {OptTextField(r, "image", &out->image)});
}

Status DecodeJson(std::string_view body, AllocateMailRequest* out) {
  constexpr std::string_view r = "AllocateMailRequest";
  return DecodeObject(body, r,
                      {OptTextField(r, "forwardTo", &out->forward_to),
                       BoolField(r, "ingestEnabled", &out->ingest_enabled)});
}

Status DecodeJson(std::string_view body, UpdateMailRequest* out) {
  constexpr std::string_view r = "UpdateMailRequest";
  return DecodeObject(body, r,
                      {OptTextField(r, "forwardTo", &out->forward_to),
                       BoolField(r, "ingestEnabled", &out->ingest_enabled),
                       OptTextField(r, "status", &out->status)});
}

// The limits on maxRows here are those of int32 alone; zero and negative numbers pass through to
// the caller.
Status DecodeJson(std::string_view body, TenantSqlRequest* out) {
  constexpr std::string_view r = "TenantSqlRequest";
  return DecodeObject(body, r,
                      {Int32Field(r, "maxRows", &out->max_rows), TextField(r, "sql", &out->sql),
                       BoolField(r, "write", &out->write)});
}

Status DecodeJson(std::string_view body, CreateReleaseRequest* out) {
  constexpr std::string_view r = "CreateReleaseRequest";
  return DecodeObject(
      body, r, {TextField(r, "channel", &out->channel), TextField(r, "imageRef", &out->image_ref)});
}

Status DecodeJson(std::string_view body, UpsertPreviewRequest* out) {
  constexpr std::string_view r = "UpsertPreviewRequest";
  return DecodeObject(
      body, r, {TextField(r, "branch", &out->branch), OptTextField(r, "image", &out->image)});
}

Status DecodeJson(std::string_view body, DeletePreviewRequest* out) {
  constexpr std::string_view r = "DeletePreviewRequest";
  return DecodeObject(body, r, {TextField(r, "branch", &out->branch)});
}

// The record keeps sshPort and jumpNodeId unset when absent, whereas missing roles give an empty
// list.
Status DecodeJson(std::string_view body, CreateNodeRequest* out) {
  constexpr std::string_view r = "CreateNodeRequest";
  return DecodeObject(
      body, r,
      {TextField(r, "address", &out->address), UuidField(r, "jumpNodeId", &out->jump_node_id),
       TextField(r, "name", &out->name), TextListField(r, "roles", &out->roles),
       Int32Field(r, "sshPort", &out->ssh_port), TextField(r, "sshUser", &out->ssh_user)});
}

Status DecodeJson(std::string_view body, SetNodeJumpHostRequest* out) {
  constexpr std::string_view r = "SetNodeJumpHostRequest";
  return DecodeObject(body, r, {UuidField(r, "jumpNodeId", &out->jump_node_id)});
}

Status DecodeJson(std::string_view body, ReportSelfVersionJSONRequestBody* out) {
  constexpr std::string_view r = "ReportSelfVersionJSONRequestBody";
  return DecodeObject(
      body, r, {OptTextField(r, "channel", &out->channel), TextField(r, "version", &out->version)});
}

}  // namespace steerd::api
