/*
 * Puts Qt's tray icon behind the TrayIcon interface: calls go straight to QSystemTrayIcon, and its
 * activations come back through onClick as Click values. Only left, left double and right clicks
 * are passed on; kRightDouble and kMove are not sent from here.
 */
#include "bridge/shell/tray_icon.h"

#include <QCursor>
#include <QSystemTrayIcon>

namespace {

class SystemTrayIcon : public TrayIcon {
 public:
  explicit SystemTrayIcon(QObject* owner) : m_icon(owner) {
    QObject::connect(&m_icon, &QSystemTrayIcon::activated, owner,
                     [this](QSystemTrayIcon::ActivationReason reason) {
                       // onClick is set after construction and may still be empty.
                       if (!onClick) return;
                       switch (reason) {
                         case QSystemTrayIcon::Trigger:
                           // The activated signal carries no position, so the cursor's is used.
                           onClick(Click::kLeft, QCursor::pos());
                           break;
                         case QSystemTrayIcon::DoubleClick:
                           onClick(Click::kLeftDouble, QCursor::pos());
                           break;
                         case QSystemTrayIcon::Context:
                           onClick(Click::kRight, QCursor::pos());
                           break;
                         default:
                           break;
                       }
                     });
  }

  bool Show() override {
    // show() reports no failure, so the notification area is asked for first.
    if (!QSystemTrayIcon::isSystemTrayAvailable()) return false;
    m_icon.show();
    return m_icon.isVisible();
  }
  void Hide() override { m_icon.hide(); }
  void SetTip(const QString& tip) override { m_icon.setToolTip(tip); }
  void SetIcon(const QIcon& icon) override { m_icon.setIcon(icon); }
  void ShowBalloon(const QString& text, int timeoutMs) override {
    m_icon.showMessage(QString(), text, QSystemTrayIcon::NoIcon, timeoutMs);
  }

 private:
  QSystemTrayIcon m_icon;
};

}  // namespace

// Destroy the result before its owner: m_icon is a member, yet also the owner's QObject child,
// which the owner would otherwise try to delete.
std::unique_ptr<TrayIcon> MakeSystemTrayIcon(QObject* owner) {
  return std::make_unique<SystemTrayIcon>(owner);
}
