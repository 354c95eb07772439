// Fixtures of the settings tests: the device records of a plain PX480n, a
// driver object stand-in that hands the settings object its resources and
// power ranges, and small document readers.
#pragma once

#include <cstring>
#include <string>

#include <libxml/c14n.h>
#include <libxml/parser.h>

#include "CScannerSettings_HX.h"
#include "common/MSXML6Store.h"
#include "platform/module.h"
#include "platform/textconv.h"

namespace settings_test {

// The raw bytes of an XML resource compiled into this program.
inline std::string ResourceBytes(WORD id) {
  HMODULE self = GetModuleHandleW(nullptr);
  HRSRC info = FindResourceW(self, MAKEINTRESOURCEW(id), L"XML");
  if (!info) return {};
  const char* bytes = static_cast<const char*>(LockResource(LoadResource(self, info)));
  return bytes ? std::string(bytes, SizeofResource(self, info)) : std::string();
}

// A compiled XML document as text (after its byte-order mark).
inline std::wstring ResourceText(WORD id) {
  const std::string bytes = ResourceBytes(id);
  if (bytes.size() < 2 || bytes.compare(0, 2, "\xFF\xFE") != 0) return {};
  return px::Utf16LeToWide(bytes.data() + 2, bytes.size() - 2, false);
}

// The supported-settings document compiled into lldcore.
inline std::wstring SupportedSettings() { return ResourceText(kSettingsResourceId); }

// The inquiry data of the model: a scanner with a feeder 2592/300 inch wide
// (8.64"), a flatbed 3510/300 inch long, pixel granule 1 and three halftone
// patterns; one-byte gamma entries unless wide is asked for.
inline HexlorInq Inquiry(bool wideGamma = false) {
  HexlorInq inq;
  std::memset(&inq, 0, sizeof(inq));
  inq.ProductQualifier = 6;
  std::memcpy(inq.ProductReversion, "1.00", 4);
  inq.ColorPixelBound = 1;
  inq.GrayPixelBound = 1;
  inq.LineartPixelBound = 1;
  inq.HalftoneNum = 3;
  inq.ADFMaxWidth = 2592;
  inq.FlatbedMaxLength = 3510;
  inq.ASICShadingTableType = wideGamma ? 0x00 : 0x80;
  return inq;
}

inline HexlorNVMData Nvm() {
  HexlorNVMData nvm;
  std::memset(&nvm, 0, sizeof(nvm));
  nvm.PadScanCount = 7;
  nvm.ADFSingleModeScanCount = 100;
  nvm.ADFDuplexModeScanCount = 50;
  nvm.FlatbedScanCount = 3;
  nvm.RollerCount = 11;
  nvm.MultifeedCount = 2;
  nvm.JamCount = 1;
  nvm.BornYear = 2026;
  nvm.BornMonth = 3;
  nvm.BornDay = 9;
  nvm.FirstScanYear = 2026;
  nvm.FirstScanMonth = 4;
  nvm.FirstScanDay = 1;
  std::memcpy(nvm.SerialNumber, "QP480N0000001", 13);
  nvm.PowerSavingTime = 20;
  nvm.PowerOffTime = 60;
  return nvm;
}

// Stands in for the driver object: the resource comes from the repository
// (or a variant of it a test gives), the ranges are the framework's.
class Owner final : public ISettingsOwner {
 public:
  std::wstring resource = SupportedSettings();
  PowerTimeoutRanges ranges{1, 240, 15, 0, 4320, 0};
  bool newGeneration = true;
  int adjustCalls = 0;

