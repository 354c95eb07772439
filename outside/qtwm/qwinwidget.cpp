/*
 * Implements QWinWidget by registering one window class and creating a child platform window of it
 * under the given parent. WindowProc then passes the window's size, position and visibility to the
 * widget, while resizeEvent and setVisible send the widget's back. m_bFollowing stops each side
 * from echoing a change back to the other.
 */
#include "qwinwidget.h"


namespace {

constexpr const wchar_t* kClassName = L"QTWM.QWinWidget";

bool RegisterOnce() {
  // The static's lambda runs once per process, and a class that is already registered counts as
  // success.
  static const bool registered = [] {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof(wc);
    wc.lpfnWndProc = [](HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) -> LRESULT {
      return DefWindowProcW(hwnd, msg, wp, lp);
    };
    wc.lpszClassName = kClassName;
    return RegisterClassExW(&wc) != 0 || GetLastError() == static_cast<DWORD>(ERROR_CLASS_ALREADY_EXISTS);
  }();
  return registered;
}

QWidget* HostWidgetOf(HWND parentWindow) {
  // A window without the property also gives null, so the constructor falls back to the QObject
  // parent.
  return parentWindow ? static_cast<QWidget*>(GetPropW(parentWindow, kQtHostWidgetProperty)) : nullptr;
}

}  // namespace

QWinWidget::QWinWidget(HWND parentWindow, QObject* parent, Qt::WindowFlags flags)
    : QWidget(HostWidgetOf(parentWindow) ? HostWidgetOf(parentWindow) : qobject_cast<QWidget*>(parent), flags),
      m_hParent(parentWindow) {
  // With no platform window, m_hwnd stays null and every sync path returns early.
  if (!RegisterOnce() || !parentWindow) return;
  m_hwnd = CreateWindowExW(0, kClassName, L"", WS_CHILD, 0, 0, width(), height(), parentWindow, nullptr, nullptr,
                           nullptr);
  if (!m_hwnd) return;
  // The user data is set before the procedure is swapped, so WindowProc finds the widget from its
  // first message on.
  SetWindowLongPtrW(m_hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
  SetWindowLongPtrW(m_hwnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&QWinWidget::WindowProc));
}

QWinWidget::~QWinWidget() {
  if (m_hwnd) {
    HWND hwnd = m_hwnd;
    m_hwnd = nullptr;
    // Clearing the user data first sends the messages raised by DestroyWindow down WindowProc's
    // default path, away from the dying widget.
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
    DestroyWindow(hwnd);
  }
}

LRESULT QWinWidget::WindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  auto* self = reinterpret_cast<QWinWidget*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!self) return DefWindowProcW(hwnd, msg, wp, lp);
  self->m_bFollowing = true;
  switch (msg) {
    case WM_SIZE:
      // The short casts make coordinates signed, so 0xFFFF becomes -1 rather than 65535.
      self->resize(static_cast<short>(LOWORD(lp)), static_cast<short>(HIWORD(lp)));
      break;
    case WM_MOVE:
      self->move(static_cast<short>(LOWORD(lp)), static_cast<short>(HIWORD(lp)));
      break;
    case WM_SHOWWINDOW:
      self->setVisible(wp != 0);
      break;
    case WM_NCDESTROY:
      // The parent went first: the widget stays, without its window.
      self->m_hwnd = nullptr;
      break;
    default:
      break;
  }
  self->m_bFollowing = false;
  return DefWindowProcW(hwnd, msg, wp, lp);
}

void QWinWidget::SyncWindowSize() {
  if (!m_hwnd || m_bFollowing) return;
  SetWindowPos(m_hwnd, nullptr, 0, 0, width(), height(), SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
}

void QWinWidget::setVisible(bool visible) {
  // The first show fits the widget around what it holds (a page built
  // without a layout); a widget inside a hidden host gets no resize event
  // yet, so the platform window is sized here.
  if (visible && !m_bSized) {
    m_bSized = true;
    if (!layout()) adjustSize();
  }
  QWidget::setVisible(visible);
  if (!m_hwnd || m_bFollowing) return;
  SyncWindowSize();
  ShowWindow(m_hwnd, visible ? SW_SHOW : SW_HIDE);
}

void QWinWidget::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  SyncWindowSize();
}
