// AboutWindow: the "About Velonix" window of File > About.
//
// A small fixed-size window without minimise and maximise buttons: the
// program's icon, its name with the version in the theme's link colour, and a
// Close button, in the desktop's palette. Not modal; centred on the screen
// each time it is shown.
#pragma once

#include <QDialog>
#include <QIcon>
#include <QLabel>
#include <QPushButton>

namespace velonix {

// Twips to pixels at 15 twips per pixel.
constexpr int TwipsToPixels(int twips) { return (twips + 7) / 15; }

class AboutWindow final : public QDialog {
  Q_OBJECT

 public:
  explicit AboutWindow(const QIcon& icon, QWidget* parent = nullptr);

  // Shows the window centred on the screen, or brings it forward if shown.
  void ShowCentred();

  // "Velonix® " followed by the version text.
  static QString AboutText();

  QLabel* Picture() const { return picture_; }
  QLabel* AboutVelonix() const { return about_velonix_; }
  QPushButton* AboutClose() const { return about_close_; }

 private:
  QLabel* picture_;
  QLabel* about_velonix_;
  QPushButton* about_close_;
};

}  // namespace velonix
