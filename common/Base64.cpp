#include "common/Base64.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstddef>

namespace korvanta {

namespace {

// The EVP block functions take an int length: large inputs go through in pieces that keep the 3:4 ratio.
constexpr size_t kEncodeChunk = 3 * 1024 * 1024;
constexpr size_t kDecodeChunk = 4 * 1024 * 1024;

constexpr std::array<bool, 256> MakeAlphabet() {
  std::array<bool, 256> in_alphabet{};
  for (char c = 'A'; c <= 'Z'; ++c)
    in_alphabet[static_cast<unsigned char>(c)] = true;
  for (char c = 'a'; c <= 'z'; ++c)
    in_alphabet[static_cast<unsigned char>(c)] = true;
  for (char c = '0'; c <= '9'; ++c)
    in_alphabet[static_cast<unsigned char>(c)] = true;
  in_alphabet[static_cast<unsigned char>('+')] = true;
  in_alphabet[static_cast<unsigned char>('/')] = true;
  return in_alphabet;
}

constexpr std::array<bool, 256> kAlphabet = MakeAlphabet();

unsigned char* Bytes(std::string& text, size_t offset) {
  return reinterpret_cast<unsigned char*>(text.data() + offset);
}

const unsigned char* Bytes(std::string_view text, size_t offset) {
  return reinterpret_cast<const unsigned char*>(text.data() + offset);
}

}  // namespace

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  // EVP_EncodeBlock writes a terminating NUL after the text: leave room for it, then cut it off.
  out.resize((bytes.size() + 2) / 3 * 4 + 1);
  size_t written = 0;
  for (size_t offset = 0; offset < bytes.size(); offset += kEncodeChunk) {
    const size_t length = std::min(kEncodeChunk, bytes.size() - offset);
    written += static_cast<size_t>(
        EVP_EncodeBlock(Bytes(out, written), Bytes(bytes, offset), static_cast<int>(length)));
  }
  out.resize(written);
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  // EVP_DecodeBlock would skip blanks and treat "=" as zero bits anywhere: check the text first.
  for (size_t i = 0; i < text.size() - padding; ++i) {
    if (!kAlphabet[static_cast<unsigned char>(text[i])]) return std::nullopt;
  }
  std::string out;
  out.resize(text.size() / 4 * 3);
  size_t written = 0;
  for (size_t offset = 0; offset < text.size(); offset += kDecodeChunk) {
    const size_t length = std::min(kDecodeChunk, text.size() - offset);
    const int decoded = EVP_DecodeBlock(Bytes(out, written), Bytes(text, offset), static_cast<int>(length));
    if (decoded < 0) return std::nullopt;
    written += static_cast<size_t>(decoded);
  }
  // EVP_DecodeBlock counts the fill characters as zero bytes.
  out.resize(written - padding);
  return out;
}

}  // namespace korvanta
