/*
 * Builds the tool name the model sees from a server name and a tool name. A joined name that fits
 * is returned unchanged; otherwise a readable cleaned prefix is followed by a digest of the names
 * as given, so what cleaning and cutting lose still tells two tools apart.
 */
#include "engine/capabilities/mcp/tool_name.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>

#include "engine/toolkit/utf8.h"

namespace vintrel::mcp {
namespace {

bool is_name_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// The length prefix keeps the border between the names in the digest: without it "ab" with "c" and
// "a" with "bc" would hash the same bytes.
void feed_length_prefixed(EVP_MD_CTX* context, std::string_view text) {
  std::array<unsigned char, 8> length{};
  std::uint64_t size = text.size();
  for (std::size_t i = 0; i < length.size(); ++i) {
    length[length.size() - 1 - i] = static_cast<unsigned char>(size & 0xff);
    size >>= 8;
  }
  EVP_DigestUpdate(context, length.data(), length.size());
  EVP_DigestUpdate(context, text.data(), text.size());
}

// The first 32 hex digits of SHA-256 over both names, each after its 8-byte big-endian length.
std::string digest_hex(std::string_view server, std::string_view tool) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
  feed_length_prefixed(context, server);
  feed_length_prefixed(context, tool);
  EVP_DigestFinal_ex(context, digest.data(), &size);
  EVP_MD_CTX_free(context);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // 16 bytes at two digits each give the 32 hex digits that the length sum in `mcp_tool_full_name`
  // counts on.
  for (std::size_t i = 0; i < 16; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xf]);
  }
  return out;
}

}  // namespace

std::string sanitize_name_segment(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    const char c = text[at];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') {
      out.push_back(c);
      ++at;
      continue;
    }
    out.push_back('-');
    // Steps over the whole encoded character, so a two-byte "é" becomes one "-" and not two.
    at += utf8::decode_at(text, at).length;
  }
  return out;
}

std::string mcp_tool_full_name(std::string_view server, std::string_view tool) {
  std::string raw = std::string(kToolNamePrefix) + std::string(server) + "__" + std::string(tool);
  // The prefix and separator take 7 bytes, which leaves 57 for both names. Distinct pairs can
  // still join alike: "a__b" with "c" and "a" with "b__c" both give "mcp__a__b__c".
  if (raw.size() <= kMaxToolNameBytes && std::all_of(raw.begin(), raw.end(), is_name_byte)) {
    return raw;
  }
  const std::string clean = std::string(kToolNamePrefix) + sanitize_name_segment(server) + "__" +
                            sanitize_name_segment(tool);
  // 30 + 2 + 32 is exactly the limit of 64. The cleaned text is ASCII, so the cut cannot split a
  // character.
  return clean.substr(0, std::min<std::size_t>(30, clean.size())) + "__" + digest_hex(server, tool);
}

}  // namespace vintrel::mcp
