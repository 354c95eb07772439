/*
 * Carries the scanner's commands over USB on Windows. A command runs in phases: its 12-byte block
 * goes out as a vendor control request, an optional bulk data phase reads or writes the buffer,
 * and a 3-byte status that repeats the control id ends it, with a check condition handed to
 * RequestSense. GetDeviceList finds candidate devices and InitializeDevice checks that the
 * target's path still names the same device, finding it again by identifiers and serial number
 * once if not. Each command opens and closes its own handle; only the button poll keeps an
 * overlapped handle and request between calls. After an I/O error with the timeout flag set, the
 * device is probed until it stops answering or a time limit passes.
 */
#include "CUsbIO.h"

#include <cstdio>
#include <cstring>
#include <cwctype>

#include "DebugLog.h"
#include "PX480n.h"
#include "common/ByteOrder.h"
#include "platform/windows.h"
#include "model/px480n.h"

namespace {

// Vendor control request codes and request types: 0x40 is host-to-device vendor and 0xC0
// device-to-host vendor; bit 7 gives the direction, as VendorRequest reads it.
constexpr uint8_t kCommandRequest = 0x04;
constexpr uint8_t kVendorOut = 0x40;
constexpr uint8_t kTestRequest = 0x0C;
constexpr uint8_t kVendorIn = 0xC0;
constexpr uint16_t kTestValue = 0x8E;
// Used for the read, write and event timeouts only when m_timeoutFlag is set; otherwise they are
// set to 0.
constexpr DWORD kUsbscanTimeoutSeconds = 30;
constexpr size_t kHubConnectionBuffer = 365;
// Mbps by the hub's speed code 0 (low), 1 (full), 2 (high); DetectUsbSpeed skips codes above 2, so
// the index stays in range.
constexpr uint32_t kSpeedByCode[] = {1, 12, 480};

// Compares the first characters of text with prefix after towlower on both; a text shorter than
// the prefix never matches, and an empty prefix always does.
bool StartsWithNoCase(const std::wstring& text, const wchar_t* prefix) {
  size_t n = std::wcslen(prefix);
  if (text.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::towlower(text[i]) != std::towlower(prefix[i])) return false;
  return true;
}

// True from major version 5 up, while the timeout flag is set only above 5: major 5 gives true
// with no timeout, major 6 gives both.
bool IsModernSystem(bool* timeoutFlag) {
  OSVERSIONINFOW os = {};
  os.dwOSVersionInfoSize = sizeof os;
  GetVersionExW(&os);
  if (timeoutFlag) {
    *timeoutFlag = os.dwMajorVersion > 5;
    LogMessage(1, "osvi.dwMajorVersion=%u\n", unsigned(os.dwMajorVersion));
  }
  return os.dwMajorVersion >= 5;
}

// Succeeds only when the call succeeds and returns at least a whole descriptor, so a partial
// answer counts as a failure.
bool DeviceDescriptor(HANDLE device, DEVICE_DESCRIPTOR* out) {
  DWORD n = 0;
  return DeviceIoControl(device, IOCTL_GET_DEVICE_DESCRIPTOR, nullptr, 0, out, sizeof *out, &n, nullptr) &&
         n >= sizeof *out;
}

// A control transfer on the default pipe.
bool VendorRequest(HANDLE device, uint8_t request, uint8_t type, uint16_t value, void* data, uint32_t length) {
  IO_BLOCK_EX io = {};
  io.uOffset = value;
  io.uLength = length;
  io.pbyData = static_cast<PUCHAR>(data);
  io.uIndex = 0;
  io.bRequest = request;
  io.bmRequestType = type;
  // The direction comes from bit 7 of the request type, and the output buffer is passed only for
  // IN transfers; an OUT transfer's bytes go through pbyData alone.
  io.fTransferDirectionIn = (type & 0x80) ? 1 : 0;
  DWORD n = 0;
  return DeviceIoControl(device, IOCTL_SEND_USB_REQUEST, &io, sizeof io, (type & 0x80) ? data : nullptr,
                         (type & 0x80) ? length : 0, &n, nullptr);
}

bool IsKnownModel(const TargetRecord& t) {
  return t.kind == kTargetKindUsb && t.VendorId() == px::model::kVendorId && t.ProductId() == px::model::kProductId;
}

std::string Narrow(const std::wstring& wide) { return px::WideToUtf8(wide); }

// The listed device of a target: same kind and identifiers, and its serial
// number when the target names one.
bool FindListed(const TargetRecord& wanted, TargetRecord* found) {
  // Takes the first listed device that matches; a target with an empty serial number matches any
  // serial. Each call lists, and so opens, every candidate device.
  for (const TargetRecord& t : CUsbIO::GetDeviceList()) {
    if (t.kind == wanted.kind && t.VendorId() == wanted.VendorId() && t.ProductId() == wanted.ProductId() &&
        (!wanted.serialNumber[0] || std::strcmp(t.serialNumber, wanted.serialNumber) == 0)) {
      *found = t;
      return true;
    }
  }
  return false;
}

}  // namespace

