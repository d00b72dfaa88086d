// Outside SANE clients over the whole system (ClientRun.h): their page
// files, the scanimage call of a scan's settings and the rows both driver
// generations run with them.
#pragma once

#include "ClientRun.h"
#include "SystemFixture.h"

#include <fstream>
#include <iterator>
#include <sstream>

namespace {

inline ClientRun runClient(const std::vector<std::string> &args, int seconds = 60) {
  return runClientIn(scratch().toStdString(), args, seconds);
}

inline std::string readFile(const QString &path) {
  std::ifstream in(path.toStdString(), std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The pixels of a binary PNM page (P5 or P6, maxval 255); empty when it is
// not one, or when its data are shorter than its header says.
inline std::vector<uint8_t> pnmPixels(const QString &path) {
  const std::string file = readFile(path);
  std::istringstream in(file);
  // The header's words, past comment lines.
  auto word = [&in, &file]() {
    std::string w;
    while (in >> w && w[0] == '#') in.ignore(file.size(), '\n');
    return w;
  };
  const std::string magic = word();
  const unsigned width = unsigned(std::atoi(word().c_str())), height = unsigned(std::atoi(word().c_str()));
  const unsigned maxval = unsigned(std::atoi(word().c_str()));
  if ((magic != "P5" && magic != "P6") || maxval != 255 || !in.get()) return {};
  const size_t size = size_t(width) * height * (magic == "P6" ? 3 : 1), at = size_t(in.tellg());
  if (file.size() != at + size) return {};
  return std::vector<uint8_t>(file.begin() + long(at), file.end());
}

inline std::vector<uint8_t> rawBytes(const QString &path) {
  const std::string file = readFile(path);
  return std::vector<uint8_t>(file.begin(), file.end());
}

// The files of a folder, in the order their page numbers give.
inline QStringList pages(const QString &folder, const QString &ext) {
  QStringList out;
  for (int i = 1; QFile::exists(QStringLiteral("%1/p%2.%3").arg(folder).arg(i).arg(ext)); ++i)
    out << QStringLiteral("%1/p%2.%3").arg(folder).arg(i).arg(ext);
  return out;
}

inline QString freshFolder(const QString &name) {
  const QString folder = scratch() + '/' + name;
  QDir(folder).removeRecursively();
  QDir().mkpath(folder);
  return folder;
}

inline std::string lengthMm(const Settings &s) { return QByteArray::number(s.inches * 25.4, 'f', 3).toStdString(); }

inline std::vector<std::string> scanimageArgs(const Settings &s, const QString &folder) {
  return {"scanimage",
          "-d",
          kDeviceName,
          "--mode",
          s.mode,
          "--resolution",
          std::to_string(s.dpi),
          "--source",
          s.source,
          "-x",
          "32.512",
          "-y",
          lengthMm(s),
          "--format=pnm",
          "--batch=" + folder.toStdString() + "/p%d.pnm"};
}

// scanimage --batch-count=2 on five sheets, then a second run on the same
// stack: the second run delivers sheets 3-5, none fed and lost.
inline void batchCountThenTheRest(scansim::Device *dev, const Settings &settings) {
  Model model(settings);
  std::vector<scansim::Sheet> sheets;
  for (uint32_t i = 0; i < 5; ++i) sheets.push_back({scansim::SheetSide::noise(model.sideBytes(), 70 + i), {}});
  dev->loadSheets(sheets);
  // Two pages, then the rest of the stack in a second run.
  const struct {
    const char *count;
    std::vector<size_t> sheets;
  } runs[] = {{"--batch-count=2", {0, 1}}, {nullptr, {2, 3, 4}}};
  for (const auto &r : runs) {
    SCOPED_TRACE(r.count ? r.count : "the rest");
    const QString folder = freshFolder(QStringLiteral("batch"));
    std::vector<std::string> args = scanimageArgs(settings, folder);
    if (r.count) args.push_back(r.count);
    const ClientRun run = runClient(args);
    EXPECT_EQ(run.status, 0) << run.err;
    const QStringList files = pages(folder, "pnm");
    ASSERT_EQ(size_t(files.size()), r.sheets.size()) << run.err;
    for (size_t i = 0; i < r.sheets.size(); ++i)
      EXPECT_EQ(firstDifference(pnmPixels(files[int(i)]), model.page(sheets[r.sheets[i]].front.samples, 0)), "")
          << i + 1;
  }
  EXPECT_EQ(dev->sheetsLeft(), 0u);
}

}  // namespace
