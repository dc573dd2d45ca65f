// Host file calls: TA paths map under DIR/fs/ and never leave it, only the
// host's own descriptors are accepted, and the write budget stops writes short.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <thread>
#include <fstream>
#include <cstring>
#include <string>

#include "device_fixture.h"
#include "host/device.h"
#include "host/faults.h"
#include "qsee/qsee_fs.h"
#include "qsee/qsee_log.h"
#include "qsee/qsee_sfs.h"

namespace {

// Drives the file calls a TA sees and checks their effect in the host directory behind them. Files
// go in through qsee_fs and are inspected with plain host calls, or the other way round, so a
// mistake in the path mapping can't hide itself. Failures return -1 and leave their cause in
// qsee_fs::get_error_number, which is read straight after the failing call. What is reachable
// depends on the device that is open: none, another one or a read-only one changes the result of
// the same call.
class QseeFs : public DeviceFixture {};

TEST_F(QseeFs, PathsMapUnderTheDeviceTree) {
  int fd = qsee_fs::open("/data/vendor/otrp/f", QSEE_O_RDWR | QSEE_O_CREAT);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(qsee_fs::write(fd, "abc", 3), 3);
  qsee_fs::file_stat st;
  EXPECT_EQ(qsee_fs::fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 3u);
  // Whatever else the mode holds, group and others get no access.
  EXPECT_EQ(st.st_mode & 077, 0u);
  EXPECT_EQ(qsee_fs::lseek(fd, 1, QSEE_SEEK_SET), 1);
  char buf[4] = {};
  // From offset 1 only "bc" is left, so a request for 4 bytes returns 2.
  EXPECT_EQ(qsee_fs::read(fd, buf, 4), 2);
  EXPECT_EQ(std::string(buf, 2), "bc");
  EXPECT_EQ(qsee_fs::close(fd), 0);
  EXPECT_EQ(read_file(fs_path("/data/vendor/otrp/f")), "abc");
  // Repeated slashes name the same file.
  fd = qsee_fs::open("//data//vendor/otrp/f", QSEE_O_RDONLY);
  EXPECT_GE(fd, 0);
  qsee_fs::close(fd);
}

TEST_F(QseeFs, PathsThatWouldLeaveTheTreeAreRefused) {
  std::string outside = device_dir() + "/outside";
  std::ofstream(outside) << "secret";
  // The links are planted with host calls, one to a file and one to the device directory, which
  // also holds the secrets.
  ASSERT_EQ(::symlink(outside.c_str(), fs_path("/data/vendor/otrp/link").c_str()), 0);
  ASSERT_EQ(::symlink(device_dir().c_str(), fs_path("/data/vendor/otrp/dirlink").c_str()), 0);
  // Even a harmless "." component is refused like "..", with EACCES. Paths that are empty or don't
  // start with a slash are malformed, giving EINVAL, and a link at any position gives ELOOP.
  struct Case {
    const char *path;
    int err;
  } cases[] = {
      {"/../outside", EACCES},
      {"/data/vendor/otrp/../../../../outside", EACCES},
      {"/data/./vendor/otrp/x", EACCES},
      {"data/vendor/otrp/x", EINVAL},
      {"", EINVAL},
      {"/", EISDIR},
      {"/data/vendor/otrp/link", ELOOP},
      // No link is followed on the way either, wherever it leads.
      {"/data/vendor/otrp/dirlink/outside", ELOOP},
      {"/data/vendor/otrp/dirlink/secrets/device_secret", ELOOP},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.path);
    // With the create flag a missing target would be made instead of reported, so -1 here means
    // that the path itself was refused.
    EXPECT_EQ(qsee_fs::open(c.path, QSEE_O_RDWR | QSEE_O_CREAT), -1);
    EXPECT_EQ(qsee_fs::get_error_number(), c.err);
    // Removing a link inside the tree removes the link, never its target.
    if (std::string(c.path) != "/data/vendor/otrp/link") {
      EXPECT_EQ(qsee_fs::unlink(c.path), -1);
    }
  }
  EXPECT_EQ(qsee_fs::open(nullptr, 0), -1);
  EXPECT_EQ(qsee_fs::rename("/data/vendor/otrp/link", "/data/vendor/otrp/x"), -1);
  // The link's own name can be removed; the two checks that follow show that the files behind the
  // links kept their contents.
  EXPECT_EQ(qsee_fs::unlink("/data/vendor/otrp/link"), 0);
  EXPECT_EQ(read_file(outside), "secret");
  EXPECT_EQ(read_file(device_dir() + "/secrets/device_secret").size(), 32u);
}

