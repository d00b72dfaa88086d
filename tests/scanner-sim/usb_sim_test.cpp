// The emulated scanners over the real libusb (Linux usbdevfs backend) through
// umockdev. Plain libusb calls only: this checks the device side.
#include "MockedUsb.h"
#include "../lld-common/WaitFor.h"

#include <gtest/gtest.h>
#include <libusb.h>

#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

using namespace scansim;

namespace {

constexpr uint16_t kVendor = 0x3216;
constexpr uint16_t kGen2Product = 0xE101;  // the ids the two driver builds register
constexpr uint16_t kGen1Product = 0xD010;
constexpr uint16_t kCtrl = 0x0102;

class UsbSim : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_MOCKED_USB();
    bus_ = std::make_unique<UmockdevBus>();
    a_ = bus_->add(scannerA_, {kVendor, kGen2Product, "SIM-A"});
    b_ = bus_->add(scannerB_, {kVendor, kGen2Product, "SIM-B"});
    g1_ = bus_->add(gen1_, {kVendor, kGen1Product, "SIM-1"});
    ASSERT_EQ(libusb_init(&ctx_), 0);
  }
  void TearDown() override {
    for (auto* h : open_) libusb_close(h);
    if (ctx_) libusb_exit(ctx_);
    bus_.reset();
  }

  // Opens the device with these ids and serial and claims interface 0.
  libusb_device_handle* open(uint16_t product, const std::string& serial) {
    libusb_device_handle* h = openIn(ctx_, product, serial);
    if (h) open_.push_back(h);
    return h;
  }
  static libusb_device_handle* openIn(libusb_context* ctx, uint16_t product, const std::string& serial) {
    libusb_device** list = nullptr;
    ssize_t n = libusb_get_device_list(ctx, &list);
    libusb_device_handle* found = nullptr;
    for (ssize_t i = 0; i < n && !found; ++i) {
      libusb_device_descriptor d{};
      if (libusb_get_device_descriptor(list[i], &d) != 0 || d.idVendor != kVendor ||
          d.idProduct != product)
        continue;
      libusb_device_handle* h = nullptr;
      if (libusb_open(list[i], &h) != 0) continue;
      unsigned char s[128] = {};
      if (libusb_get_string_descriptor_ascii(h, d.iSerialNumber, s, sizeof s) > 0 &&
          serial == reinterpret_cast<char*>(s) && libusb_claim_interface(h, 0) == 0) {
        found = h;
      } else {
        libusb_close(h);
      }
    }
    libusb_free_device_list(list, 1);
    return found;
  }
  void close(libusb_device_handle* h) {
    open_.erase(std::find(open_.begin(), open_.end(), h));
    libusb_close(h);
  }

  static std::vector<uint8_t> block(uint8_t op, uint16_t type = 0, uint32_t len = 0) {
    std::vector<uint8_t> b = {op, kCtrl >> 8, kCtrl & 0xFF, uint8_t(type >> 8), uint8_t(type),
                              0, 0, uint8_t(len >> 24), uint8_t(len >> 16), uint8_t(len >> 8),
                              uint8_t(len), 0};
    return b;
  }
  // Generation-2 command: block by vendor control transfer, data in, 3-byte status.
  static int command(libusb_device_handle* h, std::vector<uint8_t> blk, uint8_t* data, int len,
                     uint8_t status[3]) {
    int r = libusb_control_transfer(h, 0x40, 4, 0, 0, blk.data(), 12, 0);
    if (r != 12) return r < 0 ? r : -100;
    int got = 0;
    if (len) {
      r = libusb_bulk_transfer(h, kEpBulkIn, data, len, &got, 0);
      if (r != 0) return r;
    }
    int sgot = 0;
    r = libusb_bulk_transfer(h, kEpBulkIn, status, 3, &sgot, 0);
    if (r != 0) return r;
    return sgot == 3 ? got : -101;
  }

  Device scannerA_{Generation::Two}, scannerB_{Generation::Two}, gen1_{Generation::One};
  std::unique_ptr<UmockdevBus> bus_;
  size_t a_ = 0, b_ = 0, g1_ = 0;
  libusb_context* ctx_ = nullptr;
  std::vector<libusb_device_handle*> open_;
};

