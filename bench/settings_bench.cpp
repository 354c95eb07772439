// The settings document's two expensive steps, in microseconds: the merge of
// a full client document (what a client does when it sends back the
// supported settings it was given) and the conversion of the current
// settings into the scan window.
#include <benchmark/benchmark.h>

#include <cstring>

#include "CScannerSettings_HX.h"
#include "platform/module.h"
#include "platform/textconv.h"

namespace {

// Gives the settings object its XML resources and fixed owner answers, so both benchmarks run
// without a device.
class BenchOwner final : public ISettingsOwner {
 public:
  // Finds the XML resource of this id in the running executable, converts its UTF-16LE bytes to a
  // wide string and returns it as a newly allocated BSTR; answers false when no such resource
  // exists.
  bool GetXmlResource(WORD id, BSTR* pstrXml) override {
    HMODULE self = GetModuleHandleW(nullptr);
    HRSRC info = FindResourceW(self, MAKEINTRESOURCEW(id), L"XML");
    if (!info) return false;
    const BYTE* bytes = static_cast<const BYTE*>(LockResource(LoadResource(self, info)));
    const std::wstring text = px::Utf16LeToWide(bytes, SizeofResource(self, info));
    *pstrXml = SysAllocString(text.c_str());
    return true;
  }
  PowerTimeoutRanges GetPowerRanges() override { return {1, 240, 15, 0, 4320, 0}; }
  void AdjustSettingsDocument(MSXML6StoreBSTR*) override {}
  bool IsNewGeneration() override { return true; }
};

// The owner is declared before the settings, so it is built first and destroyed last; Init keeps a
// pointer to it.
struct Scanner {
  BenchOwner owner;
  CScannerSettings_HX settings;

  // Init starts from zeroed inquiry and NVM records with only a few fields set; if Init fails, the
  // whole run aborts rather than timing an unready object.
  Scanner() {
    HexlorInq inq;
    std::memset(&inq, 0, sizeof(inq));
    inq.ProductQualifier = 6;
    inq.ColorPixelBound = inq.GrayPixelBound = inq.LineartPixelBound = 1;
    inq.HalftoneNum = 3;
    inq.ADFMaxWidth = 2592;
    inq.FlatbedMaxLength = 3510;
    inq.ASICShadingTableType = 0x80;
    HexlorNVMData nvm;
    std::memset(&nvm, 0, sizeof(nvm));
    nvm.BornDay = 9;
    nvm.PowerSavingTime = 15;
    settings.SetModelNames(L"Quenby Pellix 480n", L"Quenby Incorporated", L"PX480n");
    settings.SetLineCounts(32, 32);
    settings.SetOverscan(500, 200, 200);
    settings.SetWindowConstants(29, 127);
    if (!settings.Init(&inq, &nvm, L"1, 0, 0, 0", L"1, 0, 0, 0", &owner)) std::abort();
  }
  // Copies a returned BSTR and frees it; a null BSTR becomes an empty string.
  static std::wstring Take(BSTR text) {
    std::wstring s = text ? text : L"";
    SysFreeString(text);
    return s;
  }
};

// The client document is the supported document, fetched once before timing, so each iteration
// measures only SetCurrent's merge.
void BM_SetCurrentFullDocument(benchmark::State& state) {
  Scanner scanner;
  const std::wstring client = Scanner::Take(scanner.settings.GetSupported());
  for (auto _ : state) {
    LLDError result = scanner.settings.SetCurrent(client.c_str());
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_SetCurrentFullDocument)->Unit(benchmark::kMicrosecond);

// The current document is fetched once before timing, and each iteration converts that same text
// into the scan window.
void BM_ConvertXmlToSettings(benchmark::State& state) {
  Scanner scanner;
  const std::wstring current = Scanner::Take(scanner.settings.GetCurrent());
  for (auto _ : state) {
    bool ok = scanner.settings.ConvertXmlToSettings(current.c_str());
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_ConvertXmlToSettings)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
