/*
 * Keeps the sheet's pages, the connected host reference and the translation catalogues, and
 * records whether the library owns the Qt application. Catalogues load once, for the first
 * language asked, until ForgetCatalogues clears the flag and the driveroptions resource.
 * ReleaseOwnApplication deletes the owned application. While blocking runs are counted, the
 * release is only marked pending, and EndBlockingRun carries it out after the last run ends.
 */
#include "PropPageRegistry.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QLocale>

#include "platform/module.h"
#include "qmfcapp.h"
#include "zyn/ZYNFramework.h"

namespace {

// Installed once per application, however often the catalogues are loaded.
void Install(QTranslator& translator) {
  // Removing first keeps a repeated load from installing the same translator twice.
  QCoreApplication::removeTranslator(&translator);
  QCoreApplication::installTranslator(&translator);
}

// Lets the detach handler reach the registry only while it lives; otherwise the resource is
// cleaned up directly.
PropPageRegistry* g_pLiveRegistry = nullptr;

}  // namespace

PropPageRegistry::PropPageRegistry() : m_strLanguageLetters(QStringLiteral("BREFIGS")) { g_pLiveRegistry = this; }

// The pages belong to the sheet's destruction calls; the host reference is
// the registry's own.
PropPageRegistry::~PropPageRegistry() {
  g_pLiveRegistry = nullptr;
  // Releases the host reference; the pages themselves are not deleted here.
  SetHost(nullptr);
  m_pages.clear();
}

void PropPageRegistry::SetHost(IZYNHAL* host) {
  IZYNHAL* previous = m_pHost;
  m_pHost = host;
  // The previous host is released after the new one is stored; passing null just clears it.
  if (previous) previous->Release();
}

void ForgetCataloguesAtDetach() {
  if (g_pLiveRegistry) {
    g_pLiveRegistry->ForgetCatalogues();
  } else {
    qCleanupResources_driveroptions();
  }
}

PropPageRegistry& ThePropPageRegistry() {
  static PropPageRegistry registry;
  return registry;
}

QString PropPageRegistry::LanguageCode(const QString& localeName) {
  // "zh_HK" gives "tw", "zh_CN" gives "cn", and "de_DE" gives "de".
  QString code = localeName.left(2);
  if (code == QLatin1String("zh")) {
    if (localeName == QLatin1String("zh_TW") || localeName == QLatin1String("zh_MO") ||
        localeName == QLatin1String("zh_HK")) {
      return QStringLiteral("tw");
    }
    return QStringLiteral("cn");
  }
  return code;
}

bool PropPageRegistry::LoadTranslations() { return LoadTranslationsFor(QLocale::system().name()); }

bool PropPageRegistry::LoadTranslationsFor(const QString& localeName) {
  if (!m_bOwnApplication) m_bOwnApplication = QMfcApp::pluginInstance(GetModuleHandleW(nullptr));
  const QString language = LanguageCode(localeName);
  // Once loaded, later calls with another locale change nothing, and the answer is always true.
  if (!m_bCataloguesLoaded) {
    if (m_scannerTranslator.load(QStringLiteral(":translations/scannerqz_") + language)) {
      Install(m_scannerTranslator);
    }
    // Another module of the process may carry flatbed catalogues.
    if (m_flatbedTranslator.load(QStringLiteral(":flatbed_translations/scannerqz_") + language)) {
      Install(m_flatbedTranslator);
    }
    qInitResources_driveroptions();
    if (m_driverTranslator.load(QStringLiteral(":translations/zyndriverconfigui_") + language)) {
      Install(m_driverTranslator);
    }
    m_bCataloguesLoaded = true;
    m_strLanguage = language;
  }
  return true;
}

void PropPageRegistry::ForgetCatalogues() {
  m_bCataloguesLoaded = false;
  qCleanupResources_driveroptions();
}

void PropPageRegistry::ReleaseOwnApplication() {
  if (!m_bOwnApplication || !QCoreApplication::instance()) return;
  if (m_nBlockingRuns > 0) {
    m_bReleasePending = true;
    return;
  }
  m_bReleasePending = false;
  ForgetCatalogues();
  delete QCoreApplication::instance();
  m_bOwnApplication = false;
}

void PropPageRegistry::EndBlockingRun() {
  // Pending releases wait for the count to drop to zero.
  if (--m_nBlockingRuns == 0 && m_bReleasePending) ReleaseOwnApplication();
}
