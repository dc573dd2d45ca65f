// Host device services: the serial-number singleton, the root-signing service
// with its invocation rules and release, and their fault switches.
#include <gtest/gtest.h>

#include <cstring>

#include "device_fixture.h"
#include "host/device.h"
#include "host/faults.h"
#include "qsee/qsee_services.h"

namespace {

// Tests the two ways to reach a device service and the rules for calling it. A singleton is
// returned by pointer and is the same object at each request, while qsee_open fills an object of
// the caller's, which is given back with the release operation. Both are then used through invoke
// with their own ctx, an operation, a buffer array and a counts value, and both need an open
// device.
class Services : public DeviceFixture {
 protected:
  // The string is read as hexadecimal, so ff comes back as 255.
  const char *device_serial() const override { return "00000000000000ff"; }
};

TEST_F(Services, SerialSingletonAnswersTheInitSerial) {
  qsee_service_obj *obj = qsee_open_singleton(QSEE_SERVICE_SERIAL);
  ASSERT_NE(obj, nullptr);
  EXPECT_EQ(qsee_open_singleton(QSEE_SERVICE_SERIAL), obj);
  uint64_t v = 0;
  qsee_service_buf buf = {&v, 8};
  EXPECT_EQ(obj->invoke(obj->ctx, QSEE_OP_SERIAL_GET, &buf, 16), 0);
  EXPECT_EQ(v, 255u);
  EXPECT_EQ(buf.size, 8u);
  // Wrong operation, counts or buffer size.
  EXPECT_EQ(obj->invoke(obj->ctx, 0, &buf, 16), 1);
  EXPECT_EQ(obj->invoke(obj->ctx, QSEE_OP_SERIAL_GET, &buf, 1), 1);
  buf.size = 4;
  EXPECT_EQ(obj->invoke(obj->ctx, QSEE_OP_SERIAL_GET, &buf, 16), 1);
  EXPECT_EQ(qsee_open_singleton(13), nullptr);
  // The first switch blocks the singleton, even though it has been handed out before; the second
  // blocks qsee_open.
  host_fault_services(true, false);
  EXPECT_EQ(qsee_open_singleton(QSEE_SERVICE_SERIAL), nullptr);
}

TEST_F(Services, RootSigningService) {
  qsee_service_obj obj;
  ASSERT_EQ(qsee_open(QSEE_SERVICE_ROOT_SIGN, &obj), 0);
  ASSERT_NE(obj.invoke, nullptr);
  uint8_t digest[32] = {7};
  uint8_t sig[72] = {};
  qsee_service_buf bufs[2] = {{digest, 32}, {sig, sizeof sig}};
  EXPECT_EQ(obj.invoke(obj.ctx, QSEE_OP_ROOT_SIGN, bufs, 17), 0);
  // size works both ways: it goes in as the 72 bytes of room and comes back as the 64 bytes
  // written.
  EXPECT_EQ(bufs[1].size, 64u);
  uint8_t zero[64] = {};
  EXPECT_NE(std::memcmp(sig, zero, 64), 0);
  // Verification by the service is not offered; wrong counts are refused.
  EXPECT_EQ(obj.invoke(obj.ctx, QSEE_OP_ROOT_VERIFY, bufs, 3), 1);
  EXPECT_EQ(obj.invoke(obj.ctx, QSEE_OP_ROOT_SIGN, bufs, 2), 1);
  EXPECT_EQ(obj.invoke(obj.ctx, QSEE_OP_RELEASE, nullptr, 0), 0);

  EXPECT_NE(qsee_open(12, &obj), 0);
  // A failed open clears invoke, so the pointer left from the released object can't be called by
  // mistake.
  EXPECT_EQ(obj.invoke, nullptr);
  host_fault_services(false, true);
  EXPECT_NE(qsee_open(QSEE_SERVICE_ROOT_SIGN, &obj), 0);
  EXPECT_EQ(obj.invoke, nullptr);
}

TEST_F(Services, NoDeviceNoServices) {
  std::string dir = device_dir();
  host_device_close();
  qsee_service_obj obj;
  EXPECT_NE(qsee_open(QSEE_SERVICE_ROOT_SIGN, &obj), 0);
  EXPECT_EQ(qsee_open_singleton(QSEE_SERVICE_SERIAL), nullptr);
  ASSERT_EQ(host_device_open(dir.c_str()), 0);
}

}  // namespace