  bool GetXmlResource(WORD id, BSTR* pstrXml) override {
    if (id != kSettingsResourceId || resource.empty()) return false;
    *pstrXml = SysAllocString(resource.c_str());
    return true;
  }
  PowerTimeoutRanges GetPowerRanges() override { return ranges; }
  void AdjustSettingsDocument(MSXML6StoreBSTR*) override { ++adjustCalls; }
  bool IsNewGeneration() override { return newGeneration; }
};

// A settings object set up as the driver object sets it up, then Init.
inline bool InitSettings(CScannerSettings_HX& settings, Owner& owner, const HexlorInq& inq = Inquiry(),
                         const HexlorNVMData& nvm = Nvm()) {
  settings.SetModelNames(L"Quenby Pellix 480n", L"Quenby Incorporated", L"PX480n");
  settings.SetUsbIds(0x480E, 0x2CA7);
  settings.SetOverscan(500, 200, 200);
  settings.SetWindowConstants(29, 127);
  settings.SetLineCounts(32, 32);
  return settings.Init(&inq, &nvm, L"1, 0, 0, 3", L"1, 0, 0, 7", &owner);
}

inline std::wstring Take(BSTR text) {
  std::wstring s = text ? text : L"";
  SysFreeString(text);
  return s;
}

// Text at an absolute path of a document; "<none>" when nothing matches.
inline std::wstring TextAt(const std::wstring& xml, const std::wstring& xpath) {
  MSXML6StoreSTL store;
  std::wstring out = L"<none>";
  if (store.LoadXml(xml.c_str()) && store.SelectNodes(xpath.c_str())) store.GetText(out);
  return out;
}

inline int Count(const std::wstring& xml, const std::wstring& xpath) {
  MSXML6StoreSTL store;
  if (!store.LoadXml(xml.c_str()) || !store.MoveToRoot()) return -1;
  return store.CountNodes(xpath.c_str());
}

// The canonical form of a document (attributes in a fixed order), for
// comparing documents whose attributes were removed and set again.
inline std::string Canonical(const std::wstring& xml) {
  const std::string utf8 = px::WideToUtf8(xml);
  xmlDocPtr doc = xmlReadMemory(utf8.data(), static_cast<int>(utf8.size()), nullptr, "UTF-8", XML_PARSE_NONET);
  if (!doc) return "<unparsable>";
  xmlChar* out = nullptr;
  int n = xmlC14NDocDumpMemory(doc, nullptr, XML_C14N_1_0, nullptr, 1, &out);
  std::string text = n >= 0 ? std::string(reinterpret_cast<char*>(out), static_cast<size_t>(n)) : "<c14n failed>";
  xmlFree(out);
  xmlFreeDoc(doc);
  return text;
}

// Replaces the first occurrence.
inline std::wstring Replace(std::wstring text, const std::wstring& from, const std::wstring& to) {
  size_t at = text.find(from);
  if (at != std::wstring::npos) text.replace(at, from.size(), to);
  return text;
}

inline std::wstring ReplaceAll(std::wstring text, const std::wstring& from, const std::wstring& to) {
  for (size_t at = text.find(from); at != std::wstring::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The defaults with a second set source of `type` beside the feeder, and a
// multi-source mode.
inline std::wstring TwoSources(const std::wstring& type) {
  std::wstring xml = SupportedSettings();
  const size_t begin = xml.find(L"<Item Name=\"DocumentSource\"");
  const size_t end = xml.rfind(L"</Item>") + 7;
  std::wstring second = xml.substr(begin, end - begin);
  second = Replace(Replace(second, L"ID=\"ADF\"", L"ID=\"" + type + L"\""), L"Type=\"ADF\"", L"Type=\"" + type + L"\"");
  xml.insert(end, second);
  return Replace(xml, L"SingleSource</Value>", L"SingleSource</Value><Value IsCurrent=\"true\">FixedMultiSource</Value>");
}

// Paths into the default document.
inline const std::wstring kAdf = L"/Scanner/DocumentSources/List/Item[@ID=\"ADF\"]";
inline const std::wstring kFront = kAdf + L"/ImageSources/List/Item[@ID=\"Front1\"]";
inline std::wstring Stream(const std::wstring& id, const std::wstring& side = L"Front1") {
  return kAdf + L"/ImageSources/List/Item[@ID=\"" + side + L"\"]/Streams/List/Item[@ID=\"" + id + L"\"]";
}

}  // namespace settings_test
