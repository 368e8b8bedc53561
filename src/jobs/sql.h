#pragma once

// Private to the jobs module: names shared by its statements.

#include <string_view>

namespace steerd::jobs {

// The notification channel on which inserts wake the fetchers; the payload is
// the queue name.
inline constexpr std::string_view kInsertChannel = "steerd_job_insert";

}  // namespace steerd::jobs
