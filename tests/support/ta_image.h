// Test TA images: ELF files of either class and byte order with chosen
// program header entries, signed as an SP signs them (PKCS#1 v1.5 with
// SHA-256 over the bytes from the first loadable segment's offset up to the
// 256-byte signature appended at the end). Built on OpenSSL only,
// independent of the code under test. Header-only.
#pragma once
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace ta_image {

struct Segment {
  uint32_t type;    // 1: loadable
  uint64_t offset;  // file offset
};

struct Layout {
  bool is64 = true;
  bool little = true;
  std::vector<Segment> segments{{1, 4096}};
  size_t size = 8192;     // bytes before the signature
  uint8_t fill = 0x5A;    // content of the bytes after the headers
};

inline void put(std::string &img, size_t at, uint64_t v, int width, bool little) {
  for (int i = 0; i < width; ++i) {
    const int shift = 8 * (little ? i : width - 1 - i);
    img[at + i] = static_cast<char>((v >> shift) & 0xFF);
  }
}

// The unsigned image: ELF header, program header table right after it, the
// rest filled with a pattern that changes byte by byte.
inline std::string elf(const Layout &s) {
  const size_t header = s.is64 ? 64 : 52, entry = s.is64 ? 56 : 32;
  std::string img(s.size, '\0');
  for (size_t i = header; i < img.size(); ++i) img[i] = static_cast<char>(s.fill + i * 7);
  const char magic[] = {0x7F, 'E', 'L', 'F'};
  for (int i = 0; i < 4; ++i) img[i] = magic[i];
  img[4] = s.is64 ? 2 : 1;
  img[5] = s.little ? 1 : 2;
  img[6] = 1;
  put(img, s.is64 ? 56 : 44, s.segments.size(), 2, s.little);
  put(img, s.is64 ? 58 : 46, entry, 2, s.little);
  for (size_t i = 0; i < s.segments.size(); ++i) {
    const size_t at = header + i * entry;
    if (at + entry > img.size()) break;
    put(img, at, s.segments[i].type, 4, s.little);
    if (s.is64)
      put(img, at + 8, s.segments[i].offset, 8, s.little);
    else
      put(img, at + 4, s.segments[i].offset, 4, s.little);
  }
  return img;
}

// RSA PKCS#1 v1.5 SHA-256 signature of the bytes.
inline std::string sign(EVP_PKEY *key, const std::string &data) {
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  size_t n = 0;
  std::string sig;
  if (EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestSign(ctx, nullptr, &n, reinterpret_cast<const unsigned char *>(data.data()), data.size()) == 1) {
    sig.resize(n);
    if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char *>(&sig[0]), &n,
                       reinterpret_cast<const unsigned char *>(data.data()), data.size()) != 1)
      sig.clear();
  }
  EVP_MD_CTX_free(ctx);
  return sig;
}

// The image with the signature of its bytes from signed_from on appended.
inline std::string signed_image(const std::string &unsigned_image, size_t signed_from, EVP_PKEY *key) {
  return unsigned_image + sign(key, unsigned_image.substr(signed_from));
}

// An image made from the layout, signed from its first loadable segment (the
// first segment of type 1; the whole image when there is none).
inline std::string make(const Layout &s, EVP_PKEY *key) {
  size_t from = 0;
  for (const Segment &seg : s.segments) {
    if (seg.type == 1) {
      from = static_cast<size_t>(seg.offset);
      break;
    }
  }
  const std::string img = elf(s);
  return signed_image(img, from < img.size() ? from : img.size(), key);
}

}  // namespace ta_image
