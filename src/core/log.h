#pragma once

#include <fmt/core.h>

#include <functional>
#include <string>
#include <string_view>

namespace steerd::inline core {

// The process logger: one line per event on standard error, each prefixed
// with the local date and time ("2006/01/02 15:04:05 "). Lines from many
// threads never interleave.
void LogLine(std::string_view message);

template <typename... Args>
void Logf(fmt::format_string<Args...> format, Args&&... args) {
  LogLine(fmt::format(format, std::forward<Args>(args)...));
}

// Sends whole lines (prefix included, no trailing newline) to the given sink
// instead of standard error; an empty function restores standard error.
// Meant for tests and for start-up before the real writer is in place.
void SetLogSink(std::function<void(std::string_view line)> sink);

// The "2006/01/02 15:04:05 " prefix for the current local time.
std::string LogPrefix();

}  // namespace steerd::core
