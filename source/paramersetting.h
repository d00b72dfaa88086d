// The generic option dialog: controls built from a scanner's SANE option
// descriptors, each change written to the scanner at once.
#pragma once

#include <sane/sane.h>

#include <QDialog>
#include <QString>

class QComboBox;
class QGridLayout;
class QLabel;
class QPushButton;
class QSlider;
class QSpinBox;
class QToolBox;
class QVBoxLayout;

class ParamerSetting : public QDialog {
  Q_OBJECT

public:
  explicit ParamerSetting(QWidget *parent = nullptr);
  ~ParamerSetting() override;

  QWidget *getdetailWidget() { return detail_info; }

public slots:
  void getsetting(QString name);
  void slotParamerSetting();
  void quitParamerSetting();
  void moresetting(bool enable);
  void update_ui(const char *name);
  void delete_scaner_source(QString name);
  void set_string_option(QString text);
  void set_int_option(int value);
  void set_fix_option(int value);
  QComboBox *getscaner();

private:
  void createBaseInfo();
  void createDetailInfo(QString name);
  // Opens the SANE device behind name into `device`; false leaves it as it was.
  bool openDevice(const QString &name);
  void addOption(SANE_Int option, const SANE_Option_Descriptor *d, int group, int row);
  void fillList(QComboBox *box, SANE_Int option, const SANE_Option_Descriptor *d);
  void writeWord(QSlider *sender, SANE_Word value);

  QWidget *base_info;
  QWidget *detail_info;
  QLabel *scaner_label;
  QComboBox *scaner_name;
  QPushButton *more_button;
  QPushButton *close_button;
  QVBoxLayout *main_layout;
  QComboBox *mode_box;
  QComboBox *source_box;
  QLabel *resolution_label;
  QSlider *resolution_slider;
  QSpinBox *resolution_spin;
  QToolBox *option_pages = nullptr;
};
