// A read-only line edit for a path: when the path does not fit, it shows the
// path's end with an ellipsis in front of it (while it has no focus; with
// focus it is an ordinary line edit to select from). text() stays the whole
// path.
#pragma once

#include <QLineEdit>

class PathEdit : public QLineEdit {
public:
  explicit PathEdit(QWidget *parent = nullptr);

  // The text as drawn: the whole text, or its elided form.
  QString shownText() const;

protected:
  void paintEvent(QPaintEvent *event) override;

private:
  QRect textRect() const;
};
