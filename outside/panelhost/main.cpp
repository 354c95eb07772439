// px480n-panel: Tolvane's configuration panel host for the installed
// scanner.  It opens the scanner through the in-process scanner object, loads
// the panel module the scanner's class key names and shows its page.
//
//   px480n-panel [--subkey NNNN] [--update-firmware] [--screenshot FILE] [--dump FILE]
//
// --update-firmware first runs the page's firmware update, its message boxes
// answered and their texts dumped as "message: text" lines.
// --screenshot writes the filled window as PNG and ends; --dump writes the
// page's labels ("objectName: text", one a line) as UTF-8 and ends.
#include <QtCore/QFile>
#include <QtWidgets/QApplication>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "DisplayCheck.h"
#include "PanelHostWindow.h"
#include "platform/com.h"
#include "platform/textconv.h"

int main(int argc, char** argv) {
  std::unique_ptr<QApplication> application = displaycheck::MakeApplication("px480n-panel", argc, argv);
  QApplication& app = *application;
  std::wstring subkey;
  QString screenshot;
  QString dump;
  bool updateFirmware = false;
  const QStringList args = app.arguments();
  for (int i = 1; i < args.size(); ++i) {
    if (args[i] == "--subkey" && i + 1 < args.size()) {
      subkey = args[++i].toStdWString();
    } else if (args[i] == "--screenshot" && i + 1 < args.size()) {
      screenshot = args[++i];
    } else if (args[i] == "--dump" && i + 1 < args.size()) {
      dump = args[++i];
    } else if (args[i] == "--update-firmware") {
      updateFirmware = true;
    } else {
      std::fprintf(stderr, "usage: px480n-panel [--subkey NNNN] [--update-firmware] [--screenshot FILE] [--dump FILE]\n");
      return 2;
    }
  }
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  int status = 0;
  {
    PanelHostWindow window;
    std::wstring error;
    if (!window.Open(subkey, error)) {
      std::fprintf(stderr, "px480n-panel: %s\n", px::WideToUtf8(error).c_str());
      status = 1;
    } else {
      window.show();
      app.processEvents();
      QStringList lines;
      if (updateFirmware) {
        QStringList messages;
        if (!window.UpdateFirmware(messages)) status = 1;
        for (const QString& message : messages) lines << QStringLiteral("message: ") + message;
      }
      if (!dump.isEmpty()) {
        lines << window.PageTexts();
        QFile file(dump);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
            file.write((lines.join('\n') + '\n').toUtf8()) < 0) {
          std::fprintf(stderr, "px480n-panel: cannot write %s\n", dump.toUtf8().constData());
          status = 1;
        }
      }
      if (!screenshot.isEmpty()) {
        const QPixmap shot = window.grab();
        if (shot.isNull() || !shot.save(screenshot, "PNG")) {
          std::fprintf(stderr, "px480n-panel: cannot write %s\n", screenshot.toUtf8().constData());
          status = 1;
        } else {
          std::printf("%s (%d x %d)\n", screenshot.toUtf8().constData(), shot.width(), shot.height());
        }
      }
      if (!screenshot.isEmpty() || !dump.isEmpty()) {
        window.close();
      } else {
        status = app.exec();
      }
    }
  }
  CoUninitialize();
  return status;
}
