/*
 * Swaps a minimised dialog for a notification-area icon and back. A minimise reaches changeEvent,
 * which shows the icon and then hides the window from a queued step; a left click, RestoreFromTray
 * or a restore from elsewhere takes the icon away again. m_iconShown records whether the icon is
 * up and makes ShowIcon and HideIcon harmless to repeat.
 */
#include "bridge/shell/tray_dialog.h"

#include <QEvent>
#include <QTimer>
#include <QWindowStateChangeEvent>

CTrayDialog::CTrayDialog(QWidget* parent, std::unique_ptr<TrayIcon> tray)
    : QDialog(parent), m_tray(tray ? std::move(tray) : MakeSystemTrayIcon(this)) {
  // The callback holds this, which is sound because the dialog owns m_tray and so outlives it.
  m_tray->onClick = [this](TrayIcon::Click click, const QPoint& position) { OnTrayClick(click, position); };
}

CTrayDialog::~CTrayDialog() { HideIcon(); }

bool CTrayDialog::ShowIcon() {
  if (m_iconShown) return false;
  if (!m_tray->Show()) return false;
  m_iconShown = true;
  if (!m_balloon.isEmpty()) m_tray->ShowBalloon(m_balloon, kBalloonTimeoutMs);
  return true;
}

void CTrayDialog::HideIcon() {
  if (!m_iconShown) return;
  m_tray->Hide();
  m_iconShown = false;
}

void CTrayDialog::SetTrayTip(const QString& tip) { m_tray->SetTip(tip.left(kMaxTipChars)); }

void CTrayDialog::SetTrayIcon(const QIcon& icon) { m_tray->SetIcon(icon); }

// Only stores the text; it appears at the next ShowIcon or ShowBalloonAgain.
void CTrayDialog::SetBalloonText(const QString& text) { m_balloon = text.left(kMaxBalloonChars); }

void CTrayDialog::ShowBalloonAgain() {
  if (m_iconShown && !m_balloon.isEmpty()) m_tray->ShowBalloon(m_balloon, kBalloonTimeoutMs);
}

void CTrayDialog::RestoreFromTray() {
  HideIcon();
  // Clears just the minimised bit, so a maximised window comes back maximised.
  setWindowState(windowState() & ~Qt::WindowMinimized);
  show();
  raise();
  activateWindow();
}

void CTrayDialog::OnTrayClick(TrayIcon::Click click, const QPoint& position) {
  switch (click) {
    case TrayIcon::Click::kLeft:
      OnTrayLButtonDown(position);
      break;
    case TrayIcon::Click::kLeftDouble:
      OnTrayLButtonDblClk(position);
      break;
    case TrayIcon::Click::kRight:
      OnTrayRButtonDown(position);
      break;
    case TrayIcon::Click::kRightDouble:
      OnTrayRButtonDblClk(position);
      break;
    case TrayIcon::Click::kMove:
      OnTrayMouseMove(position);
      break;
  }
}

void CTrayDialog::OnTrayLButtonDown(const QPoint&) {
  // Unlike RestoreFromTray, a click does nothing when minimising to the tray is switched off or no
  // icon is up.
  if (!m_minimizeToTray || !m_iconShown) return;
  HideIcon();
  setWindowState(windowState() & ~Qt::WindowMinimized);
  show();
  raise();
  activateWindow();
  setFocus();
}

void CTrayDialog::OnTrayLButtonDblClk(const QPoint&) {}
void CTrayDialog::OnTrayRButtonDown(const QPoint&) {}
void CTrayDialog::OnTrayRButtonDblClk(const QPoint&) {}
void CTrayDialog::OnTrayMouseMove(const QPoint&) {}

void CTrayDialog::changeEvent(QEvent* event) {
  QDialog::changeEvent(event);
  // m_hidingToTray keeps the state change made by the queued hide below from being handled as a
  // restore.
  if (event->type() != QEvent::WindowStateChange || m_hidingToTray) return;
  const bool minimized = windowState() & Qt::WindowMinimized;
  if (!minimized) {
    // Restored by other means while the icon is shown (the task switcher, another instance).
    const auto* change = static_cast<QWindowStateChangeEvent*>(event);
    if ((change->oldState() & Qt::WindowMinimized) && m_iconShown && isVisible()) HideIcon();
    return;
  }
  // The icon must be up before the window is hidden, or the user would have no way back to it. If
  // ShowIcon fails, the window stays minimised as usual.
  if (!m_minimizeToTray || !ShowIcon()) return;  // the ordinary minimise
  // Leave the minimise that is under way before hiding; the window comes back un-minimised.
  QTimer::singleShot(0, this, [this] {
    m_hidingToTray = true;
    hide();
    setWindowState(windowState() & ~Qt::WindowMinimized);
    m_hidingToTray = false;
  });
}
