#include "testkit.h"

#include "sane_env.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDesktopWidget>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <memory>

namespace testkit {

namespace {

QTemporaryDir *g_scratch = nullptr;

void failOnConnectWarnings(QtMsgType type, const QMessageLogContext &, const QString &msg) {
  if (type != QtDebugMsg && type != QtInfoMsg) std::fprintf(stderr, "%s\n", qPrintable(msg));
  if (msg.contains(QLatin1String("QObject::connect")) ||
      msg.contains(QLatin1String("No matching signal")))
    ADD_FAILURE() << "Qt warning: " << msg.toStdString();
  if (type == QtFatalMsg) std::abort();
}

}  // namespace

QString scratch() { return g_scratch->path(); }

bool waitUntil(const std::function<bool()> &pred) {
  for (int i = 0; i < 6000; ++i) {
    if (pred()) return true;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    QThread::msleep(10);
  }
  return pred();
}

QWidget *visibleTopLevel(const char *className) {
  for (QWidget *w : QApplication::topLevelWidgets())
    if (w->isVisible() && w->inherits(className)) return w;
  return nullptr;
}

void writeFile(const QString &path, const QByteArray &content) {
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) ADD_FAILURE() << "cannot write " << path.toStdString();
  f.write(content);
}

Script::Script() {
  connect(&timer_, &QTimer::timeout, this, &Script::tick);
  timer_.start(10);
}

static QWidget *activeBox() {
  QWidget *w = QApplication::activeModalWidget();
  return qobject_cast<QMessageBox *>(w);
}

Script &Script::answer(const QString &button) {
  Step s;
  s.wantsBox = true;
  s.target = [] { return activeBox(); };
  s.act = [this, button](QWidget *w) {
    auto *box = static_cast<QMessageBox *>(w);
    QStringList buttons;
    for (QAbstractButton *b : box->buttons()) buttons << b->text();
    seen_.append({box->windowTitle(), box->text(), buttons});
    if (button == QLatin1String("Escape")) {
      QTest::keyClick(box, Qt::Key_Escape);
      if (box->isVisible()) {
        seen_.last().escapeIgnored = true;
        box->defaultButton()->click();
      }
      return;
    }
    QAbstractButton *target = box->defaultButton();
    if (!button.isEmpty()) {
      target = nullptr;
      for (QAbstractButton *b : box->buttons())
        if (b->text() == button) target = b;
    }
    if (!target) {
      ADD_FAILURE() << "no button " << button.toStdString() << " in " << box->text().toStdString();
      box->reject();
      return;
    }
    target->click();
  };
  steps_.push_back(std::move(s));
  return *this;
}

Script &Script::onModal(const char *className, std::function<void(QWidget *)> act) {
  Step s;
  s.target = [className]() -> QWidget * {
    QWidget *w = QApplication::activeModalWidget();
    return w && w->inherits(className) && w->isVisible() ? w : nullptr;
  };
  s.act = std::move(act);
  steps_.push_back(std::move(s));
  return *this;
}

Script &Script::onMenu(std::function<void(QWidget *)> act) {
  Step s;
  s.target = []() -> QWidget * {
    QWidget *w = QApplication::activePopupWidget();
    return qobject_cast<QMenu *>(w);
  };
  s.act = std::move(act);
  steps_.push_back(std::move(s));
  return *this;
}

Script &Script::when(std::function<bool()> ready, std::function<void()> act) {
  Step s;
  s.target = [ready]() -> QWidget * { return ready() ? qApp->desktop() : nullptr; };
  s.act = [act](QWidget *) { act(); };
  steps_.push_back(std::move(s));
  return *this;
}

bool Script::eventFilter(QObject *o, QEvent *e) {
  // A dialog hidden and shown again between two ticks is new again as well.
  if (e->type() == QEvent::Hide) {
    handled_.removeAll(QPointer<QWidget>(static_cast<QWidget *>(o)));
    o->removeEventFilter(this);
  }
  return false;
}

void Script::tick() {
  // Forget widgets that went away or were hidden: a reused dialog is new again.
  for (int i = handled_.size() - 1; i >= 0; --i)
    if (!handled_[i] || !handled_[i]->isVisible()) handled_.removeAt(i);
  auto isHandled = [this](QWidget *w) {
    for (const QPointer<QWidget> &p : handled_)
      if (p == w) return true;
    return false;
  };

  if (pending_) return;
  if (!steps_.empty()) {
    QWidget *w = steps_.front().target();
    if (w && !isHandled(w)) {
      Step step = std::move(steps_.front());
      steps_.pop_front();
      if (w != qApp->desktop()) {
        handled_.append(w);
        w->installEventFilter(this);
      }
      // Acting from a posted event: an act that opens a nested event loop
      // must not block this timer, which Qt never re-enters. Events posted
      // before it may have changed what the condition found: then the step
      // waits again.
      pending_ = true;
      QPointer<QWidget> target(w);
      QMetaObject::invokeMethod(
          this,
          [this, step = std::move(step), target] {
            pending_ = false;
            if (!target || step.target() != target) {
              handled_.removeAll(target);
              steps_.push_front(step);
              return;
            }
            step.act(target);
          },
          Qt::QueuedConnection);
      return;
    }
  }
  QWidget *box = activeBox();
  if (box && !isHandled(box) && (steps_.empty() || !steps_.front().wantsBox)) {
    auto *mb = static_cast<QMessageBox *>(box);
    unexpected_.append({mb->windowTitle(), mb->text(), {}});
    ADD_FAILURE() << "unexpected message box: " << mb->text().toStdString();
    handled_.append(box);
    mb->reject();
  }
}

}  // namespace testkit

namespace {

// One QApplication per test program, with HOME, SCANAPP_ROOT, Qt's runtime
// folder and the SANE configuration folder in a temporary folder.
class AppEnvironment : public testing::Environment {
public:
  void SetUp() override {
    scratch_ = std::make_unique<QTemporaryDir>();
    testkit::g_scratch = scratch_.get();
    QString base = scratch_->path();
    QDir().mkpath(base + QStringLiteral("/home"));
    setenv("HOME", (base + QStringLiteral("/home")).toLocal8Bit().constData(), 1);
    setenv("SCANAPP_ROOT", (base + QStringLiteral("/root")).toLocal8Bit().constData(), 1);
    const QString runtime = base + QStringLiteral("/runtime");
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    setenv("XDG_RUNTIME_DIR", runtime.toLocal8Bit().constData(), 1);
    std::string sane = (base + QStringLiteral("/sane")).toStdString();
    sanetest::writeConfig(sane, {});
    sanetest::useConfig(sane);
    qInstallMessageHandler(testkit::failOnConnectWarnings);
    app_ = std::make_unique<QApplication>(argc_, argv_);
  }
  void TearDown() override {
    app_.reset();
    scratch_.reset();
  }

private:
  int argc_ = 1;
  char name_[8] = "scanapp";
  char *argv_[2] = {name_, nullptr};
  std::unique_ptr<QTemporaryDir> scratch_;
  std::unique_ptr<QApplication> app_;
};

testing::Environment *const g_environment = testing::AddGlobalTestEnvironment(new AppEnvironment);

}  // namespace