// A directory on the way swapped for a link to outside the tree, over and
// over, while files are created through it: none ever lands outside.
TEST_F(QseeFs, ADirectorySwappedForALinkNeverLeadsOut) {
  const std::string outside = device_dir() + "/outside";
  ASSERT_EQ(::mkdir(outside.c_str(), 0700), 0);
  const std::string dir = fs_path("/data/vendor/otrp/swap");
  const std::string kept = fs_path("/data/vendor/otrp/swap.real");
  const std::string link = fs_path("/data/vendor/otrp/swap.link");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(outside.c_str(), link.c_str()), 0);
  std::atomic<bool> stop{false};
  // One round moves the real directory aside, puts the link under its name, takes the link away
  // and moves the directory back. An open running meanwhile finds the directory, nothing at all or
  // the link, and only the first may succeed.
  std::thread swapper([&] {
    // swap <-> swap.real, and the link in its place, in turn.
    while (!stop.load()) {
      if (::rename(dir.c_str(), kept.c_str()) == 0) {
        ::rename(link.c_str(), dir.c_str());
        ::rename(dir.c_str(), link.c_str());
        ::rename(kept.c_str(), dir.c_str());
      }
    }
  });
  int created = 0, refused = 0;
  // The loop ends after 20000 tries or three seconds, whichever comes first, so a slow machine
  // doesn't stall the run.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (int i = 0; i < 20000 && std::chrono::steady_clock::now() < until; ++i) {
    int fd = qsee_fs::open("/data/vendor/otrp/swap/f", QSEE_O_RDWR | QSEE_O_CREAT);
    if (fd >= 0) {
      ++created;
      qsee_fs::close(fd);
      // This may miss the file if the name has been swapped since the open. A leftover does no
      // harm, because the next open doesn't ask for exclusive creation.
      qsee_fs::unlink("/data/vendor/otrp/swap/f");
    } else {
      ++refused;
    }
  }
  stop = true;
  // A std::thread destroyed while still joinable ends the program, so the join comes before the
  // checks.
  swapper.join();
  // Both counts must be above zero, otherwise the race never met both the directory and its
  // replacement and the final check would prove little.
  EXPECT_GT(created, 0);
  EXPECT_GT(refused, 0);
  struct stat st;
  EXPECT_NE(::stat((outside + "/f").c_str(), &st), 0) << "a file was made outside the tree";
}

// A FIFO where a file is expected is refused at once, whatever the access.
TEST_F(QseeFs, AFifoIsRefusedWithoutWaiting) {
  const std::string fifo = fs_path("/data/vendor/otrp/sd_data_base");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (int flags : {QSEE_O_RDONLY, QSEE_O_WRONLY, QSEE_O_RDWR, QSEE_O_RDWR | QSEE_O_CREAT}) {
    SCOPED_TRACE(flags);
    // std::launch::async forces a real thread. A deferred call would not start until get(), and
    // wait_for would never report it as ready.
    auto opened = std::async(std::launch::async, [flags] {
      return qsee_fs::open("/data/vendor/otrp/sd_data_base", flags);
    });
    // Opening a FIFO normally waits for the other end. Opening it here for both reading and
    // writing supplies that end; without it the future's destructor would wait for the stuck
    // thread and the test would hang instead of failing.
    if (opened.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Let the waiting open go before failing.
      int w = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
      opened.wait();
      if (w >= 0) ::close(w);
      FAIL() << "the open waited on the FIFO";
    }
    EXPECT_EQ(opened.get(), -1);
    // A non-blocking, write-only open of a FIFO without a reader fails with ENXIO in the system
    // itself. The other modes don't fail that way, so they show the refusal of a file of the wrong
    // kind, EACCES. The mask keeps only the access mode.
    EXPECT_EQ(qsee_fs::get_error_number(), (flags & 3) == QSEE_O_WRONLY ? ENXIO : EACCES);
  }
}

TEST_F(QseeFs, UnknownFlagsAndDirectoriesAreRefused) {
  // 3 in the access bits is neither read-only, write-only nor read-write.
  EXPECT_EQ(qsee_fs::open("/data/vendor/otrp/x", 0x3), -1);
  EXPECT_EQ(qsee_fs::get_error_number(), EINVAL);
  EXPECT_EQ(qsee_fs::open("/data/vendor/otrp/x", 0x100000 | QSEE_O_CREAT), -1);
  EXPECT_EQ(qsee_fs::open("/data/vendor/otrp", QSEE_O_RDONLY), -1);
  EXPECT_EQ(qsee_fs::get_error_number(), EISDIR);
  EXPECT_EQ(qsee_fs::unlink("/data/vendor/otrp"), -1);
}