TEST_F(UsbSim, EnumeratesDevicesWithTheirSerials) {
  libusb_device** list = nullptr;
  ssize_t n = libusb_get_device_list(ctx_, &list);
  ASSERT_EQ(n, 3);
  std::vector<std::string> serials;
  for (ssize_t i = 0; i < n; ++i) {
    libusb_device_descriptor d{};
    ASSERT_EQ(libusb_get_device_descriptor(list[i], &d), 0);
    EXPECT_EQ(d.idVendor, kVendor);
    libusb_config_descriptor* cfg = nullptr;
    ASSERT_EQ(libusb_get_active_config_descriptor(list[i], &cfg), 0);
    EXPECT_EQ(cfg->interface[0].altsetting[0].bNumEndpoints, 3);
    libusb_free_config_descriptor(cfg);
    libusb_device_handle* h = nullptr;
    ASSERT_EQ(libusb_open(list[i], &h), 0);
    unsigned char s[128] = {};
    ASSERT_GT(libusb_get_string_descriptor_ascii(h, d.iSerialNumber, s, sizeof s), 0);
    serials.emplace_back(reinterpret_cast<char*>(s));
    int config = -1;
    EXPECT_EQ(libusb_get_configuration(h, &config), 0);
    EXPECT_EQ(config, 1);
    libusb_close(h);
  }
  libusb_free_device_list(list, 1);
  std::sort(serials.begin(), serials.end());
  EXPECT_EQ(serials, (std::vector<std::string>{"SIM-1", "SIM-A", "SIM-B"}));
}

// As usbfs: one open file of a device holds its interface at a time; another
// gets EBUSY until the holder releases it or closes.
TEST_F(UsbSim, OneOpenerClaimsTheInterfaceAtATime) {
  auto* first = open(kGen2Product, "SIM-A");
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(bus_->claimed(a_));
  EXPECT_EQ(open(kGen2Product, "SIM-A"), nullptr);
  ASSERT_NE(open(kGen2Product, "SIM-B"), nullptr);
  // A release by a file that does not hold it changes nothing.
  libusb_device_handle* other = nullptr;
  ASSERT_EQ(libusb_open(libusb_get_device(first), &other), 0);
  EXPECT_EQ(libusb_claim_interface(other, 0), LIBUSB_ERROR_BUSY);
  EXPECT_NE(libusb_release_interface(other, 0), 0);
  EXPECT_TRUE(bus_->claimed(a_));

  const struct {
    const char* how;
    bool release;
  } ends[] = {{"released", true}, {"closed", false}};
  for (const auto& e : ends) {
    SCOPED_TRACE(e.how);
    auto* holder = bus_->claimed(a_) ? first : open(kGen2Product, "SIM-A");
    ASSERT_NE(holder, nullptr);
    if (e.release) {
      ASSERT_EQ(libusb_release_interface(holder, 0), 0);
    }
    // libusb_close leaves the release to the kernel's close of the file,
    // which the bus sees a moment later.
    close(holder);
    ASSERT_TRUE(bus_->waitUnclaimed(a_, std::chrono::seconds(30))) << "the interface never let go";
    ASSERT_EQ(libusb_claim_interface(other, 0), 0);
    uint8_t st[3];
    std::vector<uint8_t> buf(36);
    EXPECT_EQ(command(other, block(0xA8, 0x43, 36), buf.data(), 36, st), 36);
    ASSERT_EQ(libusb_release_interface(other, 0), 0);
  }
  libusb_close(other);
}

