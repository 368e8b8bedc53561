#pragma once

// Writes ZIP files for tests, members in the order given, so tests can build
// well-formed tenant archives and every kind of malformed one.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace steerd::backuptest {

struct Member {
  std::string name;
  std::string bytes;
};

void WriteZip(const std::string& path, const std::vector<Member>& members);

// A deflated member whose headers may declare a size other than the true
// one, as a zip bomb's do.
struct DeflatedMember {
  std::string name;
  std::string bytes;
  std::optional<uint32_t> declared_size;  // the true size when empty
};
// Written by hand rather than by a ZIP library, so the headers say exactly
// what the test wants them to say.
void WriteDeflatedZip(const std::string& path, const std::vector<DeflatedMember>& members);

// A manifest that passes every check, with the given ledger top and years.
std::string GoodManifest(int64_t erasure_max_seq = 2, int retention_years = 10);
// A ledger whose items carry the given sequences.
std::string Ledger(const std::vector<int64_t>& seqs);

// A restorable archive: manifest, ledger ending at 2, then a db.dump payload
// of dump_bytes pseudo-random bytes (stored, so its size is the file's size).
void WriteTenantArchive(const std::string& path, int64_t dump_bytes = 4096);

}  // namespace steerd::backuptest
