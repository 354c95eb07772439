// The property sheet's entry points of the panel and the helpers behind them.
#pragma once

#include <string>

#include "CRBScannerQTModuleBase.h"
#include "platform/window.h"

// The sheet's tab control, asked of the sheet window.
#define PSM_GETTABCONTROL (WM_USER + 116)

extern "C" {
int GetHWPPCount();
// 1 and a new text (the caller's to free) for pages 0 to 2; 0 otherwise.
int GetHWPPName(int index, BSTR* name);
// 1 when the page exists inside pageWindow.
int CreateHWPropPage(int index, void* moduleInstance, HWND pageWindow, void* userData, const wchar_t* classIdToCreate,
                     const wchar_t* halClsid, PFN_PAGE_CHANGED changed);
void DestroyHWPropPage(int index);
// Always 1.
int ApplyChanges(int index);
}

// The document code 14 connects with: the host class text, escaped.
std::wstring ConnectDocument(const wchar_t* halClsid);
// Windows before Vista inside the shell: one destruction takes every page.
bool DestroyAllRuleHolds();
// Sizes the page window around the widget's window and grows the sheet and
// its tab control when the page does not fit; moves the sheet's buttons by
// the growth.
void FitSheetToPage(HWND pageWindow, HWND widgetWindow);
