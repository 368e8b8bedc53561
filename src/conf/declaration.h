#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "core/duration.h"

namespace steerd::conf {

// The five value types a configuration key can have.
enum class ValueType {
  kText,          // std::string
  kBool,          // bool
  kWhole,         // int64_t
  kDuration,      // Duration
  kOptionalBool,  // std::optional<bool>: absent, true or false
  kUnsupported,   // anything else; refused when the schema is derived
};

using TextMap = std::map<std::string, std::string>;

// The attributes of a declared field. An absent attribute is nullopt; an
// attribute written empty is present.
struct Attrs {
  std::optional<std::string> ini;     // the name in the file
  std::optional<std::string> flag;    // the command-line flag that may override it
  std::optional<std::string> def;     // the default, as written in the file
  std::optional<std::string> usage;   // the flag's help text
  std::optional<std::string> secret;  // the environment variable supplying it
  std::optional<std::string> env;     // retired; its presence is a declaration fault
};

template <typename V>
constexpr ValueType TypeOf() {
  if constexpr (std::is_same_v<V, std::string>)
    return ValueType::kText;
  else if constexpr (std::is_same_v<V, bool>)
    return ValueType::kBool;
  else if constexpr (std::is_same_v<V, int64_t>)
    return ValueType::kWhole;
  else if constexpr (std::is_same_v<V, Duration>)
    return ValueType::kDuration;
  else if constexpr (std::is_same_v<V, std::optional<bool>>)
    return ValueType::kOptionalBool;
  else
    return ValueType::kUnsupported;
}

template <typename V>
std::string TypeName() {
  if constexpr (std::is_same_v<V, std::string>)
    return "string";
  else if constexpr (std::is_same_v<V, bool>)
    return "bool";
  else if constexpr (std::is_same_v<V, int64_t>)
    return "int64";
  else if constexpr (std::is_same_v<V, int>)
    return "int";
  else if constexpr (std::is_same_v<V, double>)
    return "float64";
  else if constexpr (std::is_same_v<V, Duration>)
    return "Duration";
  else if constexpr (std::is_same_v<V, std::optional<bool>>)
    return "optional bool";
  else if constexpr (std::is_same_v<V, TextMap>)
    return "map[string]string";
  else
    return typeid(V).name();
}

// One key of a section: its declared field name, attributes and type, and
// how to reach its value inside a section object.
struct KeyDecl {
  std::string field;
  Attrs attrs;
  ValueType type = ValueType::kUnsupported;
  std::string type_name;
  std::function<void*(void* section)> ref;
};

enum class FieldKind { kSection, kMap, kOther };

// One top-level field of the record.
struct FieldDecl {
  FieldKind kind = FieldKind::kOther;
  std::string field;
  Attrs attrs;
  std::string type_name;
  std::function<void*(void* record)> ref;
  std::vector<KeyDecl> keys;  // sections only
};

// The declaration of a record without its type: what the binder works on.
struct RecordDecl {
  std::string type_name;
  bool is_record = true;
  std::vector<FieldDecl> fields;
};

// The declaration of a configuration record T: sections of keys, free
// sections and environment maps, in the order the binder walks them.
// Mistakes in a declaration are found when the schema is derived, with the
// binder's "conf: ..." messages.
template <typename T>
class Declaration {
 public:
  explicit Declaration(std::string type_name) {
    raw_.type_name = std::move(type_name);
    raw_.is_record = std::is_class_v<T>;
  }

  // Adds keys to one declared section.
  template <typename S>
  class SectionKeys {
   public:
    SectionKeys(Declaration* d, size_t index) : d_(d), index_(index) {}

    template <typename V>
    SectionKeys& Key(std::string field, V S::*member, Attrs attrs) {
      KeyDecl k{std::move(field), std::move(attrs), TypeOf<V>(), TypeName<V>(),
                [member](void* s) -> void* { return &(static_cast<S*>(s)->*member); }};
      d_->raw_.fields[index_].keys.push_back(std::move(k));
      return *this;
    }

   private:
    Declaration* d_;
    size_t index_;
  };

  // U is T; naming it apart keeps Declaration<int> well-formed, so that a
  // non-record can be declared and refused.
  template <typename S, typename U = T>
  SectionKeys<S> Section(std::string field, S U::*member, Attrs attrs) {
    FieldDecl f{std::is_class_v<S> ? FieldKind::kSection : FieldKind::kOther,
                std::move(field),
                std::move(attrs),
                TypeName<S>(),
                [member](void* r) -> void* { return &(static_cast<U*>(r)->*member); },
                {}};
    raw_.fields.push_back(std::move(f));
    return SectionKeys<S>(this, raw_.fields.size() - 1);
  }

  // A text-to-text map: a free section with `ini`, an environment map with
  // `secret` ending in '*'.
  template <typename M, typename U = T>
  void Map(std::string field, M U::*member, Attrs attrs) {
    FieldDecl f{std::is_same_v<M, TextMap> ? FieldKind::kMap : FieldKind::kOther,
                std::move(field),
                std::move(attrs),
                TypeName<M>(),
                [member](void* r) -> void* { return &(static_cast<U*>(r)->*member); },
                {}};
    raw_.fields.push_back(std::move(f));
  }

  const RecordDecl& Raw() const { return raw_; }

 private:
  RecordDecl raw_;
};

}  // namespace steerd::conf
