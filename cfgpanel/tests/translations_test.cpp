// The catalogues: the language chosen for a locale, a sample message of each
// family and context, loading once, and the resource sets' lifetimes.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QRegularExpression>
#include <QtCore/QTranslator>
#include <QtCore/QXmlStreamReader>
#include <QtGui/QPixmap>

#include "PanelTestSupport.h"
#include "PropPageRegistry.h"

namespace {

// Each locale goes to a language code; the Chinese rows show the split by region: zh_HK, zh_TW and
// zh_MO give "tw", while zh_SG, zh_CN and zh_MY give "cn". The other rows take the part before the
// underscore, so "pt_BR" gives "pt".
TEST(TranslationsTest, LanguageOfALocale) {
  struct Row {
    const char* locale;
    const char* language;
  } rows[] = {{"pt_BR", "pt"}, {"de_DE", "de"}, {"zh_HK", "tw"}, {"zh_TW", "tw"}, {"zh_MO", "tw"},
              {"zh_SG", "cn"}, {"zh_CN", "cn"}, {"zh_MY", "cn"}, {"en_US", "en"}, {"ja_JP", "ja"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.locale);
    EXPECT_EQ(PropPageRegistry::LanguageCode(row.locale), row.language);
  }
}

// Looks the text up through the translators installed on the current application; when none of
// them knows it, Qt returns the source text unchanged.
QString Tr(const char* context, const char* text) { return QCoreApplication::translate(context, text); }

// The ja_JP row expects the English source texts, so a locale whose language has no catalogue
// shows the untranslated messages.
TEST(TranslationsTest, SampleMessagesPerLocale) {
  struct Row {
    const char* locale;
    const char* noConnection;  // family 1, RBScannerQTModule
    const char* serial;        // family 1, RBScannerQTModuleConfigPanel
    const char* lock;          // family 2, DriversConfig
    const char* device;        // family 2, Global
    const char* attention;     // family 2, CRBScannerQTModuleBase
    const char* properties;    // family 2, RBScannerQTModuleConfigPanel
  } rows[] = {
      {"pt_BR", "Sem conexão com o dispositivo", "Número de série:", "Bloquear configurações",
       "Configurações do dispositivo", "Atenção!", "Propriedades"},
      {"zh_HK", "未與裝置連線", "序號：", "鎖定設定", "裝置設定", "注意！", "內容"},
      {"zh_SG", "未与设备连接", "序列号：", "锁定设置", "设备设置", "注意！", "属性"},
      {"de_DE", "Keine Verbindung zum Gerät", "Seriennummer:", "Einstellungen sperren", "Geräteeinstellungen",
       "Achtung!", "Eigenschaften"},
      {"en_US", "No connection with device", "Serial number:", "Lock settings", "Device settings", "Attention!",
       "Properties"},
      {"ja_JP", "No connection with device", "Serial number:", "Lock settings", "Device settings", "Attention!",
       "Properties"},
  };
  // Each locale in a process of its own: catalogues load once per
  // application.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.locale);
    // A fresh registry for each row; its load makes an application of its own, because none exists
    // at this point.
    PropPageRegistry registry;
    registry.LoadTranslationsFor(row.locale);
    EXPECT_EQ(Tr("RBScannerQTModule", "No connection with device"), QString::fromUtf8(row.noConnection));
    EXPECT_EQ(Tr("RBScannerQTModuleConfigPanel", "Serial number:"), QString::fromUtf8(row.serial));
    EXPECT_EQ(Tr("DriversConfig", "Lock settings"), QString::fromUtf8(row.lock));
    EXPECT_EQ(Tr("Global", "Device settings"), QString::fromUtf8(row.device));
    EXPECT_EQ(Tr("CRBScannerQTModuleBase", "Attention!"), QString::fromUtf8(row.attention));
    EXPECT_EQ(Tr("RBScannerQTModuleConfigPanel", "Properties"), QString::fromUtf8(row.properties));
    // Destroying the registry's own application lets the next row load its catalogues; with the
    // application kept, the second row would still see the first row's language, since loading
    // happens only once.
    registry.ReleaseOwnApplication();
    EXPECT_EQ(QCoreApplication::instance(), nullptr);
  }
}

TEST(TranslationsTest, LoadsOnceAndAgainAfterTheOwnApplicationWent) {
  ASSERT_EQ(QCoreApplication::instance(), nullptr);
  PropPageRegistry registry;
  // With no application present, the registry makes one, so OwnApplication turns true.
  EXPECT_TRUE(registry.LoadTranslationsFor("fr_FR"));
  EXPECT_TRUE(registry.OwnApplication());
  EXPECT_TRUE(registry.CataloguesLoaded());
  EXPECT_EQ(registry.LoadedLanguage(), "fr");
  // A second call loads nothing, even for another locale.
  EXPECT_TRUE(registry.LoadTranslationsFor("it_IT"));
  EXPECT_EQ(registry.LoadedLanguage(), "fr");
  EXPECT_EQ(Tr("Global", "Driver settings"), QString::fromUtf8("Paramètres du pilote"));

  // Releasing takes down the application and clears the loaded flag, which is what lets a later
  // call load again.
  registry.ReleaseOwnApplication();
  EXPECT_FALSE(registry.OwnApplication());
  EXPECT_FALSE(registry.CataloguesLoaded());
  EXPECT_EQ(QCoreApplication::instance(), nullptr);
  // Set B is gone, set A stays.
  EXPECT_FALSE(QFile::exists(":/translations/zyndriverconfigui_fr.qm"));
  EXPECT_TRUE(QFile::exists(":/translations/scannerqz_fr.qm"));
  EXPECT_TRUE(QFile::exists(":/images/Set.png"));

  // After the release, the load runs again and picks the new locale: "it" replaces "fr", and set B
  // is registered again for Italian.
  EXPECT_TRUE(registry.LoadTranslationsFor("it_IT"));
  EXPECT_TRUE(registry.OwnApplication());
  EXPECT_EQ(registry.LoadedLanguage(), "it");
  EXPECT_TRUE(QFile::exists(":/translations/zyndriverconfigui_it.qm"));
  EXPECT_EQ(Tr("Global", "Driver settings"), "Impostazioni driver");
  // A non-null pixmap shows that the image resource from set A survived the release and that the
  // newly made application can build pixmaps.
  EXPECT_FALSE(QPixmap(":/images/Set.png").isNull());
  registry.ReleaseOwnApplication();
}

