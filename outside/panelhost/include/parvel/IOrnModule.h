// The plug-in interfaces of Tolvane's configuration panel host ("Parvel").
//
// A panel module is a Qt plug-in whose instance is a QWidget implementing
// these four interfaces; the host finds each with qobject_cast (by the
// interface identifier) and talks to the module only through them.  The two
// signals of IOrnModuleBase are Qt signals of the module: the host connects
// to them by the signatures below.
#pragma once

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtGui/QPixmap>
#include <QtWidgets/QWidget>

struct IDispatch;

class IOrnModuleBase {
 public:
  virtual ~IOrnModuleBase() {}
  // The scanner host's class identifier in braced registry form.
  virtual void setGuid(QString& guid) = 0;
  // The scanner object (an IZYNHAL behind IDispatch); the module takes its
  // own reference, the caller keeps its one.  Null drops the module's.
  virtual void setModule_Instance(IDispatch* instance) = 0;
  virtual int getModuleType() = 0;
  virtual QStringList getSupportedModels() = 0;
  virtual const QString& getModelCode() = 0;
  // A new pixmap the caller deletes.
  virtual QPixmap* getImage(unsigned int index) = 0;
  virtual bool isModuleEnabled() = 0;
  // Asks the module to read its device again.
  virtual void notifyChanged() = 0;
  // Signals.
  virtual void moduleSettingsHaveChanged(QObject* module) = 0;
  virtual void invokeGlobalHelpTopic(QString& strTopic, QString& strSubtopic) = 0;
};

class IOrnModuleScanner {
 public:
  virtual ~IOrnModuleScanner() {}
  virtual const QString& getScannerName() = 0;
  // A style sheet declaration block for the host's header strip.
  virtual const QString& getHeaderStyleSheet() = 0;
  // The file name of the module's own UI font, registered by the module.
  virtual const QString& getFontName() = 0;
  virtual QString adjustText(QString text) = 0;
  virtual void setExtraText(QString text) = 0;
  virtual QWidget* getScannerUI() = 0;
};

class IOrnModuleDocPanel {
 public:
  virtual ~IOrnModuleDocPanel() {}
  virtual QWidget* getDocPanelUI(unsigned int index) = 0;
  virtual const QString& getDocPanelTabName(unsigned int index) = 0;
};

class IOrnModuleCfgPanel {
 public:
  virtual ~IOrnModuleCfgPanel() {}
  // The configuration page of that index, owned by the module; null when
  // the module has none.
  virtual QWidget* getCfgPanelUI(unsigned int index) = 0;
  virtual const QString& getCfgPanelTabName(unsigned int index) = 0;
};

#define IOrnModuleBase_iid "com.tolvane.Parvel.IOrnModule/1.1"
#define IOrnModuleScanner_iid "com.tolvane.Parvel.IOrnModuleScanner/1.2"
#define IOrnModuleDocPanel_iid "com.tolvane.Parvel.IOrnModuleDocPanel/1.1"
#define IOrnModuleCfgPanel_iid "com.tolvane.Parvel.IOrnModuleCfgPanel/1.1"

Q_DECLARE_INTERFACE(IOrnModuleBase, IOrnModuleBase_iid)
Q_DECLARE_INTERFACE(IOrnModuleScanner, IOrnModuleScanner_iid)
Q_DECLARE_INTERFACE(IOrnModuleDocPanel, IOrnModuleDocPanel_iid)
Q_DECLARE_INTERFACE(IOrnModuleCfgPanel, IOrnModuleCfgPanel_iid)
