#pragma once

// An archive download: a producer task writes the archive into an unbuffered
// pipe and the response reads it. The first bytes are awaited before any
// status is sent, so an early failure still becomes a proper problem answer.

#include <functional>
#include <memory>
#include <string>

#include "api/streams.h"
#include "core/error.h"

namespace steerd::handlers {

// Writes one chunk; blocks until the reader has taken all of it, and fails
// once the reader has gone.
using ChunkWriter = std::function<Status(std::string_view chunk)>;

// Starts produce on a task of its own and waits for its first bytes. The
// answer is the stream of the whole output, or the producer's failure (or
// an end-of-stream error when it ended without writing anything). Closing
// or dropping the stream stops the producer and waits for its task.
Result<std::shared_ptr<api::ByteStream>> StartArchiveStream(
    std::function<Status(const ChunkWriter& write)> produce);

}  // namespace steerd::handlers
