// The launcher plug-in object over a scripted TWAIN wrapper: the
// IHardwareInterface answers, ScanCommand and Scan dispatch, the record
// geometry of Configure and the end-of-page hand-off between reads.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "PX480nScanner.h"
#include "platform/globalmem.h"
#include "platform/winreg.h"

namespace {

// A wrapper that answers from a script and logs its calls.
struct ScriptedWrapper : CTWAINwrap {
  // One scripted ReadBuffer answer: how many bytes to hand back, the status to report, and whether
  // the page ends with it.
  struct Block {
    ULONG bytes;
    LONG status;
    bool endOfPage;
  };
  // Points at the vector that TestScanner owns, so the call order outlives the wrapper itself.
  std::vector<std::string>* log;
  // Statuses the scripted calls return; the ADF answer starts at KFHARDWARE_STATUS_ADF_PAGE rather
  // than 0.
  ULONG openStatus = 0, adfStatus = KFHARDWARE_STATUS_ADF_PAGE, configStatus = 0, startStatus = 0;
  ULONG finishStatus = 0;
  // Consumed front first, one block per ReadBuffer.
  std::deque<Block> blocks;

  explicit ScriptedWrapper(std::vector<std::string>* calls) : log(calls) {}
  ULONG Open(KFSCANINFO*, const wchar_t*) override { return Note("Open", openStatus); }
  ULONG Close(KFSCANINFO*) override { return Note("Close", 0); }
  ULONG GetADFStatus() override { return Note("GetADFStatus", adfStatus); }
  ULONG ConfigureFromScanInfo(KFSCANINFO*) override { return Note("ConfigureFromScanInfo", configStatus); }
  ULONG ConfigureDSData(KFSCANINFO*) override { return Note("ConfigureDSData", configStatus); }
  ULONG Start(KFSCANINFO*) override { return Note("Start", startStatus); }
  // Returns at most size bytes: a 20-byte block read into a 16-byte buffer gives 16, and the rest
  // of that block is dropped rather than kept for the next read.
  ULONG ReadBuffer(KFSCANINFO*, BYTE* buf, ULONG size, LONG* status, bool* endOfPage) override {
    log->push_back("ReadBuffer");
    // An empty script answers 0 bytes with status 0 and no end of page.
    if (blocks.empty()) {
      *status = 0;
      *endOfPage = false;
      return 0;
    }
    const Block b = blocks.front();
    blocks.pop_front();
    const ULONG n = b.bytes < size ? b.bytes : size;
    // The 0xAB fill lets tests see which bytes of their buffer the engine filled.
    std::memset(buf, 0xAB, n);
    *status = b.status;
    *endOfPage = b.endOfPage;
    return n;
  }
  ULONG FinishPage(KFSCANINFO*) override { return Note("FinishPage", finishStatus); }
  ULONG Cancel() override { return Note("Cancel", 0); }
  // Logs the call name and returns the scripted status, so each override stays one line.
  ULONG Note(const char* name, ULONG status) {
    log->push_back(name);
    return status;
  }
};

// Plug-in object with the scripted wrapper swapped in and two protected settings opened to the
// tests.
class TestScanner : public CPX480n_Scanner {
 public:
  std::vector<std::string> calls;
  // Raw view of the last wrapper made; the unique_ptr that CreateWrapper returns carries
  // ownership, so this pointer is valid only while the engine keeps that wrapper.
  ScriptedWrapper* wrapper = nullptr;  // owned by the engine once created
  // Counts CreateWrapper calls, so tests can show that a wrapper is made once and only on
  // INITIALIZE.
  int created = 0;
  void SetOem(bool oem) { m_bOem = oem; }
  void SetClassKey(const std::wstring& path) { m_strClassKeyPath = path; }

