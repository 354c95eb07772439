// Readable dumps of the device records for the data channel.  Built only
// when the channel's info level is on.
#pragma once

#include <string>

#include "HexlorButtonStatus.h"
#include "HexlorCalibrationFormat.h"
#include "HexlorInq.h"
#include "HexlorNVMData.h"
#include "HexlorSense.h"
#include "HexlorWindow.h"

std::wstring InquiryDump(const HexlorInq& inq);
std::wstring NVRAMDump(const HexlorNVMData& nvm);
std::wstring SenseDump(const HexlorSense& sense);
std::wstring WindowDump(const HexlorWindow& window);
std::wstring CalibrationFormatDump(const HexlorCalibrationFormat& format);
// The data-channel lines of the small pages both command generations send
// and read.  The first generation breaks the button line after the index.
std::wstring TruncLenDump(bool head, uint32_t value);
std::wstring FlashRAMDump(const void* data, uint32_t length);
std::wstring BackgroundRasterDump(const void* raster, uint32_t length);
std::wstring ButtonStatusDump(const HexlorButtonStatus& status, bool breakAfterIndex);
// "0x01,0x02,0x03": at most the first 10 bytes, " (...)" after a longer run.
std::wstring HexBytesText(const void* data, long length);
// The first bytes of a transfer (at most 10), never marked as cut off.
std::wstring FirstBytesText(const void* data, uint32_t length);
