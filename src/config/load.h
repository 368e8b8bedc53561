#pragma once

#include <string>

#include "conf/binder.h"
#include "config/file.h"

namespace steerd::config {

// The declaration of every section and key of the file.
const conf::Declaration<File>& FileDeclaration();

// Registers one flag per key that carries one. Call before parsing.
conf::Binder<File> Bind(conf::FlagSet& fs);

// Reads the file with secrets and defaults applied, without validating:
// start-up validates only after the command-line flags are laid over it.
Result<File> LoadUnvalidated(const std::string& path);

}  // namespace steerd::config