 protected:
  std::unique_ptr<CTWAINwrap> CreateWrapper() override {
    ++created;
    auto w = std::make_unique<ScriptedWrapper>(&calls);
    wrapper = w.get();
    return w;
  }
};

struct ScannerTest : ::testing::Test {
  // Made with new plus one AddRef in SetUp, so the single Release in TearDown destroys it.
  CComObject<TestScanner>* object = nullptr;
  IHardwareInterface* hw = nullptr;
  KFSCANINFO info{};
  void SetUp() override {
    object = new CComObject<TestScanner>();
    object->AddRef();
    // hw is the interface view of the same object and holds no reference of its own.
    hw = object;
  }
  void TearDown() override { object->Release(); }
  // Pre-sets the status to KFHARDWARE_STATUS_SYSTEMSTART so a command that leaves it unwritten
  // shows up; ScanCommand itself is expected to return S_OK whatever the status.
  ULONG Command(KFSCANCOMMAND cmd, KFSCANINFO* pinfo) {
    KFSTATUS status = KFHARDWARE_STATUS_SYSTEMSTART;
    EXPECT_EQ(hw->ScanCommand(cmd, pinfo, &status), S_OK);
    return static_cast<ULONG>(status);
  }
  // INITIALIZE creates the wrapper; the test gets it back to script, and every later wrapper
  // command depends on this having run.
  ScriptedWrapper& Initialized() {
    EXPECT_EQ(Command(KFSCAN_INITIALIZE, &info), 0u);
    return *object->wrapper;
  }
  // A global-memory block holding `bytes`.
  static HGLOBAL Block(const void* bytes, size_t n) {
    // The caller frees the handle with GlobalFree once the command has read it.
    HGLOBAL h = GlobalAlloc(GMEM_MOVEABLE, n);
    std::memcpy(GlobalLock(h), bytes, n);
    GlobalUnlock(h);
    return h;
  }
  // The record's Value field is a LONG, so the handle travels through it as an integer.
  static LONG AsField(HGLOBAL h) { return static_cast<LONG>(reinterpret_cast<uintptr_t>(h)); }
};

// Copies a BSTR into a std::wstring and frees it; null gives an empty string.
std::wstring Take(BSTR b) {
  std::wstring s = b ? b : L"";
  SysFreeString(b);
  return s;
}

// Each string property is called through a member-function pointer twice: once for its text, once
// with a null out pointer for E_POINTER.
TEST_F(ScannerTest, PropertiesAndTheirNullPointers) {
  BSTR text = nullptr;
  struct Row {
    HRESULT (STDMETHODCALLTYPE IHardwareInterface::*get)(BSTR*);
    const wchar_t* expected;
  } rows[] = {
      {&IHardwareInterface::get_EventNames, L"DUPLEX:SIMPLEX:F1,F2,F3,F4,F5,F6,F7,F8,F9"},
      {&IHardwareInterface::get_SupportedResolutions, L"200,300,600"},
      {&IHardwareInterface::get_SupportedImageCaps,
       L"DUPLEX,MOIRE,INVERT,MULTITWAIN,CUSTOMDSDATA,MULTISCANNER,FLIPBACKSIDE"},
      {&IHardwareInterface::get_ShortName, L"PX 480n"},
      {&IHardwareInterface::get_FriendlyName, L""},
  };
  for (const auto& row : rows) {
    ASSERT_EQ((hw->*row.get)(&text), S_OK);
    EXPECT_EQ(Take(text), row.expected);
    EXPECT_EQ((hw->*row.get)(nullptr), E_POINTER);
  }
  // The OEM switch widens the resolution list from three entries to seven.
  object->SetOem(true);
  ASSERT_EQ(hw->get_SupportedResolutions(&text), S_OK);
  EXPECT_EQ(Take(text), L"100,150,200,300,400,500,600");

  long value = 0;
  short count = 0;
  EXPECT_EQ(hw->get_HasISISSupport(&value), E_NOTIMPL);
  EXPECT_EQ(hw->get_ISISDriverName(&text), E_NOTIMPL);
  EXPECT_EQ(hw->get_EventCount(&count), S_OK);
  EXPECT_EQ(count, 9);
  EXPECT_EQ(hw->get_EventCount(nullptr), E_POINTER);
  EXPECT_EQ(hw->get_HasMFButton(&value), S_OK);
  EXPECT_EQ(value, 1);
  GUID guid{};
  EXPECT_EQ(hw->GetInterface(&guid), S_OK);
  EXPECT_TRUE(IsEqualGUID(guid, pxids::kButtonPluginClass));
  guid = GUID{};
  // GetDevicePoperties reports the same class GUID as GetInterface.
  EXPECT_EQ(hw->GetDevicePoperties(&guid), S_OK);
  EXPECT_TRUE(IsEqualGUID(guid, pxids::kButtonPluginClass));
  EXPECT_EQ(hw->GetInterface(nullptr), E_POINTER);
  long error = -1;
  // GetLastError needs both out pointers; either one null gives E_POINTER.
  EXPECT_EQ(hw->GetLastError(&error, nullptr), E_POINTER);
  EXPECT_EQ(hw->GetLastError(nullptr, &text), E_POINTER);
  IPicture* picture = nullptr;
  EXPECT_EQ(hw->GetPresentation(3, &picture), E_INVALIDARG);
  EXPECT_EQ(hw->GetPresentation(0, nullptr), E_POINTER);
  // Without the module's pictures (this program carries none): E_FAIL, no picture.
  for (ULONG index : {0u, 2u}) {
    // The non-null start shows that a failed call sets the out pointer to null rather than leaving
    // it as it was.
    picture = reinterpret_cast<IPicture*>(1);
    EXPECT_EQ(hw->GetPresentation(index, &picture), E_FAIL);
    EXPECT_EQ(picture, nullptr);
  }
}

// GetDefaults hands out a copy that the caller frees with CoTaskMemFree; the byte compare shows it
// equals Defaults() in full.
TEST_F(ScannerTest, DefaultsAreACopyOfTheModelRecord) {
  KFSCANINFO* d = nullptr;
  EXPECT_EQ(hw->GetDefaults(nullptr), E_POINTER);
  ASSERT_EQ(hw->GetDefaults(&d), S_OK);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(std::memcmp(d, &object->Defaults(), sizeof(KFSCANINFO)), 0);
  EXPECT_EQ(d->ADF, 2);
  EXPECT_EQ(d->SupportedDataTypes, 0x28220407);
  EXPECT_EQ(d->SupportedCompressionType, 0x00040000);
  // Matches the bitonal configure result: 2550 one-bit pixels need 318.75 bytes, rounded up to
  // 319.
  EXPECT_EQ(d->WidthBytes, 319);
  EXPECT_EQ(d->Window.xExtent, 2550);
  EXPECT_EQ(d->Window.yExtent, 3300);
  EXPECT_EQ(d->ScanHardware, 4);
  EXPECT_EQ(d->RawPixelOrder, 1);
  EXPECT_EQ(d->MaxBufferSize, 64000);
  EXPECT_EQ(d->ADFBedHeight, 36000);
  CoTaskMemFree(d);
}

// Each query writes its fixed answer into Value over the 12345 marker and reports status 0; the
// same query with no record reports KFHARDWARE_STATUS_FAIL.
TEST_F(ScannerTest, RecordCommandsAndTheirNullRecord) {
  struct Row {
    KFSCANCOMMAND cmd;
    LONG value;
  } rows[] = {
      {KFSCAN_GETMINHEIGHT, 200},        {KFSCAN_GETMINWIDTH, 250},
      {KFSCAN_GET_MIN_ADF_LONG_DOC_LIMIT, 14000}, {KFSCAN_GET_SCANNER_TYPE, 1},
      {KFSCAN_GETBORDERFILLSUPPORT, 0},  {KFSCAN_ISBORDERFILLENABLED, 0},
      {KFSCAN_CONTROLBORDERFILL, 0},
  };
  for (const auto& row : rows) {
    info.Value = 12345;
    EXPECT_EQ(Command(row.cmd, &info), 0u) << std::hex << row.cmd;
    EXPECT_EQ(info.Value, row.value) << std::hex << row.cmd;
    EXPECT_EQ(Command(row.cmd, nullptr), static_cast<ULONG>(KFHARDWARE_STATUS_FAIL)) << std::hex << row.cmd;
  }
  EXPECT_EQ(Command(KFSCAN_CUSTOMIZE_EVENT, nullptr), static_cast<ULONG>(KFHARDWARE_STATUS_FAIL));
  EXPECT_EQ(Command(KFSCAN_GET_NETWORKNAME, nullptr), static_cast<ULONG>(KFHARDWARE_STATUS_FAIL));
  // The last status is that of the last command.
  long error = 0;
  // The BSTR starts non-null, so the test shows that GetLastError writes null as the message.
  BSTR message = reinterpret_cast<BSTR>(1);
  EXPECT_EQ(hw->GetLastError(&error, &message), S_OK);
  EXPECT_EQ(static_cast<ULONG>(error), static_cast<ULONG>(KFHARDWARE_STATUS_FAIL));
  EXPECT_EQ(message, nullptr);
  // Unknown commands and commands this model ignores: status 0.
  EXPECT_EQ(Command(KFSCAN_CALIBRATE, &info), 0u);
  EXPECT_EQ(Command(static_cast<KFSCANCOMMAND>(0x12345678), nullptr), 0u);
  EXPECT_EQ(hw->GetLastError(&error, &message), S_OK);
  EXPECT_EQ(error, 0);
}

// A nonzero number appends " #n" to the friendly name; zero goes back to the bare name; a null
// record is accepted with status 0.
TEST_F(ScannerTest, FriendlyNumberNamesTheInstance) {
  BSTR name = nullptr;
  info.Value = 3;
  EXPECT_EQ(Command(KFSCAN_SET_FRIENDLY_NUMBER, &info), 0u);
  ASSERT_EQ(hw->get_FriendlyName(&name), S_OK);
  EXPECT_EQ(Take(name), L"Quenby Pellix 480n #3");
  info.Value = 0;
  EXPECT_EQ(Command(KFSCAN_SET_FRIENDLY_NUMBER, &info), 0u);
  ASSERT_EQ(hw->get_FriendlyName(&name), S_OK);
  EXPECT_EQ(Take(name), L"Quenby Pellix 480n");
  EXPECT_EQ(Command(KFSCAN_SET_FRIENDLY_NUMBER, nullptr), 0u);
}

// Value carries a global-memory handle to a terminated narrow string; DUPLEX turns Duplex 0 into 1
// but leaves a nonzero value such as 5, SIMPLEX turns 1 into 0, and the match is case-sensitive,
// so "duplex" and other event names change nothing.
TEST_F(ScannerTest, CustomizeEventSwitchesDuplexOnExactNames) {
  struct Row {
    const char* text;
    LONG before, after;
  } rows[] = {
      {"DUPLEX", 0, 1}, {"DUPLEX", 5, 5}, {"SIMPLEX", 1, 0}, {"duplex", 0, 0}, {"F1", 1, 1},
  };
  for (const auto& row : rows) {
    HGLOBAL h = Block(row.text, std::strlen(row.text) + 1);
    info.Value = AsField(h);
    info.Duplex = row.before;
    EXPECT_EQ(Command(KFSCAN_CUSTOMIZE_EVENT, &info), 0u);
    EXPECT_EQ(info.Duplex, row.after) << row.text;
    GlobalFree(h);
  }
  // No text, or a text without its terminator: nothing changes.
  info.Value = 0;
  info.Duplex = 0;
  EXPECT_EQ(Command(KFSCAN_CUSTOMIZE_EVENT, &info), 0u);
  // Six bytes hold the letters without the terminator, so the text is not taken as DUPLEX and
  // Duplex stays 0.
  HGLOBAL h = Block("DUPLEX", 6);
  info.Value = AsField(h);
  EXPECT_EQ(Command(KFSCAN_CUSTOMIZE_EVENT, &info), 0u);
  EXPECT_EQ(info.Duplex, 0);
  GlobalFree(h);
}

// Net_Name is read under the class key given to SetClassKey and copied as narrow text into a
// kNetworkNameBytes buffer: a missing value gives an empty string, and a 26-letter name is cut to
// its first 13 letters plus the terminator.
TEST_F(ScannerTest, NetworkNameFitsTheLaunchersBuffer) {
  const std::wstring key = L"SYSTEM\\CurrentControlSet\\Control\\Class\\{6bdd1fc6-810f-11d0-bec7-08002be2092f}\\0000";
  object->SetClassKey(key);
  struct Row {
    const wchar_t* stored;  // null: no value
    const char* expected;
  } rows[] = {
      {nullptr, ""},
      {L"PX-Office", "PX-Office"},
      {L"ABCDEFGHIJKLM", "ABCDEFGHIJKLM"},
      {L"ABCDEFGHIJKLMNOPQRSTUVWXYZ", "ABCDEFGHIJKLM"},
  };
  for (const auto& row : rows) {
    HKEY hk = nullptr;
    // Each row rewrites the value under HKEY_LOCAL_MACHINE, so the test needs write access there.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &hk, nullptr),
              ERROR_SUCCESS);
    if (row.stored)
      RegSetValueExW(hk, L"Net_Name", 0, REG_SZ, reinterpret_cast<const BYTE*>(row.stored),
                     static_cast<DWORD>((std::wcslen(row.stored) + 1) * sizeof(wchar_t)));
    else
      RegDeleteValueW(hk, L"Net_Name");
    RegCloseKey(hk);
    // The buffer sits in a larger block: bytes past the 14th stay.
    char bytes[32];
    std::memset(bytes, '~', sizeof bytes);
    HGLOBAL h = Block(bytes, sizeof bytes);
    info.Value = AsField(h);
    EXPECT_EQ(Command(KFSCAN_GET_NETWORKNAME, &info), 0u);
    const char* out = static_cast<const char*>(GlobalLock(h));
    EXPECT_STREQ(out, row.expected);
    // Nothing past the launcher's buffer is written, even when the stored name is longer.
    for (size_t i = CPX480n_Scanner::kNetworkNameBytes; i < sizeof bytes; ++i) EXPECT_EQ(out[i], '~');
    GlobalUnlock(h);
    GlobalFree(h);
  }
  // A zero handle in Value is accepted with status 0.
  info.Value = 0;
  EXPECT_EQ(Command(KFSCAN_GET_NETWORKNAME, &info), 0u);
}

