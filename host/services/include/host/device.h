// A simulated device is a directory: DIR/fs/ (the normal world's file tree),
// DIR/sfs/ (the secure file system), DIR/secrets/ (device secrets made at
// init, never inside fs/), DIR/boot (when the device last started) and
// DIR/qsee.log (the platform log), DIR/lock (held by the quorlan-host that
// has the device open, so that one TA at a time runs on it).
#pragma once
#include <cstdint>
#include <string>

// Creates a new device; -1 (with a message on stderr) when DIR already holds one.
// serial_hex16: 16 hexadecimal digits, or null for a random serial.
int host_device_init(const char *dir, const char *serial_hex16);
// How an open holds DIR/lock against other quorlan-host processes.
enum host_lock_mode {
  HOST_LOCK_EXCLUSIVE,  // made when missing, held alone: the TA runs, files change
  HOST_LOCK_SHARED,     // held beside other readers, and only when it exists
  HOST_LOCK_NONE,       // not taken (what is read never changes after init)
};
// Results of the opens beside 0.
enum { HOST_DEVICE_NOT_A_DEVICE = -1, HOST_DEVICE_LOCKED = -2 };

// Makes DIR the current device of every host service, holding its lock
// exclusively until host_device_close: 0; HOST_DEVICE_NOT_A_DEVICE; or
// HOST_DEVICE_LOCKED (message on stderr) when another quorlan-host still has
// it after the wait QUORLAN_DEVICE_LOCK_WAIT gives (seconds, default 60), or
// the lock cannot be had.
int host_device_open(const char *dir);
// Opens DIR for looking only: no host service writes, creates, renames or
// removes a file of it (such calls fail with EROFS), a device without a boot
// record gets one in memory only, and the platform log is not written. The
// lock is held in the given mode (it is never created), with the same results.
int host_device_open_readonly(const char *dir, host_lock_mode lock = HOST_LOCK_SHARED);
// True while the current device is open for looking only.
bool host_device_readonly(void);
void host_device_close(void);
// The current device directory ("" when none is open).
const std::string &host_device_dir(void);

// Device secrets (host/services/secrets.cpp): created by init, loaded by open.
int host_secrets_create(const char *dir, const char *serial_hex16);
int host_secrets_load(const char *dir);
void host_secrets_unload(void);
// The device root key's public half as PEM ("" when no device is open).
std::string host_root_pubkey_pem(void);

// The device's boot (host/boot_clock.cpp). start: a new boot now, recorded in
// DIR/boot (init, reboot); load: the recorded one (open; a device without a
// record starts a boot). 0 or -1.
int host_boot_start(const char *dir);
int host_boot_load(const char *dir);
void host_boot_unload(void);
// Milliseconds since the open device's boot; -1 when no device is open.
int host_boot_uptime_ms(uint64_t *ms);
