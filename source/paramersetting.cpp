/*
 * Builds a dialog of controls from the options a SANE scanner describes and writes each change
 * back to it. getsetting opens the named device and walks its descriptors: mode, source and
 * resolution use fixed controls that outlive a rebuild, the others get new ones on tool box pages.
 * Two maps tie option numbers to their combo boxes or sliders, and the writing slots search them
 * for the control that sent the signal. A control therefore has to be in its map before a change
 * to it can reach the scanner.
 */
#include "paramersetting.h"

#include "globals.h"
#include "saneoption.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDebug>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QToolBox>
#include <QVBoxLayout>

#include <cstring>
#include <vector>

namespace {

const char *const kScanModeGroup = "Scan mode";

// The current value of an option, in a zeroed buffer of its size.
std::vector<char> currentValue(SANE_Int option, const SANE_Option_Descriptor *d) {
  // At least one word long, so addOption can copy a whole SANE_Word out of it, plus one byte that
  // stays zero to end a string that fills its full size. An option of size 1 gets 4 + 1 = 5 bytes.
  std::vector<char> value(static_cast<size_t>(qMax<SANE_Int>(d->size, sizeof(SANE_Word))) + 1, 0);
  SANE_Status status = sane_control_option(device, option, SANE_ACTION_GET_VALUE, value.data(), nullptr);
  qDebug() << __LINE__ << "get option" << option << "status" << status;
  return value;
}

// Each control sets the other. The circle ends by itself, because setValue with the value already
// held emits no signal.
void pair(QSlider *slider, QSpinBox *spin) {
  QObject::connect(slider, SIGNAL(valueChanged(int)), spin, SLOT(setValue(int)));
  QObject::connect(spin, SIGNAL(valueChanged(int)), slider, SLOT(setValue(int)));
}

}  // namespace

ParamerSetting::ParamerSetting(QWidget *parent) : QDialog(parent) {
  setWindowTitle(tr("ParamerSetting Dialog"));
  main_layout = new QVBoxLayout;
  scaner_name = new QComboBox;
  more_button = new QPushButton(tr("更多设置"));
  close_button = new QPushButton(tr("关闭"));
  detail_info = new QWidget;
  // Uses scaner_name, more_button and close_button, so these have to exist by now.
  createBaseInfo();
  main_layout->addWidget(base_info);
  // The dialog keeps to its size hint, so it grows and shrinks as the detail area is shown and
  // hidden.
  main_layout->setSizeConstraint(QLayout::SetFixedSize);
  main_layout->setSpacing(10);
  setLayout(main_layout);
}

// The detail area is a child of the dialog only once it has been built.
ParamerSetting::~ParamerSetting() {
  if (!detail_info->parent()) delete detail_info;
}

void ParamerSetting::createBaseInfo() {
  base_info = new QWidget;
  scaner_label = new QLabel(tr("扫描仪:"));
  scaner_name->setFixedWidth(150);
  QLabel *mode_label = new QLabel(tr("mode:"));
  mode_box = new QComboBox;
  QLabel *source_label = new QLabel(tr("source:"));
  source_box = new QComboBox;
  resolution_label = new QLabel(tr("resolution:"));
  resolution_slider = new QSlider(Qt::Horizontal);
  resolution_spin = new QSpinBox;
  pair(resolution_slider, resolution_spin);
  connect(more_button, SIGNAL(clicked()), this, SLOT(slotParamerSetting()));
  connect(close_button, SIGNAL(clicked()), this, SLOT(quitParamerSetting()));

  QGridLayout *grid = new QGridLayout;
  grid->addWidget(scaner_label, 0, 0);
  grid->addWidget(scaner_name, 0, 1, 1, 13);
  grid->addWidget(mode_label, 1, 0);
  grid->addWidget(mode_box, 1, 1);
  grid->addWidget(source_label, 2, 0);
  grid->addWidget(source_box, 2, 1);
  grid->addWidget(resolution_label, 3, 0);
  grid->addWidget(resolution_slider, 3, 1);
  grid->addWidget(resolution_spin, 3, 2);
  grid->addWidget(more_button, 4, 1);
  grid->addWidget(close_button, 4, 2);
  QVBoxLayout *layout = new QVBoxLayout(base_info);
  layout->addLayout(grid);
  layout->addStretch();
}

void ParamerSetting::getsetting(QString name) { createDetailInfo(name); }

void ParamerSetting::slotParamerSetting() {
  if (detail_info->isHidden()) {
    detail_info->show();
    more_button->setText(tr("折叠设置"));
  } else {
    detail_info->hide();
    more_button->setText(tr("更多设置"));
  }
}

void ParamerSetting::quitParamerSetting() {
  detail_info->hide();
  hide();
}

// True disables the button, false enables it.
void ParamerSetting::moresetting(bool enable) { more_button->setDisabled(enable); }

void ParamerSetting::update_ui(const char *name) { scaner_name->addItem(QString::fromLatin1(name)); }