// Before INITIALIZE no wrapper exists and none is made on demand: CONFIG gives E_FAIL with FAIL in
// written, the other Scan steps return FAIL cast to HRESULT, while CANCELSCAN still reports 0.
TEST_F(ScannerTest, WrapperCommandsBeforeInitializeFail) {
  BYTE buf[16];
  long written = -1;
  EXPECT_EQ(Command(KFSCAN_GETADFSTATUS, &info), static_cast<ULONG>(KFHARDWARE_STATUS_FAIL));
  EXPECT_EQ(Command(KFSCAN_UNINITIALIZE, &info), static_cast<ULONG>(KFHARDWARE_STATUS_FAIL));
  EXPECT_EQ(Command(KFSCAN_CANCELSCAN, &info), 0u);
  EXPECT_EQ(hw->Scan(KFSCAN_CONFIG, &info, 0, nullptr, &written), E_FAIL);
  EXPECT_EQ(static_cast<ULONG>(written), static_cast<ULONG>(KFHARDWARE_STATUS_FAIL));
  EXPECT_EQ(hw->Scan(KFSCAN_START, &info, sizeof buf, buf, &written), static_cast<HRESULT>(KFHARDWARE_STATUS_FAIL));
  EXPECT_EQ(hw->Scan(KFSCAN_SCAN, &info, sizeof buf, buf, &written), static_cast<HRESULT>(KFHARDWARE_STATUS_FAIL));
  EXPECT_EQ(hw->Scan(KFSCAN_FINISH, &info, 0, nullptr, &written), static_cast<HRESULT>(KFHARDWARE_STATUS_FAIL));
  EXPECT_EQ(object->created, 0);
}