// A process killed while the bus answers one of its requests has gone before
// umockdev can send the answer; umockdev then stops reading that file and
// never marks it closed. The interface is still let go, as the kernel does
// when a process dies.
TEST_F(UsbSim, AProcessKilledMidRequestLetsGoOfTheInterface) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    libusb_context* ctx = nullptr;
    if (libusb_init(&ctx) != 0) _exit(2);
    libusb_device_handle* h = openIn(ctx, kGen2Product, "SIM-A");
    if (!h) _exit(3);
    std::vector<uint8_t> buf(36);
    uint8_t st[3];
    for (;;) command(h, block(0xA8, 0x43, 36), buf.data(), 36, st);
  }
  waitfor::Signal reaped;
  bool killed = false;
  // On the bus's own thread, inside the request: the child is dead and its
  // files closed before the answer goes out.
  scannerA_.onCommand([&](const std::vector<uint8_t>&) {
    if (killed) return;
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    reaped.Notify([&] { killed = true; });
  });
  ASSERT_TRUE(reaped.Until([&] { return killed; }, std::chrono::seconds(60))) << "the child sent no command";
  scannerA_.onCommand(nullptr);
  ASSERT_TRUE(bus_->waitUnclaimed(a_, std::chrono::seconds(30))) << "the dead process still holds the interface";
  auto* h = open(kGen2Product, "SIM-A");
  ASSERT_NE(h, nullptr);
  std::vector<uint8_t> buf(36);
  uint8_t st[3];
  EXPECT_EQ(command(h, block(0xA8, 0x43, 36), buf.data(), 36, st), 36);
}

TEST_F(UsbSim, Generation2CommandOverControlAndBulk) {
  auto* hb = open(kGen2Product, "SIM-B");
  ASSERT_NE(hb, nullptr);
  std::vector<uint8_t> buf(512);
  uint8_t st[3];
  auto inquiry = block(0xE2);
  inquiry[10] = 5;
  ASSERT_EQ(command(hb, inquiry, buf.data(), 5, st), 5);
  EXPECT_EQ((st[0] << 8 | st[1]), kCtrl);
  EXPECT_EQ(st[2], 0);
  const int full = buf[3] << 8 | buf[4];
  inquiry[10] = uint8_t(full);
  ASSERT_EQ(command(hb, inquiry, buf.data(), full, st), full);
  EXPECT_EQ(buf[2], 2);

  // Image data: a large read in one transfer, padded after the end of the page.
  scannerB_.loadPaper({Page::ramp(70000, 1)});
  std::vector<uint8_t> image(100000);
  ASSERT_EQ(command(hb, block(0xA8, 0, 100000), image.data(), 100000, st), 100000);
  EXPECT_EQ(st[2], 2);
  EXPECT_EQ(image[69999], uint8_t(1 + 69999));
  EXPECT_EQ(image[70000], 0);
  auto sense = block(0xE3);
  sense[10] = 44;
  ASSERT_EQ(command(hb, sense, buf.data(), 44, st), 44);
  EXPECT_EQ(buf[7] << 8 | buf[8], kEndOfPage);
  EXPECT_EQ(buf[11] << 8 | buf[12], 70000 & 0xFFFF);

  // Host-to-device data on bulk OUT.
  std::vector<uint8_t> window(96, 7);
  auto setWindow = block(0xE4, 0, 96);
  ASSERT_EQ(libusb_control_transfer(hb, 0x40, 4, 0, 0, setWindow.data(), 12, 0), 12);
  int got = 0;
  ASSERT_EQ(libusb_bulk_transfer(hb, kEpBulkOut, window.data(), 96, &got, 0), 0);
  EXPECT_EQ(got, 96);
  ASSERT_EQ(libusb_bulk_transfer(hb, kEpBulkIn, st, 3, &got, 0), 0);
  EXPECT_EQ(scannerB_.window(), window);

  // Only B saw commands.
  EXPECT_EQ(scannerA_.commandCount(), 0u);
  EXPECT_EQ(scannerB_.commandCount(), 5u);
}

TEST_F(UsbSim, Generation1CommandOverBulk) {
  auto* h = open(kGen1Product, "SIM-1");
  ASSERT_NE(h, nullptr);
  uint8_t inquiry[10] = {0x12, 0, 0, 0, 96};
  int got = 0;
  ASSERT_EQ(libusb_bulk_transfer(h, kEpBulkOut, inquiry, 10, &got, 0), 0);
  EXPECT_EQ(got, 10);
  uint8_t data[96];
  ASSERT_EQ(libusb_bulk_transfer(h, kEpBulkIn, data, 96, &got, 0), 0);
  EXPECT_EQ(got, 96);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(&data[8]), 7), "SIMSCAN");
  uint8_t status[8];
  ASSERT_EQ(libusb_bulk_transfer(h, kEpBulkIn, status, sizeof status, &got, 0), 0);
  EXPECT_EQ(got, 1);
  EXPECT_EQ(status[0], 0);
  EXPECT_EQ(gen1_.transcript().at(0).dataIn.size(), 96u);
}

