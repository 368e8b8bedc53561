#pragma once

// The ends of backups the control database did not take. A run that ends
// while the database is away has stored its snapshot (or failed) all the
// same; its row, left "running", would hide that from the control plane for
// the life of the process. Such ends are written again every second until
// they land or the service stops, as the job queue does with the ends of its
// jobs, each on its own: one the database keeps refusing holds up no other.
// Only a failure that may pass (the database away, busy or shutting down) is
// tried again; an end the database refuses for good closes its row as
// failed, saying so.

#include <list>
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

  // Writes the end of the tenant's backup now, its error made valid text. An
  // end is written only over a row still running (one closed or gone
  // meanwhile is left as it is, and the answer is kNoRows); an ok end that
  // lands also stamps the tenant's storage row with its finish, which never
  // moves back. When the database does not take the end, answers why, and
  // keeps the end to be written again if the failure may pass, else closes
  // the row as failed with the database's reason.
  Status Record(const std::string& tenant_id, db::FinishBackupParams end);

  // How many ends wait to be written.
  size_t Waiting();

 private:
  struct End {
    std::string tenant_id;
    db::FinishBackupParams params;
    bool closing = false;  // the row closed as failed after a refusal
  };
  // What one try at an end leaves to do.
  struct Tried {
    Status status;      // the first failure, when there was one
    bool keep = false;  // the end (or the closing that replaced it) is tried again
  };

  Status Write(const Context& ctx, const End& end);
  Tried Try(const Context& ctx, End& end);
  // Tries every kept end once.
  void WriteKept(const Context& ctx);
  void Loop();

  db::Queries store_;
  Context stop_;
  std::mutex mu_;
  std::list<End> kept_;
  std::thread writer_;  // started with the first kept end
};

}  // namespace steerd::backup