// INITIALIZE after UNINITIALIZE reopens the same wrapper instead of making a new one, and Open's
// status passes straight back as the command's status.
TEST_F(ScannerTest, InitializeKeepsOneWrapper) {
  ScriptedWrapper& w = Initialized();
  EXPECT_EQ(Command(KFSCAN_UNINITIALIZE, &info), 0u);
  EXPECT_EQ(Command(KFSCAN_INITIALIZE, &info), 0u);
  EXPECT_EQ(object->created, 1);
  EXPECT_EQ(object->wrapper, &w);
  EXPECT_EQ(object->calls, (std::vector<std::string>{"Open", "Close", "Open"}));
  w.openStatus = KFHARDWARE_STATUS_NOTFOUND;
  EXPECT_EQ(Command(KFSCAN_INITIALIZE, &info), static_cast<ULONG>(KFHARDWARE_STATUS_NOTFOUND));
  w.adfStatus = KFHARDWARE_STATUS_ADF_EMPTY;
  // GETADFSTATUSEX reports whatever GetADFStatus returns.
  EXPECT_EQ(Command(KFSCAN_GETADFSTATUSEX, &info), static_cast<ULONG>(KFHARDWARE_STATUS_ADF_EMPTY));
}

// Configure derives the line geometry from the window and data type: 1100 - 100 = 1000 pixels and
// 2200 - 200 = 2000 lines; at 24 bits that is 3000 bytes a line; bits round up to whole bytes, so
// 2550 bits give 319 and 9 give 2; PagesScanned is reset to 0 and written to 0.
TEST_F(ScannerTest, ConfigureGeometry) {
  Initialized();
  struct Row {
    KFSCANWINDOW window;
    _KFSCANMODE dataType;
    LONG widthPixels, lines, pixelBits, widthBytes;
  } rows[] = {
      {{100, 200, 1100, 2200}, KFSCANMODE_COLOR, 1000, 2000, 24, 3000},
      {{0, 0, 2550, 3300}, KFSCANMODE_BITONAL, 2550, 3300, 1, 319},
      {{0, 0, 1001, 10}, KFSCANMODE_GREY, 1001, 10, 8, 1001},
      {{0, 0, 9, 10}, KFSCANMODE_GREY16, 9, 10, 1, 2},
  };
  for (const auto& row : rows) {
    info = KFSCANINFO{};
    info.Window = row.window;
    info.DataType = row.dataType;
    info.PagesScanned = 7;
    long written = -1;
    EXPECT_EQ(hw->Scan(KFSCAN_CONFIG, &info, 0, nullptr, &written), S_OK);
    EXPECT_EQ(written, 0);
    EXPECT_EQ(info.WidthPixels, row.widthPixels);
    EXPECT_EQ(info.Lines, row.lines);
    EXPECT_EQ(info.PixelBits, row.pixelBits);
    EXPECT_EQ(info.WidthBytes, row.widthBytes);
    EXPECT_EQ(info.PagesScanned, 0);
  }
  // The data-source settings block goes its own way, geometry untouched.
  object->calls.clear();
  info = KFSCANINFO{};
  info.DataType = KFSCANMODE_DSDATA;
  long written = -1;
  EXPECT_EQ(hw->Scan(KFSCAN_CONFIG, &info, 0, nullptr, &written), S_OK);
  EXPECT_EQ(object->calls, (std::vector<std::string>{"ConfigureDSData"}));
  EXPECT_EQ(info.PixelBits, 0);
}