TEST_F(UsbSim, StallClearHaltAndReset) {
  auto* h = open(kGen2Product, "SIM-A");
  ASSERT_NE(h, nullptr);
  scannerA_.addFault(Fault::stall(Phase::Data, Match(0xA8)));
  std::vector<uint8_t> buf(36);
  uint8_t st[3];
  EXPECT_EQ(command(h, block(0xA8, 0x43, 36), buf.data(), 36, st), LIBUSB_ERROR_PIPE);
  EXPECT_EQ(command(h, block(0xA8, 0x43, 36), buf.data(), 36, st), LIBUSB_ERROR_PIPE);
  ASSERT_EQ(libusb_clear_halt(h, kEpBulkIn), 0);
  EXPECT_EQ(command(h, block(0xA8, 0x43, 36), buf.data(), 36, st), 36);
  EXPECT_EQ(buf[0] << 8 | buf[1], kCtrl);

  // A zero-length completion reaches libusb as a transfer of 0 bytes.
  scannerA_.addFault(Fault::zeroLength(Match(0xA8)));
  auto read = block(0xA8, 0x43, 36);
  ASSERT_EQ(libusb_control_transfer(h, 0x40, 4, 0, 0, read.data(), 12, 0), 12);
  int got = -1;
  ASSERT_EQ(libusb_bulk_transfer(h, kEpBulkIn, buf.data(), 36, &got, 0), 0);
  EXPECT_EQ(got, 0);
  // Also in a transfer libusb splits into several URBs: the first one ends
  // short, so the others are cancelled unserved.
  scannerA_.addFault(Fault::zeroLength(Match(0xA8)));
  std::vector<uint8_t> trace(40000);
  auto large = block(0xA8, 0x9C, uint32_t(trace.size()));
  ASSERT_EQ(libusb_control_transfer(h, 0x40, 4, 0, 0, large.data(), 12, 0), 12);
  ASSERT_EQ(libusb_bulk_transfer(h, kEpBulkIn, trace.data(), int(trace.size()), &got, 0), 0);
  EXPECT_EQ(got, 0);

  ASSERT_EQ(libusb_reset_device(h), 0);
  EXPECT_EQ(bus_->resets(a_), 1u);
  EXPECT_EQ(command(h, block(0xE6), nullptr, 0, st), 0);
}

TEST_F(UsbSim, UnplugMidCommandThenReplug) {
  auto* h = open(kGen2Product, "SIM-A");
  ASSERT_NE(h, nullptr);
  uint8_t st[3];
  scannerA_.addFault(Fault::unplug(Phase::Data, Match(-1, -1, 1)));
  ASSERT_EQ(command(h, block(0xE6), nullptr, 0, st), 0);
  std::vector<uint8_t> buf(64);
  EXPECT_EQ(command(h, block(0xA8, 0x43, 64), buf.data(), 64, st), LIBUSB_ERROR_NO_DEVICE);
  EXPECT_EQ(command(h, block(0xE6), nullptr, 0, st), LIBUSB_ERROR_NO_DEVICE);
  close(h);
  EXPECT_EQ(open(kGen2Product, "SIM-A"), nullptr);
  ASSERT_NE(open(kGen2Product, "SIM-B"), nullptr);

  bus_->replug(a_);
  h = open(kGen2Product, "SIM-A");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(command(h, block(0xA8, 0x43, 64), buf.data(), 64, st), 64);
  EXPECT_EQ(st[2], 0);
}

