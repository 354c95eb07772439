// QTWM's application helper: a Qt application inside a process that was not
// written with Qt (a property sheet's host, a launcher).
#pragma once

#include "platform/wintypes.h"

class QMfcApp {
 public:
  // Makes a QApplication when the process has none and answers true; false
  // when one existed already.  The application's argument vector lives as
  // long as the process, so the application may outlive this call's caller.
  // plugin: the module handle of the calling plug-in's host (unused here).
  static bool pluginInstance(HINSTANCE plugin = nullptr);
};
