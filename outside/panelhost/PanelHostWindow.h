// The configuration panel host's window: a header strip in the module's
// style with the scanner's picture and name, and the module's configuration
// page under its tab name.
#pragma once

#include <QtCore/QPointer>
#include <QtWidgets/QMainWindow>
#include <string>

#include "parvel/IOrnModule.h"
#include "zyn/ZYNFramework.h"

class QTabWidget;

class PanelHostWindow : public QMainWindow {
  Q_OBJECT
 public:
  PanelHostWindow();
  ~PanelHostWindow() override;

  // Opens the scanner of the image class subkey (empty: the first one with a
  // host) and loads its panel.  False, with the reason, when it cannot.
  bool Open(const std::wstring& subkey, std::wstring& error);
  // "objectName: text" of every label of the page, one a line, as shown.
  QStringList PageTexts() const;
  // Runs the page's firmware update as its button would, answering every
  // message box the page shows meanwhile with OK; their texts go to
  // `messages`.  False when the module has no such slot.
  bool UpdateFirmware(QStringList& messages);
  // Deletes the module, then closes the scanner (code 15) and lets it go.
  void CloseScanner();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private slots:
  void OnModuleSettingsChanged(QObject* module);
  void OnHelpTopic(QString& topic, QString& subtopic);

 private:
  bool LoadModule(const std::wstring& configUi, std::wstring& error);
  void BuildWindow();

  std::wstring m_classKeyPath;
  std::wstring m_halClsid;
  IZYNHAL* m_pScanner = nullptr;
  QPointer<QObject> m_module;
  IOrnModuleBase* m_base = nullptr;
  IOrnModuleScanner* m_scanner = nullptr;
  IOrnModuleCfgPanel* m_cfgPanel = nullptr;
  QPointer<QWidget> m_page;
  QPointer<QWidget> m_pageOwner;
  QTabWidget* m_tabs = nullptr;
};
