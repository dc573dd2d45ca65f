// Small RAII holders so that every path releases what it took (the TA's
// allocator zeroes every block it releases): JSON values, platform-heap buffers and libc strings.
#pragma once
#include <jansson.h>
#include <cstdlib>
#include <cstring>
#include <memory>
#include "platform/tz_mem.h"

struct JsonDecref {
  void operator()(json_t *j) const { json_decref(j); }
};
using JsonPtr = std::unique_ptr<json_t, JsonDecref>;

// Borrowed value into an owned reference.
inline JsonPtr json_ref(json_t *j) { return JsonPtr(json_incref(j)); }

struct TzFree {
  void operator()(void *p) const { tz_free(p); }
};
template <class T = char> using TzPtr = std::unique_ptr<T, TzFree>;

struct LibcFree {
  void operator()(void *p) const { std::free(p); }
};
template <class T = char> using LibcPtr = std::unique_ptr<T, LibcFree>;

// Zeroes a region that is about to be released or reused. One memset (a
// megabyte image is cleared at memory speed, not byte by byte); the empty
// asm that reads the region keeps the compiler from dropping the stores as
// dead.
inline void secure_zero(void *p, size_t n) {
  if (n == 0) return;
  std::memset(p, 0, n);
  __asm__ __volatile__("" : : "r"(p) : "memory");
}

// A platform-heap buffer that holds key material, released (and so zeroed by
// tz_free) when the holder goes.
class SecretBuf {
 public:
  SecretBuf() = default;
  SecretBuf(uint8_t *p, uint32_t n) : p_(p), n_(n) {}
  SecretBuf(const SecretBuf &) = delete;
  SecretBuf &operator=(const SecretBuf &) = delete;
  SecretBuf(SecretBuf &&o) noexcept : p_(o.p_), n_(o.n_) { o.p_ = nullptr; o.n_ = 0; }
  ~SecretBuf() { reset(); }
  void reset() {
    if (p_) tz_free(p_);
    p_ = nullptr; n_ = 0;
  }
  uint8_t **out() { reset(); return &p_; }
  uint32_t *out_len() { return &n_; }
  uint8_t *get() const { return p_; }
  uint32_t size() const { return n_; }
 private:
  uint8_t *p_ = nullptr;
  uint32_t n_ = 0;
};

template <class F> struct ScopeExit {
  F f;
  ~ScopeExit() { f(); }
};
template <class F> ScopeExit<F> on_scope_exit(F f) { return ScopeExit<F>{f}; }