// A string descriptor holds its length in byte 0, its type in byte 1, then UTF-16LE characters.
// The smaller of the declared length and the bytes received is used, and an odd last byte is
// dropped: a length of 10 gives (10-2)/2 = 4 characters. Null input, fewer than 2 bytes or a
// declared length below 2 gives an empty string.
std::string StringDescriptorText(const uint8_t* descriptor, size_t received) {
  if (!descriptor || received < 2 || descriptor[0] < 2) return {};
  size_t length = std::min<size_t>(descriptor[0], received);
  size_t chars = (length - 2) / 2;
  std::u16string text;
  for (size_t i = 0; i < chars; ++i)
    text.push_back(char16_t(descriptor[2 + 2 * i] | (descriptor[3 + 2 * i] << 8)));
  return px::WideToUtf8(px::Utf16ToWide(text));
}

bool ReadStringDescriptors(HANDLE device, std::string* vendor, std::string* model, std::string* serial) {
  uint8_t dd[18] = {};
  GET_USB_DESCRIPTOR_PARAMETERS p = {USB_DEVICE_DESCRIPTOR_TYPE, 0, 0};
  DWORD n = 0;
  // At least 17 bytes are needed because byte 16, the serial number's string index, is read; bytes
  // 14 and 15 hold the manufacturer's and product's.
  if (!DeviceIoControl(device, IOCTL_GET_USB_DESCRIPTOR, &p, sizeof p, dd, sizeof dd, &n, nullptr) || n < 17)
    return false;
  struct Wanted {
    std::string* out;
    uint8_t index;
    size_t limit;
  } wanted[] = {{vendor, dd[14], 63}, {model, dd[15], 63}, {serial, dd[16], 127}};
  for (const Wanted& w : wanted) {
    if (!w.out) continue;
    w.out->clear();
    if (w.index == 0) continue;  // the device has no such string
    uint8_t buffer[128] = {};
    // Language 0x0409, US English.
    GET_USB_DESCRIPTOR_PARAMETERS sp = {USB_STRING_DESCRIPTOR_TYPE, w.index, 0x0409};
    DWORD got = 0;
    if (!DeviceIoControl(device, IOCTL_GET_USB_DESCRIPTOR, &sp, sizeof sp, buffer, sizeof buffer, &got, nullptr))
      return false;
    *w.out = StringDescriptorText(buffer, std::min<size_t>(got, sizeof buffer));
    if (w.out->size() > w.limit) w.out->resize(w.limit);
  }
  return true;
}

// Reads the system version once; the interface and status texts stay at these values until
// InitializeDevice finds the device.
CUsbIO::CUsbIO() {
  LogMessage(1, "=>CUsbIO::CUsbIO");
  m_modernSystem = IsModernSystem(&m_timeoutFlag);
  CopyText(m_interface, "USB");
  CopyText(m_connectionStatus, "USB Unlink");
  LogMessage(1, "<=CUsbIO::CUsbIO");
}

// TerminateDevice also cancels and closes any pending interrupt read.
CUsbIO::~CUsbIO() {
  LogMessage(1, "=>CUsbIO::~CUsbIO");
  TerminateDevice();
  LogMessage(1, "<=CUsbIO::~CUsbIO");
}