// Configure returns S_OK for status 0 and for LAMPWARMUP and E_FAIL for the others, and in every
// case puts the wrapper's status in written.
TEST_F(ScannerTest, ConfigureFailuresReportEFailButLampWarmup) {
  ScriptedWrapper& w = Initialized();
  struct Row {
    ULONG status;
    HRESULT hr;
  } rows[] = {
      {0, S_OK},
      {KFHARDWARE_STATUS_LAMPWARMUP, S_OK},
      {KFHARDWARE_STATUS_PAPERJAM, E_FAIL},
      {KFHARDWARE_STATUS_FAIL, E_FAIL},
  };
  for (const auto& row : rows) {
    w.configStatus = row.status;
    long written = -1;
    EXPECT_EQ(hw->Scan(KFSCAN_CONFIG, &info, 0, nullptr, &written), row.hr);
    EXPECT_EQ(static_cast<ULONG>(written), row.status);
  }
}

// A failed Start returns its status cast to HRESULT, leaves written untouched and never calls
// ReadBuffer; a good Start already reads and returns the first block.
TEST_F(ScannerTest, StartFailureReadsNothingAndGoodStartReturnsTheFirstBlock) {
  ScriptedWrapper& w = Initialized();
  BYTE buf[64] = {};
  long written = -1;
  w.startStatus = KFHARDWARE_STATUS_PAPERJAM;
  w.blocks = {{10, 0, false}};
  object->calls.clear();
  EXPECT_EQ(hw->Scan(KFSCAN_START, &info, sizeof buf, buf, &written), static_cast<HRESULT>(KFHARDWARE_STATUS_PAPERJAM));
  EXPECT_EQ(written, -1);
  EXPECT_EQ(object->calls, (std::vector<std::string>{"Start"}));

  w.startStatus = 0;
  EXPECT_EQ(hw->Scan(KFSCAN_START, &info, sizeof buf, buf, &written), S_OK);
  EXPECT_EQ(written, 10);
  EXPECT_EQ(buf[9], 0xAB);
}

