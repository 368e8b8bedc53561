#pragma once

#include <string_view>
#include <vector>

namespace steerd::dbx {

// One migration file as carried inside the program.
struct SchemaFile {
  std::string_view name;  // "0001_control.sql"
  std::string_view text;
};

// The migration files of one database: a read-only file set, in name order.
struct Schema {
  std::vector<SchemaFile> files;
};

// The control database's migrations, built into the program from the
// repository's migrations/*.sql at build time.
const Schema& ControlSchema();

}  // namespace steerd::dbx
