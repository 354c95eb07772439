#include "common/CLogInterface.h"

#include <map>
#include <mutex>

#include "common/ModuleLifetime.h"
#include "platform/environment.h"
#include "platform/wformat.h"

namespace {

// The module's channel registry.  Map nodes never move, so the address of a
// flag word stays valid for the module's life; entries are never removed.
struct ChannelRegistry {
  std::mutex lock;
  std::map<std::wstring, DWORD> flags;
  std::vector<std::wstring> order;
};

// Outlives every static destructor: a channel's flag word is read by the
// module's code to its very end.
ChannelRegistry& Registry() {
  static ChannelRegistry* registry = KeptForTheModule(new ChannelRegistry);
  return *registry;
}

CLogInterfacePtr g_moduleLogObject;

}  // namespace

CLogInterface::CLogInterface() = default;
CLogInterface::~CLogInterface() = default;

DWORD* CLogInterface::GetFeatureFlagPtr(std::wstring channel) { return RegisterFeature(channel); }

DWORD* CLogInterface::RegisterFeature(const std::wstring& channel) {
  ChannelRegistry& r = Registry();
  std::lock_guard<std::mutex> hold(r.lock);
  auto [it, inserted] = r.flags.emplace(channel, 0);
  if (inserted) r.order.push_back(channel);
  return &it->second;
}

std::vector<std::wstring> CLogInterface::GetRegisteredFeatures() {
  ChannelRegistry& r = Registry();
  std::lock_guard<std::mutex> hold(r.lock);
  return r.order;
}

std::wstring CLogInterface::GetTimeStamp() {
  // Seconds and milliseconds come from one reading of the clock, so a stamp
  // taken at a second boundary cannot pair the old second with 000.
  SYSTEMTIME now{};
  GetLocalTime(&now);
  wchar_t stamp[40];
  if (FormatBufferCLocale(stamp, 40, L"%04d-%02d-%02d %02d:%02d:%02d:%03d", now.wYear, now.wMonth, now.wDay,
                          now.wHour, now.wMinute, now.wSecond, now.wMilliseconds) < 0) {
    return {};
  }
  return stamp;
}

std::wstring CLogInterface::FormatTextV(const wchar_t* format, va_list args) {
  if (format == nullptr) return {};
  return PxFormatV(format, args);
}

std::wstring CLogInterface::FormatText(const wchar_t* format, ...) {
  va_list args;
  va_start(args, format);
  std::wstring text = FormatTextV(format, args);
  va_end(args);
  return text;
}

CLogInterfacePtr* GetModuleLogObjectPtr() { return &g_moduleLogObject; }

int FormatBufferCLocale(wchar_t* buffer, size_t size, const wchar_t* format, ...) {
  _locale_t c = _create_locale(0, "C");
  va_list args;
  va_start(args, format);
  int written = _vswprintf_s_l(buffer, size, format, c, args);
  va_end(args);
  _free_locale(c);
  return written;
}
