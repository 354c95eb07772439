// What a host copy writes when it registers or unregisters itself: its
// AppID (script 101) and class (script 102), run by the registrar with the
// copy's replacements; the service entry of service mode; and the values
// the panel and the launcher plug-in read from the device's class key.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "HALHostStartUp.h"
#include "common/CLogClient.h"
#include "platform/atlcom.h"

inline constexpr UINT kAppIdScript = 101;
inline constexpr UINT kClassScript = 102;

// One line for the user: on standard error and in the event log with the
// service name as source.
void HostMessage(const std::wstring& serviceName, const std::wstring& text);

// One REG_SZ value into the class subkey under HKEY_LOCAL_MACHINE; S_OK
// only when the key opened and the value was written.  An empty path never
// opens anything.
HRESULT WriteClassKeyString(const std::wstring& classKeyPath, const wchar_t* valueName, const std::wstring& value);

// The registration steps of the host module, traced under the module's
// log feature with the module's own names.
class HALHostRegistration {
 public:
  HALHostRegistration(CAtlModule& module, CLogClient& log, const HALStartUpIdentity& id)
      : m_module(module), m_log(log), m_id(id) {}

  HRESULT RegisterAppId(bool bService);
  HRESULT UnregisterAppId();
  HRESULT RegisterServer(BOOL bRegTypeLib, const CLSID* pCLSID);
  HRESULT UnregisterServer(BOOL bUnRegTypeLib, const CLSID* pCLSID);
  // Creates the service entry unless one of this name exists.
  bool Install();
  HRESULT SetCLSID();

  // The command-line requests: RegServer (false) and Service (true), and
  // UnregServer.
  HRESULT Register(bool bService);
  HRESULT UnregServer();

 private:
  // The steps behind the traced operations.
  HRESULT RegisterAppIdSteps(bool bService);
  bool InstallSteps();
  HRESULT RegisterServerSteps(const CLSID* pCLSID);
  HRESULT SetCLSIDSteps();
  // Removes an installed service of this name (stopping it first); S_OK
  // when none is installed.
  HRESULT RemoveService();
  // Registration needs the class subkey the copy's name gives, existing.
  bool HasClassKey() const;
  std::vector<std::pair<std::wstring, std::wstring>> Replacements() const;

  CAtlModule& m_module;
  CLogClient& m_log;
  const HALStartUpIdentity& m_id;
};