void ParamerSetting::delete_scaner_source(QString name) {
  QByteArray bytes = name.toUtf8();
  // Runs from the end so that a removal does not shift the rows still to be checked; duplicates of
  // the name all go.
  for (int i = scaner_name->count() - 1; i >= 0; --i)
    if (scaner_name->itemText(i).toUtf8() == bytes) scaner_name->removeItem(i);
}

QComboBox *ParamerSetting::getscaner() { return scaner_name; }

// scaner_map goes from SANE device name to the name shown, so the search is by value; if several
// devices share a shown name, the last one in map order is opened.
bool ParamerSetting::openDevice(const QString &name) {
  QByteArray wanted = name.toUtf8();
  QByteArray saneName;
  for (auto it = scaner_map.cbegin(); it != scaner_map.cend(); ++it)
    if (it.value().toUtf8() == wanted) saneName = it.key().toUtf8();
  if (saneName.isEmpty()) return false;
  // The scanner the program already has open is used through its handle.
  if (device && wanted.toStdString() == current_model) return true;
  SANE_Handle handle = nullptr;
  SANE_Status status = sane_open(saneName.constData(), &handle);
  qDebug() << __LINE__ << "sane_open" << saneName << "status" << status;
  if (status != SANE_STATUS_GOOD) return false;
  // The program's handle is replaced, never left open without a reference.
  if (device) sane_close(device);
  device = handle;
  current_model = wanted.toStdString();
  return true;
}

void ParamerSetting::createDetailInfo(QString name) {
  if (name.isEmpty()) {
    detail_info->hide();
    return;
  }
  // Pages of an earlier build go, with the map entries that point into them.
  delete detail_info->layout();
  // Deleting a layout leaves its widgets alive, so the tool box is deleted separately and takes
  // its group boxes, grids and controls with it. On the first build the pointer is null, which
  // delete accepts.
  delete option_pages;
  scaner_option.clear();
  scaner_option_int.clear();
  sane_type_group.clear();

  option_pages = new QToolBox;
  QHBoxLayout *layout = new QHBoxLayout;
  layout->addWidget(option_pages);

  if (openDevice(name)) {
    SANE_Status status;
    SANE_Int count = saneoption::count(device, &status);
    int group = 0, row = 1;
    // In SANE, option 0 holds the number of options, so the real ones start at 1.
    for (SANE_Int i = 1; i < count; ++i) {
      const SANE_Option_Descriptor *d = sane_get_option_descriptor(device, i);
      if (!d) continue;
      if (d->type == SANE_TYPE_GROUP) {
        // This group gets no page and leaves the group number unchanged. If it comes first, the
        // number stays 0, which has no grid, and only mode, source and resolution among its
        // options get controls; after another group, its options join that group's page.
        if (d->title && std::strcmp(d->title, kScanModeGroup) == 0) {
          ++row;
          continue;
        }
        ++group;
        QGroupBox *box = new QGroupBox;
        QGridLayout *grid = new QGridLayout(box);
        grid->setSpacing(10);
        grid->setContentsMargins(0, 0, 0, 0);
        grid->setAlignment(Qt::AlignLeft);
        option_pages->addItem(box, QCoreApplication::translate("ParamerSetting", d->title ? d->title : ""));
        sane_type_group.insert(group, grid);
        row = 1;
        continue;
      }
      addOption(i, d, group, row);
      ++row;
    }
  }
  detail_info->setLayout(layout);
  // True on the first build only. Adding the area to the layout makes it a child of the dialog,
  // which then deletes it.
  if (main_layout->indexOf(detail_info) < 0) main_layout->addWidget(detail_info);
  detail_info->hide();
}

// Filling the box writes nothing to the scanner, since activated is emitted only when the user
// picks an entry. The connection is unique because mode_box and source_box pass through here again
// on each rebuild, and a second connection would write each choice twice.
void ParamerSetting::fillList(QComboBox *box, SANE_Int option, const SANE_Option_Descriptor *d) {
  std::vector<char> value = currentValue(option, d);
  box->clear();
  for (const SANE_String_Const *s = d->constraint.string_list; *s; ++s) {
    box->addItem(QString::fromUtf8(*s));
    if (std::strcmp(*s, value.data()) == 0) box->setCurrentIndex(box->count() - 1);
  }
  scaner_option.insert(option, box);
  connect(box, SIGNAL(activated(QString)), this, SLOT(set_string_option(QString)), Qt::UniqueConnection);
}