std::vector<TargetRecord> CUsbIO::GetDeviceList() {
  LogMessage(1, "=>CUsbIO::GetDeviceList");
  struct Candidate {
    std::wstring path;
    int number;  // -1 for an interface path
  };
  std::vector<Candidate> paths;
  // Newer systems enumerate the image-class interfaces present and keep only USB paths; older ones
  // try the fixed names usbscan0 to usbscan98, recording the number for the lock name.
  if (IsModernSystem(nullptr)) {
    HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_IMAGE, nullptr, nullptr,
                                        DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set != INVALID_HANDLE_VALUE && set) {
      SP_DEVICE_INTERFACE_DATA data = {};
      data.cbSize = sizeof data;
      for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_IMAGE, i, &data); ++i) {
        // Sized for 256 wide characters after the header; one WCHAR less is passed, so the zeroed
        // last character keeps the path terminated.
        alignas(8) uint8_t buffer[8 + 256 * sizeof(WCHAR)] = {};
        auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(buffer);
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
        if (!SetupDiGetDeviceInterfaceDetailW(set, &data, detail, sizeof buffer - sizeof(WCHAR), nullptr, nullptr))
          continue;
        std::wstring path(detail->DevicePath);
        if (StartsWithNoCase(path, L"\\\\?\\usb#")) paths.push_back({path, -1});
      }
      SetupDiDestroyDeviceInfoList(set);
    }
  } else {
    for (int i = 0; i < 99; ++i) {
      wchar_t name[32];
      std::swprintf(name, 32, L"\\\\.\\usbscan%d", i);
      paths.push_back({name, i});
    }
  }
  std::vector<TargetRecord> list;
  for (const Candidate& c : paths) {
    HANDLE h = CreateFileW(c.path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_EXISTING, 0, nullptr);
    // A candidate that cannot be opened, or does not return a device descriptor, is not listed;
    // the handle is closed either way.
    if (h == INVALID_HANDLE_VALUE) continue;
    DEVICE_DESCRIPTOR dd = {};
    if (DeviceDescriptor(h, &dd)) {
      TargetRecord t{};
      t.kind = kTargetKindUsb;
      t.SetUsbIds(dd.usVendorId, dd.usProductId);
      std::string path = Narrow(c.path);
      CopyText(t.devicePath, path.c_str());
      // Interface paths take a lock name derived from the path; numbered names take one built from
      // the number.
      if (c.number < 0) {
        CopyText(t.lockName, GetLockName(path).c_str());
      } else {
        char name[32];
        std::snprintf(name, sizeof name, "HXSaneLockUsbScan%d", c.number);
        CopyText(t.lockName, name);
      }
      if (IsKnownModel(t)) {
        std::string vendor, model, serial;
        // A known model whose strings cannot be read is still listed, with empty names and serial.
        if (ReadStringDescriptors(h, &vendor, &model, &serial)) {
          CopyText(t.vendorName, vendor.c_str());
          CopyText(t.modelName, model.c_str());
          CopyText(t.rawSerial, serial.c_str());
          CopyText(t.serialNumber, serial.c_str());
        }
        t.modelWord = 0;
      }
      list.push_back(t);
    }
    CloseHandle(h);
  }
  LogMessage(1, "<=CUsbIO::GetDeviceList");
  return list;
}

// Opens m_target's path afresh on each call; overlapped is used only for the interrupt read.
HANDLE CUsbIO::OpenDevice(bool overlapped) const {
  std::wstring path = px::Utf8ToWide(m_target.devicePath);
  return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     OPEN_EXISTING, overlapped ? FILE_FLAG_OVERLAPPED : 0, nullptr);
}

void CUsbIO::SetTimeouts(HANDLE device) const {
  DWORD s = m_timeoutFlag ? kUsbscanTimeoutSeconds : 0;
  // The same value goes to all three timeouts; the call's result is not checked.
  USBSCAN_TIMEOUT t = {s, s, s};
  DWORD n = 0;
  DeviceIoControl(device, IOCTL_SET_TIMEOUT, &t, sizeof t, nullptr, 0, &n, nullptr);
}

// The public entry allows one search by identifiers.
bool CUsbIO::InitializeDevice(const TargetRecord& target) { return InitializeDevice(target, true); }

