// The scan-settings dialog of the open scanner: its form, the settings kept in
// the configuration file and their push to the device as SANE options.
#pragma once

#include <sane/sane.h>

#include <QDialog>
#include <QSet>
#include <QString>

#include <vector>

class QAbstractButton;
class QButtonGroup;
class QCheckBox;
class QCloseEvent;
class QComboBox;
class QSettings;
class QSlider;
class QSpinBox;
class QWidget;

namespace Ui {
class SetParam;
}

class SetParam : public QDialog {
  Q_OBJECT

public:
  explicit SetParam(QWidget *parent = nullptr);
  ~SetParam() override;

  QComboBox *getfiletype();
  QCheckBox *getrmgray();
  QSlider *getresolution();
  QSpinBox *getBorderWidth();
  QButtonGroup *getButtonGroup();
  QButtonGroup *getbwButtonGroup();

  // The page-naming rule; serialLength 0 asks for eight random digits.
  void getNameFormat(QString &prefix, bool &withDate, bool &withTime, int &serialLength,
                     bool &overwrite);

  // The configuration file: the dialog's state to and from a group.
  void writeConfig(QString model);
  void wirteDefaultConfig(QString model);
  void loadConfig(QString group);
  QString readConfig(QString group, QString key);

  // Discovery of the device's options, then defaults, load and push; returns 0.
  int GetDeviceParamValue(QString model);
  // Sends every setting to the device, in a fixed order.
  void setAllParam();

public slots:
  void opendevice(const char *name, QString model);
  void reopendevice();
  SANE_Status tvn_SetParam(char *param_name, const char *value);

signals:
  void setparam_triggle_scan();
  void set_filetype(int);
  void set_bwboder(int);

private slots:
  void on_mode_currentIndexChanged(QString text);
  void on_source_currentIndexChanged(QString text);
  void on_page_to_scan_valueChanged(int value);
  void setsolution(int value);
  void on_resolution_gengel_toggled(bool on);
  void set_resolution(QString text);
  void on_image_gengel_toggled(bool on);
  void set_pagesize(QString text);
  void on_cropdeskewonoff_currentIndexChanged(int index);
  void on_filetype_currentIndexChanged(int index);
  void setfiletype(int id);
  void getborderset(int id);
  void on_auto_rotate_currentIndexChanged(QString text);
  void on_sure_clicked();
  void on_cancel_clicked();
  void on_defaultconfig_clicked();

protected:
  void closeEvent(QCloseEvent *event) override;

private:
  // How a configuration key's value is taken from and given to its widget.
  enum class Kind { Combo, Slider, Spin, Check, PaperType, BorderColour, Text };
  struct Key {
    const char *name;
    Kind kind;
    QWidget *widget;
  };
  static QString valueOf(const Key &k);
  void apply(const Key &k, const QString &text);
  void writeKeys(const std::vector<Key> &keys);
  void writeGroup(const QString &group, const std::vector<Key> &keys);
  void setList(QComboBox *combo, SANE_Int option, const SANE_Option_Descriptor *d, int table);
  void enableRow(QWidget *w, bool on);
  void enableRows();

  Ui::SetParam *ui;
  char mode_value[8] = {};
  char source_value[16] = {};
  char resolution_value[16] = {};
  QString model_name;
  QSettings *settings;

  std::vector<Key> m_deviceKeys;  // write order
  std::vector<Key> m_loadKeys;    // load order
  std::vector<Key> m_nameKeys;    // group ImageNameFormat
  QSet<QWidget *> m_absent;       // controls of options the device does not offer
};
