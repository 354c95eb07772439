// Both pages as a property sheet shows them, in the languages the panel
// ships: no text is cut off.  The pictures go to $PX_PANEL_SCREENSHOTS
// (scripts/panel-screenshots.sh runs this under xvfb-run, in the language
// of its locale) or the test's root, for a person to look at.
#include <gtest/gtest.h>

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>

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

// What a person would find cut off on the page: a label, button or check
// box shown narrower or lower than its text needs (a label that wraps, lower
// than its lines at its width), or reaching past the page.
std::vector<std::string> CutOffTexts(QWidget& page) {
  std::vector<std::string> cut;
  const QRect pageRect = page.rect();
  for (QWidget* w : page.findChildren<QWidget*>()) {
    auto* label = qobject_cast<QLabel*>(w);
    auto* button = qobject_cast<QAbstractButton*>(w);
    if ((!label && !button) || !w->isVisibleTo(&page)) continue;
    const QString text = label ? label->text() : button->text();
    if (text.isEmpty()) continue;
    const QSize need = w->sizeHint();
    const QRect onPage(w->mapTo(&page, QPoint(0, 0)), w->size());
    bool fits = pageRect.contains(onPage);
    if (label && label->wordWrap())
      fits = fits && w->height() >= label->heightForWidth(w->width());
    else
      fits = fits && w->width() >= need.width() && w->height() >= need.height();
    if (!fits) {
      cut.push_back(w->objectName().toStdString() + " \"" + text.toStdString() + "\": " +
                    std::to_string(w->width()) + "x" + std::to_string(w->height()) + " for " +
                    std::to_string(need.width()) + "x" + std::to_string(need.height()));
    }
  }
  return cut;
}

// Both pages in the language of one locale, each as the property sheet's
// page export makes and fills it, on the sheet's page window; written as
// PNG into `folder` when one is given.
void CheckPages(const QString& folder) {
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
    QWidget sheet;
    RBScannerQTModule page(nullptr, &sheet, nullptr, row.page, nullptr);
    QString guid = QString::fromStdWString(hostClass);
    page.setGuid(guid);
    page.setModule_Instance(&hal);
    page.InitControls();
    sheet.resize(page.size());
    sheet.show();
    QApplication::processEvents();
    for (const std::string& text : CutOffTexts(page)) ADD_FAILURE() << "cut off: " << text;
    if (!folder.isEmpty()) {
      const QString path = folder + QLatin1Char('/') + QLatin1String(row.file);
      EXPECT_TRUE(page.grab().save(path, "PNG"));
      EXPECT_GT(QFileInfo(path).size(), 0);
    }
    page.setModule_Instance(nullptr);
  }
}

// The environment's language (LC_ALL, LANG), as the panel picks it;
// English where no catalogue matches.  The pictures are kept.
TEST(ScreenshotTest, BothPages) {
  if (!QCoreApplication::instance()) ThePropPageRegistry().LoadTranslations();
  CheckPages(ScreenshotFolder());
}

// Every language the panel ships, each with an application of its own
// (catalogues load once per application).
TEST(ScreenshotTest, NoTextIsCutOffInAnyLanguage) {
  ASSERT_EQ(QCoreApplication::instance(), nullptr);
  for (const char* locale :
       {"en_US", "de_DE", "es_ES", "fr_FR", "it_IT", "pt_BR", "ru_RU", "tr_TR", "ko_KR", "zh_CN", "zh_TW"}) {
    SCOPED_TRACE(locale);
    PropPageRegistry registry;
    ASSERT_TRUE(registry.LoadTranslationsFor(locale));
    CheckPages(QString());
    registry.ReleaseOwnApplication();
  }
}

}  // namespace
