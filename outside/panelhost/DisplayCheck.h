// The panel's programs need a display for their windows.  Qt ends a program
// whose display it cannot reach with an abort and a text about reinstalling
// its plug-ins; these programs instead say what is missing and end with
// their own failure status.
#pragma once

#include <QtCore/QtGlobal>
#include <QtWidgets/QApplication>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace displaycheck {

// The program's name for the sentence, while a QApplication is being made.
inline const char*& Program() {
  static const char* name = "";
  return name;
}
inline QtMessageHandler& Previous() {
  static QtMessageHandler handler = nullptr;
  return handler;
}

inline void OnMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
  if (type != QtFatalMsg) {
    if (Previous()) Previous()(type, context, text);
    return;
  }
  // The one fatal message of a QApplication's start: no platform to show
  // windows on.
  const char* display = std::getenv("DISPLAY");
  if (display && *display)
    std::fprintf(stderr, "%s: cannot reach the display %s to open its window; start it in a desktop session\n",
                 Program(), display);
  else
    std::fprintf(stderr,
                 "%s: no display to open its window on (DISPLAY is not set); start it in a desktop session, "
                 "or give QT_QPA_PLATFORM=offscreen to write pictures and texts without one\n",
                 Program());
  std::fflush(stderr);
  std::_Exit(1);
}

// Makes the program's QApplication, or ends the program with a sentence
// when there is no display for it.
inline std::unique_ptr<QApplication> MakeApplication(const char* program, int& argc, char** argv) {
  Program() = program;
  Previous() = qInstallMessageHandler(OnMessage);
  auto app = std::make_unique<QApplication>(argc, argv);
  qInstallMessageHandler(Previous());
  return app;
}

}  // namespace displaycheck
