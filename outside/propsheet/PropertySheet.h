// The scanner's properties window as the system's property sheet builds it:
// a dialog window with its tab control, a page window per page of the
// scanner's panel, and the buttons OK, Cancel, Apply and Help, all platform
// windows.  The panel (the class key's CONFIG_UI) is loaded with
// LoadLibraryW and reached through its five page exports.
//
// In Qt mode each window has a Qt widget that follows it (a dialog, a tab
// widget whose tabs are the page windows' widgets, push buttons), set on the
// window as QTWM's host widget property, so the panel's pages appear inside
// the sheet.  Without Qt the windows stand alone and the panel makes (and
// deletes) its own Qt application.
//
// The sheet's own words (its buttons) are the system's, in the user's
// language (the locale, as the panel takes its own): catalogues of the
// sheet's, compiled in, read with or without a Qt application.
#pragma once

#include <QtCore/QStringList>
#include <QtCore/QTranslator>
#include <string>
#include <vector>

#include "platform/oleauto.h"
#include "platform/window.h"

class QDialog;
class QTabWidget;
class QWidget;

class PropertySheet {
 public:
  explicit PropertySheet(bool withQt);
  ~PropertySheet();
  PropertySheet(const PropertySheet&) = delete;
  PropertySheet& operator=(const PropertySheet&) = delete;

  // Reads the scanner's class key (the subkey given, else the first with a
  // panel), loads the panel, builds the sheet and its pages.  False, with
  // the reason, when nothing can be shown.
  bool Open(const std::wstring& subkey, std::wstring& error);
  // The buttons, as a click sends them to the sheet.
  void Click(int id);
  // Destroys the pages, then the windows (after any dialog loop).
  void Close();
  // Qt mode: shows the sheet and runs its dialog loop until OK or Cancel.
  int Exec();

  bool ApplyEnabled() const { return m_hApply && IsWindowEnabled(m_hApply); }
  int Changes() const { return m_nChanges; }
  // What the sheet shows, one "name: value" a line: the pages and their
  // creation, the caption, the buttons, and the labels, boxes and lists of
  // the pages.
  QStringList Texts() const;
  // Qt mode: a PNG of the sheet per page, "sheet-page<N>.png" in the folder.
  bool Screenshots(const QString& folder, QStringList& written);

 private:
  using CountFn = int (*)();
  using NameFn = int (*)(int, BSTR*);
  using CreateFn = int (*)(int, void*, HWND, void*, const wchar_t*, const wchar_t*, void (*)(void*, int));
  using DestroyFn = void (*)(int);
  using ApplyFn = int (*)(int);

  static LRESULT SheetProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  static LRESULT MirrorProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  static void PageChanged(void* userData, int changed);
  HWND MakeWindow(HWND parent, const wchar_t* text, int id, RECT r, QWidget* mirror);
  bool BuildSheet(int pages, std::wstring& error);
  void Apply();

  bool m_bQt;
  HMODULE m_hPanel = nullptr;
  CountFn m_pfnCount = nullptr;
  NameFn m_pfnName = nullptr;
  CreateFn m_pfnCreate = nullptr;
  DestroyFn m_pfnDestroy = nullptr;
  ApplyFn m_pfnApply = nullptr;
  std::wstring m_inprocClsid;
  std::wstring m_halClsid;
  HWND m_hSheet = nullptr;
  HWND m_hTab = nullptr;
  HWND m_hApply = nullptr;
  std::vector<HWND> m_buttons;
  QTranslator m_words;  // the sheet's catalogue for the user's language
  std::vector<HWND> m_pages;
  std::vector<QString> m_names;
  std::vector<int> m_created;
  int m_nChanges = 0;
  bool m_bClosed = false;
  QDialog* m_pDialog = nullptr;
  QTabWidget* m_pTabs = nullptr;
};
