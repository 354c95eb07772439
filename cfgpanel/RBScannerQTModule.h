// The panel module: the object the configuration panel host gets from the
// plug-in, and one page of the scanner property sheet.  It owns the scanner
// page's form; its slots are the page's buttons, connected by object name.
#pragma once

#include <QtCore/QPointer>
#include <QtCore/QSet>
#include <initializer_list>
#include <string>

#include "CRBScannerQTModuleBase.h"

class MSXML6StoreSTL;
class RBPanel;
namespace Ui {
class RBScannerQTModuleConfigPanel;
}

class Q_DECL_EXPORT RBScannerQTModule : public CRBScannerQTModuleBase,
                                        public IOrnModuleDocPanel,
                                        public IOrnModuleCfgPanel {
  Q_OBJECT
  Q_PLUGIN_METADATA(IID "com.tolvane.Parvel.IOrnModule/1.1")
  Q_INTERFACES(IOrnModuleBase IOrnModuleScanner IOrnModuleDocPanel IOrnModuleCfgPanel)

 public:
  // Plug-in mode: the scanner page in an RBPanel, the configuration page.
  RBScannerQTModule();
  // Property-sheet mode: page 0 builds the scanner page into the module,
  // page 1 the driver options page (in the base).
  RBScannerQTModule(QTPropSheetConnector* connector, QWidget* parent, void* userData, int pageIndex,
                    PFN_PAGE_CHANGED changed);
  ~RBScannerQTModule() override;

  // IOrnModuleBase
  void setGuid(QString& guid) override;
  void setModule_Instance(IDispatch* instance) override;
  int getModuleType() override { return 1; }
  QStringList getSupportedModels() override { return QStringList() << m_strModelCode; }
  const QString& getModelCode() override { return m_strModelCode; }
  QPixmap* getImage(unsigned int index) override;
  bool isModuleEnabled() override { return true; }
  void notifyChanged() override;
  // IOrnModuleScanner
  const QString& getScannerName() override { return m_strScannerName; }
  const QString& getHeaderStyleSheet() override { return m_strHeaderStyleSheet; }
  const QString& getFontName() override { return m_strFontName; }
  QString adjustText(QString text) override { return text; }
  void setExtraText(QString) override {}
  QWidget* getScannerUI() override { return nullptr; }
  // IOrnModuleDocPanel
  QWidget* getDocPanelUI(unsigned int) override { return nullptr; }
  const QString& getDocPanelTabName(unsigned int) override { return m_strTabName; }
  // IOrnModuleCfgPanel
  QWidget* getCfgPanelUI(unsigned int index) override;
  const QString& getCfgPanelTabName(unsigned int) override { return m_strTabName; }

  void UpdateAppsSettings() override {}
  // The property sheet's notification; nothing to do for this model.
  virtual void notifyChanged() const {}
  void UpdateDocSettings() {}

  // Reads the scanner and fills the page; false without a host object or
  // when the information could not be read.
  bool GetScannerInfo();
  // Fills what the page needs once it exists (the driver options page).
  void InitControls();
  // Writes the page's changes; always 1.
  int ApplyChanges();

  Ui::RBScannerQTModuleConfigPanel* ScannerForm() const { return m_pConfigPanel; }

 signals:
  void moduleSettingsHaveChanged(QObject* module) override;
  void invokeGlobalHelpTopic(QString& strTopic, QString& strSubtopic) override;

 public slots:
  // Each push button's slot in both forms: Qt's connection by name binds
  // only the bool form (see ConnectSlotsByName), so a click runs once.
  void on_m_btnScnrCfgPadCtReset_clicked(bool _bChecked);
  void on_m_btnScnrCfgPadCtReset_clicked();
  void on_m_btnScnrCfgRollerCtReset_clicked(bool _bChecked);
  void on_m_btnScnrCfgRollerCtReset_clicked();
  void on_m_btnScnrCfgScanHistorySimplexReset_clicked(bool _bChecked);
  void on_m_btnScnrCfgScanHistorySimplexReset_clicked();
  void on_m_btnScnrCfgScanHistoryDuplexReset_clicked(bool _bChecked);
  void on_m_btnScnrCfgScanHistoryDuplexReset_clicked();
  void on_m_btnScnrCfgJamCtReset_clicked(bool _bChecked);
  void on_m_btnScnrCfgJamCtReset_clicked();
  void on_m_btnScnrCfgTimeoutSet_clicked(bool _bChecked);
  void on_m_btnScnrCfgTimeoutSet_clicked();
  void on_m_btnScnrCfgTimeoutReset_clicked(bool _bChecked);
  void on_m_btnScnrCfgTimeoutReset_clicked();
  void on_m_btnScnrCfgWake_clicked(bool _bChecked);
  void on_m_btnScnrCfgWake_clicked();
  void on_m_btnScnrCfgSleep_clicked(bool _bChecked);
  void on_m_btnScnrCfgSleep_clicked();
  void on_m_btnScnrCfgResetDevice_clicked(bool _bChecked);
  void on_m_btnScnrCfgResetDevice_clicked();
  void on_m_btnScnrCfgOffTimeoutSet_clicked(bool _bChecked);
  void on_m_btnScnrCfgOffTimeoutSet_clicked();
  void on_m_btnScnrCfgOffTimeoutReset_clicked(bool _bChecked);
  void on_m_btnScnrCfgOffTimeoutReset_clicked();
  void slotOnLinkActivated(QString link);
  void on_m_cbxAutoLunchFunc_currentIndexChanged(int nIndex);
  void on_m_btnUpdateFirmware_clicked(bool _bChecked);
  void on_m_btnUpdateFirmware_clicked();
  void on_m_chkFW_stateChanged(int state);

 private:
  void InitVars();
  int ShowDeviceError(const QString& text);
  // What a host call that failed tells the user: the host's bounds on this
  // user's applications, in the words of the other front ends, or that the
  // device cannot be reached.
  QString HostFailureText(HRESULT answer);
  // A change the host died in: its answer is lost, not its effect.
  QString HostWentAwayText();
  void FillTimeoutGroups(MSXML6StoreSTL& supported, bool hasSleep, LONG sleepValue, bool hasOff, LONG offValue);
  void DropDuplicateSlotConnections();
  void HideModelWidgets();
  // A row of the page that a refresh shows or hides from what it read.  A
  // widget the model hides stays hidden.
  void ShowRow(std::initializer_list<QWidget*> row, bool shown);
  void FitConfigPage();
  void Lamp(bool on);
  void ResetButton(const std::wstring& counterName);
  void ResetDevice();
  // The current settings into the store; the host's answer.
  HRESULT ReadCurrentSettings(MSXML6StoreSTL& store, bool* loaded);
  void SetTimeout(bool sleepGroup);
  void ResetTimeout(bool sleepGroup);
  // A locked action's lock; false (after its message) when the action must stop.
  bool LockForAction(LONG* status);
  bool UnlockAfterAction(LONG* status);
  // False when the host died in the request: that is told once, and
  // nothing more is asked of a host that is gone.
  bool ReportActionAnswer(HRESULT answer);
  void ShowFirmwareUpdateRunning();
  void ReportFirmwareUpdate(bool started, int answer);
  // The refresh after an updater run, under the scanner's lock when it can
  // be had: the driver then asks the scanner for the firmware it runs now.
  void RefreshAfterFirmwareRun(bool askScanner);

  Ui::RBScannerQTModuleConfigPanel* m_pConfigPanel = nullptr;
  // The form's outer container: the configuration page (plug-in mode and
  // page 0).
  QWidget* m_pCfgPage = nullptr;
  std::wstring m_strFirmwareVersion;
  std::wstring m_strDefaultFirmwareVersion;
  // What the last refreshes hid, to be shown again when a refresh reads
  // the row's value.
  QSet<QWidget*> m_rowsHiddenByRefresh;
};
