/*
 * Builds ZIP files for tests in two ways. Write uses libarchive with uncompressed members and can
 * add a large generated payload block by block; WriteZip and WriteTenantArchive go through it.
 * WriteDeflatedZip lays out the records by hand in memory, which lets a member declare a size
 * other than its real one. GoodManifest and Ledger produce the JSON texts that a tenant archive
 * holds.
 */
#include "support/backup/zip_writer.h"

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>

namespace steerd::backuptest {
namespace {

// libarchive's codes fall as they get worse, so warnings pass and only failed or fatal results
// throw.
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
  // The size goes into the entry before any data is written, so callers must know it in advance
  // and then write that many bytes.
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
    // The fixed seed gives the same payload on each run, and random bytes hardly compress, so the
    // size holds even if something later compresses the archive.
    std::mt19937_64 rng(42);
    std::string block(1 << 20, '\0');
    for (int64_t left = generated; left > 0;) {
      for (size_t i = 0; i + 8 <= block.size(); i += 8) {
        uint64_t x = rng();
        std::memcpy(block.data() + i, &x, 8);
      }
      // The last block is cut to what is left: 2.5 MiB is written as 1 MiB, 1 MiB and 0.5 MiB.
      auto n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(block.size())));
      archive_write_data(a, block.data(), n);
      left -= static_cast<int64_t>(n);
    }
  }
  // Closing writes the central directory, without which the file is no complete ZIP, so its result
  // is checked too.
  Check(a, archive_write_close(a));
  archive_write_free(a);
}

// zlib's own stream less its two-byte header and four-byte trailer: the
// bare deflate data a ZIP member holds.
std::string RawDeflate(const std::string& bytes) {
  // Starts as the worst-case size that the buffer needs; compress2 then overwrites it with the
  // length really used.
  uLongf n = compressBound(static_cast<uLong>(bytes.size()));
  std::string out(n, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &n,
                reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uLong>(bytes.size()),
                Z_BEST_COMPRESSION) != Z_OK) {
    throw std::runtime_error("compress2");
  }
  // With n at 20 this keeps 14 bytes, from offset 2 up to the four-byte trailer.
  return out.substr(2, n - 6);
}

// Appends the low bytes of v, least significant first, as ZIP requires: 0x1234 in 2 bytes becomes
// 34 12. Higher bytes are dropped.
void Le(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

void WriteDeflatedZip(const std::string& path, const std::vector<DeflatedMember>& members) {
  std::string file, directory;
  for (const auto& m : members) {
    const std::string data = RawDeflate(m.bytes);
    const uint32_t crc = static_cast<uint32_t>(crc32(
        0, reinterpret_cast<const Bytef*>(m.bytes.data()), static_cast<uInt>(m.bytes.size())));
    // A declared size replaces the real one in both headers, while the CRC and the compressed size
    // still describe the actual data, so a test can offer a reader a member whose size is wrong.
    const uint32_t size = m.declared_size.value_or(static_cast<uint32_t>(m.bytes.size()));
    // Taken before the local header is appended, because the directory entry must point at that
    // header's first byte.
    const auto offset = file.size();
    // These 26 bytes have the same order in the local header and the directory entry; sharing them
    // keeps the two in agreement.
    auto common = [&](std::string& out) {
      Le(out, 20, 2);  // version needed
      Le(out, 0, 2);   // flags
      Le(out, 8, 2);   // deflate
      Le(out, 0, 4);   // time and date
      Le(out, crc, 4);
      Le(out, data.size(), 4);
      Le(out, size, 4);
      Le(out, m.name.size(), 2);
      Le(out, 0, 2);  // extra
    };
    Le(file, 0x04034b50, 4);
    common(file);
    file += m.name;
    file += data;
    Le(directory, 0x02014b50, 4);
    Le(directory, 20, 2);  // made by
    common(directory);
    Le(directory, 0, 2);  // comment
    Le(directory, 0, 2);  // disk
    Le(directory, 0, 2);  // internal attributes
    Le(directory, 0, 4);  // external attributes
    Le(directory, offset, 4);
    directory += m.name;
  }
  // The directory's start, taken before it is appended. One member with a 1-byte name and 10 bytes
  // of data gives 30 + 1 + 10 = 41; the directory adds 47 and the end record 22, so the file has
  // 110 bytes.
  const auto at = file.size();
  file += directory;
  Le(file, 0x06054b50, 4);
  // Covers two 2-byte disk numbers, both zero for a single-file archive.
  Le(file, 0, 4);
  // The count is written twice, for this disk and for the whole archive.
  Le(file, members.size(), 2);
  Le(file, members.size(), 2);
  Le(file, directory.size(), 4);
  Le(file, at, 4);
  Le(file, 0, 2);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << file;
}

void WriteZip(const std::string& path, const std::vector<Member>& members) {
  Write(path, members, "", 0);
}

// Only the two arguments vary; the slug, counts and fingerprint are fixed, so tests that compare
// them depend on these literals.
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

// Items keep the order given, with no sorting or removal of duplicates; an empty list gives an
// empty items array.
std::string Ledger(const std::vector<int64_t>& seqs) {
  std::string out = "{\"items\": [";
  for (size_t i = 0; i < seqs.size(); ++i) {
    if (i > 0) out += ", ";
    out += "{\"seq\": " + std::to_string(seqs[i]) + ", \"table\": \"employee\"}";
  }
  return out + "]}\n";
}

void WriteTenantArchive(const std::string& path, int64_t dump_bytes) {
  // The dump comes last because Write puts the generated member after the others. With dump_bytes
  // at 0, db.dump is still present, but empty.
  Write(path, {{"manifest.json", GoodManifest()}, {"erasures.json", Ledger({1, 2})}}, "db.dump",
        dump_bytes);
}

}  // namespace steerd::backuptest