TEST_F(ScannerTest, EndOfPageHandOffAndBackside) {
  ScriptedWrapper& w = Initialized();
  BYTE buf[64];
  long written = -1;
  // The second block ends the front page with BACKSIDE and data: the engine returns its 12 bytes
  // now and keeps the end of page pending for the next read.
  w.blocks = {{20, 0, false}, {12, KFHARDWARE_STATUS_BACKSIDE, true}, {8, 0, false}};
  ASSERT_EQ(hw->Scan(KFSCAN_START, &info, sizeof buf, buf, &written), S_OK);
  EXPECT_EQ(written, 20);
  EXPECT_EQ(hw->Scan(KFSCAN_SCAN, &info, sizeof buf, buf, &written), S_OK);
  EXPECT_EQ(written, 12);
  object->calls.clear();
  // The page's last block came with data: the next read is the empty end
  // marker, without asking the wrapper.
  EXPECT_EQ(hw->Scan(KFSCAN_SCAN, &info, sizeof buf, buf, &written), S_OK);
  EXPECT_EQ(written, 0);
  EXPECT_TRUE(object->calls.empty());
  // BACKSIDE was no failure: the last status stays that of INITIALIZE.
  long error = -1;
  BSTR message = nullptr;
  EXPECT_EQ(hw->GetLastError(&error, &message), S_OK);
  EXPECT_EQ(error, 0);
  // Finish clears the pending mark and the rows count.
  w.blocks = {{30, 0, true}};
  ASSERT_EQ(hw->Scan(KFSCAN_SCAN, &info, sizeof buf, buf, &written), S_OK);
  info.LinesScanned = 99;
  EXPECT_EQ(hw->Scan(KFSCAN_FINISH, &info, 0, nullptr, &written), S_OK);
  EXPECT_EQ(info.LinesScanned, 0);
  EXPECT_EQ(written, 0);
  w.blocks = {{5, 0, false}};
  EXPECT_EQ(hw->Scan(KFSCAN_SCAN, &info, sizeof buf, buf, &written), S_OK);
  EXPECT_EQ(written, 5);
}

