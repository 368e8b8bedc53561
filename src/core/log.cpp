/*
 * Formats a log line and hands it to the installed sink or, without one, to standard error. One
 * mutex guards both the sink and the writing, so replacing the sink waits for a line in progress.
 */
#include "core/log.h"

#include <unistd.h>

#include <ctime>
#include <mutex>

namespace steerd::inline core {
namespace {

// A function-local static is ready on first use, even when another file logs during its static
// initialisation.
std::mutex& LogMutex() {
  static std::mutex mu;
  return mu;
}

std::function<void(std::string_view)>& Sink() {
  static std::function<void(std::string_view)> sink;
  return sink;
}

}  // namespace

std::string LogPrefix() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[32];
  size_t n = std::strftime(buf, sizeof(buf), "%Y/%m/%d %H:%M:%S ", &local);
  return std::string(buf, n);
}

void LogLine(std::string_view message) {
  std::string line = LogPrefix();
  line += message;
  std::lock_guard lock(LogMutex());
  if (auto& sink = Sink()) {
    // Runs with the mutex held, so a sink must not call LogLine or SetLogSink itself.
    sink(line);
    return;
  }
  line += '\n';
  // One write per line keeps lines whole even when other processes share
  // the descriptor.
  const char* p = line.data();
  size_t left = line.size();
  // A write may take only part of the line; the next pass continues after it.
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void SetLogSink(std::function<void(std::string_view line)> sink) {
  std::lock_guard lock(LogMutex());
  Sink() = std::move(sink);
}

}  // namespace steerd::core
