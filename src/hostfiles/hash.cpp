/*
 * Digests each file, then the listing of those digests, sorting pointers so that the caller's tree
 * stays untouched.
 */
#include <algorithm>
#include <string>
#include <vector>

#include "crypto/encoding.h"
#include "crypto/hmac.h"
#include "hostfiles/bundle.h"

namespace steerd::hostfiles {

std::string HashFS(const Tree& tree) {
  // Trees built by hand (tests, other sources) need not be sorted.
  std::vector<const File*> order;
  order.reserve(tree.files.size());
  for (const File& f : tree.files) order.push_back(&f);
  // string_view compares bytes as unsigned and ignores the locale, so the order is the same on
  // every node.
  std::ranges::sort(order, [](const File* a, const File* b) { return a->path < b->path; });

  std::string lines;
  for (const File* f : order) {
    lines.append(f->path);
    lines.push_back(' ');
    // A hexadecimal digest holds no line feed, so file content cannot break up the listing.
    lines.append(crypto::HexEncode(crypto::Sha256(f->bytes)));
    lines.push_back('\n');
  }
  return crypto::HexEncode(crypto::Sha256(lines));
}

}  // namespace steerd::hostfiles