// A DOCSKEW status seen while reading is kept and reported by FINISH in place of the wrapper's own
// finish status; the next START clears it, so FINISH then reports the wrapper's PAPERJAM.
TEST_F(ScannerTest, FinishAfterSkewReportsDocSkew) {
  ScriptedWrapper& w = Initialized();
  BYTE buf[64];
  long written = -1;
  w.blocks = {{4, static_cast<LONG>(KFHARDWARE_STATUS_DOCSKEW), false}};
  ASSERT_EQ(hw->Scan(KFSCAN_START, &info, sizeof buf, buf, &written), static_cast<HRESULT>(KFHARDWARE_STATUS_DOCSKEW));
  EXPECT_EQ(written, 4);
  w.finishStatus = KFHARDWARE_STATUS_PAPERJAM;
  EXPECT_EQ(hw->Scan(KFSCAN_FINISH, &info, 0, nullptr, &written), static_cast<HRESULT>(KFHARDWARE_STATUS_DOCSKEW));
  // A new start forgets the skew.
  w.blocks = {{4, 0, false}};
  ASSERT_EQ(hw->Scan(KFSCAN_START, &info, sizeof buf, buf, &written), S_OK);
  EXPECT_EQ(hw->Scan(KFSCAN_FINISH, &info, 0, nullptr, &written), static_cast<HRESULT>(KFHARDWARE_STATUS_PAPERJAM));
  w.finishStatus = 0;
  EXPECT_EQ(hw->Scan(KFSCAN_FINISH, &info, 0, nullptr, &written), S_OK);
}

