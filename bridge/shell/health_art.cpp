/*
 * Turns a health level into a colour, a dot, a badged icon and a text key. HealthColour() is the
 * one source of colour: Dot() paints with it, and both icon builders draw their pixmaps through
 * Dot(), once per size, so that Qt need not scale a single picture.
 */
#include "bridge/shell/health_art.h"

#include <QPainter>
#include <QPixmap>

namespace {

QPixmap Dot(health::HealthLevel level, int size) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(HealthColour(level).darker(160), size >= 16 ? 1.5 : 1.0));
  painter.setBrush(HealthColour(level));
  // Leaves room for the outline: at size 16 the margin is 2 and the circle 12 wide.
  const qreal margin = size / 8.0;
  painter.drawEllipse(QRectF(margin, margin, size - 2 * margin, size - 2 * margin));
  return pixmap;
}

}  // namespace

QColor HealthColour(health::HealthLevel level) {
  switch (level) {
    case health::HealthLevel::kHealthy: return QColor(0x2E, 0x9E, 0x44);
    case health::HealthLevel::kDegraded: return QColor(0xE0, 0x9A, 0x12);
    case health::HealthLevel::kDown: return QColor(0xD0, 0x2B, 0x2B);
    // kOff shares the grey return below.
    case health::HealthLevel::kOff: break;
  }
  return QColor(0x8A, 0x8A, 0x8A);
}

QIcon HealthDot(health::HealthLevel level) {
  QIcon icon;
  for (int size : {12, 16, 24, 32}) icon.addPixmap(Dot(level, size));
  return icon;
}

QIcon IconWithHealth(const QIcon& base, health::HealthLevel level) {
  QIcon icon;
  for (int size : {16, 32, 48}) {
    QPixmap pixmap = base.pixmap(size, size);
    if (pixmap.isNull()) continue;
    QPainter painter(&pixmap);
    // Five eighths of the icon: at 16 the dot is 10 wide and starts at (6, 6).
    const int dot = size / 2 + size / 8;
    painter.drawPixmap(size - dot, size - dot, Dot(level, dot));
    // Painting must end before the pixmap is copied into the icon.
    painter.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

const char* HealthLevelKey(health::HealthLevel level) {
  switch (level) {
    case health::HealthLevel::kHealthy: return "IDS_HEALTH_HEALTHY";
    case health::HealthLevel::kDegraded: return "IDS_HEALTH_DEGRADED";
    case health::HealthLevel::kDown: return "IDS_HEALTH_DOWN";
    case health::HealthLevel::kOff: break;
  }
  return "IDS_HEALTH_OFF";
}
