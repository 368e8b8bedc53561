/*
 * Seals and opens secret-bearing values with the handle's optional cipher; where a cipher is
 * needed and absent, the error names the value's place.
 */
#include "db/query_handle.h"

namespace steerd::db {

Result<std::string> QueryHandle::SealSecret(std::string_view plain,
                                            std::string_view associated_data) const {
  if (!cipher_) {
    return Fail("encrypt " + std::string(associated_data) + ": no key for secret values");
  }
  return cipher_->Seal(plain, associated_data);
}

Result<std::string> QueryHandle::OpenSecret(std::string_view stored,
                                            std::string_view associated_data) const {
  // Tested before the cipher, so that a handle without one still reads unmarked values.
  if (!SecretCipher::IsSealed(stored)) return std::string(stored);
  if (!cipher_) {
    return Fail("decrypt " + std::string(associated_data) + ": no key for secret values");
  }
  return cipher_->Open(stored, associated_data);
}

}  // namespace steerd::db
