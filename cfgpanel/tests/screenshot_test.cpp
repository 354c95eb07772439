// Pictures of both pages, for a person to look at: written as PNG into
// $PX_PANEL_SCREENSHOTS (scripts/panel-screenshots.sh runs this under
// xvfb-run) or the test's root.
#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtGui/QImage>
#include <QtWidgets/QApplication>

#include "PanelTestSupport.h"
#include "PropPageRegistry.h"
#include "RBScannerQTModule.h"
#include "platform/security.h"
#include "px_test.h"

namespace {

QString ScreenshotFolder() {
  const QByteArray chosen = qgetenv("PX_PANEL_SCREENSHOTS");
  const QString folder = chosen.isEmpty() ? QString::fromStdString((px::test::Root() / "screenshots").string())
                                          : QString::fromLocal8Bit(chosen);
  QDir().mkpath(folder);
  return folder;
}

TEST(ScreenshotTest, BothPages) {
  // In the language of the environment's locale (LC_ALL, LANG), as the
  // panel picks it; English where no catalogue matches.
  if (!QCoreApplication::instance()) ThePropPageRegistry().LoadTranslations();
  px::SetUserKindForTests(px::UserKind::Elevated);
  const std::wstring hostClass = L"{A2A672EE-F53B-460B-A4E6-9644ADA2062C}";
  panel_test::WriteClassSubkey(L"0000", {{L"HAL_CLSID", hostClass}, {L"HAL_MODEL", L"PX480n"}});
  panel_test::ScriptedHAL hal;
  const std::wstring info = panel_test::InfoDocument(L"QP480N0000001", L"1.07", 1520, 1520);
  const std::wstring supported = panel_test::SupportedDocument(2);
  hal.Script(4, {S_OK, info.c_str()});
  hal.Script(6, {S_OK, supported.c_str()});
  struct Row {
    int page;
    const char* file;
  } rows[] = {{0, "page0-device-settings.png"}, {1, "page1-driver-settings.png"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    // The sheet's page window stands behind the page, as in a property sheet.
    // Made and filled as the property sheet's page export makes them.
    QWidget sheet;
    RBScannerQTModule page(nullptr, &sheet, nullptr, row.page, nullptr);
    QString guid = QString::fromStdWString(hostClass);
    page.setGuid(guid);
    page.setModule_Instance(&hal);
    page.InitControls();
    sheet.resize(page.size());
    sheet.show();
    QApplication::processEvents();
    const QString path = ScreenshotFolder() + QLatin1Char('/') + QLatin1String(row.file);
    ASSERT_TRUE(page.grab().save(path, "PNG"));
    EXPECT_GT(QFileInfo(path).size(), 0);
    const QImage image(path);
    ASSERT_FALSE(image.isNull());
    EXPECT_EQ(image.size(), page.size());
    EXPECT_GE(image.width(), 200);  // a page, not a stray widget
    EXPECT_GE(image.height(), 150);
    page.setModule_Instance(nullptr);
  }
}

}  // namespace