bool CUsbIO::InitializeDevice(const TargetRecord& target, bool mayRefind) {
  LogMessage(1, "=>CUsbIO::InitializeDevice");
  TargetRecord wanted = target;
  // OpenDevice reads m_target, so the path is set before the device is opened.
  m_target = wanted;
  bool ok = false;
  // decided is set once the path answered: a failed descriptor is a system error, a match
  // initialises; a mismatch or an unopenable path leaves it unset and goes on to the search.
  bool decided = false;
  if (wanted.devicePath[0]) {
    HANDLE h = OpenDevice();
    if (h != INVALID_HANDLE_VALUE) {
      DEVICE_DESCRIPTOR dd = {};
      if (!DeviceDescriptor(h, &dd)) {
        m_lErrorCode = HX_ERR_SYSTEM;
        decided = true;
      } else {
        std::string serial;
        ReadStringDescriptors(h, nullptr, nullptr, &serial);
        LogMessage(1, "  Check device %s is USB: VID=%04X PID=%04X DeviceVer=%04X SN=%s", wanted.devicePath,
                   unsigned(dd.usVendorId), unsigned(dd.usProductId), unsigned(dd.usBcdDevice), serial.c_str());
        bool ours = wanted.kind == kTargetKindUsb && wanted.VendorId() == dd.usVendorId &&
                    wanted.ProductId() == dd.usProductId &&
                    (!wanted.serialNumber[0] || serial == wanted.serialNumber);
        if (ours) {
          // Any interrupt read left from an earlier opening is cancelled before the device is set
          // up again.
          CloseInterrupt(true);
          DetectUsbSpeed();
          CopyText(m_connectionStatus, "USB");
          ok = IoObject::InitializeDevice(m_target);
          decided = true;
        } else {
          LogMessage(1, "It does not match the traget USB ID. Reset is necessary.");
        }
      }
      CloseHandle(h);
    }
  }
  if (!decided) {
    // Gone, or another device on its path: look for it by identifiers and
    // serial number, once.
    TargetRecord found{};
    if (mayRefind && FindListed(wanted, &found)) {
      // The found record goes through the same checks with mayRefind false, so the recursion is at
      // most one level deep.
      ok = InitializeDevice(found, false);
    } else {
      m_lErrorCode = HX_ERR_SCANNER_NOT_FOUND;
    }
  }
  // Any failure, here or in the inner call, leaves the device terminated.
  if (!ok) TerminateDevice();
  LogMessage(1, "<=CUsbIO::InitializeDevice ret=%d", ok ? 1 : 0);
  return ok;
}

bool CUsbIO::CheckDevice() {
  LogMessage(1, "=>CUsbIO::CheckDevice");
  bool present = false;
  HANDLE h = OpenDevice();
  if (h != INVALID_HANDLE_VALUE) {
    DEVICE_DESCRIPTOR dd = {};
    // On newer systems opening the path is enough; older ones also need the descriptor's vendor
    // and product to match the target.
    present = m_modernSystem || (DeviceDescriptor(h, &dd) && dd.usVendorId == m_target.VendorId() &&
                                 dd.usProductId == m_target.ProductId());
    CloseHandle(h);
  }
  LogMessage(1, "<=CUsbIO::CheckDevice ret=%d", present ? 1 : 0);
  return present;
}

// Cancels a pending request only when cancel is set, closes the handle and event, and clears the
// pending state; calling it with nothing open does nothing harmful, since both are checked first.
void CUsbIO::CloseInterrupt(bool cancel) {
  if (m_interruptFile != INVALID_HANDLE_VALUE) {
    if (cancel && m_interruptPending) CancelIo(m_interruptFile);
    CloseHandle(m_interruptFile);
    m_interruptFile = INVALID_HANDLE_VALUE;
  }
  if (m_overlapped.hEvent) {
    CloseHandle(m_overlapped.hEvent);
    m_overlapped.hEvent = nullptr;
  }
  m_interruptPending = false;
  m_interruptBytes = 0;
}

void CUsbIO::TerminateDevice() {
  LogMessage(1, "=>CUsbIO::TerminateDevice");
  CloseInterrupt(true);
  IoObject::TerminateDevice();
  LogMessage(1, "<=CUsbIO::TerminateDevice");
}

