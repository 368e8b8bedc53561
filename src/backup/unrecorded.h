#pragma once

// The ends of backups the control database did not take. A run that ends
// while the database is away has stored its snapshot (or failed) all the
// same; its row, left "running", would hide that from the control plane for
// the life of the process. Such ends are written again every second, oldest
// first, until they land or the service stops, as the job queue does with
// the ends of its jobs.

#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "core/context.h"
#include "core/error.h"
#include "db/queries.h"

namespace steerd::backup {

class UnrecordedEnds {
 public:
  // Writes stop once stop is done, after a last try.
  UnrecordedEnds(db::Queries store, Context stop);
  ~UnrecordedEnds();
  UnrecordedEnds(const UnrecordedEnds&) = delete;
  UnrecordedEnds& operator=(const UnrecordedEnds&) = delete;

  // Writes the end of the tenant's backup now; when the database does not
  // take it, keeps it to be written again and answers why. An ok end that
  // lands also stamps the tenant's storage row with its finish.
  Status Record(const std::string& tenant_id, const db::FinishBackupParams& end);

  // How many ends wait to be written.
  size_t Waiting();

 private:
  struct End {
    std::string tenant_id;
    db::FinishBackupParams params;
  };

  Status Write(const Context& ctx, const End& end);
  // Writes the kept ends, oldest first, until one still fails: the database
  // is most likely away for the others too.
  void WriteKept(const Context& ctx);
  void Loop();

  db::Queries store_;
  Context stop_;
  std::mutex mu_;
  std::deque<End> kept_;
  std::thread writer_;  // started with the first kept end
};

}  // namespace steerd::backup
