/*
 * Lists the device paths of present image-class interfaces whose path carries the configured
 * vendor marker and, unless the product is kAnyId, the product marker. FindScanners walks
 * interface indices from zero, building a fresh device-information set for each index and reading
 * the path through InterfacePath. The scoped set is destroyed before the path is matched. The walk
 * stops at the first index that yields any nonzero status, which past the last interface is the
 * enumeration's no-more-items error.
 */
#include "CScannerEnum.h"

#include <cwchar>
#include <memory>

#include "platform/windows.h"

namespace {

// The image device interface class (usbscan devices).
const GUID kImageInterfaceClass = {0x6BDD1FC6, 0x810F, 0x11D0, {0xBE, 0xC7, 0x08, 0x00, 0x2B, 0xE2, 0x09, 0x2F}};

// A device-information set of the present image interfaces, destroyed with
// the wrapper.
class DeviceInfoSet {
 public:
  DeviceInfoSet()
      : m_hSet(SetupDiGetClassDevsW(&kImageInterfaceClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE)) {
    // The failure status is captured here because later calls would overwrite GetLastError;
    // InterfacePath returns it before touching the handle.
    m_dwStatus = m_hSet == INVALID_HANDLE_VALUE ? ::GetLastError() : 0;
  }
  ~DeviceInfoSet() {
    if (m_hSet != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(m_hSet);
  }
  DeviceInfoSet(const DeviceInfoSet&) = delete;
  DeviceInfoSet& operator=(const DeviceInfoSet&) = delete;
  HDEVINFO Get() const { return m_hSet; }
  DWORD Status() const { return m_dwStatus; }

 private:
  HDEVINFO m_hSet;
  DWORD m_dwStatus;
};

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// The device path of the interface at `index`; status 0 on success, 8 when
// the detail buffer cannot be had, else the system error.
DWORD InterfacePath(const DeviceInfoSet& set, DWORD index, std::wstring* path) {
  if (set.Status()) return set.Status();
  SP_DEVICE_INTERFACE_DATA data{};
  data.cbSize = sizeof data;
  if (!SetupDiEnumDeviceInterfaces(set.Get(), nullptr, &kImageInterfaceClass, index, &data)) return ::GetLastError();
  DWORD required = 0;
  // This first call only asks for the size: it is expected to fail with ERROR_INSUFFICIENT_BUFFER
  // and fill required, so success is treated as bad data.
  if (SetupDiGetDeviceInterfaceDetailW(set.Get(), &data, nullptr, 0, &required, nullptr)) return ERROR_INVALID_DATA;
  DWORD err = ::GetLastError();
  if (err != ERROR_INSUFFICIENT_BUFFER) return err;
  if (required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) return ERROR_INVALID_DATA;
  std::unique_ptr<void, FreeDeleter> buffer(std::calloc(1, required + sizeof(WCHAR)));
  if (!buffer) return ERROR_NOT_ENOUGH_MEMORY;
  auto* detail = static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.get());
  // cbSize must be the fixed structure size, not the allocated size, or the API rejects the
  // buffer.
  detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
  if (!SetupDiGetDeviceInterfaceDetailW(set.Get(), &data, detail, required, nullptr, nullptr)) return ::GetLastError();
  // The extra character allocated above guarantees a terminator.
  *path = detail->DevicePath;
  return 0;
}

std::wstring Marker(const wchar_t* prefix, DWORD id) {
  wchar_t text[16];
  // Example: prefix L"vid_" and id 0x1234 give L"vid_1234"; the id is masked to 16 bits and
  // printed as four lowercase hex digits, so 0x12ABCD gives L"vid_abcd".
  std::swprintf(text, 16, L"%ls%04x", prefix, static_cast<unsigned>(id & 0xFFFF));
  return text;
}

}  // namespace

bool CScannerEnum::FindScanners() {
  // Cleared first so a repeated call replaces the list instead of appending duplicates.
  m_Scanners.clear();
  for (DWORD index = 0;; ++index) {
    std::wstring path;
    {
      DeviceInfoSet set;
      if (InterfacePath(set, index, &path) != 0) break;
    }
    if (IsWantedDevice(path)) {
      PXLOG_INFO(L"Device %s recognized, adding to list", path.c_str());
      m_Scanners.push_back(path);
    } else {
      PXLOG_INFO(L"Device %s not recognized, skipping", path.c_str());
    }
  }
  bool found = !m_Scanners.empty();
  PXLOG_INFO(L"FindScanners Exit [%s]", found ? L"TRUE" : L"FALSE");
  return found;
}

bool CScannerEnum::IsWantedDevice(const std::wstring& path) const {
  if (m_dwVendorId == kAnyId) return false;
  const std::wstring vendor = Marker(L"vid_", m_dwVendorId);
  // A plain substring search for the lowercase marker anywhere in the path.
  if (path.find(vendor) == std::wstring::npos) return false;
  if (m_dwProductId == kAnyId) return true;
  return path.find(Marker(L"pid_", m_dwProductId)) != std::wstring::npos;
}