void CUsbIO::DetectUsbSpeed() {
  // Only newer systems look; otherwise m_speedMbps keeps its value.
  if (!m_modernSystem) return;
  HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVINTERFACE_USB_HUB, nullptr, nullptr,
                                      DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == INVALID_HANDLE_VALUE || !set) return;
  // 3 means no port found. Every hub port connected to a device with the target's vendor and
  // product is checked, and the lowest speed code wins, later ones on ties: a match at full speed
  // (1) and one at high speed (2) give 12 Mbps.
  int bestCode = 3;
  SP_DEVICE_INTERFACE_DATA data = {};
  data.cbSize = sizeof data;
  for (DWORD hub = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &GUID_DEVINTERFACE_USB_HUB, hub, &data); ++hub) {
    alignas(8) uint8_t buffer[8 + 512 * sizeof(WCHAR)] = {};
    auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_W>(buffer);
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    if (!SetupDiGetDeviceInterfaceDetailW(set, &data, detail, sizeof buffer - sizeof(WCHAR), nullptr, nullptr))
      continue;
    HANDLE h = CreateFileW(detail->DevicePath, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) continue;
    USB_NODE_INFORMATION node = {};
    DWORD n = 0;
    if (DeviceIoControl(h, IOCTL_USB_GET_NODE_INFORMATION, &node, sizeof node, &node, sizeof node, &n, nullptr)) {
      ULONG ports = node.u.HubInformation.HubDescriptor.bNumberOfPorts;
      for (ULONG port = 1; port <= ports; ++port) {
        alignas(8) uint8_t info[kHubConnectionBuffer] = {};
        auto* c = reinterpret_cast<USB_NODE_CONNECTION_INFORMATION_EX*>(info);
        c->ConnectionIndex = port;
        if (!DeviceIoControl(h, IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX, info, sizeof info, info, sizeof info,
                             &n, nullptr))
          continue;
        if (c->ConnectionStatus != DeviceConnected || c->DeviceDescriptor.idVendor != m_target.VendorId() ||
            c->DeviceDescriptor.idProduct != m_target.ProductId() || c->Speed > 2)
          continue;
        if (c->Speed <= bestCode) {
          bestCode = c->Speed;
          m_hubPath = Narrow(detail->DevicePath);
          m_hubIndex = hub;
          m_hubPort = port;
        }
      }
    }
    CloseHandle(h);
  }
  SetupDiDestroyDeviceInfoList(set);
  if (bestCode < 3) m_speedMbps = kSpeedByCode[bestCode];
}

// Reads until length bytes arrive or a read comes short; false only when ReadFile fails, with *got
// holding the bytes read so far. Asking 10 and getting 4 stops with *got = 4 and true.
bool CUsbIO::ReadBulk(HANDLE device, uint8_t* buffer, uint32_t length, uint32_t* got, const char* failText) {
  *got = 0;
  // At 1 or 12 Mbps each read asks for at most kSlowReadPiece bytes; other speeds ask for all that
  // remains.
  const bool pieces = m_speedMbps == 1 || m_speedMbps == 12;
  while (*got < length) {
    DWORD ask = length - *got;
    if (pieces) ask = std::min<DWORD>(ask, kSlowReadPiece);
    LogMessage(1, "IO loop read %d bytes", int(ask));
    DWORD n = 0;
    if (!ReadFile(device, buffer + *got, ask, &n, nullptr)) {
      LogMessage(1, "%s", failText);
      return false;
    }
    LogMessage(1, "System get data %d bytes", int(n));
    *got += n;
    // A short transfer ends the phase; an empty one too, or the loop would
    // never end.
    if (n < ask) break;
  }
  return true;
}

// Short when fewer bytes than asked arrive or a page's control id differs; *delivered holds what
// was read either way, and the status is still read.
CUsbIO::Phase CUsbIO::ReadDataPhase(HANDLE device, uint8_t* data, uint32_t length, uint16_t dataType,
                                     uint32_t* delivered) {
  LogMessage(1, "IO total need to receive data %d bytes", int(length));
  uint32_t got = 0;
  if (!ReadBulk(device, data, length, &got, "Read data error(A)")) return Phase::kIoError;
  *delivered = got;
  LogMessage(1, "System total receive data %d bytes", int(got));
  Phase phase = Phase::kWhole;
  if (got < length) {
    // The status tells whether the page ended there (check condition) or
    // the scanner broke off.
    LogMessage(1, "Read data error only %d bytes read", int(got));
    phase = Phase::kShort;
  }
  // Pages carry the control id in their first two bytes; image data, raw
  // data and the background raster do not.
  if (dataType != kDataImage && dataType != kDataRawData && dataType != kDataBackground && got >= 2 &&
      ReadBE16(data) != m_ctrlId) {
    LogMessage(1, "Control ID not match.");
    phase = Phase::kShort;
  }
  return phase;
}

