#pragma once

// The stand-in tenant daemon's admin API as the control plane uses it: its
// data taken as a tenant archive, an archive loaded in its place, its
// erasure ledger, and ledgers replayed onto it.
//
// The data is a directory: the read API's fixture tree under v1/, the
// erasure ledger in erasures.json and the record of replayed ledgers in
// replays.json. The archive carries all of it in its db.dump payload, so a
// replay travels with the data into every later backup and restore.
//
//   GET  /v1/admin/backup            the data as a tenant archive (zip)
//   POST /v1/admin/restore           loads an archive; the restore report
//   GET  /v1/admin/erasures          the ledger
//   POST /v1/admin/erasures/replay   records the ledger sent
//   GET  /standin/admin              read-only: the ledger and the replays
//
// With a database it keeps there the tables of the tenant's schema that the
// control plane itself reads and writes (the import bookkeeping), created at
// start and after every restore, as the tenant daemon's migrations would.
//
// Every admin call wants the control plane's service token signed with the
// tenant's access signing key; without a key every call is refused.

#include <mutex>
#include <string>

#include "core/error.h"
#include "http/message.h"

namespace steerd::standin {

class Admin {
 public:
  // dir: the data directory, created when missing; key_hex: the tenant's
  // access signing key; database: the tenant database's connection URL,
  // empty for none.
  Admin(std::string dir, std::string key_hex, std::string database = "");

  // Creates the tables the control plane relies on when they are missing.
  Status Migrate();

  // Answers the request when it is one of the admin API's; false otherwise.
  bool Serve(http::ResponseWriter& w, http::Request& r);

 private:
  void Backup(http::ResponseWriter& w);
  void Restore(http::ResponseWriter& w, http::Request& r);
  void Replay(http::ResponseWriter& w, http::Request& r);
  void Show(http::ResponseWriter& w);

  std::string dir_;
  std::string key_hex_;
  std::string database_;
  // One admin call at a time: a restore swaps the whole directory.
  std::mutex mu_;
};

}  // namespace steerd::standin
