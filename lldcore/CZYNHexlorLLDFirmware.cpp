// Firmware writing of the Hexlor driver: the caller's image checked against
// its description, or the default firmware the library carries, written to
// flash part by part, each part followed by its checksum record.
#include "CScannerSettings_HX.h"
#include "CZYNHexlorLLD.h"
#include "FirmwareImage.h"
#include "LLDSupport.h"
#include "common/CFuncTrace.h"
#include "platform/module.h"

namespace {

constexpr wchar_t kFirmwareResourceType[] = L"BINARY";

// A firmware part compiled into the library; empty when the library does not
// carry it.
struct FirmwareResource {
  const BYTE* data = nullptr;
  SIZE_T size = 0;
};

FirmwareResource FindFirmwareResource(WORD id) {
  FirmwareResource part;
  HMODULE module = LLDModuleHandle();
  HRSRC info = FindResourceW(module, MAKEINTRESOURCEW(id), kFirmwareResourceType);
  if (info == nullptr) return part;
  HGLOBAL loaded = LoadResource(module, info);
  if (loaded == nullptr) return part;
  part.data = static_cast<const BYTE*>(LockResource(loaded));
  part.size = part.data != nullptr ? SizeofResource(module, info) : 0;
  return part;
}

}  // namespace

LLDError CZYNHexlorLLD::WriteFirmware(PVOID pIn, SIZE_T stSizeIn, BSTR strIn) {
  LLDError result = LLDERR_OK;
  CFuncTraceHolder trace(CreateFuncTrace(L"WriteFirmware"));
  if (trace) trace->SetReturnDword(&result);

  if (m_ulStatus != LLD_STATUS_LOCKED) {
    PXLOG_ERROR(L"WriteFirmware failed because m_ulStatus is %d", m_ulStatus);
    return result = LLDERR_WRONG_SEQUENCE;
  }
  // Sizes and offsets are read as 64-bit numbers and compared as sizes, so a
  // description with huge values cannot slip a part past the end of the
  // image.
  FirmwarePart master;
  FirmwarePart slave;
  const wchar_t* failure = nullptr;
  result = ReadFirmwareDescription(strIn, m_wSlaveFirmwareId != 0, &master, &slave, &failure);
  if (result != LLDERR_OK) {
    PXLOG_ERROR(L"%s", failure);
    return result;
  }
  if (pIn == nullptr || !FirmwareLocationsValid(master, slave, stSizeIn)) {
    PXLOG_ERROR(L"WriteFirmware failed because, buffer location check failed");
    return result = LLDERR_XML_INVALID_VALUE;
  }
  const BYTE* image = static_cast<const BYTE*>(pIn);
  const BYTE* masterPart = image + master.Offset;
  const BYTE* slavePart = slave.Size > 0 ? image + slave.Offset : nullptr;
  if (!CheckFirmwareBuffers(masterPart, master.Size, slavePart, slave.Size)) {
    return result = LLDERR_XML_INVALID_VALUE;
  }
  return result = SendFirmwareBuffers(masterPart, master.Size, slavePart, slave.Size);
}

LLDError CZYNHexlorLLD::WriteDefaultFirmware() {
  LLDError result = LLDERR_OK;
  CFuncTraceHolder trace(CreateFuncTrace(L"WriteDefaultFirmware"));
  if (trace) trace->SetReturnDword(&result);

  if (!m_pSettings->CanUpdateFirmware()) return result = LLDERR_NOT_IMPLEMENTED;
  // Flash is written only by the handle that holds the scanner.
  if (m_ulStatus != LLD_STATUS_LOCKED) {
    PXLOG_ERROR(L"WriteDefaultFirmware failed because m_ulStatus is %d", m_ulStatus);
    return result = LLDERR_WRONG_SEQUENCE;
  }
  if (m_strFirmwareVersion == m_pSettings->DefaultFirmwareVersion()) return result;

  const FirmwareResource master = FindFirmwareResource(m_wMasterFirmwareId);
  const FirmwareResource slave =
      m_wSlaveFirmwareId != 0 ? FindFirmwareResource(m_wSlaveFirmwareId) : FirmwareResource{};
  if (master.data == nullptr || (m_wSlaveFirmwareId != 0 && slave.data == nullptr)) {
    PXLOG_INFO(L"WriteDefaultFirmware: this library carries no default firmware");
    return result;
  }
  return result = SendFirmwareBuffers(master.data, master.size, slave.data, slave.size);
}

bool CZYNHexlorLLD::CheckFirmwareBuffers(const BYTE* master, SIZE_T masterSize, const BYTE* slave,
                                         SIZE_T slaveSize) {
  switch (CheckFirmwareIds(master, masterSize, slave, slaveSize)) {
    case FirmwareIdCheck::Ok:
      return true;
    case FirmwareIdCheck::DifferentIds:
      PXLOG_ERROR(L"WriteFirmware failed because, master and slave buffers have different IDs");
      return false;
    case FirmwareIdCheck::BadMasterId:
      PXLOG_ERROR(L"WriteFirmware failed because, master buffers has bad ID");
      return false;
    case FirmwareIdCheck::BadSlaveId:
      PXLOG_ERROR(L"WriteFirmware failed because, slave buffers has bad ID");
      return false;
  }
  return false;
}

LLDError CZYNHexlorLLD::ComputeFirmwareChecksum(const BYTE* part, SIZE_T partSize, BYTE* record,
                                                DWORD* recordLength) {
  return ::ComputeFirmwareChecksum(part, partSize, record, recordLength);
}

LLDError CZYNHexlorLLD::SendFirmwareBuffers(const BYTE* master, SIZE_T masterSize,
                                            const BYTE* slave, SIZE_T slaveSize) {
  const wchar_t* failure = nullptr;
  const LLDError result =
      ::SendFirmwareBuffers(m_HexlorScanner, m_bNewGeneration != 0, master, masterSize, slave,
                            slaveSize, m_dwFlashTimeout, &failure);
  if (failure != nullptr) PXLOG_ERROR(failure, result);
  // The scanner runs the new firmware once its parts verified: the version
  // this handle reports (and compares with the default) follows it.
  if (result == LLDERR_OK) RefreshFirmwareVersion();
  return result;
}