TEST_F(QseeFs, OnlyItsOwnDescriptorsAreAccepted) {
  char buf[4];
  // 0, 1 and 2 are normally open in the process, so the system would accept them; they are refused
  // because qsee_fs didn't hand them out.
  for (int fd : {0, 1, 2, 1000, -1}) {
    EXPECT_EQ(qsee_fs::read(fd, buf, 4), -1) << fd;
    EXPECT_EQ(qsee_fs::get_error_number(), EBADF);
    EXPECT_EQ(qsee_fs::write(fd, "x", 1), -1) << fd;
    EXPECT_EQ(qsee_fs::close(fd), -1) << fd;
  }
  int fd = qsee_fs::creat("/data/vendor/otrp/c", 0644);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(qsee_fs::close(fd), 0);
  // The first close must forget the number, since the system may give it to another file
  // afterwards.
  EXPECT_EQ(qsee_fs::close(fd), -1);
}

TEST_F(QseeFs, WriteBudgetStopsWritesShort) {
  int fd = qsee_fs::open("/data/vendor/otrp/w", QSEE_O_RDWR | QSEE_O_CREAT | QSEE_O_TRUNC);
  ASSERT_GE(fd, 0);
  // The budget counts bytes across calls: "abc" leaves 2, "defgh" is cut to "de", and "ijk" finds
  // nothing left and fails.
  host_fault_write_budget(5);
  EXPECT_EQ(qsee_fs::write(fd, "abc", 3), 3);
  EXPECT_EQ(qsee_fs::write(fd, "defgh", 5), 2);
  EXPECT_EQ(qsee_fs::write(fd, "ijk", 3), -1);
  EXPECT_EQ(qsee_fs::get_error_number(), ENOSPC);
  // -1 lifts the limit, and the next write goes on right after the "de" that did get through.
  host_fault_write_budget(-1);
  EXPECT_EQ(qsee_fs::write(fd, "z", 1), 1);
  qsee_fs::close(fd);
  EXPECT_EQ(read_file(fs_path("/data/vendor/otrp/w")), "abcdez");
}

TEST_F(QseeFs, RenameReplacesAndUnlinkRemoves) {
  std::ofstream(fs_path("/data/vendor/otrp/a")) << "new";
  std::ofstream(fs_path("/data/vendor/otrp/b")) << "old";
  EXPECT_EQ(qsee_fs::rename("/data/vendor/otrp/a", "/data/vendor/otrp/b"), 0);
  EXPECT_EQ(read_file(fs_path("/data/vendor/otrp/b")), "new");
  EXPECT_EQ(qsee_fs::unlink("/data/vendor/otrp/a"), -1);
  EXPECT_EQ(qsee_fs::get_error_number(), ENOENT);
  EXPECT_EQ(qsee_fs::unlink("/data/vendor/otrp/b"), 0);
  EXPECT_EQ(read_file(fs_path("/data/vendor/otrp/b")), "");
}

TEST_F(QseeFs, NoDeviceNoFiles) {
  std::string dir = device_dir();
  host_device_close();
  EXPECT_EQ(qsee_fs::open("/data/vendor/otrp/x", QSEE_O_RDWR | QSEE_O_CREAT), -1);
  EXPECT_EQ(qsee_fs::get_error_number(), ENODEV);
  ASSERT_EQ(host_device_open(dir.c_str()), 0);
}

// Protection works in place on 40 bytes, which is no multiple of 16, so there is no room for
// padding.
TEST_F(QseeFs, FileProtectionIsLengthPreservingAndDeviceBound) {
  uint8_t data[40];
  for (int i = 0; i < 40; ++i) data[i] = static_cast<uint8_t>(i);
  uint8_t iv1[16], iv2[16], tag1[32], tag2[32];
  uint8_t a[40], b[40];
  std::memcpy(a, data, 40);
  std::memcpy(b, data, 40);
  ASSERT_EQ(qsee_fts_encrypt(a, 40, iv1), 0);
  ASSERT_EQ(qsee_fts_encrypt(b, 40, iv2), 0);
  // Each encryption returns its own IV, so equal plaintexts give different ciphertexts. The tag,
  // in contrast, must repeat for equal data or it could not be checked later.
  EXPECT_NE(std::memcmp(iv1, iv2, 16), 0);
  EXPECT_NE(std::memcmp(a, data, 40), 0);
  EXPECT_NE(std::memcmp(a, b, 40), 0);
  ASSERT_EQ(qsee_fts_integrity_protect(a, 40, tag1), 0);
  ASSERT_EQ(qsee_fts_integrity_protect(a, 40, tag2), 0);
  EXPECT_EQ(std::memcmp(tag1, tag2, 32), 0);
  ASSERT_EQ(qsee_fts_decrypt(a, 40, iv1), 0);
  EXPECT_EQ(std::memcmp(a, data, 40), 0);

  std::string other = make_temp_device();
  ASSERT_FALSE(other.empty());
  std::string mine = device_dir();
  // The same bytes of b are tagged under two devices. Opening one replaces the other, so the first
  // device must be opened again before tag4 is made and before the second one's directory is
  // removed.
  ASSERT_EQ(host_device_open(other.c_str()), 0);
  uint8_t tag3[32];
  ASSERT_EQ(qsee_fts_integrity_protect(b, 40, tag3), 0);
  ASSERT_EQ(host_device_open(mine.c_str()), 0);
  uint8_t tag4[32];
  ASSERT_EQ(qsee_fts_integrity_protect(b, 40, tag4), 0);
  EXPECT_NE(std::memcmp(tag3, tag4, 32), 0);
  remove_tree(other);

  host_device_close();
  // Both results depend on the open device, so without one the calls must fail.
  EXPECT_NE(qsee_fts_encrypt(b, 40, iv1), 0);
  EXPECT_NE(qsee_fts_integrity_protect(b, 40, tag1), 0);
  ASSERT_EQ(host_device_open(mine.c_str()), 0);
}

}  // namespace

