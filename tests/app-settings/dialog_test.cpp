// The scan-settings dialog: configuration file, option discovery and push,
// against the fake backend and SANE's test backend.
#include "csaveimage.h"
#include "cscan.h"
#include "globals.h"
#include "sane_setup.h"
#include "saneoption.h"
#include "scaner.h"
#include "setparam.h"
#include "testkit.h"

#include <gtest/gtest.h>

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSettings>
#include <QSignalSpy>
#include <QSlider>
#include <QSpinBox>
#include <QTest>

#include <sane/sane.h>

#include <functional>
#include <iterator>
#include <memory>

namespace {

// Deleting this file empties the fake backend's log, so tests remove it just before the action
// whose device traffic they check.
QString logFile() { return fakeLog(); }

// The options a scanner of the family offers, in their SANE kinds.
const char *const kFullOptions =
    "Scan mode,group;mode,s,list,Color|Gray|Lineart;"
    "source,s,list,Flatbed|ADF Front|ADF Back|ADF Duplex|Automatic;"
    "resolution,i,range,50|600|1;ultrasonic,s,list,Enable|Disable;"
    "Geometry,group;br-x,f,range,0|300|0;br-y,f,range,0|450|0;autocropdeskew,b,none;"
    "Enhancement,group;color-register,b,none;brightness,f,range,-100|100|0;"
    "contrast,f,range,-100|100|0;blank-page-removal,b,none;blank-page-threshold,i,range,0|100|1;"
    "auto-orientation-mode,s,list,Quick|Full text|Complexity;"
    "rotate,s,list,None|90|180|270|Auto Orientation";

// Returns the option writes logged since the log was last deleted, in the order the device got
// them. An empty list is how the tests prove that nothing was sent.
QStringList setLines() { return fakeLogLines("^set "); }

// Gives the raw file, so a test can prove that nothing at all was rewritten, not just that the
// values match. A file that can't be opened reads as empty, the same as an empty one.
QByteArray configBytes() {
  QFile f(appPath(kConfigFile));
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A test first opens the SANE device through openDevice() and then builds the dialog with
// openDialog(), which works on the handle held in the global device. The SANE session is shared by
// the suite, while the configuration folder, the dialog and the command-line globals start afresh
// in SetUp().
class SettingsTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { startSane("number_of_devices 1\n"); }
  static void TearDownTestSuite() { sane_exit(); }

  // DiscoveryOnTheFakeBackend also calls this in mid-test to turn the next open into a first open.
  // It therefore has to work while a dialog and a device from the previous round still exist.
  void SetUp() override {
    QDir(appPath("/")).removeRecursively();
    QDir().mkpath(appPath(kConfigFolder));
    // These globals switch on the command-line OFD mode. Clearing them here keeps a test that
    // stopped halfway from passing the mode on to the next one.
    test.clear();
    ofdpath.clear();
  }
  void TearDown() override {
    // The dialog goes before the device handle it works on is closed.
    dialog.reset();
    closeDevice();
  }

  // Replaces the open device. The option list goes into the environment before sane_open, so it is
  // in place when the fake backend opens; for "test:0" the list plays no part in the expected
  // results. It returns void because ASSERT_EQ needs that.
  void openDevice(const char *name, const char *options = kFullOptions) {
    closeDevice();
    setenv("FAKESANE_OPTIONS", options, 1);
    ASSERT_EQ(sane_open(name, &device), SANE_STATUS_GOOD);
  }
  void closeDevice() {
    if (device) sane_close(device);
    // Resetting the handle makes a second call harmless, as when TearDown() follows a test that
    // closed the device itself.
    device = nullptr;
  }
  // A new dialog (as in a new run of the program) for the open device.
  void openDialog(const QString &model = QStringLiteral("QM-100")) {
    // The assignment builds the new dialog before it destroys the old one. Tests that want the old
    // one gone first call dialog.reset() themselves.
    dialog = std::make_unique<SetParam>(nullptr);
    // Removed after construction and before opendevice(), so the log then holds exactly what
    // opening the device sends. PushOrder relies on this.
    QFile::remove(logFile());
    dialog->opendevice("fk1", model);
    sync();
  }
  // QSettings delays its writes to the file. Without this flush configBytes() could read old
  // content and a comparison would prove nothing. A dialog must exist.
  void sync() { dialog->findChild<QSettings *>()->sync(); }

  template <class T>
  T *w(const char *name) {
    // The object name and the type must both match. A miss is reported by name but still returns
    // null, so the name is in the output before the caller uses the pointer.
    T *widget = dialog->findChild<T *>(QLatin1String(name));
    EXPECT_TRUE(widget) << name;
    return widget;
  }
  // Rows without a label are kept as empty strings, so the positions in the result equal the combo
  // box positions.
  QStringList items(const char *combo) {
    QStringList out;
    for (int i = 0; i < w<QComboBox>(combo)->count(); ++i) out << w<QComboBox>(combo)->itemText(i);
    return out;
  }
  // Reads through a fresh QSettings rather than the dialog's own. A missing key and an empty one
  // both come back as an empty string.
  static QString value(const QString &group, const char *key) {
    return QSettings(appPath(kConfigFile), QSettings::IniFormat).value(group + '/' + key).toString();
  }

  std::unique_ptr<SetParam> dialog;
};

// The order matters: FirstOpenStoresFactoryDefaultsOnce pairs these 24 keys by position with its
// expected values. A key added here needs its value at the same place there.
const char *const kDeviceKeys[] = {
    "mode", "source", "resolution_gengel", "resolution_gengel_slide", "resolution", "autocropdeskew",
    "image_gengel", "pagesize", "br_x", "br_y", "brightness", "contrast", "pagenum", "autormgray",
    "filetype", "paper_type", "redhead", "auto_rotate", "rotate_mode", "remove_blankpage",
    "ultrasonic", "blankpage_threshold", "white_black_border", "bwboder_width"};

// Every key: stored values reach the widgets and are written back unchanged.
TEST_F(SettingsTest, EveryKeyRoundTrips) {
  openDevice("fakescan:fk1");
  // This open stores the factory values and marks the model as known. The open further down then
  // loads the test's values as a later open does, instead of storing defaults over them.
  openDialog();
  // The QM-100 values all differ from what a first open stores, for example resolution 333 against
  // 200, so a key that is not loaded shows up. Some of them depend on each other: preset position
  // 4 means 600 dpi, but resolution_gengel 0 turns the preset off and 333 stands.
  struct Key {
    const char *group;
    const char *key;
    const char *value;
  } keys[] = {
      {"QM-100", "mode", "2"},
      {"QM-100", "source", "3"},
      {"QM-100", "resolution_gengel", "0"},
      {"QM-100", "resolution_gengel_slide", "4"},
      {"QM-100", "resolution", "333"},
      {"QM-100", "autocropdeskew", "0"},
      {"QM-100", "image_gengel", "0"},
      {"QM-100", "pagesize", "1"},
      {"QM-100", "br_x", "123"},
      {"QM-100", "br_y", "234"},
      {"QM-100", "brightness", "-17"},
      {"QM-100", "contrast", "23"},
      {"QM-100", "pagenum", "7"},
      {"QM-100", "autormgray", "0"},
      {"QM-100", "filetype", "1"},
      {"QM-100", "paper_type", "1"},
      {"QM-100", "redhead", "1"},
      {"QM-100", "auto_rotate", "4"},
      {"QM-100", "rotate_mode", "2"},
      {"QM-100", "remove_blankpage", "1"},
      {"QM-100", "ultrasonic", "1"},
      {"QM-100", "blankpage_threshold", "77"},
      {"QM-100", "white_black_border", "1"},
      {"QM-100", "bwboder_width", "12"},
      {"ImageNameFormat", "name_before", "扫描件 A"},
      {"ImageNameFormat", "image_date", "0"},
      {"ImageNameFormat", "image_time", "1"},
      {"ImageNameFormat", "image_number", "0"},
      {"ImageNameFormat", "image_number_2", "1"},
      {"ImageNameFormat", "image_num_length", "6"},
      {"ImageNameFormat", "image_cover", "1"},
  };
  {
    // The inner block destroys this object, and so writes the file, before the dialog reads it.
    QSettings s(appPath(kConfigFile), QSettings::IniFormat);
    for (const Key &k : keys) s.setValue(QString::fromUtf8(k.group) + '/' + k.key, QString::fromUtf8(k.value));
  }
  dialog.reset();
  openDialog();
  // The values that hang on the widgets follow the load.
  EXPECT_EQ(page_to_scan, 7);
  EXPECT_EQ(resolution_cur, 333);
  // Both presets were stored as off: that frees the resolution slider and greys out the list of
  // paper sizes. Rotation position 4 is the automatic one, which makes rotate_mode available.
  EXPECT_TRUE(w<QSlider>("resolution")->isEnabled());
  EXPECT_FALSE(w<QComboBox>("pagesize")->isEnabled());
  EXPECT_TRUE(w<QComboBox>("rotate_mode")->isEnabled());
  // Written under another group name, so the device keys can't match merely because the test's own
  // entries are still in the file.
  dialog->writeConfig(QStringLiteral("copy"));
  sync();
  for (const Key &k : keys) {
    // The naming rule is shared by the models and has no group of its own per model, so its keys
    // are looked up under ImageNameFormat.
    QString group = QString::fromUtf8(k.group) == QLatin1String("QM-100") ? QStringLiteral("copy") : QString::fromUtf8(k.group);
    EXPECT_EQ(value(group, k.key), QString::fromUtf8(k.value)) << k.key;
  }
}


// What the first open of a model stores: the state right after discovery.
TEST_F(SettingsTest, FirstOpenStoresFactoryDefaultsOnce) {
  openDevice("fakescan:fk1");
  openDialog();
  // Positions rather than texts for the lists: source 4 is "Automatic", the fifth entry of the
  // full list, and pagesize 2 is A4, which goes with the 210 and 297 in br_x and br_y. Resolution
  // preset 2 goes with 200 dpi.
  const char *const discovered[] = {"0", "4", "1", "2", "200", "1", "1", "2", "210", "297", "0", "0", "0",
                                    "1", "0", "0", "0", "0", "0", "0", "0", "50", "0", "0"};
  // After a first open the model's working group and its "default" group hold the same values. The
  // second is what the defaults button can go back to after the user has changed the first.
  for (size_t i = 0; i < std::size(kDeviceKeys); ++i) {
    EXPECT_EQ(value(QStringLiteral("QM-100default"), kDeviceKeys[i]), QLatin1String(discovered[i])) << kDeviceKeys[i];
    EXPECT_EQ(value(QStringLiteral("QM-100"), kDeviceKeys[i]), QLatin1String(discovered[i])) << kDeviceKeys[i];
  }
  EXPECT_EQ(value(QStringLiteral("QM-100default"), "loadfist"), QStringLiteral("1"));
  QSettings file(appPath(kConfigFile), QSettings::IniFormat);
  file.beginGroup(QStringLiteral("QM-100default"));
  // The 24 device keys plus the loadfist marker.
  EXPECT_EQ(file.childKeys().size(), 25);
  file.endGroup();
  file.beginGroup(QStringLiteral("ImageNameFormat"));
  EXPECT_EQ(file.childKeys().size(), 7);
  EXPECT_EQ(file.value("name_before").toString(), QStringLiteral("IMAGE"));
  EXPECT_EQ(file.value("image_num_length").toString(), QStringLiteral("3"));
  file.endGroup();

  // A later open of the same model writes nothing and loads the model's group.
  {
    QSettings edit(appPath(kConfigFile), QSettings::IniFormat);
    // 40 differs from the factory 0 kept in QM-100default, so the slider shows which of the two
    // groups was loaded.
    edit.setValue(QStringLiteral("QM-100/brightness"), QStringLiteral("40"));
  }
  // Taken after the edit has been written and before the open, so a single write by the open would
  // change the comparison.
  QByteArray before = configBytes();
  openDialog();
  EXPECT_EQ(configBytes(), before);
  EXPECT_EQ(w<QSlider>("brightness_slider")->value(), 40);
}

// A new model's first open keeps the naming rule the user saved before.
TEST_F(SettingsTest, FirstOpenOfAnotherModelKeepsTheSavedNamingRule) {
  openDevice("fakescan:fk1");
  openDialog();
  w<QLineEdit>("name_before")->setText(QStringLiteral("MINE"));
  w<QPushButton>("sure")->click();
  dialog.reset();
  openDialog(QStringLiteral("QM-200"));
  // The marker proves that this really was a first open for QM-200, the case in which factory
  // values are stored. The name must survive it.
  EXPECT_EQ(value(QStringLiteral("QM-200default"), "loadfist"), QStringLiteral("1"));
  EXPECT_EQ(value(QStringLiteral("ImageNameFormat"), "name_before"), QStringLiteral("MINE"));
  EXPECT_EQ(w<QLineEdit>("name_before")->text(), QStringLiteral("MINE"));
}

// Both ways out have to reload the saved state. The second round opens an already known model, so
// it starts from the same stored values as the first.
TEST_F(SettingsTest, CancelOrCloseShowsTheSavedValuesAndSendsNothing) {
  openDevice("fakescan:fk1");
  for (bool viaCancel : {true, false}) {
    SCOPED_TRACE(viaCancel ? "cancel" : "close");
    openDialog();
    dialog->show();
    QByteArray before = configBytes();
    QFile::remove(logFile());
    // One change per kind of widget: slider, list, spin box and text field.
    w<QSlider>("brightness_slider")->setValue(40);
    w<QComboBox>("mode")->setCurrentIndex(1);
    w<QSpinBox>("page_to_scan")->setValue(9);
    w<QLineEdit>("name_before")->setText(QStringLiteral("X"));
    if (viaCancel)
      w<QPushButton>("cancel")->click();
    else
      dialog->close();
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ(w<QSlider>("brightness_slider")->value(), 0);
    EXPECT_EQ(w<QComboBox>("mode")->currentIndex(), 0);
    // The global follows the spin box at once, without OK. Leaving the dialog must therefore bring
    // it back too, or the next scan would stop after 9 pages.
    EXPECT_EQ(page_to_scan, 0);
    EXPECT_EQ(w<QLineEdit>("name_before")->text(), QStringLiteral("IMAGE"));
    // Forces out pending writes first, so an unwanted save can't hide in the QSettings cache.
    sync();
    EXPECT_EQ(configBytes(), before);
    EXPECT_TRUE(setLines().isEmpty());
  }
}

// A key stored as an empty text, or missing, leaves its widget as it was.
TEST_F(SettingsTest, EmptyOrMissingKeysLeaveTheirWidgets) {
  openDevice("fakescan:fk1");
  openDialog();
  // A snapshot of the widgets before the load. It is compared with the one written after the load,
  // so the test needs no list of expected values.
  dialog->writeConfig(QStringLiteral("before"));
  {
    QSettings edit(appPath(kConfigFile), QSettings::IniFormat);
    // An empty text must not be taken for a number. Read as 0, an empty resolution would move the
    // slider to its minimum of 50 instead of leaving it at 200.
    for (const char *key : kDeviceKeys) edit.setValue(QStringLiteral("QM-100/") + key, QString());
    edit.remove(QStringLiteral("ImageNameFormat"));
    edit.setValue(QStringLiteral("ImageNameFormat/name_before"), QString());
  }
  // The first group has its keys present but empty; the second does not exist, so there the keys
  // are missing.
  for (const QString &group : {QStringLiteral("QM-100"), QStringLiteral("QM-100-none")}) {
    SCOPED_TRACE(group.toStdString());
    dialog->loadConfig(group);
    // Overwrites "after" in both rounds, so the comparison sees the result of the latest load.
    dialog->writeConfig(QStringLiteral("after"));
    sync();
    for (const char *key : kDeviceKeys)
      EXPECT_EQ(value(QStringLiteral("after"), key), value(QStringLiteral("before"), key)) << key;
    EXPECT_EQ(w<QLineEdit>("name_before")->text(), QStringLiteral("IMAGE"));
  }
}

// Every connection from the dialog to a worker thread: a change in the dialog
// reaches the value the worker takes for its next scan or page.
TEST_F(SettingsTest, EveryChangeReachesItsWorker) {
  openDevice("fakescan:fk1");
  // The main window brings its own dialog and worker threads, and the connections between them are
  // what is tested. The fixture's dialog stays null here, so w() and sync() can't be used.
  scaner window(nullptr);
  SetParam *d = window.getsetparam();
  d->opendevice("fk1", QStringLiteral("QM-100"));
  auto widget = [d](const char *name) {
    QWidget *found = d->findChild<QWidget *>(QLatin1String(name));
    EXPECT_TRUE(found) << name;
    return found;
  };
  // Takes a new snapshot of the page saver's settings at each call; one kept from before the
  // change would not show it.
  auto saver = [&window] { return window.m_saveImage->currentSettings(); };
  // The cases run in order on one window, so a later case sees the earlier changes: the file type
  // goes to 2 (pdf) first and then to 1 (bmp). The resolution slider is greyed out by the preset
  // at this point, but setValue() still works on a disabled widget and emits its signal.
  const struct {
    const char *what;
    std::function<void()> change;
    std::function<bool()> seen;
  } cases[] = {
      {"file type, scan thread", [&] { static_cast<QComboBox *>(widget("filetype"))->setCurrentIndex(2); },
       [&] { return window.m_scan->fileType() == "pdf"; }},
      {"file type, page saver", [&] { static_cast<QComboBox *>(widget("filetype"))->setCurrentIndex(1); },
       [&] { return saver().extension == "bmp"; }},
      {"paper type", [&] { static_cast<QRadioButton *>(widget("mPicture"))->click(); },
       [&] { return saver().paperType == 1; }},
      {"gray removal", [&] { static_cast<QCheckBox *>(widget("autormgray"))->setChecked(false); },
       [&] { return !saver().rmgray; }},
      {"resolution", [&] { static_cast<QSlider *>(widget("resolution"))->setValue(300); },
       [&] { return saver().resolution == 300 && saver().dpi == 300; }},
      {"border width", [&] { static_cast<QSpinBox *>(widget("bwboder_width"))->setValue(7); },
       [&] { return saver().borderMm == 7; }},
      {"border colour", [&] { static_cast<QRadioButton *>(widget("black_border"))->click(); },
       [&] { return !saver().borderWhite; }},
      {"page limit", [&] { static_cast<QSpinBox *>(widget("page_to_scan"))->setValue(5); },
       [] { return page_to_scan == 5; }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    // The value must not be there beforehand; otherwise the check after the change would pass
    // without any connection.
    EXPECT_FALSE(c.seen());
    c.change();
    EXPECT_TRUE(c.seen());
  }
}

// While a scan runs OK sends nothing to the device and saves nothing.
TEST_F(SettingsTest, OkIsRefusedWhileAScanRuns) {
  openDevice("fakescan:fk1");
  openDialog();
  dialog->show();
  sync();
  QByteArray before = configBytes();
  // The refused OK must keep this change in the widget, since the second click below is expected
  // to send it.
  w<QSlider>("brightness_slider")->setValue(40);
  QFile::remove(logFile());
  // Held just around the click and lowered before the assertions, so a failed ASSERT can't leave
  // the busy state to the tests that follow.
  scan_busy = true;
  testkit::Script script;
  // The answer is queued before the click, because the message comes up while the click is still
  // being handled.
  script.answer(QString());
  w<QPushButton>("sure")->click();
  scan_busy = false;
  ASSERT_EQ(script.seen().size(), 1);
  EXPECT_EQ(script.seen()[0].title, QStringLiteral("提示"));
  EXPECT_EQ(script.seen()[0].text, QStringLiteral("正在扫描，请稍候！！！"));
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_TRUE(setLines().isEmpty());
  sync();
  EXPECT_EQ(configBytes(), before);

  // Once the scan is over OK saves and sends as always.
  w<QPushButton>("sure")->click();
  EXPECT_FALSE(dialog->isVisible());
  // The device gets the value in SANE's fixed-point form: 40 * 65536 = 2621440.
  EXPECT_TRUE(setLines().contains(QStringLiteral("set brightness ") + QString::number(SANE_FIX(40))));
}

TEST_F(SettingsTest, DefaultsButtonShowsFactoryValuesButTheSavedNamingRule) {
  openDevice("fakescan:fk1");
  openDialog();
  dialog->show();
  w<QSlider>("brightness_slider")->setValue(40);
  w<QLineEdit>("name_before")->setText(QStringLiteral("SAVED"));
  w<QPushButton>("sure")->click();
  sync();
  QByteArray saved = configBytes();
  dialog->show();
  // Three names tell the sources apart: IMAGE is the factory name, SAVED is in the file and
  // UNSAVED is just typed. The button must bring back SAVED.
  w<QLineEdit>("name_before")->setText(QStringLiteral("UNSAVED"));
  QFile::remove(logFile());
  w<QPushButton>("defaultconfig")->click();
  EXPECT_EQ(w<QSlider>("brightness_slider")->value(), 0);
  EXPECT_EQ(w<QLineEdit>("name_before")->text(), QStringLiteral("SAVED"));
  // The factory values were merely shown, not saved, so cancelling returns to the stored 40.
  w<QPushButton>("cancel")->click();
  EXPECT_EQ(w<QSlider>("brightness_slider")->value(), 40);
  sync();
  EXPECT_EQ(configBytes(), saved);
  EXPECT_TRUE(setLines().isEmpty());
}

TEST_F(SettingsTest, NameFormat) {
  openDevice("fakescan:fk1");
  openDialog();
  struct Case {
    bool serial;    // "流水号" clicked, else "随机数"
    int lengthIndex;
    bool date, time, cover;
    // The digits are the list position plus one for a serial number, so position 3 gives 4 and
    // position 9 gives 10. A random number reports length 0 whatever the list says.
    int serialLength;
  } cases[] = {
      {true, 3, true, false, false, 4},
      {false, 3, false, true, true, 0},
      {true, 9, true, true, false, 10},
      {true, 0, false, false, true, 1},
  };
  for (const Case &c : cases) {
    // The two boxes exclude each other. The last case clicks image_number when it is already on,
    // and the click must not turn it off.
    w<QCheckBox>(c.serial ? "image_number" : "image_number_2")->click();
    w<QComboBox>("image_num_length")->setCurrentIndex(c.lengthIndex);
    w<QCheckBox>("image_date")->setChecked(c.date);
    w<QCheckBox>("image_time")->setChecked(c.time);
    w<QCheckBox>("image_cover")->setChecked(c.cover);
    QString prefix;
    bool date, time, cover;
    int length;
    // Fills its five arguments by reference, which is why the variables above start without
    // values.
    dialog->getNameFormat(prefix, date, time, length, cover);
    EXPECT_EQ(prefix, QStringLiteral("IMAGE"));
    EXPECT_EQ(date, c.date);
    EXPECT_EQ(time, c.time);
    EXPECT_EQ(cover, c.cover);
    EXPECT_EQ(length, c.serialLength);
    EXPECT_NE(w<QCheckBox>("image_number")->isChecked(), w<QCheckBox>("image_number_2")->isChecked());
    EXPECT_EQ(w<QComboBox>("image_num_length")->isEnabled(), c.serial);
  }
  // The prefix names files: a folder separator or NUL is refused, typed or stored.
  QLineEdit *prefix = w<QLineEdit>("name_before");
  prefix->clear();
  // Real key events pass through the field's input check; setText() would go round it. Just the
  // refused character is dropped, and the rest of the typing stays.
  QTest::keyClicks(prefix, QStringLiteral("a/b"));
  EXPECT_EQ(prefix->text(), QStringLiteral("ab"));
  // A NUL can't be typed in this way, so it is placed in the file. Unlike typed text, a stored
  // name with a bad character is rejected as a whole: the field shows IMAGE and not "xy".
  for (QString stored : {QStringLiteral("x/y"), QStringLiteral("x") + QChar(0) + QStringLiteral("y")}) {
    {
      QSettings edit(appPath(kConfigFile), QSettings::IniFormat);
      edit.setValue(QStringLiteral("ImageNameFormat/name_before"), stored);
    }
    openDialog();
    EXPECT_EQ(w<QLineEdit>("name_before")->text(), QStringLiteral("IMAGE"));
  }
}

// SANE's test backend: string lists, a fixed-point resolution and geometry.
TEST_F(SettingsTest, DiscoveryOnTheTestBackend) {
  openDevice("test:0");
  openDialog(QStringLiteral("frontend-tester"));
  EXPECT_EQ(items("mode"), QStringList({"灰度", "彩色"}));
  // Colour is preselected wherever the device lists it: position 1 here, position 0 with the fake
  // backend's full list.
  EXPECT_EQ(w<QComboBox>("mode")->currentIndex(), 1);
  // Neither feeder listed: the device's own source ("Flatbed") is current.
  EXPECT_EQ(items("source"), QStringList({"平板", ""}));
  EXPECT_EQ(w<QComboBox>("source")->currentIndex(), 0);
  EXPECT_EQ(w<QComboBox>("source")->currentText(), QStringLiteral("平板"));
  // The test device has no rotation lists: both rows empty and greyed out.
  for (const char *list : {"auto_rotate", "rotate_mode"}) {
    EXPECT_EQ(w<QComboBox>(list)->count(), 0) << list;
    EXPECT_FALSE(w<QComboBox>(list)->isEnabled()) << list;
  }
  for (const char *label : {"label_rotate", "label_rotate_mode"}) EXPECT_FALSE(w<QWidget>(label)->isEnabled()) << label;
  EXPECT_TRUE(w<QWidget>("label_source_child")->isEnabled());
  EXPECT_EQ(w<QSlider>("resolution")->minimum(), 1);
  // The device reports its range in fixed point; the widgets show whole units.
  EXPECT_EQ(w<QSlider>("resolution")->maximum(), 1200);
  EXPECT_EQ(w<QSpinBox>("resolution_box")->maximum(), 1200);
  EXPECT_EQ(w<QSlider>("resolution")->value(), 200);
  EXPECT_EQ(w<QSlider>("br_x")->maximum(), 200);
  EXPECT_EQ(w<QSlider>("br_x")->value(), 200);  // 210 kept within the device's width
  // A4 stays on offer although its 210 exceeds this device's 200. At this width just A3 drops out.
  EXPECT_EQ(items("pagesize"), QStringList({"A6", "A5", "A4"}));
  SANE_Word resolution = 0;
  char mode[64] = {};
  SANE_Status status;
  SANE_Int count = saneoption::count(device, &status);
  // Reads the values back from the device itself, since this backend doesn't write the fake
  // backend's log. The resolution arrives as one fixed-point word, the texts in a buffer of their
  // own.
  sane_control_option(device, saneoption::find(device, count, "resolution"), SANE_ACTION_GET_VALUE,
                      &resolution, nullptr);
  sane_control_option(device, saneoption::find(device, count, "mode"), SANE_ACTION_GET_VALUE, mode, nullptr);
  EXPECT_EQ(resolution, SANE_FIX(200));
  EXPECT_STREQ(mode, "Color");
  char source[64] = {};
  sane_control_option(device, saneoption::find(device, count, "source"), SANE_ACTION_GET_VALUE, source, nullptr);
  EXPECT_STREQ(source, "Flatbed");
}

TEST_F(SettingsTest, DiscoveryOnTheFakeBackend) {
  // Rows keep the device's order, and a value without a label still takes a row: with Color, Sepia
  // and Gray the last stays at position 2. A3 needs the full 297, so 296.99 lacks it. Where
  // present, "Automatic", "None" and "Quick" are preselected by meaning, not by position; a
  // rotation list without "None" has nothing current, hence -1.
  struct Case {
    const char *options;
    const char *combo;
    QStringList items;
    int current;
  } cases[] = {
      {"br-x,f,range,0|296.99|0", "pagesize", {"A6", "A5", "A4"}, 2},
      {"br-x,f,range,0|297|0", "pagesize", {"A6", "A5", "A4", "A3"}, 2},
      {"mode,s,list,Color|Sepia|Gray", "mode", {"彩色", "", "灰度"}, 0},
      {"mode,s,list,gray|lineart", "mode", {"灰度", "黑白"}, 0},
      {"source,s,list,Flatbed|ADF Back", "source", {"平板", "ADF反面"}, 0},
      {"source,s,list,ADF Front|Automatic", "source", {"ADF正面", "自动检测进纸器"}, 1},
      {"rotate,s,list,90|None", "auto_rotate", {"90度", "无"}, 1},
      {"rotate,s,list,90|Auto Orientation", "auto_rotate", {"90度", "自动旋转"}, -1},
      {"auto-orientation-mode,s,list,Complexity|Quick", "rotate_mode", {"复杂模式", "快速"}, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.options);
    // Clears the configuration, so that the case shows what discovery picks. Otherwise the
    // positions stored by the case before would be loaded over it.
    SetUp();
    openDevice("fakescan:fk1", c.options);
    openDialog();
    EXPECT_EQ(items(c.combo), c.items);
    EXPECT_EQ(w<QComboBox>(c.combo)->currentIndex(), c.current);
  }
  // Without either feeder the device's current source is current.
  SetUp();
  openDevice("fakescan:fk1", "source,s,list,Flatbed|ADF Back");
  // Moves the device away from its first entry, so the dialog must read the current source rather
  // than fall back to position 0.
  ASSERT_EQ(saneoption::setByName(device, "source", "ADF Back"), SANE_STATUS_GOOD);
  openDialog();
  EXPECT_EQ(w<QComboBox>("source")->currentText(), QStringLiteral("ADF反面"));
  // openDialog() emptied the log after the test's own write, so this single line is the dialog's
  // push. It repeats the device's source instead of changing it.
  EXPECT_EQ(fakeLogLines("^set source"), QStringList({"set source ADF Back"}));
  // Fixed-point and word-list ranges in whole units.
  openDevice("fakescan:fk1", "brightness,f,range,-12.5|100.7|0;resolution,i,words,300|100|600;"
                             "blank-page-threshold,f,range,0|99.9|0");
  openDialog();
  // Fractions are cut towards zero, which keeps both ends inside the device's range: -12.5 becomes
  // -12 and 100.7 becomes 100. The word list isn't sorted, so its limits are its smallest and
  // largest entries, not the first and last.
  EXPECT_EQ(w<QSlider>("brightness_slider")->minimum(), -12);
  EXPECT_EQ(w<QSpinBox>("brightness_slider_value")->maximum(), 100);
  EXPECT_EQ(w<QSlider>("resolution")->minimum(), 100);
  EXPECT_EQ(w<QSlider>("resolution")->maximum(), 600);
  EXPECT_EQ(w<QSlider>("blankpage_threshold")->maximum(), 99);
  // A stored paper size the device lost leaves no size current.
  {
    QSettings edit(appPath(kConfigFile), QSettings::IniFormat);
    // Position 3 is A3. The list for a width of 200 ends at position 2, so the stored position has
    // no row to select.
    edit.setValue(QStringLiteral("QM-100/pagesize"), QStringLiteral("3"));
  }
  openDevice("fakescan:fk1", "br-x,f,range,0|200|0");
  openDialog();
  EXPECT_EQ(w<QComboBox>("pagesize")->currentIndex(), -1);
}

TEST_F(SettingsTest, PushOrder) {
  // Geometry goes out in fixed point, so 210 mm is sent as 13762560 and 297 mm as 19464192.
  const QString w210 = QString::number(210 * 65536), w297 = QString::number(297 * 65536);
  // With automatic cropping on, no paper size is sent. With it off, the size goes out before
  // autocropdeskew is set to 0. The rest of the sequence is the same in both.
  struct Case {
    int crop;
    QStringList sent;
  } cases[] = {
      {1, {"set mode Color", "set source Automatic", "set resolution 200", "set ultrasonic Disable",
           "set autocropdeskew 1", "set color-register 0", "set brightness 0", "set contrast 0",
           "set blank-page-removal 0", "set blank-page-threshold 50", "set auto-orientation-mode Quick",
           "set rotate None"}},
      {0, {"set mode Color", "set source Automatic", "set resolution 200", "set ultrasonic Disable",
           "set br-x " + w210, "set br-y " + w297, "set autocropdeskew 0", "set color-register 0",
           "set brightness 0", "set contrast 0", "set blank-page-removal 0", "set blank-page-threshold 50",
           "set auto-orientation-mode Quick", "set rotate None"}},
  };
  openDevice("fakescan:fk1");
  openDialog();
  // Cropping is on by factory default, so the first case also describes the push made when the
  // device is opened.
  EXPECT_EQ(setLines(), cases[0].sent);  // the push of the device open
  for (const Case &c : cases) {
    SCOPED_TRACE(c.crop);
    w<QComboBox>("cropdeskewonoff")->setCurrentIndex(c.crop);
    QFile::remove(logFile());
    w<QPushButton>("sure")->click();
    // OK sends the complete list and not just what changed.
    EXPECT_EQ(setLines(), c.sent);
  }
  // After a re-open the same push runs and the scan thread is told.
  reopendev = false;
  QFile::remove(logFile());
  dialog->reopendevice();
  // The loop above ended with cropping off, so the second case is the current state.
  EXPECT_EQ(setLines(), cases[1].sent);
  EXPECT_TRUE(reopendev);
  closeDevice();
  reopendev = false;
  // With no device there is nothing to push, yet the flag must still be raised.
  dialog->reopendevice();
  EXPECT_TRUE(reopendev);
}

// Options the device lacks are skipped; positions beyond the value tables send nothing.
TEST_F(SettingsTest, PushSkipsWhatTheDeviceCannotTake) {
  openDevice("fakescan:fk1", "mode,s,list,Gray|Color;rotate,s,list,None|90|180|270|Auto Orientation|Mirror;"
                             "auto-orientation-mode,s,list,Quick");
  openDialog();
  EXPECT_EQ(setLines(), QStringList({"set mode Color", "set auto-orientation-mode Quick", "set rotate None"}));
  // Position 5 is "Mirror". The list shows what the device offers, but the known rotation values
  // end at position 4.
  w<QComboBox>("auto_rotate")->setCurrentIndex(5);
  QFile::remove(logFile());
  // Called directly, so the settings are pushed without the saving and closing that OK brings.
  dialog->setAllParam();
  // The unknown position drops the rotate line alone; the other options are still sent.
  EXPECT_EQ(setLines(), QStringList({"set mode Color", "set auto-orientation-mode Quick"}));
  // Setting an option the device lacks reports an error to the caller. The cast is there because
  // the function takes a non-const name.
  EXPECT_EQ(dialog->tvn_SetParam(const_cast<char *>("color-register"), "1"), SANE_STATUS_INVAL);
}

// Rows of options the device lacks are disabled, whatever the presets say; a
// device that has them enables them again.
TEST_F(SettingsTest, RowsOfMissingOptionsAreDisabled) {
  const char *const rows[] = {"mode", "source", "auto_rotate", "rotate_mode", "resolution", "resolution_box",
                              "br_x", "br_x_box", "br_y", "br_y_box", "blankpage_threshold", "spinBox",
                              "brightness_slider", "brightness_slider_value", "contrast_slider",
                              "contrast_slider_value"};
  // Collects names in the order of rows, so the expected lists below must follow that order too.
  auto enabled = [&] {
    QStringList on;
    for (const char *row : rows)
      if (w<QWidget>(row)->isEnabled()) on << QLatin1String(row);
    return on;
  };
  openDevice("fakescan:fk1", "mode,s,list,Color|Gray;rotate,s,list,None|Auto Orientation;"
                             "resolution,i,range,50|600|1");
  openDialog();
  w<QComboBox>("cropdeskewonoff")->setCurrentIndex(0);  // the size rows' group on
  w<QRadioButton>("resolution_gengel")->click();        // preset off
  w<QRadioButton>("image_gengel")->click();             // preset off
  w<QComboBox>("auto_rotate")->setCurrentIndex(1);  // 自动旋转
  // Position 1 is "Auto Orientation" in this short list, which would normally free rotate_mode.
  // The device has no such option, so the row stays off, and so do the size, brightness and
  // contrast rows although their presets allow them.
  EXPECT_EQ(enabled(), QStringList({"mode", "auto_rotate", "resolution", "resolution_box"}));
  w<QRadioButton>("resolution_gengel")->click();  // preset on
  EXPECT_EQ(enabled(), QStringList({"mode", "auto_rotate"}));

  openDevice("fakescan:fk1");
  // Keeps the same dialog instead of building a new one, so the rows disabled for the previous
  // device have to be enabled again.
  dialog->opendevice("fk1", QStringLiteral("QM-100"));
  w<QComboBox>("cropdeskewonoff")->setCurrentIndex(0);
  // setChecked(false) gives the wanted state whatever was loaded; a click would flip it.
  w<QRadioButton>("image_gengel")->setChecked(false);
  w<QComboBox>("auto_rotate")->setCurrentIndex(4);
  w<QRadioButton>("resolution_gengel")->setChecked(false);
  EXPECT_EQ(enabled().size(), static_cast<int>(std::size(rows)));
}

// Without options the dialog stays as the form made it and the file untouched.
TEST_F(SettingsTest, DeviceWithoutOptions) {
  openDevice("fakescan:fk1", "-");
  openDialog();
  EXPECT_EQ(dialog->windowTitle(), QStringLiteral("QM-100"));
  // No options means no first open either: neither a model group nor a marker is stored.
  EXPECT_TRUE(configBytes().isEmpty());
  EXPECT_TRUE(setLines().isEmpty());
  EXPECT_EQ(w<QComboBox>("mode")->count(), 0);
  EXPECT_EQ(w<QComboBox>("pagesize")->currentIndex(), 0);
}

// In command-line OFD mode the file type is fixed and OK starts one scan.
TEST_F(SettingsTest, CommandLineOfdMode) {
  openDevice("fakescan:fk1");
  // A plain open first, so the model is known and the next open loads the stored file type.
  openDialog();
  test = QStringLiteral("1");
  ofdpath = testkit::scratch() + QStringLiteral("/out.ofd");
  {
    QSettings edit(appPath(kConfigFile), QSettings::IniFormat);
    // Position 2 is pdf, which conflicts with the fixed format and so brings up the message during
    // the open.
    edit.setValue(QStringLiteral("QM-100/filetype"), QStringLiteral("2"));
  }
  testkit::Script script;
  // Must be queued before openDialog(), because the message appears inside that call.
  script.answer(QString());
  openDialog();
  EXPECT_TRUE(script.done());
  ASSERT_EQ(script.seen().size(), 1);
  EXPECT_EQ(script.seen()[0].title, QStringLiteral("提示"));
  EXPECT_EQ(script.seen()[0].text, QStringLiteral("当前模式仅支持ofd格式"));
  EXPECT_FALSE(w<QComboBox>("filetype")->isEnabled());
  QSignalSpy scans(dialog.get(), SIGNAL(setparam_triggle_scan()));
  QFile::remove(logFile());
  w<QPushButton>("sure")->click();
  EXPECT_EQ(scans.size(), 1);
  EXPECT_FALSE(setLines().isEmpty());
  test.clear();
  ofdpath.clear();
  w<QPushButton>("sure")->click();
  // The same dialog without the mode: OK still works, but the count stays at 1 because it no
  // longer starts a scan.
  EXPECT_EQ(scans.size(), 1);
}

TEST_F(SettingsTest, PresetsAndRotation) {
  openDevice("fakescan:fk1");
  openDialog();
  QSlider *res = w<QSlider>("resolution");
  // Position 4 stands for 600 dpi. Choosing it moves the slider, and with it the spin box and the
  // global resolution_cur. While the preset is on, the slider can't be moved by hand.
  w<QComboBox>("resolution_gengel_slide")->setCurrentIndex(4);
  EXPECT_EQ(res->value(), 600);
  EXPECT_EQ(w<QSpinBox>("resolution_box")->value(), 600);
  EXPECT_EQ(resolution_cur, 600);
  EXPECT_FALSE(res->isEnabled());
  w<QRadioButton>("resolution_gengel")->click();  // off
  EXPECT_TRUE(res->isEnabled());
  // With the preset off the list has no effect, so the slider stays at 600.
  w<QComboBox>("resolution_gengel_slide")->setCurrentIndex(0);
  EXPECT_EQ(res->value(), 600);

  // The size rows belong to a group that is enabled just while automatic cropping is off.
  w<QComboBox>("cropdeskewonoff")->setCurrentIndex(0);
  w<QComboBox>("pagesize")->setCurrentIndex(1);
  // Position 1 is A5, 148 by 210 mm.
  EXPECT_EQ(w<QSlider>("br_x")->value(), 148);
  EXPECT_EQ(w<QSlider>("br_y")->value(), 210);
  w<QRadioButton>("image_gengel")->click();  // off
  w<QSpinBox>("br_x_box")->setValue(99);
  EXPECT_EQ(w<QSlider>("br_x")->value(), 99);
  w<QComboBox>("cropdeskewonoff")->setCurrentIndex(1);
  EXPECT_FALSE(w<QWidget>("image_set_widget")->isEnabled());

  for (int i = 0; i < 5; ++i) {
    w<QComboBox>("auto_rotate")->setCurrentIndex(i);
    // Just position 4, the automatic rotation, makes use of a mode.
    EXPECT_EQ(w<QComboBox>("rotate_mode")->isEnabled(), i == 4) << i;
  }
  // Loading sets the preset before the slider: the stored resolution wins.
  {
    QSettings edit(appPath(kConfigFile), QSettings::IniFormat);
    // The two stored values disagree on purpose: the preset stands for 600 and the resolution says
    // 300. Loaded the other way round, the slider would end at 600.
    edit.setValue(QStringLiteral("QM-100/resolution_gengel"), QStringLiteral("1"));
    edit.setValue(QStringLiteral("QM-100/resolution_gengel_slide"), QStringLiteral("4"));
    edit.setValue(QStringLiteral("QM-100/resolution"), QStringLiteral("300"));
  }
  dialog->loadConfig(QStringLiteral("QM-100"));
  EXPECT_EQ(res->value(), 300);
  EXPECT_EQ(resolution_cur, 300);
  EXPECT_FALSE(res->isEnabled());

  EXPECT_TRUE(w<QCheckBox>("autormgray")->isChecked());
  // isHidden() is used because this dialog isn't shown, and isVisible() would be false for its
  // other widgets as well. Though hidden, the box still feeds the page saver, so its checked state
  // counts.
  EXPECT_TRUE(w<QCheckBox>("autormgray")->isHidden());
  // This order gives the stored filetype its meaning: 0 is jpg, 1 is bmp and 2 is pdf.
  EXPECT_EQ(items("filetype"), QStringList({"jpg", "bmp", "pdf"}));
}

}  // namespace
