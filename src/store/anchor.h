// The rollback anchor: a record in the TEE's own secure file system, which
// the normal world cannot write, holding a counter raised on every change and
// the SHA-256 of the content of "nonce" and of "sd_data_base" as the TA last
// saved them. A file whose content the anchor does not hold is an older or
// foreign copy put back by the normal world.
//
// A save runs in three steps: the anchor first accepts the old and the new
// content (anc_begin_save), the file is replaced in one step, and the anchor
// then holds the new content alone (anc_end_save). A crash at any write
// leaves a file the anchor accepts; the next start settles the anchor on
// whichever content the file holds. Between commands the anchor accepts one
// content per file.
#pragma once
#include <cstdint>

enum { ANC_NONCE = 0, ANC_DB = 1, ANC_FILES = 2 };
constexpr uint32_t ANC_DIGEST_LEN = 32;

// SHA-256 of content (len bytes); 0, or -1.
int anc_digest(const uint8_t *content, uint32_t len, uint8_t out[ANC_DIGEST_LEN]);
// Once per start, before the files are used: makes the anchor from the files
// as they are when there is none (a device made before it) or when it is
// damaged (logged; a fresh nonce is issued then), settles a save that a crash
// interrupted, and issues a fresh nonce when the stored one is not the
// anchor's. 0, or -1 when the anchor cannot be read or written.
int anc_startup(void);
// 1 when digest (null: the file is absent) is a content the anchor accepts
// for the file, 0 when it is not, -1 when the anchor cannot be had.
int anc_check(int file, const uint8_t *digest);
// Before the file is replaced by content of this digest (null: removed).
// 0, or -1 (the file must then be left alone).
int anc_begin_save(int file, const uint8_t *digest);
// After the replacement: saved 1, the anchor holds the new content alone;
// saved 0 (the replacement failed), the old content alone. 0, or -1.
int anc_end_save(int file, int saved);
// The anchor's counter (0 when there is no readable anchor).
uint64_t anc_counter(void);