// Writes the control id into the caller's buffer before sending, so the buffer is changed. A short
// write is not an I/O error; the status decides.
CUsbIO::Phase CUsbIO::WriteDataPhase(HANDLE device, uint8_t* data, uint32_t length, uint16_t dataType) {
  LogMessage(1, "IO send data %d bytes", int(length));
  // Data pages carry the control id in their first two bytes; image data
  // and the colour matrix (nine coefficients, no header) do not.
  if (dataType != kDataImage && dataType != kDataColourMatrix && length >= 2) WriteBE16(data, m_ctrlId);
  DWORD n = 0;
  if (!WriteFile(device, data, length, &n, nullptr)) {
    LogMessage(1, "send data error");
    return Phase::kIoError;
  }
  if (n < length) {
    LogMessage(1, "Write data error only %d bytes written", int(n));
    return Phase::kShort;
  }
  LogMessage(1, "System Send data %d bytes", int(n));
  return Phase::kWhole;
}

// The status is the control id (big-endian) and a status byte. 0 is good only if both data phases
// were whole. 2 is a check condition, which fails outright for the sense request itself, so no
// sense is asked for a sense. Otherwise RequestSense(0) returning false gives kSense, and true
// gives kSenseGood when the phases were whole.
CUsbIO::Outcome CUsbIO::StatusPhase(HANDLE device, const uint8_t* block, bool phasesWhole) {
  LogMessage(1, "IO receieve status 3 bytes");
  uint8_t status[3] = {};
  DWORD n = 0;
  if (!ReadFile(device, status, 3, &n, nullptr)) {
    LogMessage(1, "Read status error(A)");
    return Outcome::kIoError;
  }
  if (n != 3) {
    LogMessage(1, "Read status error, get %d bytes", int(n));
    return Outcome::kFailed;
  }
  if (ReadBE16(status) != m_ctrlId) {
    LogMessage(1, "Control ID not match.");
    return Outcome::kFailed;
  }
  switch (status[2]) {
    case 0: return phasesWhole ? Outcome::kGood : Outcome::kFailed;
    case 2:
      // Check condition: the sense decides, unless this is the sense request.
      if (block[0] == uint8_t(IoOperation::RequestSense)) return Outcome::kFailed;
      if (!RequestSense(0)) return Outcome::kSense;
      // A sense that reports nothing does not make a short or foreign data
      // phase whole.
      return phasesWhole ? Outcome::kSenseGood : Outcome::kFailed;
    default:
      LogMessage(1, "Status return %d, undefined value", int(status[2]));
      return Outcome::kFailed;
  }
}

CUsbIO::Outcome CUsbIO::RunCommand(HANDLE device, uint8_t* block, uint8_t* data, uint32_t inLength,
                                   uint32_t outLength, uint32_t* delivered) {
  SetTimeouts(device);
  LogMessage(1, "IO Send command 12 bytes");
  if (!VendorRequest(device, kCommandRequest, kVendorOut, 0, block, 12)) {
    LogMessage(1, "Send scsi command error(A)");
    return Outcome::kIoError;
  }
  // The data type is bytes 3-4 of the command block.
  const uint16_t dataType = ReadBE16(block + 3);
  // The read phase runs before the write phase; a command with both lengths reads into the buffer
  // and then sends it.
  const Phase in = inLength ? ReadDataPhase(device, data, inLength, dataType, delivered) : Phase::kWhole;
  if (in == Phase::kIoError) return Outcome::kIoError;
  const Phase out = outLength ? WriteDataPhase(device, data, outLength, dataType) : Phase::kWhole;
  if (out == Phase::kIoError) return Outcome::kIoError;
  // A phase that came short still has its status read.
  return StatusPhase(device, block, in == Phase::kWhole && out == Phase::kWhole);
}

