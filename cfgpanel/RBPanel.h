// The panel widget the plug-in builds its page into: tells its owner when it
// is shown, hidden or resized.
#pragma once

#include <QtWidgets/QFrame>
#include <QtWidgets/QWidget>

class RBPanel : public QWidget {
  Q_OBJECT
 public:
  explicit RBPanel(QWidget* parent = nullptr, Qt::WindowFlags flags = Qt::WindowFlags());

 signals:
  void shown();
  void hidden();
  void resized();
  void viewChanged(bool _bIsDisplayed);

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
};

// A frame that comes to the front when pressed.
class RBFrame : public QFrame {
  Q_OBJECT
 public:
  explicit RBFrame(QWidget* parent = nullptr) : QFrame(parent) {}

 protected:
  void mousePressEvent(QMouseEvent* event) override;
};
