#pragma once
// CBmpButton: a push button painted from a strip of four 22 x 22 images — normal, hover,
// pressed, disabled — side by side in an 88 x 22 picture whose pure black is transparent.
// The owner may latch it: it then shows the pressed image whatever the mouse does.
//
// Lives on the Qt main thread; owns its images.

#include <QAbstractButton>
#include <QPixmap>

#include <array>

class CBmpButton : public QAbstractButton {
 public:
  static constexpr int kImageSize = 22;
  enum Image { kNormal = 0, kHover = 1, kPressed = 2, kDisabled = 3 };

  explicit CBmpButton(QWidget* parent = nullptr);

  // Sizes the button to 22 x 22 and loads the strip; false when it cannot be loaded (the
  // button then keeps its size and draws nothing).
  [[nodiscard]] bool Setup(const QString& strip);
  void SetLatched(bool latched);
  bool IsLatched() const { return m_latched; }
  // The image the next paint draws.
  Image CurrentImage() const;

  QSize sizeHint() const override { return {kImageSize, kImageSize}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  std::array<QPixmap, 4> m_images;
  bool m_loaded = false;
  bool m_hover = false;
  bool m_pressed = false;
  bool m_latched = false;
};