bool CUsbIO::DoIo(uint8_t* block, void* buffer, uint32_t inLength, uint32_t outLength) {
  LogMessage(1,
             "=>CUsbIO::DoIo  cmd=0x%02X  %02X  %02X  %02X  %02X  %02X  %02X  %02X  %02X  %02X  %02X  %02X",
             block[0], block[1], block[2], block[3], block[4], block[5], block[6], block[7], block[8], block[9],
             block[10], block[11]);
  FilterBeforeIo();
  uint32_t delivered = 0;
  HANDLE h = OpenDevice();
  const Outcome outcome = h == INVALID_HANDLE_VALUE
                              ? Outcome::kIoError
                              : RunCommand(h, block, static_cast<uint8_t*>(buffer), inLength, outLength, &delivered);
  // Only kGood and kSenseGood succeed; a check condition leaves m_lErrorCode as it stands, and any
  // other failure sets a system error.
  bool result = outcome == Outcome::kGood || outcome == Outcome::kSenseGood;
  const bool checkCondition = outcome == Outcome::kSense || outcome == Outcome::kSenseGood;
  if (!result && !checkCondition) {
    m_lErrorCode = HX_ERR_SYSTEM;
    LogMessage(1, "System return error code=%d", int(GetLastError()));
  }
  // After an I/O error with the timeout flag set, the device is probed until it stops answering or
  // the time limit passes.
  if (outcome == Outcome::kIoError && m_timeoutFlag && h != INVALID_HANDLE_VALUE) WaitTestHandleFail(h);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  // Set after the sense request, which is a command of its own.
  m_delivered = delivered;
  m_checkCondition = checkCondition;
  // FilterAfterIo has the last word on the result.
  result = FilterAfterIo(block, buffer, inLength, outLength, result);
  LogMessage(1, "<=CUsbIO::DoIo ret=%d", result ? 1 : 0);
  return result;
}

// Probes with a vendor IN test request every 30 ms; returns true only if the device still answers
// once kTestHandleLimitMs has passed. The unsigned tick difference stays right across a tick
// counter wrap.
bool CUsbIO::WaitTestHandleFail(HANDLE device) {
  LogMessage(1, "=>WaitTestHandleFail");
  const DWORD start = GetTickCount();
  Sleep(30);
  bool timedOut = false;
  for (;;) {
    uint8_t answer = 0;
    if (!VendorRequest(device, kTestRequest, kVendorIn, kTestValue, &answer, 1)) break;
    if (GetTickCount() - start >= kTestHandleLimitMs) {
      timedOut = true;
      break;
    }
    Sleep(30);
  }
  LogMessage(1, "<=WaitTestHandleFail,time_out=%u", timedOut ? 1u : 0u);
  return timedOut;
}

// Sends raw data without a command block, control id or status: operation 2 is a control out, 3 a
// bulk read, 4 a bulk write, and any other returns false. A short transfer returns false without
// counting as an I/O error, so only failed calls lead to the probe.
bool CUsbIO::DoIoPass(void* buffer, uint32_t length, int operation) {
  LogMessage(1, "=>CUsbIO::DoIoPass ");
  bool result = false;
  bool ioError = false;
  auto* data = static_cast<uint8_t*>(buffer);
  HANDLE h = OpenDevice();
  if (h == INVALID_HANDLE_VALUE) {
    ioError = true;
  } else {
    SetTimeouts(h);
    switch (operation) {
      case 2:
        LogMessage(1, "IO control out %d bytes", int(length));
        result = VendorRequest(h, kCommandRequest, kVendorOut, 0, data, length);
        if (!result) {
          LogMessage(1, "Control out error(A)");
          ioError = true;
        }
        break;
      case 3: {
        LogMessage(1, "IO Bulk-in total need to receive data %d bytes", int(length));
        uint32_t got = 0;
        if (!ReadBulk(h, data, length, &got, "Read data error(A)")) {
          ioError = true;
        } else if (got < length) {
          LogMessage(1, "Read data error only %d bytes read", int(got));
        } else {
          result = true;
        }
        break;
      }
      case 4: {
        LogMessage(1, "IO Bulk-out Send data %d bytes", int(length));
        DWORD n = 0;
        if (!WriteFile(h, data, length, &n, nullptr)) {
          LogMessage(1, "Send scsi data error(A)");
          ioError = true;
        } else if (n < length) {
          LogMessage(1, "Send data only with %d bytes", int(n));
        } else {
          result = true;
        }
        break;
      }
      default: LogMessage(1, "Unknow operation = %d", operation); break;
    }
  }
  if (ioError && m_timeoutFlag && h != INVALID_HANDLE_VALUE) WaitTestHandleFail(h);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  LogMessage(1, "<=CUsbIO::DoIoPass ret=%d", result ? 1 : 0);
  return result;
}

