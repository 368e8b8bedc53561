#pragma once

// The body of a tenant's archive download: its spooled archive, which the
// server sends as its client takes it and as restic fills it.

#include <memory>

#include "backup/download.h"
#include "http/message.h"

namespace steerd::handlers {

std::shared_ptr<http::FileBody> ArchiveFile(std::shared_ptr<backup::SpooledArchive> archive);

}  // namespace steerd::handlers