// One message of a catalogue (".ts"): its context and source text, its
// translation and whether the translation is finished.
struct Message {
  QString translation;
  bool finished = false;
};
using Catalogue = std::map<std::pair<QString, QString>, Message>;

// Walks the start elements in document order: a "name" element sets the current context, a
// "source" element sets the current text, and each "translation" element records an entry under
// the latest pair. This relies on the .ts order of name, then source, then translation. When a
// pair repeats, the later entry overwrites the earlier one.
Catalogue ReadCatalogue(const QString& path) {
  Catalogue messages;
  QFile file(path);
  EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
  QXmlStreamReader xml(&file);
  QString context, source;
  Message message;
  while (!xml.atEnd()) {
    if (xml.readNext() != QXmlStreamReader::StartElement) continue;
    if (xml.name() == QLatin1String("name")) {
      context = xml.readElementText();
    } else if (xml.name() == QLatin1String("source")) {
      source = xml.readElementText();
    } else if (xml.name() == QLatin1String("translation")) {
      const QStringRef type = xml.attributes().value(QLatin1String("type"));
      message.finished = type.isEmpty();  // not "unfinished", "vanished" or "obsolete"
      message.translation = xml.readElementText();
      messages[{context, source}] = message;
    }
  }
  EXPECT_FALSE(xml.hasError()) << path.toStdString() << ": " << xml.errorString().toStdString();
  return messages;
}

// The place markers of a text (%1, %2, ...), each once.
std::set<QString> Markers(const QString& text) {
  std::set<QString> found;
  QRegularExpressionMatchIterator it = QRegularExpression(QStringLiteral("%[1-9]")).globalMatch(text);
  while (it.hasNext()) found.insert(it.next().captured());
  return found;
}

// Every message of the panel's code and forms, as lupdate finds them, has a
// finished translation with the same place markers in a catalogue of every
// language but English, and the compiled catalogues the panel loads give
// it.
TEST(TranslationsTest, EveryLanguageTranslatesEveryMessage) {
  const Catalogue messages = ReadCatalogue(QString::fromUtf8(PX_PANEL_MESSAGES));
  // Requiring more than 80 messages means a nearly empty message file cannot pass the loop below
  // with almost nothing checked.
  ASSERT_GT(messages.size(), 80u);
  // Registers the compiled catalogues as resources, so the ":translations/" loads below can find
  // them.
  qInitResources_driveroptions();
  for (const char* lang : {"cn", "de", "es", "fr", "it", "ko", "pt", "ru", "tr", "tw"}) {
    Catalogue written;
    std::vector<std::unique_ptr<QTranslator>> compiled;
    // Both families are merged into `written`. Because map insert keeps the first entry for a key,
    // scannerqz wins over zyndriverconfigui when both carry the same context and source.
    for (const char* family : {"scannerqz", "zyndriverconfigui"}) {
      const QString name = QString("%1_%2").arg(family, lang);
      for (auto& entry : ReadCatalogue(QString::fromUtf8(PX_PANEL_CATALOGUES) + QStringLiteral("/") + name + QStringLiteral(".ts"))) {
        written.insert(entry);
      }
      compiled.push_back(std::make_unique<QTranslator>());
      ASSERT_TRUE(compiled.back()->load(QStringLiteral(":translations/") + name)) << name.toStdString();
    }
    // Each key lupdate found must be present in one of the two files, be finished and non-empty,
    // and use the same markers as its source.
    for (const auto& [key, unused] : messages) {
      SCOPED_TRACE(std::string(lang) + ": " + key.first.toStdString() + " / " + key.second.toStdString());
      const auto found = written.find(key);
      ASSERT_NE(found, written.end());
      const Message& message = found->second;
      EXPECT_TRUE(message.finished);
      EXPECT_FALSE(message.translation.isEmpty());
      EXPECT_EQ(Markers(message.translation), Markers(key.second));
      QString shipped;
      // QTranslator::translate returns an empty string for unknown messages, so `shipped` holds
      // the first family's answer in the same order the merge prefers.
      for (const auto& translator : compiled) {
        if (shipped.isEmpty()) shipped = translator->translate(key.first.toUtf8(), key.second.toUtf8());
      }
      EXPECT_EQ(shipped, message.translation);
    }
  }
}

}  // namespace
