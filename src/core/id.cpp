/*
 * Makes and checks textual ids. A new id is built in 16 bytes, the clock in the first six and
 * random bits in the rest, and is then written as hexadecimal with dashes.
 */
#include "core/id.h"

#include <sys/random.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/hex.h"

namespace steerd::inline core {

bool IsIDText(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

int64_t NowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string NewID() {
  unsigned char b[16];
  size_t got = 0;
  // getrandom may deliver fewer bytes than asked for or be interrupted, so the loop runs until all
  // ten are filled.
  while (got < 10) {
    ssize_t n = ::getrandom(b + 6 + got, 10 - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fprintf(stderr, "new id: random source failed: %s\n", std::strerror(errno));
      std::abort();
    }
    got += static_cast<size_t>(n);
  }
  auto ms = static_cast<uint64_t>(NowMillis());
  // The most significant byte comes first, so comparing ids as text compares their times; ids of
  // the same millisecond fall in random order.
  for (int i = 5; i >= 0; i--) {
    b[i] = static_cast<unsigned char>(ms & 0xFF);
    ms >>= 8;
  }
  // The version takes the high four bits and the random low four stay: 0xAB becomes 0x7B.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x70);  // version 7
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; i++) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    AppendHexByte(out, b[i]);
  }
  return out;
}

}  // namespace steerd::inline core
