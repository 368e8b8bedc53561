#pragma once

// The tables of a live tenant database that a drill's walk reads: who can
// be walked as, and what changed after a dump.

#include <string_view>

namespace steerd::backuptest {

inline constexpr std::string_view kLiveTenantSchema = R"(
CREATE TABLE employee (id uuid PRIMARY KEY, claims text[], created_at timestamptz NOT NULL,
                       deleted_at timestamptz);
CREATE TABLE employment_period (employee_id uuid NOT NULL, starts_on date NOT NULL,
                                ends_on date);
CREATE TABLE audit_log (seq bigint PRIMARY KEY, table_name text NOT NULL, row_id text NOT NULL);
)";

}  // namespace steerd::backuptest
