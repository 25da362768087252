/*
 * Paints a button from one of four images chosen by its state. The mouse events and SetLatched
 * only change flags and ask for a repaint; CurrentImage turns the flags into an image when
 * paintEvent runs.
 */
#include "bridge/shell/bmp_button.h"

#include <QBitmap>
#include <QMouseEvent>
#include <QPainter>

CBmpButton::CBmpButton(QWidget* parent) : QAbstractButton(parent) {
  setFocusPolicy(Qt::NoFocus);
  setAttribute(Qt::WA_Hover);
}

bool CBmpButton::Setup(const QString& strip) {
  setFixedSize(kImageSize, kImageSize);
  QPixmap picture(strip);
  // A picture that could not be loaded has width 0 and fails here too. In a good strip image i
  // starts at x = 22 * i, so the pressed one (2) starts at 44.
  if (picture.width() != 4 * kImageSize || picture.height() != kImageSize) return false;
  picture.setMask(picture.createMaskFromColor(Qt::black));
  for (int i = 0; i < 4; ++i) m_images[i] = picture.copy(i * kImageSize, 0, kImageSize, kImageSize);
  m_loaded = true;
  update();
  return true;
}

void CBmpButton::SetLatched(bool latched) {
  m_latched = latched;
  if (latched) m_hover = false;
  update();
}

CBmpButton::Image CBmpButton::CurrentImage() const {
  // The order is the precedence: a disabled button looks disabled even while latched, and pressed
  // or latched hides hover.
  if (!isEnabled()) return kDisabled;
  if (m_pressed || m_latched) return kPressed;
  if (m_hover) return kHover;
  return kNormal;
}

void CBmpButton::paintEvent(QPaintEvent*) {
  if (!m_loaded) return;
  QPainter painter(this);
  painter.drawPixmap(0, 0, m_images[CurrentImage()]);
}

void CBmpButton::enterEvent(QEnterEvent* event) {
  if (!m_hover && !m_pressed && !m_latched) {
    m_hover = true;
    update();
  }
  QAbstractButton::enterEvent(event);
}

void CBmpButton::leaveEvent(QEvent* event) {
  m_hover = false;
  update();
  QAbstractButton::leaveEvent(event);
}

void CBmpButton::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    m_hover = false;
    m_pressed = true;
    update();
  }
  QAbstractButton::mousePressEvent(event);
}

void CBmpButton::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    m_pressed = false;
    update();
  }
  QAbstractButton::mouseReleaseEvent(event);
}
