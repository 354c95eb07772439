// Readable dumps of the device records for the data channel.  Built only
// when the channel's info level is on.
#pragma once

#include <string>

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
// "0x01,0x02,0x03": at most the first 10 bytes, " (...)" after a longer run.
std::wstring HexBytesText(const void* data, long length);
