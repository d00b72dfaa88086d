// The batch rotation of the export thread in child processes whose address
// space runs out at one step or another (the load, the turn, the encode, the
// write). A program of its own, so what the room leaves does not depend on
// what other tests left mapped in this process.
#include "globals.h"
#include "selformatoutput.h"
#include "testutil.h"

#include <FreeImage.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QListWidgetItem>
#include <QMutexLocker>

#include <malloc.h>

#include <cstdint>
#include <string>
#include <vector>

using testutil::quote;
using testutil::run;

namespace {

// An A4 page at 300 dpi, 8- or 16-bit grey, of a pattern with some detail.
FIBITMAP *a4Page(int bits) {
  const int W = 2480, H = 3508;
  FIBITMAP *dib = bits == 16 ? FreeImage_AllocateT(FIT_UINT16, W, H, 16) : FreeImage_Allocate(W, H, 8);
  if (bits == 8) {
    RGBQUAD *palette = FreeImage_GetPalette(dib);
    for (int i = 0; i < 256; ++i) palette[i] = RGBQUAD{BYTE(i), BYTE(i), BYTE(i), 0};
  }
  for (int y = 0; y < H; ++y) {
    BYTE *line = FreeImage_GetScanLine(dib, y);
    for (int x = 0; x < W; ++x) {
      const unsigned v = unsigned(x * 7 + y * 3 + (x ^ y));
      if (bits == 16)
        reinterpret_cast<WORD *>(line)[x] = WORD(v * 13);
      else
        line[x] = BYTE(v);
    }
  }
  FreeImage_SetDotsPerMeterX(dib, 11811);
  FreeImage_SetDotsPerMeterY(dib, 11811);
  return dib;
}

// ImageMagick's pixels of a file as 16-bit RGBA, turned clockwise by
// `clockwise` degrees first.
std::vector<unsigned char> magickPixels(const std::string &file, int clockwise, const std::string &scratch) {
  std::string log;
  EXPECT_EQ(run("convert " + quote(file) + " -rotate " + std::to_string(clockwise) + " -depth 16 rgba:" +
                quote(scratch), &log),
            0)
      << log;
  return testutil::readFile(scratch);
}

// The export thread's loop run on this thread, so a child process turns
// pages without starting a thread.
struct RotationHere : SelFormatOutput {
  using SelFormatOutput::run;
};

// A quarter turn of the page as the batch rotation does it: 0 done, 3 the
// page reported as not turned.
int rotate(const std::string &page) {
  QListWidgetItem item(QStringLiteral("00001"));
  item.setData(Qt::ToolTipRole, QString::fromStdString(page));
  RotationHere rotation;
  int end = 1;
  QObject::connect(&rotation, &SelFormatOutput::progress_convert_show, [&](bool show, int v) {
    if (!show) end = v;
  });
  {
    QMutexLocker lock(&mutex_saveas);
    rotation.setRotate(90);
    rotation.setWidgetItem({&item});
  }
  rotation.stop();
  rotation.run();
  return end == 0 ? 0 : end == -3 ? 3 : 4;
}

}  // namespace

// An A4 TIFF page turned with little room: turned whole and the rotation
// done, or the rotation failed and the page file byte for byte as it was.
TEST(BatchRotation, AnA4PageWithoutRoomIsTurnedWholeOrLeftAsItWas) {
  if (testutil::kAddressSanitizer) GTEST_SKIP() << "an address sanitizer needs more address space than the limits leave";
  static int argc = 1;
  static char name[] = "rotation_limits_test";
  static char *argv[] = {name, nullptr};
  if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
  // Pages are mapped afresh and given back whole, so the children's room
  // does not hold what the pages before them left free.
  mallopt(M_MMAP_THRESHOLD, 128 << 10);
  testutil::TempDir dir;
  const struct {
    int bits;
    std::vector<int> roomsMb;
  } rows[] = {{8, {8, 12, 14, 15, 16, 17, 18, 20, 24, 64}}, {16, {16, 28, 30, 32, 33, 34, 36, 40, 48, 128}}};
  for (const auto &row : rows) {
    const std::string source = dir / ("a4-" + std::to_string(row.bits) + ".tif"), page = dir / "page.tif";
    FIBITMAP *dib = a4Page(row.bits);
    ASSERT_TRUE(FreeImage_Save(FIF_TIFF, dib, source.c_str(), 0));
    FreeImage_Unload(dib);
    const std::vector<unsigned char> original = testutil::readFile(source);
    std::vector<unsigned char> turned;
    int failures = 0;
    for (const int room : row.roomsMb) {
      SCOPED_TRACE(std::to_string(row.bits) + "-bit page, " + std::to_string(room) + " MB of room");
      testutil::writeFile(page, original);
      const int status = testutil::inLimitedChild(std::uint64_t(room) << 20, [&] { return rotate(page); });
      ASSERT_TRUE(status == 0 || status == 3) << "status " << status;
      const std::vector<unsigned char> now = testutil::readFile(page);
      if (status == 3) {
        ++failures;
        EXPECT_TRUE(now == original) << "the failed rotation changed the page";
      } else if (turned.empty()) {
        turned = now;
        EXPECT_EQ(magickPixels(page, 0, dir / "turned.rgba"), magickPixels(source, 270, dir / "want.rgba"));
      } else {
        EXPECT_TRUE(now == turned) << "a rotation reported done wrote other bytes";
      }
    }
    // The rooms reach from too little to enough.
    EXPECT_GT(failures, 0);
    EXPECT_FALSE(turned.empty());
  }
}
