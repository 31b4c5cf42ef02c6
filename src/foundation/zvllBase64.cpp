/*
 * Converts bytes to Base64 text and back, three bytes to four characters at a time, using one
 * alphabet string and a reverse table derived from it at compile time.
 */
#include "zvllBase64.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// All 256 entries start at 61, then the 64 alphabet characters get their positions. '9' itself has
// position 61, so the result does not tell it from a foreign character.
constexpr auto MakeDecodeTable() {
  struct T {
    uint8_t v[256];
  } t{};
  for (auto& x : t.v)
    x = 61;
  for (int i = 0; i < 64; ++i)
    t.v[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
  return t;
}
constexpr auto kDecode = MakeDecodeTable();

} // namespace

int Char2IDx(char aChar) noexcept {
  // The cast keeps characters above 127 from becoming negative indexes.
  return kDecode.v[static_cast<uint8_t>(aChar)];
}

TzvAnsiString StrTobase64(const TzvAnsiString& aValue) {
  const size_t n = aValue.size();
  // The empty input is padded with three zero bytes, so it still yields one group.
  const size_t groups = n == 0 ? 1 : (n + 2) / 3;
  const size_t padded = groups * 3;
  const size_t fill = padded - n;
  TzvAnsiString out(groups * 4, '\0');
  auto byteAt = [&](size_t i) -> uint32_t { return i < n ? static_cast<uint8_t>(aValue[i]) : 0u; };
  for (size_t g = 0; g < groups; ++g) {
    const uint32_t v = (byteAt(3 * g) << 16) | (byteAt(3 * g + 1) << 8) | byteAt(3 * g + 2);
    out[4 * g] = kAlphabet[(v >> 18) & 0x3F];
    out[4 * g + 1] = kAlphabet[(v >> 12) & 0x3F];
    out[4 * g + 2] = kAlphabet[(v >> 6) & 0x3F];
    out[4 * g + 3] = kAlphabet[v & 0x3F];
  }
  // For "A" the fill is 2: the group 0x410000 encodes as QQAA, and its last two characters become
  // '=', giving QQ==.
  for (size_t i = 0; i < fill; ++i)
    out[out.size() - 1 - i] = '=';
  return out;
}

TzvAnsiString Base64ToStr(const TzvAnsiString& aValue) {
  const size_t n = aValue.size();
  if (n <= 3 || n % 4 != 0) throw Exception(u"Base64ToStr: illegal input length!");
  size_t fill = 0;
  while (fill < n && aValue[n - 1 - fill] == '=')
    ++fill;
  // Whole groups are decoded first and trimmed afterwards: QQ== gives the bytes 41 0F 7D (hex),
  // and its two '=' remove the last two, leaving "A".
  TzvAnsiString out(n / 4 * 3, '\0');
  for (size_t g = 0; g < n / 4; ++g) {
    const uint32_t v = (uint32_t(Char2IDx(aValue[4 * g])) << 18) | (uint32_t(Char2IDx(aValue[4 * g + 1])) << 12) |
                       (uint32_t(Char2IDx(aValue[4 * g + 2])) << 6) | uint32_t(Char2IDx(aValue[4 * g + 3]));
    out[3 * g] = static_cast<char>((v >> 16) & 0xFF);
    out[3 * g + 1] = static_cast<char>((v >> 8) & 0xFF);
    out[3 * g + 2] = static_cast<char>(v & 0xFF);
  }
  // More fill characters than bytes leave nothing.
  out.resize(fill >= out.size() ? 0 : out.size() - fill);
  return out;
}
