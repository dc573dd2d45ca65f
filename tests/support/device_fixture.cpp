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

// The mark is a byte offset into the log, so that marking and reading what
// came since cost no more than the new lines, however long the log grew.
void DeviceFixture::mark_log() {
  std::error_code ec;
  auto size = std::filesystem::file_size(dir_ + "/qsee.log", ec);
  log_mark_ = ec ? 0 : static_cast<size_t>(size);
}

std::vector<std::string> DeviceFixture::new_log_lines() const {
  std::ifstream in(dir_ + "/qsee.log", std::ios::binary);
  std::vector<std::string> lines;
  if (!in) return lines;
  in.seekg(0, std::ios::end);
  // A log that became shorter was started afresh (its cap): all of it is new.
  const auto size = static_cast<size_t>(in.tellg());
  in.seekg(static_cast<std::streamoff>(log_mark_ <= size ? log_mark_ : 0));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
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
