// A fresh simulated device per test (see device_fixture.h).
#include "device_fixture.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "host/device.h"
#include "host/faults.h"
#include "qsee/qsee_log.h"

std::string make_temp_device(const char *serial_hex16) {
  const char *tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/quorlan-test-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) return "";
  std::string dir(buf.data());
  if (host_device_init(dir.c_str(), serial_hex16) != 0) {
    remove_tree(dir);
    return "";
  }
  return dir;
}

void remove_tree(const std::string &path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void DeviceFixture::SetUp() {
  host_faults_reset();
  dir_ = make_temp_device(device_serial());
  ASSERT_FALSE(dir_.empty()) << "cannot create a temporary device";
  ASSERT_EQ(host_device_open(dir_.c_str()), 0) << "cannot open device " << dir_;
  log_mark_ = 0;
}

void DeviceFixture::TearDown() {
  host_faults_reset();
  host_device_close();
  if (!dir_.empty()) remove_tree(dir_);
}

std::vector<std::string> DeviceFixture::log_lines() const {
  std::vector<std::string> lines;
  std::istringstream in(read_file(dir_ + "/qsee.log"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

void DeviceFixture::mark_log() { log_mark_ = log_lines().size(); }

std::vector<std::string> DeviceFixture::new_log_lines() const {
  std::vector<std::string> all = log_lines();
  if (log_mark_ >= all.size()) return {};
  return std::vector<std::string>(all.begin() + static_cast<long>(log_mark_), all.end());
}

bool DeviceFixture::logged_since_mark(const std::string &text) const {
  for (const std::string &l : new_log_lines())
    if (l.find(text) != std::string::npos) return true;
  return false;
}

std::string DeviceFixture::new_log_joined() const {
  std::string all;
  for (const std::string &l : new_log_lines()) all += l;
  return all;
}
