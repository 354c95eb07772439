// The bodies of the scan set-up and job exports: the client's records, the
// job's start and end, the pages' start and end through the read path, and
// the image a read-back job sends.  Each throws HXError.
#pragma once

#include <cstdint>

#include "PX480n.h"

struct DeviceContext;

void SetParameterExport(DeviceContext& c, const ScanParameter* p);
void SetHWProcessExport(DeviceContext& c, const HWImageProcParam* p, uint32_t side);
void SendImageInfoExport(DeviceContext& c, const ImageInfo* info);
void StartJobExport(DeviceContext& c);
// `h` is the client's handle variable, handed to the callback.
void StartScanExport(DeviceContext& c, uintptr_t clientData, int32_t* h, ReadCallback callback, uint32_t blockSize);
void StopScanExport(DeviceContext& c, int32_t control);
void StopJobExport(DeviceContext& c);
// Before the device is set up again (HXResetDevice, HXInitializeDevice), in
// the job's turn: a job in progress ends, as HXStopJob ends it; none is
// left holding the device.  From the callback of the job's own page it
// could not end before the page does: -2000 then, the job left as it is.
void EndJobBeforeSetUp(DeviceContext& c);
// The driver lets the context go: in the job's turn, a job that runs is
// stopped (as HXStopJob stops it, else ended) and no job starts on it any
// more.  Never on a page's AP thread.
void RetireDeviceContext(DeviceContext& c);
void StartSendExport(DeviceContext& c);
void SendImageDataExport(DeviceContext& c, const void* data, int32_t size);
// The device form of an image the client sends (36 bytes).
void BuildImageInfoDeviceForm(const ImageInfo& info, uint8_t (&out)[36]);
