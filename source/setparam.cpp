/*
 * Keeps three copies of the scan settings in step: the widgets, a configuration group per device
 * model, and the options of the SANE device. Opening a device fills the lists and ranges from its
 * option descriptors, sets starting values, records them once as defaults, loads what was saved
 * and pushes the result. Key tables tie each stored name to a widget, so writing and loading are
 * loops over the same entries. Widget slots keep the device strings ready for the push, and a set
 * of absent controls decides which rows may be enabled. The model name has to be set before
 * discovery, because group names are built from it.
 */
#include "setparam.h"

#include "globals.h"
#include "msgbox.h"
#include "saneoption.h"
#include "ui_setparam.h"

#include <QButtonGroup>
#include <QCloseEvent>
#include <QGroupBox>
#include <QMessageBox>
#include <QRegularExpressionValidator>
#include <QSettings>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

namespace {

// Appended to the model name, this gives the group that holds the starting values the defaults
// button loads.
const char *const kDefaultSuffix = "default";

// Device values of the list options and the item texts they become.
struct ListValue {
  // Unused slots of a table row are null pointers, so each loop over the values tests for null
  // before comparing.
  const char *value;
  const char *text;
};
struct ListTable {
  const char *option;
  ListValue values[6];
};
// These numbers index kLists and also the lists array in GetDeviceParamValue; the three orders
// have to change together.
enum { kModeList, kSourceList, kRotateList, kOrientationList };
const ListTable kLists[] = {
    {"mode", {{"Color", "彩色"}, {"Gray", "灰度"}, {"Lineart", "黑白"}}},
    {"source",
     {{"Automatic", "自动检测进纸器"}, {"Flatbed", "平板"}, {"ADF Front", "ADF正面"},
      {"ADF Back", "ADF反面"}, {"ADF Duplex", "ADF双面"}}},
    {"rotate",
     {{"None", "无"}, {"90", "90度"}, {"180", "180度"}, {"270", "270度"},
      {"Auto Orientation", "自动旋转"}}},
    {"auto-orientation-mode", {{"Quick", "快速"}, {"Full text", "全文本"}, {"Complexity", "复杂模式"}}},
};

// The values sent for "rotate" and "auto-orientation-mode", by combo position.
const char *const rotate_mode[] = {"None", "90", "180", "270", "Auto Orientation"};
// The names cross over: rotate_mode is indexed by the auto_rotate combo, and this table by the
// combo called rotate_mode.
const char *const auto_orientation_mode[] = {"Quick", "Full text", "Complexity"};

// Paper sizes of the size preset, in millimetres.
struct PaperSize {
  const char *name;
  int width, height;
};
// set_pagesize finds an entry by the item text, so "A4" gives 210 by 297.
const PaperSize kPaperSizes[] = {{"A6", 105, 148}, {"A5", 148, 210}, {"A4", 210, 297}, {"A3", 297, 420}};

const char *const kComboStyle =
    "QComboBox {border: 1px solid rgba(0, 0, 0, 50); border-radius: 3px; padding: 1px 2px 1px 2px;"
    " min-width: 9em;}\n"
    "QComboBox:disabled {background-color: rgb(235, 235, 235);}\n"
    "QComboBox::drop-down {subcontrol-origin: padding; subcontrol-position: top right; width: 20px;"
    " border-left-width: 1px; border-left-color: darkgray; border-left-style: solid;}\n"
    "QComboBox::down-arrow {image: url(:/new/prefix1/picture/down_arrow.png);}";
const char *const kGroupStyle = "border-width:1px;\nborder-style:solid;\nborder-color: rgb(175, 175, 175);";

// Writes text into a fixed char array, always zero-terminated.
template <size_t N>
void store(char (&target)[N], const char *text) {
  // N is deduced from the array, so text that is too long is cut rather than written past the end.
  // "Lineart" with its terminator fills the eight bytes of mode_value exactly.
  std::snprintf(target, N, "%s", text);
}

// Index of value in list, compared without regard to case; -1 when absent.
int indexOf(const QStringList &list, const char *value) {
  // The first match wins. Callers use the result as a combo position, which works because setList
  // adds one item per list entry.
  for (int i = 0; i < list.size(); ++i)
    if (list[i].compare(QLatin1String(value), Qt::CaseInsensitive) == 0) return i;
  return -1;
}

}  // namespace