// A duplex sheet interleaved by lines, read through libusb at a throttled rate.
TEST_F(UsbSim, InterleavedSheetAtAThrottledRate) {
  auto* h = open(kGen2Product, "SIM-A");
  ASSERT_NE(h, nullptr);
  constexpr uint32_t kBpl = 1000, kSide = 100 * kBpl;
  std::vector<uint8_t> window(96, 0);
  window[30] = 100;                        // PixelNum 100 ...
  window[37] = kBpl >> 8;                  // ... bytes per line
  window[38] = kBpl & 0xFF;
  window[44] = 4;                          // duplex
  uint8_t st[3];
  int got = 0;
  auto setWindow = block(0xE4, 0, 96);
  ASSERT_EQ(libusb_control_transfer(h, 0x40, 4, 0, 0, setWindow.data(), 12, 0), 12);
  ASSERT_EQ(libusb_bulk_transfer(h, kEpBulkOut, window.data(), 96, &got, 0), 0);
  ASSERT_EQ(libusb_bulk_transfer(h, kEpBulkIn, st, 3, &got, 0), 0);

  ScanSetup setup;
  setup.duplexMode = 1;
  setup.interleaveLines = 8;
  setup.bytesPerSecond = 1e6;
  scannerA_.setScanSetup(setup);
  const Sheet sheet = Sheet::noise(kSide, 77);
  scannerA_.loadSheets({sheet});
  // The device keeps its pace from its first command on.
  const auto start = std::chrono::steady_clock::now();
  std::vector<uint8_t> info(7);
  ASSERT_EQ(command(h, block(0xA8, 0xB2, 7), info.data(), 7, st), 7);
  EXPECT_EQ(info[4], 1);
  EXPECT_EQ(info[6], 8);

  ASSERT_EQ(command(h, block(0xE6), nullptr, 0, st), 0);
  std::vector<uint8_t> image(2 * kSide + 4096);
  ASSERT_EQ(command(h, block(0xA8, 0, uint32_t(image.size())), image.data(), int(image.size()), st),
            int(image.size()));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(204));
  EXPECT_EQ(st[2], 2);
  // Blocks of 8 lines, front then rear.
  EXPECT_EQ(image[0], sheet.front.samples[0]);
  EXPECT_EQ(image[8 * kBpl], sheet.rear.samples[0]);
  EXPECT_EQ(image[16 * kBpl + 5], sheet.front.samples[8 * kBpl + 5]);
  EXPECT_EQ(image[2 * kSide - 1], sheet.rear.samples[kSide - 1]);
  std::vector<uint8_t> sense(44);
  auto requestSense = block(0xE3);
  requestSense[10] = 44;
  ASSERT_EQ(command(h, requestSense, sense.data(), 44, st), 44);
  EXPECT_EQ(sense[7] << 8 | sense[8], kEndOfPage);
  EXPECT_EQ(uint32_t(sense[9] << 24 | sense[10] << 16 | sense[11] << 8 | sense[12]), 2 * kSide);

  ASSERT_EQ(command(h, block(0xE7), nullptr, 0, st), 0);
  ASSERT_EQ(command(h, block(0xE6), nullptr, 0, st), 0);
  EXPECT_EQ(st[2], 2);  // no sheet left
  ASSERT_EQ(command(h, requestSense, sense.data(), 44, st), 44);
  EXPECT_EQ(sense[7] << 8 | sense[8], kNoPaper);
}

TEST_F(UsbSim, ButtonReportsOnInterruptPipe) {
  auto* h = open(kGen2Product, "SIM-A");
  ASSERT_NE(h, nullptr);
  uint8_t report[8] = {};
  int got = -1;
  // Nothing queued: the transfer times out and is discarded.
  EXPECT_EQ(libusb_interrupt_transfer(h, kEpInterruptIn, report, 8, &got, 70),
            LIBUSB_ERROR_TIMEOUT);
  scannerA_.queueButtons({0x11, 0x22, 3, 4, 5, 6, 7, 8});
  ASSERT_EQ(libusb_interrupt_transfer(h, kEpInterruptIn, report, 8, &got, 70), 0);
  EXPECT_EQ(got, 8);
  EXPECT_EQ(report[1], 0x22);
}

}  // namespace