// Each null pointer a command needs gives E_POINTER before any wrapper call and without touching
// written; CONFIG and FINISH take a null buffer in other tests, so no row checks it for them.
TEST_F(ScannerTest, ScanNullArgumentsAndUnknownCommands) {
  Initialized();
  BYTE buf[8];
  long written = -7;
  struct Row {
    KFSCANCOMMAND cmd;
    KFSCANINFO* pinfo;
    BYTE* buf;
    long* written;
  } rows[] = {
      {KFSCAN_CONFIG, nullptr, buf, &written}, {KFSCAN_CONFIG, &info, buf, nullptr},
      {KFSCAN_START, nullptr, buf, &written},  {KFSCAN_START, &info, nullptr, &written},
      {KFSCAN_START, &info, buf, nullptr},     {KFSCAN_SCAN, nullptr, buf, &written},
      {KFSCAN_SCAN, &info, nullptr, &written}, {KFSCAN_SCAN, &info, buf, nullptr},
      {KFSCAN_FINISH, nullptr, buf, &written}, {KFSCAN_FINISH, &info, buf, nullptr},
  };
  object->calls.clear();
  for (const auto& row : rows)
    EXPECT_EQ(hw->Scan(row.cmd, row.pinfo, sizeof buf, row.buf, row.written), E_POINTER) << std::hex << row.cmd;
  EXPECT_TRUE(object->calls.empty());
  EXPECT_EQ(written, -7);
  // Through Scan, INITIALIZE and an unknown code both give S_OK, the latter even with every
  // pointer null.
  EXPECT_EQ(hw->Scan(KFSCAN_INITIALIZE, &info, sizeof buf, buf, &written), S_OK);
  EXPECT_EQ(hw->Scan(static_cast<KFSCANCOMMAND>(0x7777), nullptr, 0, nullptr, nullptr), S_OK);
  EXPECT_EQ(written, -7);
}

}  // namespace
