// The platform heap behind qsee_malloc / qsee_free: libc blocks with a small
// header recording their size, so that the bytes live at once can be held to
// the TA's declared heap size and the peak can be reported. The freed-memory
// scan (host/heap_scan.h) lives here too, since every block of the platform
// heap passes through qsee_free.
#include "qsee/qsee_heap.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/fault_state.h"
#include "host/heap.h"
#include "host/heap_scan.h"
#include "host/raw_alloc.h"

namespace {
constexpr size_t kDefaultLimit = 4u * 1024u * 1024u;
// Header kept in front of every block; 16 bytes keep the data maximally aligned.
struct alignas(16) block_header {
  size_t size;
  size_t magic;
};
constexpr size_t kMagic = 0x71736565686561ull;  // "qseehea"
constexpr unsigned char kFill = 0xA5;
constexpr size_t kMinRun = 12;

size_t g_limit = kDefaultLimit;
size_t g_live = 0;
size_t g_peak = 0;
size_t g_blocks = 0;

bool g_scan = false;
int g_dump = -1;
host_scan_figures g_figures;

void dump_bytes(const unsigned char *p, size_t n) {
  if (g_dump < 0) return;
  // Records are separated by a line of their own, so that a search never
  // joins the end of one block to the start of the next.
  static const char kSep[] = "\n--freed--\n";
  if (::write(g_dump, kSep, sizeof kSep - 1) < 0) return;
  while (n > 0) {
    ssize_t w = ::write(g_dump, p, n);
    if (w <= 0) return;
    p += w;
    n -= static_cast<size_t>(w);
  }
}

void check_released(const unsigned char *p, size_t n) {
  ++g_figures.blocks;
  g_figures.bytes += n;
  size_t nonzero = 0;
  for (size_t i = 0; i < n; ++i) nonzero += p[i] != 0;
  if (nonzero == 0) return;
  ++g_figures.unzeroed_blocks;
  g_figures.unzeroed_bytes += nonzero;
  dump_bytes(p, n);
}
}  // namespace

extern "C" void *qsee_malloc(size_t n) {
  if (host_fault::alloc_fail_at > 0 && --host_fault::alloc_fail_at == 0) return nullptr;
  if (n > g_limit || g_live > g_limit - n) return nullptr;
  void *raw = host_raw_malloc(sizeof(block_header) + n);
  if (!raw) return nullptr;
  block_header *h = static_cast<block_header *>(raw);
  h->size = n;
  h->magic = kMagic;
  g_live += n;
  ++g_blocks;
  if (g_live > g_peak) g_peak = g_live;
  if (g_scan) std::memset(h + 1, kFill, n);
  return h + 1;
}

extern "C" void qsee_free(void *block) {
  if (!block) return;
  block_header *h = static_cast<block_header *>(block) - 1;
  if (h->magic != kMagic) std::abort();  // not ours, or released twice
  if (g_scan) check_released(static_cast<const unsigned char *>(block), h->size);
  h->magic = 0;
  g_live -= h->size;
  --g_blocks;
  host_raw_free(h);
}

void host_heap_set_limit(size_t bytes) { g_limit = bytes; }
size_t host_heap_limit(void) { return g_limit; }
size_t host_heap_live_bytes(void) { return g_live; }
size_t host_heap_peak_bytes(void) { return g_peak; }
size_t host_heap_live_blocks(void) { return g_blocks; }
void host_heap_reset_peak(void) { g_peak = g_live; }

int host_heap_scan_start(const char *dump_path) {
  host_heap_scan_stop();
  if (dump_path && *dump_path) {
    g_dump = ::open(dump_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (g_dump < 0) return -1;
  }
  g_figures = host_scan_figures();
  g_scan = true;
  return 0;
}

void host_heap_scan_stop(void) {
  g_scan = false;
  if (g_dump >= 0) ::close(g_dump);
  g_dump = -1;
}

bool host_heap_scan_on(void) { return g_scan; }
host_scan_figures host_heap_scan_figures(void) { return g_figures; }

int host_heap_scan_write_figures(const char *path) {
  char line[256];
  int n = std::snprintf(line, sizeof line,
                        "blocks=%llu bytes=%llu unzeroed_blocks=%llu unzeroed_bytes=%llu regions=%llu "
                        "region_bytes=%llu region_unzeroed=%llu\n",
                        static_cast<unsigned long long>(g_figures.blocks),
                        static_cast<unsigned long long>(g_figures.bytes),
                        static_cast<unsigned long long>(g_figures.unzeroed_blocks),
                        static_cast<unsigned long long>(g_figures.unzeroed_bytes),
                        static_cast<unsigned long long>(g_figures.regions),
                        static_cast<unsigned long long>(g_figures.region_bytes),
                        static_cast<unsigned long long>(g_figures.region_unzeroed));
  int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  bool ok = n > 0 && ::write(fd, line, static_cast<size_t>(n)) == n;
  ::close(fd);
  return ok ? 0 : -1;
}

void host_scan_region(const void *start, size_t len) {
  if (!g_scan || !start) return;
  ++g_figures.regions;
  g_figures.region_bytes += len;
  auto *p = static_cast<const unsigned char *>(start);
  size_t i = 0;
  while (i < len) {
    if (p[i] == 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < len && p[j] != 0) ++j;
    if (j - i >= kMinRun) {
      g_figures.region_unzeroed += j - i;
      dump_bytes(p + i, j - i);
    }
    i = j;
  }
}