SetParam::SetParam(QWidget *parent) : QDialog(parent), ui(new Ui::SetParam) {
  ui->setupUi(this);
  ui->tabWidget->setCurrentIndex(0);
  ui->image_num_length->setCurrentIndex(3);
  setFixedSize(size());
  // The dialog is the parent of the settings object, so Qt deletes it and the destructor leaves it
  // alone.
  settings = new QSettings(appPath(kConfigFile), QSettings::IniFormat, this);
  ui->autormgray->setChecked(true);
  ui->autormgray->hide();
  ui->filetype->addItem(QStringLiteral("pdf"));
  // The ids 0 and 1 are also the numbers stored in the configuration file and carried by the
  // signals, so changing them would alter the meaning of saved files.
  ui->paper_type->setId(ui->mText, 0);
  ui->paper_type->setId(ui->mPicture, 1);
  ui->add_bw_border->setId(ui->white_border, 0);
  ui->add_bw_border->setId(ui->black_border, 1);
  // These connections are looked up by name at run time; renaming a slot here still compiles but
  // leaves the connection unmade.
  connect(ui->paper_type, SIGNAL(buttonClicked(int)), this, SLOT(setfiletype(int)));
  connect(ui->add_bw_border, SIGNAL(buttonClicked(int)), this, SLOT(getborderset(int)));
  connect(ui->resolution, SIGNAL(valueChanged(int)), this, SLOT(setsolution(int)));
  // Page files are named from the prefix: no folder separator, no NUL.
  ui->name_before->setValidator(
      new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[^/\\x{0}]*")), this));

  // A style sheet set on a group box also reaches its children, so the border is taken off each
  // child again. Combo boxes are left out because they get a style of their own below.
  for (QGroupBox *box : findChildren<QGroupBox *>()) {
    box->setStyleSheet(QLatin1String(kGroupStyle));
    for (QWidget *w : box->findChildren<QWidget *>())
      if (!qobject_cast<QComboBox *>(w)) w->setStyleSheet(QStringLiteral("border:none;"));
  }
  for (QComboBox *c : {ui->mode, ui->source, ui->resolution_gengel_slide, ui->filetype,
                       ui->cropdeskewonoff, ui->pagesize, ui->auto_rotate, ui->rotate_mode})
    c->setStyleSheet(QLatin1String(kComboStyle));

  // The order is the order of writing, and the rotation below counts positions in it, so a key
  // inserted before auto_rotate means adjusting those numbers. The paper type has no widget of its
  // own because its value is the checked id of a button group.
  m_deviceKeys = {
      {"mode", Kind::Combo, ui->mode},
      {"source", Kind::Combo, ui->source},
      {"resolution_gengel", Kind::Check, ui->resolution_gengel},
      {"resolution_gengel_slide", Kind::Combo, ui->resolution_gengel_slide},
      {"resolution", Kind::Slider, ui->resolution},
      {"autocropdeskew", Kind::Combo, ui->cropdeskewonoff},
      {"image_gengel", Kind::Check, ui->image_gengel},
      {"pagesize", Kind::Combo, ui->pagesize},
      {"br_x", Kind::Slider, ui->br_x},
      {"br_y", Kind::Slider, ui->br_y},
      {"brightness", Kind::Slider, ui->brightness_slider},
      {"contrast", Kind::Slider, ui->contrast_slider},
      {"pagenum", Kind::Spin, ui->page_to_scan},
      {"autormgray", Kind::Check, ui->autormgray},
      {"filetype", Kind::Combo, ui->filetype},
      {"paper_type", Kind::PaperType, nullptr},
      {"redhead", Kind::Check, ui->redhead},
      {"auto_rotate", Kind::Combo, ui->auto_rotate},
      {"rotate_mode", Kind::Combo, ui->rotate_mode},
      {"remove_blankpage", Kind::Check, ui->remove_blankpage},
      {"ultrasonic", Kind::Check, ui->ultrasonic},
      {"blankpage_threshold", Kind::Slider, ui->blankpage_threshold},
      {"white_black_border", Kind::BorderColour, ui->black_border},
      {"bwboder_width", Kind::Spin, ui->bwboder_width},
  };
  // Loading moves brightness and contrast behind redhead.
  m_loadKeys = m_deviceKeys;
  // Positions 10 and 11 are brightness and contrast, and 17 is auto_rotate. The rotation shifts
  // pagenum to redhead down to 10 to 14 and puts the pair at 15 and 16.
  auto brightness = m_loadKeys.begin() + 10;
  std::rotate(brightness, brightness + 2, m_loadKeys.begin() + 17);
  // These keys go to one group shared by all models, so the naming rule stays the same when the
  // scanner changes.
  m_nameKeys = {
      {"name_before", Kind::Text, ui->name_before},
      {"image_date", Kind::Check, ui->image_date},
      {"image_time", Kind::Check, ui->image_time},
      {"image_number", Kind::Check, ui->image_number},
      {"image_number_2", Kind::Check, ui->image_number_2},
      {"image_num_length", Kind::Combo, ui->image_num_length},
      {"image_cover", Kind::Check, ui->image_cover},
  };
}

SetParam::~SetParam() { delete ui; }

// The getters hand out the form's own objects: callers can read or connect them, but they stay
// owned by the form and end with the dialog.
QComboBox *SetParam::getfiletype() { return ui->filetype; }
QCheckBox *SetParam::getrmgray() { return ui->autormgray; }
QSlider *SetParam::getresolution() { return ui->resolution; }
QSpinBox *SetParam::getBorderWidth() { return ui->bwboder_width; }
QButtonGroup *SetParam::getButtonGroup() { return ui->paper_type; }
QButtonGroup *SetParam::getbwButtonGroup() { return ui->add_bw_border; }

void SetParam::getNameFormat(QString &prefix, bool &withDate, bool &withTime, int &serialLength,
                             bool &overwrite) {
  prefix = ui->name_before->text();
  withDate = ui->image_date->isChecked();
  withTime = ui->image_time->isChecked();
  // An unticked serial number gives 0, and so does an item text that is not a number.
  serialLength = ui->image_number->isChecked() ? ui->image_num_length->currentText().toInt() : 0;
  overwrite = ui->image_cover->isChecked();
}

// ---- configuration file ----

QString SetParam::valueOf(const Key &k) {
  // The kind must match the real type of the widget, since the static casts check nothing at run
  // time.
  switch (k.kind) {
  case Kind::Combo: return QString::number(static_cast<QComboBox *>(k.widget)->currentIndex());
  case Kind::Slider: return QString::number(static_cast<QSlider *>(k.widget)->value());
  case Kind::Spin: return QString::number(static_cast<QSpinBox *>(k.widget)->value());
  case Kind::Check:
  // The border colour key points at the black button, so "1" means black and "0" means white.
  case Kind::BorderColour:
    return static_cast<QAbstractButton *>(k.widget)->isChecked() ? QStringLiteral("1") : QStringLiteral("0");
  // A static method can't reach the button group, so this kind falls through to an empty string
  // and writeKeys asks the group itself.
  case Kind::PaperType: break;
  case Kind::Text: return static_cast<QLineEdit *>(k.widget)->text();
  }
  return QString();
}

void SetParam::apply(const Key &k, const QString &text) {
  // Text that is not a number becomes 0, which selects the first item, unticks a box or asks a
  // slider for 0. Sliders and spin boxes then clamp the number to their range, so the device's
  // ranges have to be set before loading.
  int n = text.toInt();
  switch (k.kind) {
  case Kind::Combo: static_cast<QComboBox *>(k.widget)->setCurrentIndex(n); break;
  case Kind::Slider: static_cast<QSlider *>(k.widget)->setValue(n); break;
  case Kind::Spin: static_cast<QSpinBox *>(k.widget)->setValue(n); break;
  case Kind::Check: static_cast<QAbstractButton *>(k.widget)->setChecked(n == 1); break;
  case Kind::PaperType:
    (n != 0 ? ui->mPicture : ui->mText)->setChecked(true);
    // Checking a button from code does not send buttonClicked, so the slot is called directly to
    // tell the listeners.
    setfiletype(n);
    break;
  case Kind::BorderColour:
    (n != 0 ? ui->black_border : ui->white_border)->setChecked(true);
    getborderset(n);
    break;
  case Kind::Text:
    // A stored prefix that could not name a file is not taken.
    if (!text.contains(QLatin1Char('/')) && !text.contains(QChar(0)))
      static_cast<QLineEdit *>(k.widget)->setText(text);
    break;
  }
}

// Writes into whichever group is open, so the caller has to have called beginGroup first.
void SetParam::writeKeys(const std::vector<Key> &keys) {
  for (const Key &k : keys) {
    QString value = k.kind == Kind::PaperType ? QString::number(ui->paper_type->checkedId()) : valueOf(k);
    settings->setValue(QLatin1String(k.name), value);
  }
}

// The begin and end calls have to pair up, or later keys would land inside the wrong group.
void SetParam::writeGroup(const QString &group, const std::vector<Key> &keys) {
  settings->beginGroup(group);
  writeKeys(keys);
  settings->endGroup();
}

void SetParam::writeConfig(QString model) {
  writeGroup(model, m_deviceKeys);
  writeGroup(QStringLiteral("ImageNameFormat"), m_nameKeys);
}

void SetParam::wirteDefaultConfig(QString model) {
  settings->beginGroup(model + QLatin1String(kDefaultSuffix));
  // The marker is written on the first run for a model. On later runs this returns early, so
  // neither the recorded defaults nor the user's saved settings are overwritten.
  if (settings->value(QStringLiteral("loadfist")).toString() == QLatin1String("1")) {
    settings->endGroup();
    return;
  }
  settings->setValue(QStringLiteral("loadfist"), QStringLiteral("1"));
  // The widgets' present state becomes the defaults, so this has to run after the starting values
  // are set and before anything is loaded.
  writeKeys(m_deviceKeys);
  settings->endGroup();
  // A naming rule already saved (by another model) is the user's: keep it.
  settings->beginGroup(QStringLiteral("ImageNameFormat"));
  if (settings->childKeys().isEmpty()) writeKeys(m_nameKeys);
  settings->endGroup();
  // The model's own group starts as a copy of the defaults, so the load that follows finds a value
  // for each key.
  writeGroup(model, m_deviceKeys);
}

void SetParam::loadConfig(QString group) {
  auto load = [this](const QString &name, const std::vector<Key> &keys) {
    for (const Key &k : keys) {
      settings->beginGroup(name);
      // A missing or empty value leaves its widget as it was.
      QString text = settings->value(QLatin1String(k.name)).toString();
      settings->endGroup();
      // Applying may run slots that read the file again.
      if (!text.isEmpty()) apply(k, text);
    }
  };
  // The device keys go in load order: a preset tick box and its combo come before the sliders they
  // drive, so the stored slider value is applied last.
  load(group, m_loadKeys);
  load(QStringLiteral("ImageNameFormat"), m_nameKeys);
}

QString SetParam::readConfig(QString group, QString key) {
  // A missing key gives an empty string, the same as a stored empty value.
  settings->beginGroup(group);
  QString text = settings->value(key).toString();
  settings->endGroup();
  return text;
}

// ---- the dialog's slots ----

void SetParam::on_mode_currentIndexChanged(QString text) {
  // Turns the shown text back into the word the device knows. Text without an entry, such as the
  // empty text sent while the list is being cleared, leaves the former value in place.
  for (const ListValue &v : kLists[kModeList].values)
    if (v.text && text == QString::fromUtf8(v.text)) store(mode_value, v.value);
}

void SetParam::on_source_currentIndexChanged(QString text) {
  // The bytes are kept in a local because the loop uses a pointer into them. The comparison
  // ignores case for Latin letters.
  QByteArray bytes = text.toUtf8();
  for (const ListValue &v : kLists[kSourceList].values)
    if (v.text && qstricmp(bytes.constData(), v.text) == 0) store(source_value, v.value);
}

void SetParam::on_page_to_scan_valueChanged(int value) { page_to_scan = value; }

void SetParam::setsolution(int value) {
  // Kept twice: the number for code outside this class, the text for the push in setAllParam.
  resolution_cur = value;
  std::snprintf(resolution_value, sizeof resolution_value, "%d", value);
}

void SetParam::on_resolution_gengel_toggled(bool on) {
  // With the preset on, the slider and its box are locked and follow the preset combo; with it
  // off, they are free and the combo is locked and disconnected.
  enableRow(ui->resolution, !on);
  enableRow(ui->resolution_box, !on);
  ui->resolution_gengel_slide->setEnabled(on);
  if (on) {
    // A unique connection keeps the slot from running twice per change if this branch is entered
    // again.
    connect(ui->resolution_gengel_slide, SIGNAL(currentIndexChanged(QString)), this,
            SLOT(set_resolution(QString)), Qt::UniqueConnection);
    // The combo has not changed at this point, so no signal comes and its current value is applied
    // by hand.
    set_resolution(ui->resolution_gengel_slide->currentText());
  } else {
    disconnect(ui->resolution_gengel_slide, SIGNAL(currentIndexChanged(QString)), this,
               SLOT(set_resolution(QString)));
  }
}

// The slider clamps the number to the device's range, and its change signal goes on to
// setsolution.
void SetParam::set_resolution(QString text) { ui->resolution->setValue(text.toInt()); }

void SetParam::on_image_gengel_toggled(bool on) {
  // The paper size works as the resolution preset does: width and height are locked while a named
  // size drives them.
  for (QWidget *w : {static_cast<QWidget *>(ui->br_x), static_cast<QWidget *>(ui->br_x_box),
                     static_cast<QWidget *>(ui->br_y), static_cast<QWidget *>(ui->br_y_box)})
    enableRow(w, !on);
  ui->pagesize->setEnabled(on);
  if (on) {
    connect(ui->pagesize, SIGNAL(currentIndexChanged(QString)), this, SLOT(set_pagesize(QString)),
            Qt::UniqueConnection);
    set_pagesize(ui->pagesize->currentText());
  } else {
    disconnect(ui->pagesize, SIGNAL(currentIndexChanged(QString)), this, SLOT(set_pagesize(QString)));
  }
}

void SetParam::set_pagesize(QString text) {
  for (const PaperSize &p : kPaperSizes) {
    // A name without a table entry changes nothing. Sizes beyond the device's range are clamped by
    // the sliders.
    if (text.compare(QLatin1String(p.name), Qt::CaseInsensitive) == 0) {
      ui->br_x->setValue(p.width);
      ui->br_y->setValue(p.height);
    }
  }
}

void SetParam::on_cropdeskewonoff_currentIndexChanged(int index) {
  // Position 0 is the fixed paper size, the same test setAllParam uses to decide whether br-x and
  // br-y are sent.
  ui->image_set_widget->setEnabled(index == 0);
}

void SetParam::on_filetype_currentIndexChanged(int) {
  if (cmdlineOfdMode())
    QMessageBox::critical(nullptr, tr("提示"), tr("当前模式仅支持ofd格式"));
}

// Reached both by a click and from apply, so listeners hear of a loaded paper type as well as a
// chosen one.
void SetParam::setfiletype(int id) { emit set_filetype(id); }

void SetParam::getborderset(int id) { emit set_bwboder(id); }

void SetParam::on_auto_rotate_currentIndexChanged(QString text) {
  // The text has to equal the one kLists gives for "Auto Orientation"; changing one without the
  // other would leave the orientation row disabled.
  enableRow(ui->rotate_mode, text == QStringLiteral("自动旋转"));
}

void SetParam::on_sure_clicked() {
  // The scan thread uses the device handle until it is idle.
  if (refuseWhileScanning()) return;
  // Hiding sends no close event, so closeEvent does not reload the old settings over the new ones
  // before they are written.
  hide();
  writeConfig(model_name);
  setAllParam();
  // Sent last, so that the scan it asks for starts after the settings have been pushed.
  if (cmdlineOfdMode()) emit setparam_triggle_scan();
}

// Closing goes through closeEvent, which puts the saved settings back and so drops the edits.
void SetParam::on_cancel_clicked() { close(); }

// The widgets change but nothing is saved or sent until the dialog is confirmed; cancelling brings
// the saved settings back. The naming rule is read from its shared group, as it has no separate
// defaults.
void SetParam::on_defaultconfig_clicked() { loadConfig(model_name + QLatin1String(kDefaultSuffix)); }

void SetParam::closeEvent(QCloseEvent *event) {
  loadConfig(model_name);
  event->accept();
}

// ---- SANE options ----

void SetParam::opendevice(const char *, QString model) {
  // Set before discovery, which ignores its own argument and builds the group names from this
  // member.
  model_name = model;
  setWindowTitle(model);
  GetDeviceParamValue(model);
}

void SetParam::reopendevice() {
  // A reopened device gets the whole state of the dialog again. The flag is set even when there is
  // no device.
  if (device) setAllParam();
  reopendev = true;
}

SANE_Status SetParam::tvn_SetParam(char *param_name, const char *value) {
  return saneoption::setByName(device, param_name, value);
}

void SetParam::setList(QComboBox *combo, SANE_Int option, const SANE_Option_Descriptor *d, int table) {
  // An option that is not a string list leaves the combo with the items it had.
  if (d->constraint_type != SANE_CONSTRAINT_STRING_LIST || !d->constraint.string_list) return;
  combo->clear();
  // Runs parallel to the combo's items, so an index found here is also a combo position.
  QStringList values;
  for (const SANE_String_Const *s = d->constraint.string_list; *s; ++s) {
    values << QString::fromUtf8(*s);
    // A device value missing from the table still gets an item, with empty text, so that positions
    // in the combo and in the list stay equal.
    QString text;
    for (const ListValue &v : kLists[table].values)
      if (v.value && values.last().compare(QLatin1String(v.value), Qt::CaseInsensitive) == 0)
        text = QString::fromUtf8(v.text);
    combo->addItem(text);
  }
  // The item each list starts on; -1 leaves no item current.
  switch (table) {
  case kModeList:
    // Without "Color" the combo stays on its first item, which Qt makes current when it is added
    // to an empty list.
    if (indexOf(values, "Color") >= 0) combo->setCurrentIndex(indexOf(values, "Color"));
    break;
  case kSourceList: {
    // Without either feeder the device's own source is shown: it is the
    // value the push sends.
    int i = indexOf(values, "Automatic");
    if (i < 0) i = indexOf(values, "ADF Front");
    if (i < 0) i = indexOf(values, saneoption::stringValue(device, option).c_str());
    combo->setCurrentIndex(i);
    break;
  }
  // Without "None" no item is current, and setAllParam then sends no rotation.
  case kRotateList: combo->setCurrentIndex(indexOf(values, "None")); break;
  case kOrientationList:
    if (indexOf(values, "Quick") >= 0) combo->setCurrentIndex(indexOf(values, "Quick"));
    break;
  }
}

int SetParam::GetDeviceParamValue(QString model) {
  Q_UNUSED(model);
  SANE_Status status;
  SANE_Int count = device ? saneoption::count(device, &status) : 0;
  // Without a device or options the dialog is left as it is: nothing is written, loaded or sent.
  if (count == 0) return 0;

  struct RangeControl {
    const char *option;
    QSlider *slider;
    QSpinBox *spin;
  };
  // Each option drives a slider and a spin box, which have to be given the same limits.
  const RangeControl ranges[] = {
      {"resolution", ui->resolution, ui->resolution_box},
      {"br-x", ui->br_x, ui->br_x_box},
      {"br-y", ui->br_y, ui->br_y_box},
      {"blank-page-threshold", ui->blankpage_threshold, ui->spinBox},
      {"brightness", ui->brightness_slider, ui->brightness_slider_value},
      {"contrast", ui->contrast_slider, ui->contrast_slider_value},
  };
  QComboBox *const lists[] = {ui->mode, ui->source, ui->auto_rotate, ui->rotate_mode};

  // Rows of options the device does not offer are disabled.
  m_absent.clear();
  // Every control starts as absent and is taken out of the set when its option turns up. Discovery
  // can therefore run again for another device without remains of the last one.
  for (QComboBox *list : lists) m_absent.insert(list);
  for (const RangeControl &r : ranges) m_absent.unite({r.slider, r.spin});

  // In SANE, option 0 holds the number of options, so the settings start at 1.
  for (SANE_Int i = 1; i < count; ++i) {
    const SANE_Option_Descriptor *d = sane_get_option_descriptor(device, i);
    if (!d || !d->name) continue;
    for (int t = kModeList; t <= kOrientationList; ++t) {
      if (qstricmp(d->name, kLists[t].option) != 0) continue;
      setList(lists[t], i, d, t);
      m_absent.remove(lists[t]);
    }
    for (const RangeControl &r : ranges) {
      saneoption::Range range;
      // An option of the right name whose range is not accepted counts as absent, and its controls
      // stay disabled.
      if (qstricmp(d->name, r.option) != 0 || !saneoption::wholeRange(d, &range)) continue;
      m_absent.remove(r.slider);
      m_absent.remove(r.spin);
      // 297 mm is the A3 width in kPaperSizes: a device 216 mm wide loses the item at position 3.
      // The count test keeps a later discovery from removing an item that is no longer there.
      if (r.slider == ui->br_x && range.maxUnits < 297.0 && ui->pagesize->count() > 3)
        ui->pagesize->removeItem(3);
      // Setting the range also moves a value lying outside it, and the change signal then updates
      // the stored strings.
      r.slider->setRange(range.min, range.max);
      // A SANE quantum of 0 means no fixed step, so the step is at least 1.
      r.slider->setSingleStep(r.slider == ui->resolution ? qMax(range.quant, 1) : 1);
      r.spin->setRange(range.min, range.max);
    }
  }

  // From here the starting values are set. They have to stand before wirteDefaultConfig, which
  // records them on a model's first run.
  ui->pagesize->setCurrentIndex(2);
  ui->resolution_gengel_slide->setCurrentIndex(2);
  ui->resolution_gengel->setChecked(true);
  ui->image_gengel->setChecked(true);
  ui->cropdeskewonoff->setCurrentIndex(1);
  // Done by hand, because the combo sends no signal if it already stood at position 1.
  ui->image_set_widget->setEnabled(false);
  ui->filetype->setCurrentIndex(0);
  if (cmdlineOfdMode()) ui->filetype->setEnabled(false);

  // The order matters: record the defaults, load the saved state over them, settle which rows are
  // enabled, and send the final state once.
  wirteDefaultConfig(model_name);
  loadConfig(model_name);
  enableRows();
  setAllParam();
  return 0;
}

// A control is enabled when ON and its option is offered.
void SetParam::enableRow(QWidget *w, bool on) { w->setEnabled(on && !m_absent.contains(w)); }

// Every option row's state from the device's options and the presets.
void SetParam::enableRows() {
  // Needed after a load because slots run just when a value changes; a row whose value stayed the
  // same would keep the enabled state of the former device.
  for (QWidget *w : {static_cast<QWidget *>(ui->mode), static_cast<QWidget *>(ui->source),
                     static_cast<QWidget *>(ui->auto_rotate), static_cast<QWidget *>(ui->blankpage_threshold),
                     static_cast<QWidget *>(ui->spinBox), static_cast<QWidget *>(ui->brightness_slider),
                     static_cast<QWidget *>(ui->brightness_slider_value), static_cast<QWidget *>(ui->contrast_slider),
                     static_cast<QWidget *>(ui->contrast_slider_value)})
    enableRow(w, true);
  on_auto_rotate_currentIndexChanged(ui->auto_rotate->currentText());
  // A list the device lacks greys out its label too.
  const std::pair<QWidget *, QWidget *> labels[] = {{ui->label_mode_child, ui->mode},
                                                    {ui->label_source_child, ui->source},
                                                    {ui->label_rotate, ui->auto_rotate},
                                                    {ui->label_rotate_mode, ui->rotate_mode}};
  // The labels go by the device alone: the orientation label stays enabled while its combo is
  // locked by the rotation choice.
  for (const auto &[label, list] : labels) label->setEnabled(!m_absent.contains(list));
  const bool presetResolution = ui->resolution_gengel->isChecked();
  enableRow(ui->resolution, !presetResolution);
  enableRow(ui->resolution_box, !presetResolution);
  const bool presetSize = ui->image_gengel->isChecked();
  for (QWidget *w : {static_cast<QWidget *>(ui->br_x), static_cast<QWidget *>(ui->br_x_box),
                     static_cast<QWidget *>(ui->br_y), static_cast<QWidget *>(ui->br_y_box)})
    enableRow(w, !presetSize);
}

void SetParam::setAllParam() {
  auto number = [](int v) { return QString::number(v).toLatin1(); };
  // At position 0, br-x and br-y go out, for example 210 and 297, and autocropdeskew is "0". At
  // any other position both sizes are held back and autocropdeskew is "1".
  bool fixedSize = ui->cropdeskewonoff->currentIndex() == 0;
  int rotate = ui->auto_rotate->currentIndex();
  int orientation = ui->rotate_mode->currentIndex();
  const int kRotateCount = sizeof rotate_mode / sizeof *rotate_mode;
  const int kOrientationCount = sizeof auto_orientation_mode / sizeof *auto_orientation_mode;

  // The value is a byte array so that each entry owns its text; a pointer into the temporary made
  // by number would dangle before the loop runs.
  struct Push {
    const char *option;
    QByteArray value;
    bool when;
  };
  // Entries are sent from top to bottom, so their order here is the order the device sees.
  const Push pushes[] = {
      {"mode", mode_value, true},
      {"source", source_value, true},
      {"resolution", resolution_value, true},
      {"ultrasonic", ui->ultrasonic->isChecked() ? "Enable" : "Disable", true},
      {"br-x", number(ui->br_x->value()), fixedSize},
      {"br-y", number(ui->br_y->value()), fixedSize},
      {"autocropdeskew", fixedSize ? "0" : "1", true},
      {"color-register", ui->redhead->isChecked() ? "1" : "0", true},
      {"brightness", number(ui->brightness_slider->value()), true},
      {"contrast", number(ui->contrast_slider->value()), true},
      {"blank-page-removal", ui->remove_blankpage->isChecked() ? "1" : "0", true},
      {"blank-page-threshold", number(ui->blankpage_threshold->value()), true},
      // A position outside the value table has no value to send.
      {"auto-orientation-mode",
       orientation >= 0 && orientation < kOrientationCount ? auto_orientation_mode[orientation] : "",
       orientation >= 0 && orientation < kOrientationCount},
      {"rotate", rotate >= 0 && rotate < kRotateCount ? rotate_mode[rotate] : "",
       rotate >= 0 && rotate < kRotateCount},
  };
  for (const Push &p : pushes) {
    if (!p.when) continue;
    // A modifiable copy, since tvn_SetParam takes the name as a plain char pointer. The returned
    // status is not looked at, so one refused option does not stop those after it.
    QByteArray name(p.option);
    tvn_SetParam(name.data(), p.value.constData());
  }
}
