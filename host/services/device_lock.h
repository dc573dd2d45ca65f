// Host-internal: the lock that keeps one quorlan-host per device
// (host/services/device_lock.cpp), taken and released by device.cpp.
#pragma once
#include <string>

#include "host/device.h"

// Takes the lock of device directory DIR in that mode, waiting for the holder
// as long as QUORLAN_DEVICE_LOCK_WAIT says (seconds, default 60). 0 when held,
// with its descriptor in *fd (-1 when nothing was to be taken); -1 with a
// one-line message on stderr otherwise.
int host_lock_take(const std::string &dir, host_lock_mode mode, int *fd);
// Releases the lock *fd holds, if any, and sets *fd to -1.
void host_lock_release(int *fd);
