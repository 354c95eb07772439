// px480n-properties: the scanner's properties window, as the system's
// property sheet shows it: the pages of the panel the scanner's class key
// names (CONFIG_UI), created through the in-process scanner object
// (INPROC_CLSID) on the scanner's host (HAL_CLSID).
//
//   px480n-properties [--subkey NNNN] [--no-qt] [--dump FILE] [--screenshot DIR]
//                     [--apply] [--ok | --cancel]
//
// Without options the sheet is shown until OK or Cancel.  --dump writes what
// the sheet shows ("name: value" lines) once the pages exist, and again
// ("after " lines) after the clicks; --screenshot writes sheet-page<N>.png
// per page into DIR; --apply clicks Apply, --ok OK, --cancel Cancel; any of
// these ends the program after the clicks (Cancel when no other).  --no-qt
// builds the sheet without a Qt application, as a sheet written without Qt
// does (the panel makes its own); it shows nothing and always ends.
#include <QtCore/QFile>
#include <QtWidgets/QApplication>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "DisplayCheck.h"
#include "PropertySheet.h"
#include "platform/com.h"
#include "platform/textconv.h"

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: px480n-properties [--subkey NNNN] [--no-qt] [--dump FILE] [--screenshot DIR] [--apply] "
               "[--ok | --cancel]\n");
  return 2;
}

bool WriteLines(const std::string& path, const QStringList& lines) {
  QFile file(QString::fromStdString(path));
  return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write((lines.join('\n') + '\n').toUtf8()) >= 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::wstring subkey;
  std::string dump, screenshots;
  bool withQt = true, apply = false, ok = false, cancel = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--subkey" && i + 1 < argc) {
      subkey = px::Utf8ToWide(argv[++i]);
    } else if (arg == "--dump" && i + 1 < argc) {
      dump = argv[++i];
    } else if (arg == "--screenshot" && i + 1 < argc) {
      screenshots = argv[++i];
    } else if (arg == "--no-qt") {
      withQt = false;
    } else if (arg == "--apply") {
      apply = true;
    } else if (arg == "--ok") {
      ok = true;
    } else if (arg == "--cancel") {
      cancel = true;
    } else {
      return Usage();
    }
  }
  if ((ok && cancel) || (!withQt && !screenshots.empty())) return Usage();
  const bool scripted = !withQt || apply || ok || cancel || !dump.empty() || !screenshots.empty();

  std::unique_ptr<QApplication> app;
  if (withQt) app = displaycheck::MakeApplication("px480n-properties", argc, argv);
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  int status = 0;
  {
    PropertySheet sheet(withQt);
    std::wstring error;
    if (!sheet.Open(subkey, error)) {
      std::fprintf(stderr, "px480n-properties: %s\n", px::WideToUtf8(error).c_str());
      status = 1;
    } else if (!scripted) {
      sheet.Exec();
    } else {
      if (app) QApplication::processEvents();
      QStringList lines = sheet.Texts();
      if (!screenshots.empty()) {
        QStringList written;
        if (!sheet.Screenshots(QString::fromStdString(screenshots), written)) {
          std::fprintf(stderr, "px480n-properties: cannot write the pictures into %s\n", screenshots.c_str());
          status = 1;
        }
        for (const QString& w : written) std::printf("%s\n", w.toUtf8().constData());
      }
      if (apply) sheet.Click(0x3021);
      for (const QString& line : sheet.Texts()) lines << QStringLiteral("after ") + line;
      sheet.Click(ok ? 1 : 2);
      if (!dump.empty() && !WriteLines(dump, lines)) {
        std::fprintf(stderr, "px480n-properties: cannot write %s\n", dump.c_str());
        status = 1;
      }
    }
    // The pages go after the dialog loop has returned.
    sheet.Close();
  }
  CoUninitialize();
  return status;
}