namespace {
// The device opened again for looking only.
class QseeFsReadOnly : public DeviceFixture {
 protected:
  void SetUp() override {
    DeviceFixture::SetUp();
    // The file has to exist before the switch to read-only, as it could not be made through
    // qsee_fs afterwards.
    std::ofstream(fs_path("/data/vendor/otrp/kept")) << "abc";
    ASSERT_EQ(host_device_open_readonly(device_dir().c_str()), 0);
  }
};

TEST_F(QseeFsReadOnly, NothingIsWrittenMadeRenamedOrRemoved) {
  ASSERT_TRUE(host_device_readonly());
  const char *kept = "/data/vendor/otrp/kept";
  // Creating, truncating and appending are refused at the open itself, even though the file exists
  // and creating would change nothing.
  for (int flags : {QSEE_O_RDWR | QSEE_O_CREAT, QSEE_O_WRONLY | QSEE_O_TRUNC, QSEE_O_RDWR | QSEE_O_APPEND}) {
    EXPECT_EQ(qsee_fs::open(kept, flags), -1) << flags;
    EXPECT_EQ(qsee_fs::get_error_number(), EROFS);
  }
  EXPECT_EQ(qsee_fs::open("/data/vendor/otrp/new", QSEE_O_RDWR | QSEE_O_CREAT), -1);
  EXPECT_NE(::access(fs_path("/data/vendor/otrp/new").c_str(), F_OK), 0);
  // Asking for writing without making or cutting opens for reading only.
  int fd = qsee_fs::open(kept, QSEE_O_RDWR);
  ASSERT_GE(fd, 0);
  char buf[4] = {};
  EXPECT_EQ(qsee_fs::read(fd, buf, 3), 3);
  EXPECT_EQ(std::string(buf, 3), "abc");
  // The descriptor is valid, so the error is EROFS and not EBADF, and it comes only at the write.
  EXPECT_EQ(qsee_fs::write(fd, "xyz", 3), -1);
  EXPECT_EQ(qsee_fs::get_error_number(), EROFS);
  qsee_fs::close(fd);
  EXPECT_EQ(qsee_fs::rename(kept, "/data/vendor/otrp/moved"), -1);
  EXPECT_EQ(qsee_fs::unlink(kept), -1);
  EXPECT_EQ(qsee_fs::get_error_number(), EROFS);
  EXPECT_EQ(read_file(fs_path(kept)), "abc");
  // Nor does the secure file system change.
  const uint8_t word[] = {1, 2, 3};
  // Both names are looked for, so a refused write that left only anchor.new behind would be
  // noticed too.
  EXPECT_NE(qsee_sfs_write("anchor", word, sizeof word), 0);
  EXPECT_NE(::access((device_dir() + "/sfs/anchor").c_str(), F_OK), 0);
  EXPECT_NE(::access((device_dir() + "/sfs/anchor.new").c_str(), F_OK), 0);
  // Nor does the platform log grow.
  std::string log_before = read_file(device_dir() + "/qsee.log");
  qsee_log(8, "a line while looking only");
  EXPECT_EQ(read_file(device_dir() + "/qsee.log"), log_before);
}

TEST_F(QseeFsReadOnly, AnOrdinaryOpenWritesAgain) {
  // Opening over the read-only device clears that state without a close first.
  ASSERT_EQ(host_device_open(device_dir().c_str()), 0);
  EXPECT_FALSE(host_device_readonly());
  int fd = qsee_fs::open("/data/vendor/otrp/kept", QSEE_O_RDWR | QSEE_O_TRUNC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(qsee_fs::write(fd, "x", 1), 1);
  qsee_fs::close(fd);
  // "x" and not "xbc" shows that the truncation took place as well as the write.
  EXPECT_EQ(read_file(fs_path("/data/vendor/otrp/kept")), "x");
}
}  // namespace
