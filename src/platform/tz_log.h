// Logging (platform log in 64-character pieces plus the 2047-byte log cache)
// and the small text utilities the whole system shares.
#pragma once
#include <cstdint>

#define TZ_PRINTF(a, b) __attribute__((format(printf, a, b)))

int tz_log(int level, const char *fmt, ...) TZ_PRINTF(2, 3);
int tz_print(const char *fmt, ...) TZ_PRINTF(1, 2);
int tz_raw_print(const char *fmt, ...) TZ_PRINTF(1, 2);
void tz_add_to_cache(const char *text);
char *tz_dump_log_cache(void);               // release with tz_free
void tz_clear_log_cache(void);               // empties the cache (tests, self-test)

char *bin_to_str(const uint8_t *bytes, uint32_t len);              // release with tz_free
char *convert_to_hash256_str(const uint8_t *data, uint32_t len);   // release with tz_free
void revert_str(uint8_t *buf, uint32_t len);
uint32_t bytes_to_int(const uint8_t *bytes, int32_t count, int order);
char *my_strdup(const char *text);                                 // release with tz_free
void dump_to_hex(const char *title, const uint8_t *bytes, uint32_t len);
void dump_file_list(void);

// Error lines: "[ERR]<function>:<line> <text>". TZ_ERR prints the calling
// function's name; TZ_ERR_AS prints a given name (a named step).
#define TZ_ERR(fmt, ...) tz_log(2, "[ERR]%s:%d " fmt, __func__, __LINE__, ##__VA_ARGS__)
#define TZ_ERR_AS(name, fmt, ...) tz_log(2, "[ERR]%s:%d " fmt, name, __LINE__, ##__VA_ARGS__)
