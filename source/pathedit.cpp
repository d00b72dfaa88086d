/*
 * Paints a path cut at its front when it is too wide, by asking shownText what fits in textRect
 * and drawing that in place of QLineEdit's own text.
 */
#include "pathedit.h"

#include <QPainter>
#include <QStyle>
#include <QStyleOptionFrame>

PathEdit::PathEdit(QWidget *parent) : QLineEdit(parent) { setReadOnly(true); }

// The area QLineEdit draws its text in.
QRect PathEdit::textRect() const {
  QStyleOptionFrame option;
  initStyleOption(&option);
  QRect r = style()->subElementRect(QStyle::SE_LineEditContents, &option, this);
  const QMargins margins = textMargins();
  r = r.marginsRemoved(margins);
  // QLineEdit's own horizontal margin around the text.
  return r.adjusted(2, 0, -2, 0);
}

QString PathEdit::shownText() const {
  if (hasFocus()) return text();
  return fontMetrics().elidedText(text(), Qt::ElideLeft, textRect().width());
}

void PathEdit::paintEvent(QPaintEvent *event) {
  const QString shown = shownText();
  // Nothing was cut or the field has focus, so QLineEdit paints itself, with its cursor and
  // selection.
  if (shown == text()) {
    QLineEdit::paintEvent(event);
    return;
  }
  QPainter painter(this);
  QStyleOptionFrame option;
  initStyleOption(&option);
  // Draws only the frame and background; the style does not add the full text, so the shortened
  // one stands alone.
  style()->drawPrimitive(QStyle::PE_PanelLineEdit, &option, &painter, this);
  painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::Text));
  painter.drawText(textRect(), Qt::AlignLeft | Qt::AlignVCenter, shown);
}
