// Internals shared by the encrypted file store's sources: the record layout,
// path composition and the descriptor table.
#pragma once
#include <cstdint>

#include "platform/fts.h"
#include "platform/raii.h"

// Record: content length (4, little-endian), tag (32), IV (16), content.
constexpr uint32_t FTS_TAG_OFF = 4;
constexpr uint32_t FTS_IV_OFF = 36;
constexpr uint32_t FTS_HDR_LEN = 52;
// Largest record the store handles (content plus header fits an int32 count).
constexpr uint32_t FTS_MAX_RECORD = 0x7FFFFFFFu;

// Composes root "/" name into a new platform-heap text; null (after its
// message) when the name is not a single plain component or memory runs out.
char *fts_compose_path(const char *name);
// The file name beside name into which a whole-file write goes first.
char *fts_compose_new_path(const char *name);

// Opens an already composed path and registers the descriptor at position 0.
int fts_open_path(const char *path, int flags);

// Messages of the record reading steps differ slightly between callers.
enum class FtsReader { read, read_file, write };

enum class FtsReadStatus { ok, size_query, illegal, nomem, read, decrypt };

// Reads and checks the whole record of fd: the decrypted content is at
// offset FTS_HDR_LEN of *record and *content_len bytes long.
FtsReadStatus fts_read_record(int fd, const char *caller, FtsReader who, SecretBuf *record,
                              uint32_t *content_len);
