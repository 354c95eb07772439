// QTWM's host widget: a Qt widget that owns a platform window, a child of a
// window of a program that is not written with Qt (a property sheet's page).
// The platform window and the widget follow each other: moving, sizing,
// showing or hiding the platform window does the same to the widget, and the
// widget's own size and visibility go to the platform window.
//
// When the parent window carries its host's Qt widget (the window property
// kQtHostWidgetProperty, a QWidget*), the widget sits inside that widget, so
// it appears where the host draws the parent window; otherwise it stands
// alone as a top-level widget.
#pragma once

#include <QtWidgets/QWidget>

#include "platform/window.h"

// The window property a host sets on its windows that a Qt widget shows.
inline constexpr const wchar_t* kQtHostWidgetProperty = L"QTWM.HostWidget";

class QWinWidget : public QWidget {
 public:
  QWinWidget(HWND parentWindow, QObject* parent = nullptr, Qt::WindowFlags flags = {});
  ~QWinWidget() override;
  QWinWidget(const QWinWidget&) = delete;
  QWinWidget& operator=(const QWinWidget&) = delete;

  // The platform window (null when it could not be made, or once it has
  // been destroyed with its parent).
  HWND platformWindow() const { return m_hwnd; }
  HWND parentWindow() const { return m_hParent; }
  // Showing sizes the platform window at once, also while the host widget
  // that holds this one is still hidden.
  void setVisible(bool visible) override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  static LRESULT WindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  void SyncWindowSize();

  HWND m_hwnd = nullptr;
  HWND m_hParent = nullptr;
  bool m_bFollowing = false;  // a change coming from the platform window
  bool m_bSized = false;
};