// Polled. With nothing pending it opens an overlapped handle and a manual-reset event, and starts
// a wait for a device event into m_interruptBuffer. Each call sleeps 70 ms, then checks the
// request without waiting. A completed request copies up to 8 bytes and closes, so the next call
// starts a new one; a request still pending stays, and the call returns true with zeros.
bool CUsbIO::GetButtonStatus(uint8_t* status8) {
  LogMessage(1, "=>CUsbIO::GetButtonStatus");
  std::memset(status8, 0, 8);
  bool result = true;
  if (!m_interruptPending) {
    m_interruptFile = OpenDevice(true);
    if (m_interruptFile == INVALID_HANDLE_VALUE) {
      // The caller holds the lock: find the device again without taking it,
      // once.
      TargetRecord listed{};
      bool found = FindListed(m_target, &listed);
      if (found) {
        // Only the path is taken from the listed device; the rest of m_target stays.
        CopyText(m_target.devicePath, listed.devicePath);
        m_interruptFile = OpenDevice(true);
      }
      if (m_interruptFile == INVALID_HANDLE_VALUE) {
        m_lErrorCode = found ? HX_ERR_SYSTEM : HX_ERR_SCANNER_NOT_FOUND;
        LogMessage(1, "<=CUsbIO::GetButtonStatus");
        return false;
      }
    }
    // Reset before each new request so no state from an earlier request remains.
    m_overlapped = OVERLAPPED{};
    m_overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!m_overlapped.hEvent) {
      m_lErrorCode = HX_ERR_SYSTEM;
      CloseInterrupt(false);
      LogMessage(1, "<=CUsbIO::GetButtonStatus");
      return false;
    }
    LogMessage(1, "Read Interrupt size=%d", 8);
    std::memset(m_interruptBuffer, 0, sizeof m_interruptBuffer);
    DWORD n = 0;
    BOOL done = DeviceIoControl(m_interruptFile, IOCTL_WAIT_ON_DEVICE_EVENT, nullptr, 0, m_interruptBuffer,
                                sizeof m_interruptBuffer, &n, &m_overlapped);
    // A report already waiting completes the request at once.
    if (!done && GetLastError() != ERROR_IO_PENDING) {
      m_lErrorCode = HX_ERR_MEMORY;
      CloseInterrupt(false);
      LogMessage(1, "<=CUsbIO::GetButtonStatus");
      return false;
    }
    m_interruptPending = true;
  }
  Sleep(70);
  DWORD n = 0;
  if (GetOverlappedResult(m_interruptFile, &m_overlapped, &n, FALSE)) {
    LogMessage(1, "Interrupt have returned size=%d", int(n));
    std::memcpy(status8, m_interruptBuffer, std::min<DWORD>(n, 8));
    CloseInterrupt(false);
  } else {
    DWORD error = GetLastError();
    LogMessage(1, "Interrupt have returned size=%d", 0);
    // A general failure cancels and closes the request but still returns true with zeros; the next
    // poll starts again.
    if (error == ERROR_GEN_FAILURE) {
      CloseInterrupt(true);
    } else if (error == ERROR_IO_INCOMPLETE || error == ERROR_IO_PENDING) {
      // Still waiting for a press: the request stays for the next poll.
    } else {
      m_lErrorCode = HX_ERR_SYSTEM;
      CloseInterrupt(true);
      result = false;
    }
  }
  LogMessage(1, "<=CUsbIO::GetButtonStatus");
  return result;
}

// Returns null when allocation or setup fails, deleting the object; otherwise the caller owns it.
CUsbIO* CreateUsbIo(const TargetRecord& target) {
  auto* io = new (std::nothrow) CUsbIO;
  if (!io) return nullptr;
  if (!io->InitializeDevice(target)) {
    delete io;
    return nullptr;
  }
  return io;
}
