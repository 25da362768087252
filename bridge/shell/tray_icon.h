#pragma once
// The notification-area icon behind a small wrapper, so that the window that uses it can be
// tested where no notification area exists. Lives on the Qt main thread.

#include <QIcon>
#include <QObject>
#include <QPoint>
#include <QString>

#include <functional>
#include <memory>

class TrayIcon {
 public:
  enum class Click { kLeft, kLeftDouble, kRight, kRightDouble, kMove };

  virtual ~TrayIcon() = default;
  // Adds the icon; false when there is no notification area.
  [[nodiscard]] virtual bool Show() = 0;
  virtual void Hide() = 0;
  virtual void SetTip(const QString& tip) = 0;
  virtual void SetIcon(const QIcon& icon) = 0;
  // A balloon without title or icon of its own.
  virtual void ShowBalloon(const QString& text, int timeoutMs) = 0;

  // Mouse actions on the icon, with the cursor position.
  std::function<void(Click, const QPoint&)> onClick;
};

// The system's notification area (QSystemTrayIcon).
std::unique_ptr<TrayIcon> MakeSystemTrayIcon(QObject* owner);