void ParamerSetting::addOption(SANE_Int option, const SANE_Option_Descriptor *d, int group, int row) {
  QString name = QString::fromUtf8(d->name ? d->name : "");
  QGridLayout *grid = sane_type_group.value(group);
  if (d->constraint_type == SANE_CONSTRAINT_STRING_LIST && d->constraint.string_list) {
    // Tested before the grid, because these two have their fixed boxes and need no page.
    if (name == QLatin1String("mode") || name == QLatin1String("source")) {
      fillList(name == QLatin1String("mode") ? mode_box : source_box, option, d);
      return;
    }
    if (!grid) return;  // no page for this option's group
    QComboBox *box = new QComboBox;
    box->setFixedWidth(100);
    fillList(box, option, d);
    grid->addWidget(new QLabel(name), row, 0);
    grid->addWidget(box, row, 1);
    return;
  }
  // Only options that fit one word get a slider, as writeWord hands over a single word. A table of
  // 256 words, 1024 bytes, is passed over.
  bool single = d->size <= static_cast<SANE_Int>(sizeof(SANE_Word));
  bool numeric = d->type == SANE_TYPE_INT || d->type == SANE_TYPE_FIXED;
  saneoption::Range range;
  if (d->constraint_type != SANE_CONSTRAINT_RANGE || !single || !numeric || !saneoption::wholeRange(d, &range)) {
    qDebug() << __LINE__ << "option" << option << name << "has no control";
    return;
  }
  std::vector<char> value = currentValue(option, d);
  SANE_Word word;
  std::memcpy(&word, value.data(), sizeof word);
  // SANE fixed-point words carry 16 fraction bits, and the slider takes whole numbers: 4751360 is
  // 72.5 and shows as 72.
  int current = d->type == SANE_TYPE_FIXED ? static_cast<int>(SANE_UNFIX(word)) : word;
  const char *writer = d->type == SANE_TYPE_FIXED ? SLOT(set_fix_option(int)) : SLOT(set_int_option(int));

  QSlider *slider;
  if (name == QLatin1String("resolution")) {
    slider = resolution_slider;
    // Changing the range or value below emits valueChanged, so the old writer has to go first and
    // the new one is connected last; otherwise building the dialog would write to the scanner. The
    // link to the spin box stays, as only connections to this dialog are cut.
    disconnect(slider, SIGNAL(valueChanged(int)), this, nullptr);  // the writer of an earlier build
    slider->setRange(range.min, range.max);
    resolution_spin->setRange(range.min, range.max);
    slider->setSingleStep(d->type == SANE_TYPE_FIXED ? 1 : qMax(range.quant, 1));
    slider->setValue(current);
  } else {
    if (!grid) return;
    QLabel *label = new QLabel(name);
    slider = new QSlider(Qt::Horizontal);
    QSpinBox *spin = new QSpinBox;
    pair(slider, spin);
    slider->setRange(range.min, range.max);
    spin->setRange(range.min, range.max);
    // Set after both ranges: slider and spin box start out at 0 to 99, and a current value of 300
    // would be cut to 99.
    slider->setValue(current);
    slider->setSingleStep(1);
    for (QWidget *w : {static_cast<QWidget *>(label), static_cast<QWidget *>(slider), static_cast<QWidget *>(spin)})
      w->setMinimumHeight(27);
    grid->addWidget(label, row, 0);
    grid->addWidget(slider, row, 1);
    grid->addWidget(spin, row, 2);
  }
  scaner_option_int.insert(option, slider);
  connect(slider, SIGNAL(valueChanged(int)), this, writer);
}

void ParamerSetting::set_string_option(QString text) {
  for (auto it = scaner_option.cbegin(); it != scaner_option.cend(); ++it) {
    if (it.value() != sender()) continue;
    const SANE_Option_Descriptor *d = sane_get_option_descriptor(device, it.key());
    if (!d || d->size <= 0) return;
    std::vector<char> buffer(static_cast<size_t>(d->size), 0);
    QByteArray bytes = text.toUtf8();
    // Copies at most size - 1 bytes, so the last zero remains: a size of 6 holds "Color" and its
    // end.
    std::strncpy(buffer.data(), bytes.constData(), buffer.size() - 1);
    SANE_Status status = sane_control_option(device, it.key(), SANE_ACTION_SET_VALUE, buffer.data(), nullptr);
    qDebug() << __LINE__ << "set option" << it.key() << text << "status" << status;
    return;
  }
}

// A slider missing from the map, or null, writes nothing. The backend may round the word in place,
// so the log shows the value after the call.
void ParamerSetting::writeWord(QSlider *slider, SANE_Word value) {
  for (auto it = scaner_option_int.cbegin(); it != scaner_option_int.cend(); ++it) {
    if (it.value() != slider) continue;
    SANE_Status status = sane_control_option(device, it.key(), SANE_ACTION_SET_VALUE, &value, nullptr);
    qDebug() << __LINE__ << "set option" << it.key() << value << "status" << status;
    return;
  }
}

// The sender is a slider even when the spin box was edited, since pair passes the change on to it.
void ParamerSetting::set_int_option(int value) { writeWord(qobject_cast<QSlider *>(sender()), value); }

// Turns the whole number back into fixed point: 300 is written as 300 * 65536 = 19660800.
void ParamerSetting::set_fix_option(int value) {
  writeWord(qobject_cast<QSlider *>(sender()), SANE_FIX(value));
}
