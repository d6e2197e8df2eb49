// The two digests of an upload body, taken as its pieces arrive: SHA-256 (what the device's
// signature covers) and BLAKE3 (what names the content), each finished as lower-case hex.
//
//   BodyDigests d;
//   d.add(piece.data(), piece.size());   // for each piece, in order
//   d.finish(sha256_hex, blake3_hex);
#pragma once

#include <cstddef>
#include <string>

#include <blake3.h>
#include <openssl/evp.h>

namespace velbrin::relay {

class BodyDigests {
 public:
  BodyDigests();
  ~BodyDigests();
  BodyDigests(const BodyDigests&) = delete;
  BodyDigests& operator=(const BodyDigests&) = delete;
  void add(const char* data, std::size_t n);
  // Each digest on its own: the two may run at once on different threads, each in order.
  void add_sha256(const char* data, std::size_t n);
  void add_blake3(const char* data, std::size_t n);
  void finish(std::string& sha256_hex, std::string& blake3_hex);

 private:
  EVP_MD_CTX* sha_;  // libcrypto's SHA-256: the CPU's SHA instructions where it has them
  blake3_hasher b3_;
};

}  // namespace velbrin::relay
