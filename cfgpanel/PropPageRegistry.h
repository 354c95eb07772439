// The module-global state of the panel: its translators, whether their
// catalogues are loaded, and whether the panel itself made the process's Qt
// application (a property sheet's process is no Qt program).  One per loaded
// library.
#pragma once

#include <QtCore/QString>
#include <QtCore/QTranslator>
#include <vector>

class RBScannerQTModule;
struct IZYNHAL;

// The two compiled-in resource sets: "panel" (images, the font, the scanner
// page's catalogues) stays registered while the library is loaded;
// "driveroptions" (the driver options catalogues) is removed whenever the
// catalogues are to be loaded again.
int qInitResources_panel();
int qCleanupResources_panel();
int qInitResources_driveroptions();
int qCleanupResources_driveroptions();

class PropPageRegistry {
 public:
  PropPageRegistry();
  ~PropPageRegistry();
  PropPageRegistry(const PropPageRegistry&) = delete;
  PropPageRegistry& operator=(const PropPageRegistry&) = delete;

  // Makes sure a Qt application exists and the catalogues of the system
  // locale's language are installed in it.  Always true.
  bool LoadTranslations();
  // The same for a given locale name ("pt_BR", "zh_HK").
  bool LoadTranslationsFor(const QString& localeName);
  // The catalogues' language code of a locale name: its first two letters,
  // "tw" or "cn" for Chinese.
  static QString LanguageCode(const QString& localeName);

  // Marks the catalogues for loading again and removes the driver options
  // set (a module's destruction, the library's detach).
  void ForgetCatalogues();
  // When the panel made the Qt application: forgets the catalogues and
  // deletes the application.  During a blocking run (below) the deletion
  // waits until the last run has returned.
  void ReleaseOwnApplication();
  // A slot that pumps the application's events while it waits (the firmware
  // updater's run) brackets the wait with these, so that a page destroyed
  // from inside the wait does not take the application away under it.
  void BeginBlockingRun() { ++m_nBlockingRuns; }
  void EndBlockingRun();

  // The property sheet's pages, in creation order (not owned), and the one
  // host object they share (one reference owned).
  std::vector<RBScannerQTModule*>& Pages() { return m_pages; }
  IZYNHAL* Host() const { return m_pHost; }
  // Takes the caller's reference; releases the one held before.
  void SetHost(IZYNHAL* host);
  int PageCount() const { return m_nPageCount; }

  bool OwnApplication() const { return m_bOwnApplication; }
  // The page creation made the application itself.
  void SetOwnApplication() { m_bOwnApplication = true; }
  bool CataloguesLoaded() const { return m_bCataloguesLoaded; }
  // The language code of the last load, for tests.
  const QString& LoadedLanguage() const { return m_strLanguage; }

 private:
  bool m_bOwnApplication = false;
  std::vector<RBScannerQTModule*> m_pages;
  IZYNHAL* m_pHost = nullptr;
  int m_nPageCount = 2;
  int m_nBlockingRuns = 0;
  bool m_bReleasePending = false;
  QString m_strLanguageLetters;
  QTranslator m_scannerTranslator;
  QTranslator m_driverTranslator;
  QTranslator m_flatbedTranslator;
  bool m_bCataloguesLoaded = false;
  QString m_strLanguage;
};

PropPageRegistry& ThePropPageRegistry();
// The library's detach: the registry forgets its catalogues when it still
// lives; the driver options set goes either way.
void ForgetCataloguesAtDetach();
