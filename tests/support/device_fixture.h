// Test support: a fresh simulated device for every test. SetUp makes a new
// temporary directory, lays a device out in it (host_device_init) and opens
// it (host_device_open); TearDown closes it and removes the directory. It also
// turns every fault switch off before and after each test.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <vector>

// Makes a new device in a new temporary directory and returns its path
// ("" on failure). The caller opens and later removes it.
std::string make_temp_device(const char *serial_hex16 = nullptr);
// Removes a directory tree (ignores errors).
void remove_tree(const std::string &path);
// Reads a whole file ("" when it cannot be read).
std::string read_file(const std::string &path);

class DeviceFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Serial number given to the new device (null: random).
  virtual const char *device_serial() const { return nullptr; }

  const std::string &device_dir() const { return dir_; }
  // Where a TA path such as "/data/vendor/otrp/x" lies on this device.
  std::string fs_path(const std::string &ta_path) const { return dir_ + "/fs" + ta_path; }
  // Lines of <device>/qsee.log: all of them, or those written since mark_log().
  std::vector<std::string> log_lines() const;
  void mark_log();
  std::vector<std::string> new_log_lines() const;
  // True when some line written since mark_log() contains the text.
  bool logged_since_mark(const std::string &text) const;
  // The lines written since mark_log() joined without separators: texts of
  // 64 characters or more reach the log in pieces of 64, one line each.
  std::string new_log_joined() const;
  bool logged_joined_since_mark(const std::string &text) const {
    return new_log_joined().find(text) != std::string::npos;
  }

 private:
  std::string dir_;
  size_t log_mark_ = 0;  // bytes of the log before the mark
};
