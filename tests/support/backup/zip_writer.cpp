#include "support/backup/zip_writer.h"

#include <archive.h>
#include <archive_entry.h>

#include <cstring>
#include <random>
#include <stdexcept>

namespace steerd::backuptest {
namespace {

void Check(archive* a, int rc) {
  if (rc < ARCHIVE_WARN) throw std::runtime_error(archive_error_string(a));
}

// Writes members; the last one may instead be a generated payload of
// `generated` bytes, written in blocks so a large archive is never in memory.
void Write(const std::string& path, const std::vector<Member>& members,
           const std::string& generated_name, int64_t generated) {
  archive* a = archive_write_new();
  Check(a, archive_write_set_format_zip(a));
  // Stored members keep the payload's size and the timing honest.
  Check(a, archive_write_set_options(a, "zip:compression=store"));
  Check(a, archive_write_open_filename(a, path.c_str()));
  auto header = [&](const std::string& name, int64_t size) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_size(e, static_cast<la_int64_t>(size));
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0600);
    Check(a, archive_write_header(a, e));
    archive_entry_free(e);
  };
  for (const auto& m : members) {
    header(m.name, static_cast<int64_t>(m.bytes.size()));
    if (!m.bytes.empty()) archive_write_data(a, m.bytes.data(), m.bytes.size());
  }
  if (!generated_name.empty()) {
    header(generated_name, generated);
    std::mt19937_64 rng(42);
    std::string block(1 << 20, '\0');
    for (int64_t left = generated; left > 0;) {
      for (size_t i = 0; i + 8 <= block.size(); i += 8) {
        uint64_t x = rng();
        std::memcpy(block.data() + i, &x, 8);
      }
      auto n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(block.size())));
      archive_write_data(a, block.data(), n);
      left -= static_cast<int64_t>(n);
    }
  }
  Check(a, archive_write_close(a));
  archive_write_free(a);
}

}  // namespace

void WriteZip(const std::string& path, const std::vector<Member>& members) {
  Write(path, members, "", 0);
}

std::string GoodManifest(int64_t erasure_max_seq, int retention_years) {
  return "{\"format_version\":1,\"tenant_slug\":\"acme\",\"created_at\":1700000000000,"
         "\"goose_version\":42,\"pg_major\":15,\"payloads\":[\"db.dump\",\"blobs\"],"
         "\"binary_version\":\"v1.2.3\",\"table_counts\":{\"employee\":3},"
         "\"sequences\":{\"audit_seq\":9},\"audit_max_seq\":9,\"active_employees\":3,"
         "\"issued_documents\":5,\"blobs_referenced\":4,\"blobs_missing\":0,"
         "\"secret_key_fingerprint\":\"ab:cd\",\"erasure_max_seq\":" +
         std::to_string(erasure_max_seq) +
         ",\"retention_years\":" + std::to_string(retention_years) + "}";
}

std::string Ledger(const std::vector<int64_t>& seqs) {
  std::string out = "{\"items\": [";
  for (size_t i = 0; i < seqs.size(); ++i) {
    if (i > 0) out += ", ";
    out += "{\"seq\": " + std::to_string(seqs[i]) + ", \"table\": \"employee\"}";
  }
  return out + "]}\n";
}

void WriteTenantArchive(const std::string& path, int64_t dump_bytes) {
  Write(path, {{"manifest.json", GoodManifest()}, {"erasures.json", Ledger({1, 2})}}, "db.dump",
        dump_bytes);
}

}  // namespace steerd::backuptest
