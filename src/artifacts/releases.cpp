/*
 * Lists and creates release records through the query object, keeping no state of its own.
 */
#include "artifacts/releases.h"

#include "core/id.h"

namespace steerd::artifacts {

Result<std::vector<db::Release>> Releases::List(const Context& ctx, int32_t limit, int32_t offset) {
  return q_.releases.ListReleases(ctx, db::ListReleasesParams{limit, offset});
}

// The id and creation time are set here, not by the caller. The result is the record that the
// query returns, or its error.
Result<db::Release> Releases::CreateDraft(const Context& ctx, const std::string& image_ref,
                                          const std::string& channel) {
  db::CreateReleaseParams p;
  p.ID = NewID();
  p.ImageRef = image_ref;
  p.Channel = channel;
  p.State = "draft";
  p.CreatedAt = NowMillis();
  return q_.releases.CreateRelease(ctx, p);
}

}  // namespace steerd::artifacts
