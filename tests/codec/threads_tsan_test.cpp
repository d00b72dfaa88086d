// Page sides cropped on more threads at once than there are sides, with the codec itself
// built with ThreadSanitizer: some threads have every block refused, the others' sides
// equal one coded alone or are refused as busy.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "crop_internal.h"
#include "guarded_alloc.h"
#include "lumetra.h"

namespace {

constexpr int kWidth = 64, kStrip = 16;

NIDATA GreySide() {
  NIDATA ni;
  memset(&ni, 0, sizeof ni);
  ni.InImage.ScanType = 1;
  ni.InImage.ScanMode = 2;
  ni.InImage.BitsPerPixel = 8;
  ni.InImage.Pixel = kWidth;
  ni.InImage.Line = kStrip;
  ni.InImage.BytesPerLine = kWidth;
  ni.InImage.XRes = ni.InImage.YRes = 300;
  ni.OutImage.OutMode = 2;
  ni.OutImage.Gray.Compression = 2;
  ni.OutImage.Gray.JPEGQuality = 0x0E;
  return ni;
}

struct Side {
  int64_t msg[2] = {}, status[2] = {};
  std::vector<uint8_t> out;
};

// A side of two strips: the first alone, the second with the output.
Side CropSide(const std::vector<uint8_t>& lines) {
  NIDATA ni = GreySide();
  Side side;
  const uint64_t half = lines.size() / 2;
  uint8_t* out = nullptr;
  uint64_t size = 0;
  int64_t strip = 0;
  side.msg[0] = JpegCrop(const_cast<uint8_t*>(lines.data()), nullptr, &ni, &size, &side.status[0], half, &strip);
  if (side.msg[0] != 0) return side;  // closed, or never opened
  side.msg[1] =
      JpegCrop(const_cast<uint8_t*>(lines.data()) + half, &out, &ni, &size, &side.status[1], half, &strip);
  if (out != nullptr) {
    side.out.assign(out, out + size);
    FreeMemory(out);
  }
  return side;
}

TEST(CodecThreads, SidesOnSeveralThreadsEachCodeTheirOwn) {
  InitializeLib(nullptr);
  std::vector<uint8_t> lines(size_t(kWidth) * kStrip * 2);
  for (size_t i = 0; i < lines.size(); ++i) lines[i] = uint8_t((i * 7 + i / kWidth * 13) & 0xFF);
  const Side want = CropSide(lines);
  ASSERT_EQ(want.msg[1], 0);
  ASSERT_FALSE(want.out.empty());
  guarded::Scope alloc(0);
  // Threads start and end between rounds, their kept blocks going with them.
  // More threads than sides: a side refused as busy (-4000/-1015) is no fault.
  constexpr int kThreads = 12, kRefusing = 4, kRounds = 6, kSides = 12;
  const auto busy = [](const Side& side, int call) { return side.msg[call] == -4000 && side.status[call] == -1015; };
  std::vector<int> wrong(kThreads), refusedOk(kThreads);
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::thread> threads;
    std::atomic<int> waiting{kThreads};
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        std::optional<guarded::RefusedOnThisThread> refused;
        if (t < kRefusing) refused.emplace();
        // All start at once, so that their sides overlap.
        --waiting;
        while (waiting.load() > 0) std::this_thread::yield();
        for (int k = 0; k < kSides; ++k) {
          const Side got = CropSide(lines);
          if (t < kRefusing)
            refusedOk[t] += got.msg[0] == -4001 || busy(got, 0);
          else
            wrong[t] += !busy(got, 0) &&
                        (got.msg[0] != 0 || got.msg[1] != 0 || got.status[1] != 0 || got.out != want.out);
        }
      });
    }
    for (std::thread& th : threads) th.join();
  }
  for (int t = 0; t < kThreads; ++t) {
    if (t < kRefusing)
      EXPECT_EQ(refusedOk[t], kRounds * kSides) << "thread " << t;
    else
      EXPECT_EQ(wrong[t], 0) << "thread " << t;
  }
  TerminateLib();
}

// Whole-image streams coded on several threads, each given back on its own thread or
// on the next one while those code theirs: every stream equals one coded alone.
TEST(CodecThreads, StreamsGivenBackOnTheirOwnOrAnotherThread) {
  InitializeLib(nullptr);
  std::vector<uint8_t> lines(size_t(kWidth) * kStrip * 2);
  for (size_t i = 0; i < lines.size(); ++i) lines[i] = uint8_t((i * 5 + i / kWidth * 11) & 0xFF);
  const auto encode = [&](std::vector<uint8_t>* copy) {
    NIDATA ni = GreySide();
    ni.InImage.Line = kStrip * 2;
    uint8_t* out = nullptr;
    uint64_t size = 0;
    int64_t status = 1;
    if (JpegEncoder(lines.data(), &out, &ni, &size, &status) != 0 || status != 0 || out == nullptr) return out;
    copy->assign(out, out + size);
    return out;
  };
  std::vector<uint8_t> want;
  FreeMemory(encode(&want));
  ASSERT_FALSE(want.empty());
  constexpr int kThreads = 8, kImages = 40;
  std::mutex lock;
  std::vector<std::vector<uint8_t*>> handed(kThreads);  // streams for thread t to give back
  std::vector<int> wrong(kThreads);
  std::atomic<int> waiting{kThreads};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      --waiting;
      while (waiting.load() > 0) std::this_thread::yield();
      for (int k = 0; k < kImages; ++k) {
        std::vector<uint8_t> got;
        uint8_t* out = encode(&got);
        wrong[t] += got != want;
        std::vector<uint8_t*> mine;
        {
          std::lock_guard<std::mutex> hold(lock);
          if (k % 2 == 0)
            handed[(t + 1) % kThreads].push_back(out);
          else
            mine.push_back(out);
          mine.insert(mine.end(), handed[t].begin(), handed[t].end());
          handed[t].clear();
        }
        for (uint8_t* p : mine) FreeMemory(p);
      }
    });
  }
  for (std::thread& th : threads) th.join();
  for (auto& streams : handed)
    for (uint8_t* p : streams) FreeMemory(p);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
  TerminateLib();
}

// Whole-image streams coded on several threads, each given back twice on its own
// thread while the others code and give back theirs: the second FreeMemory finds the
// block kept and leaves it, and every stream equals one coded alone.
TEST(CodecThreads, StreamsGivenBackTwiceWhileOthersCode) {
  InitializeLib(nullptr);
  std::vector<uint8_t> lines(size_t(kWidth) * kStrip * 2);
  for (size_t i = 0; i < lines.size(); ++i) lines[i] = uint8_t((i * 3 + i / kWidth * 13) & 0xFF);
  const auto encode = [&] {
    NIDATA ni = GreySide();
    ni.InImage.Line = kStrip * 2;
    uint8_t* out = nullptr;
    uint64_t size = 0;
    int64_t status = 1;
    std::vector<uint8_t> copy;
    if (JpegEncoder(lines.data(), &out, &ni, &size, &status) == 0 && status == 0 && out != nullptr)
      copy.assign(out, out + size);
    FreeMemory(out);
    FreeMemory(out);
    return copy;
  };
  const std::vector<uint8_t> want = encode();
  ASSERT_FALSE(want.empty());
  constexpr int kThreads = 8, kImages = 40;
  std::vector<int> wrong(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int k = 0; k < kImages; ++k) wrong[t] += encode() != want;
    });
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
  TerminateLib();
}

}  // namespace
