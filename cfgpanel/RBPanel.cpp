/*
 * Re-emits the panel's show, hide and resize events as signals, each after Qt's own handling;
 * viewChanged carries true on show and false on hide. A pressed frame rises above its siblings.
 */
#include "RBPanel.h"

RBPanel::RBPanel(QWidget* parent, Qt::WindowFlags flags) : QWidget(parent, flags) {}

void RBPanel::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  emit shown();
  emit viewChanged(true);
}

void RBPanel::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  emit hidden();
  emit viewChanged(false);
}

void RBPanel::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  emit resized();
}

void RBFrame::mousePressEvent(QMouseEvent* event) {
  QFrame::mousePressEvent(event);
  raise();
}
