// Helpers for the program's GUI tests: a QApplication with a temporary HOME,
// a message handler that fails a test on connection warnings, and a script
// that answers message boxes, menus and dialogs as they come up.
#pragma once

#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <deque>
#include <functional>
#include <string>

#include <ostream>

// Readable QStrings in test failure messages.
inline void PrintTo(const QString &s, std::ostream *os) { *os << '"' << s.toStdString() << '"'; }

namespace testkit {

// The process-wide temporary folder: HOME is scratch()/home, SCANAPP_ROOT
// scratch()/root, XDG_RUNTIME_DIR scratch()/runtime and SANE_CONFIG_DIR
// scratch()/sane.
QString scratch();

// Spins the event loop until pred holds; false after a minute.
bool waitUntil(const std::function<bool()> &pred);

// The visible top-level widget of that class, or null.
QWidget *visibleTopLevel(const char *className);

// Writes a file (and its folders) with this content.
void writeFile(const QString &path, const QByteArray &content = {});

struct Seen {
  QString title;
  QString text;
  QStringList buttons;
  bool escapeIgnored = false;  // Escape left the box open (then "" was clicked)
};

// Steps run in order from a timer, also inside nested event loops: each waits
// for its condition and then acts. A message box that comes up while no step
// waits for one is recorded as unexpected and closed.
class Script : public QObject {
public:
  Script();

  // Waits for a modal message box, records it and clicks the button with this
  // text ("" clicks its default button; "Escape" presses Escape and, when the
  // box stays open, notes that and clicks the default button).
  Script &answer(const QString &button);
  // Waits for a modal dialog of this class and runs act on it.
  Script &onModal(const char *className, std::function<void(QWidget *)> act);
  // Waits for a popup menu and runs act on it (act must close it).
  Script &onMenu(std::function<void(QWidget *)> act);
  // Waits for a condition and runs act.
  Script &when(std::function<bool()> ready, std::function<void()> act);

  bool done() const { return steps_.empty(); }
  const QList<Seen> &seen() const { return seen_; }
  const QList<Seen> &unexpected() const { return unexpected_; }

private:
  struct Step {
    std::function<QWidget *()> target;  // null: not ready
    std::function<void(QWidget *)> act;
    bool wantsBox = false;
  };
  void tick();
  bool eventFilter(QObject *o, QEvent *e) override;

  std::deque<Step> steps_;
  QList<QPointer<QWidget>> handled_;
  QList<Seen> seen_;
  QList<Seen> unexpected_;
  bool pending_ = false;  // an act is posted and has not started
  QTimer timer_;
};

}  // namespace testkit
