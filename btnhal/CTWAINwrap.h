// The launcher's scan session over the scanner's TWAIN data source.
//
// CTWAINwrap is the TWAIN application: it opens a TwainSession under its own
// identity ("KF4onTWAIN" + the session number), negotiates the scan record
// (CTWAINnegotiate.cpp), enables the source without its user interface,
// waits for transfer-ready while pumping the thread's messages, pulls image
// rows in memory transfers into the launcher's buffer (RGB turned into the
// launcher's BGR in place), ends pages and batches, and maps TWAIN results
// onto the launcher's _KFSTATUS codes.
//
// Record fields that carried pointers on the 32-bit launcher carry
// global-memory handles here: `Value` holds the option text on
// KFSCAN_CONFIG and the launcher's page-information block while a page runs;
// `Mirror` holds the data-source settings block with KFSCANMODE_DSDATA.  A
// field that is no live handle counts as none, so the plain numbers the
// same fields carry on other commands are never taken for memory.
//
// Threads: one wrapper lives on the launcher's thread and takes no lock.
// The data source may report transfer-ready from its own thread through the
// session's source-manager entry, which sets the session's event; Start
// waits for that event and the thread's queue together.
#pragma once

#include <cstdint>
#include <string>

#include "TwainSession.h"
#include "btnhal/PX480nKF4HAL.h"
#include "common/CLogClient.h"

class CTWAINwrap : public CLogClient {
 public:
  CTWAINwrap();
  ~CTWAINwrap() override;

  virtual ULONG Open(KFSCANINFO* pinfo, const wchar_t* dsPath);
  virtual ULONG Close(KFSCANINFO* pinfo);
  virtual ULONG GetADFStatus();
  virtual ULONG ConfigureFromScanInfo(KFSCANINFO* pinfo);
  virtual ULONG ConfigureDSData(KFSCANINFO* pinfo);
  virtual ULONG Start(KFSCANINFO* pinfo);
  // Bytes placed in pBuf: whole rows only.
  virtual ULONG ReadBuffer(KFSCANINFO* pinfo, BYTE* pBuf, ULONG size, LONG* status, bool* endOfPage);
  virtual ULONG FinishPage(KFSCANINFO* pinfo);
  virtual ULONG Cancel();
  // channel: 0 grey, 1-3 red, green, blue.  length counts bytes: 131,072 or
  // more hold a 16-bit table of 65,536 entries, 256 or more an 8-bit one.
  virtual bool BuildToneTable(int channel, const KFSCANINFO* pinfo, BYTE* buffer, ULONG length);
  // code: condition code x 65536 + return code.
  virtual ULONG MapTwainStatus(TW_UINT32 code);

  TW_UINT32 SessionNumber() const { return m_nSession; }
  bool IsEnabled() const { return m_bEnabled; }

  // The 10 ms steps of the transfer-ready wait and its idle limit, on the
  // platform clock.
  static constexpr DWORD kWaitStepMs = 10;
  static constexpr DWORD kIdleLimitMs = 30000;

 protected:
  TwainSession* Session() const;

 private:
  void CloseSession(bool closeSource);
  void ReadPageInfo(KFSCANINFO* pinfo);
  ULONG WaitForTransfer(TwainSession* session, HANDLE event);

  ULONG m_ulBytesSoFar = 0;
  ULONG m_ulExpectedBytes = 0;
  bool m_bEnabled = false;
  bool m_bBatchEnded = false;
  bool m_bMorePending = false;
  TW_UINT32 m_nSession = 0;
  ULONG m_ulLastReadStatus = 0;
};

// The model's wrapper: its tone table is a fixed curve.
class CTWAINwrapOver : public CTWAINwrap {
 public:
  bool BuildToneTable(int channel, const KFSCANINFO* pinfo, BYTE* buffer, ULONG length) override;
};

// Re-maps 256 8-bit entries with a second brightness and contrast curve when
// HKLM "SOFTWARE\Tolvane\Keyflow 4.0\Global\TuneGammaForDUD" has `Enabled`
// REG_DWORD 1; otherwise leaves them.
void ApplyGammaTweak(BYTE* buffer, LONG intensity, LONG contrast);
// One entry through the brightness and contrast curve: 128 and 128 leave it.
BYTE AdjustToneEntry(BYTE value, BYTE brightness, BYTE contrast, double gamma);

// A record field as the global-memory handle it may carry; null when it is
// no live handle.
HGLOBAL RecordHandle(LONG field);
