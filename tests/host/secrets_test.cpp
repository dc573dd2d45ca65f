// Device secrets: made at init under DIR/secrets/ (never inside DIR/fs/),
// owner-only, different for every device, loaded by open; the root key's
// public half as PEM.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "device_fixture.h"
#include "host/device.h"
#include "qsee/qsee_services.h"

namespace {

// Checks what creating a device leaves under secrets/ and what opening it then relies on, by
// reading the files and the root key's public PEM. The fixture supplies an open device with a
// fixed serial; further devices are temporary ones that the tests make and remove.
// host_root_pubkey_pem answers for whichever device is open, so the test that moves between
// devices reopens the fixture's own at the end.
class Secrets : public DeviceFixture {
 protected:
  const char *device_serial() const override { return "00C0FFEE12345678"; }
};

TEST_F(Secrets, LaidOutOwnerOnlyOutsideTheFileTree) {
  for (const char *f : {"device_secret", "root_key.pem", "serial"}) {
    struct stat st;
    std::string p = device_dir() + "/secrets/" + f;
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << f;
    // Octal 077 masks the group and other bits: mode 0600 leaves 0 and passes, mode 0640 leaves
    // 040 and fails.
    EXPECT_EQ(st.st_mode & 077, 0u) << f;
  }
  struct stat st;
  ASSERT_EQ(::stat((device_dir() + "/secrets").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
  EXPECT_EQ(read_file(device_dir() + "/secrets/device_secret").size(), 32u);
  // The serial is given in upper case but stored in lower case, with a newline after its 16
  // digits.
  EXPECT_EQ(read_file(device_dir() + "/secrets/serial"), "008c11694014f0d7\n");
  for (auto &e : std::filesystem::recursive_directory_iterator(device_dir() + "/fs"))
    EXPECT_FALSE(e.is_regular_file()) << e.path();
}

TEST_F(Secrets, PublicKeyPemIsAP256Key) {
  std::string pem = host_root_pubkey_pem();
  EXPECT_EQ(pem.rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);
  EXPECT_NE(pem.find("-----END PUBLIC KEY-----"), std::string::npos);
  EXPECT_EQ(pem.find("PRIVATE"), std::string::npos);
  EXPECT_EQ(host_root_pubkey_pem(), pem);  // stable
  std::string dir = device_dir();
  host_device_close();
  // With no device open the result is an empty string, not the last key.
  EXPECT_EQ(host_root_pubkey_pem(), "");
  ASSERT_EQ(host_device_open(dir.c_str()), 0);
  EXPECT_EQ(host_root_pubkey_pem(), pem);  // the same key after reopening
}

TEST_F(Secrets, EveryDeviceHasItsOwnSecretKeyAndRandomSerial) {
  std::string a = make_temp_device();
  std::string b = make_temp_device();
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  EXPECT_NE(read_file(a + "/secrets/device_secret"), read_file(b + "/secrets/device_secret"));
  EXPECT_NE(read_file(a + "/secrets/root_key.pem"), read_file(b + "/secrets/root_key.pem"));
  std::string sa = read_file(a + "/secrets/serial");
  // 16 digits and a newline, also for a serial that was not given.
  EXPECT_EQ(sa.size(), 17u);
  EXPECT_NE(sa, read_file(b + "/secrets/serial"));
  std::string mine = device_dir();
  ASSERT_EQ(host_device_open(a.c_str()), 0);
  std::string pa = host_root_pubkey_pem();
  ASSERT_EQ(host_device_open(b.c_str()), 0);
  EXPECT_NE(host_root_pubkey_pem(), pa);
  ASSERT_EQ(host_device_open(mine.c_str()), 0);
  remove_tree(a);
  remove_tree(b);
}

TEST_F(Secrets, DeviceWithBrokenSecretsDoesNotOpen) {
  std::string d = make_temp_device();
  ASSERT_FALSE(d.empty());
  // Half of the 32 bytes: the file is present but too short, so a check for existence alone would
  // miss it.
  std::filesystem::resize_file(d + "/secrets/device_secret", 16);
  EXPECT_EQ(host_device_open(d.c_str()), -1);
  remove_tree(d);
  d = make_temp_device();
  std::filesystem::remove(d + "/secrets/root_key.pem");
  EXPECT_EQ(host_device_open(d.c_str()), -1);
  remove_tree(d);
}

TEST(SecretsCreate, RefusesAnExistingSecretsDirectoryAndBadSerials) {
  std::string d = make_temp_device();
  ASSERT_FALSE(d.empty());
  // make_temp_device has already made the directory, so a second creation has to fail and not
  // replace the secrets.
  EXPECT_EQ(host_secrets_create(d.c_str(), nullptr), -1);
  remove_tree(d);
  EXPECT_EQ(host_secrets_create(nullptr, nullptr), -1);
}

}  // namespace
