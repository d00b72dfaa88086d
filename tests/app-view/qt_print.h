// Readable Qt geometry in test failure messages.
#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

#include <ostream>

QT_BEGIN_NAMESPACE
inline void PrintTo(const QRect &r, std::ostream *os) {
  *os << "QRect(" << r.x() << ", " << r.y() << ", " << r.width() << ", " << r.height() << ")";
}
inline void PrintTo(const QPoint &p, std::ostream *os) { *os << "(" << p.x() << ", " << p.y() << ")"; }
inline void PrintTo(const QSize &s, std::ostream *os) { *os << s.width() << " x " << s.height(); }
QT_END_NAMESPACE
