#include "qmfcapp.h"

#include <QtWidgets/QApplication>

namespace {

// QApplication keeps references to argc and argv for its whole life.
int g_argc = 1;
char g_programName[] = "qtwm";
char* g_argv[] = {g_programName, nullptr};

}  // namespace

bool QMfcApp::pluginInstance(HINSTANCE) {
  if (QCoreApplication::instance()) return false;
  g_argc = 1;
  new QApplication(g_argc, g_argv);
  return true;
}
