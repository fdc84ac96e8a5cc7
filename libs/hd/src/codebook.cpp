#include "oxa/hd/codebook.hpp"

#include <openssl/evp.h>

#include <stdexcept>
#include <string>

namespace oxa::hd::codebook {

std::uint64_t seed_from_str(std::string_view domain, std::string_view text) {
  std::string message;
  message.reserve(domain.size() + 1 + text.size());
  message.append(domain).append(":").append(text);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(message.data(), message.size(), digest, &len, EVP_sha256(), nullptr) != 1 || len != 32) {
    throw std::runtime_error("seed_from_str: SHA-256 failed");
  }
  std::uint64_t seed = 0;
  for (int i = 0; i < 8; ++i) seed = (seed << 8) | digest[i];
  return seed;
}

}  // namespace oxa::hd::codebook
