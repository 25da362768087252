#pragma once
// CTrayDialog: a dialog that, when minimised, hides itself and shows an icon with a tip and a
// balloon in the notification area, and comes back on a left click on the icon. Where no
// notification area exists, minimising is the ordinary minimise.
//
// Lives on the Qt main thread; owns its tray icon.

#include <QDialog>
#include <QIcon>

#include <memory>

#include "bridge/shell/tray_icon.h"

class CTrayDialog : public QDialog {
 public:
  static constexpr int kMaxTipChars = 127;
  static constexpr int kMaxBalloonChars = 255;
  static constexpr int kBalloonTimeoutMs = 1000;

  // Without a tray icon of its own, the system's notification area is used.
  explicit CTrayDialog(QWidget* parent = nullptr, std::unique_ptr<TrayIcon> tray = nullptr);
  ~CTrayDialog() override;

  // Adds the icon (and shows the balloon when a text is set); false when it is shown already
  // or cannot be added.
  [[nodiscard]] bool ShowIcon();
  void HideIcon();
  bool IsIconShown() const { return m_iconShown; }
  void SetTrayTip(const QString& tip);
  void SetTrayIcon(const QIcon& icon);
  void SetBalloonText(const QString& text);
  // Shows the balloon again while the icon is shown.
  void ShowBalloonAgain();
  void SetMinimizeToTray(bool toTray) { m_minimizeToTray = toTray; }

  // A restore request from outside (another instance): the icon goes, the window comes back.
  void RestoreFromTray();

 protected:
  // Mouse actions on the icon. Only the left button does something: it restores the window.
  virtual void OnTrayLButtonDown(const QPoint& position);
  virtual void OnTrayLButtonDblClk(const QPoint& position);
  virtual void OnTrayRButtonDown(const QPoint& position);
  virtual void OnTrayRButtonDblClk(const QPoint& position);
  virtual void OnTrayMouseMove(const QPoint& position);

  // Minimising hides the window into the tray when the icon can be shown.
  void changeEvent(QEvent* event) override;

 private:
  void OnTrayClick(TrayIcon::Click click, const QPoint& position);

  std::unique_ptr<TrayIcon> m_tray;
  bool m_minimizeToTray = true;
  bool m_iconShown = false;
  bool m_hidingToTray = false;
  QString m_balloon;
};
