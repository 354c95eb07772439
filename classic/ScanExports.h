// The bodies of the scan set-up and job exports: the client's records, the
// job's start and end, the pages' start and end through the read path, and
// the image a read-back job sends.  Each throws HXError.  All but the
// cancel run in the device's job turn and say so.
#pragma once

#include <cstdint>

#include "DeviceContext.h"
#include "PX480n.h"

void SetParameterExport(DeviceContext& c, const ScanParameter* p) REQUIRES(c.jobTurn);
void SetHWProcessExport(DeviceContext& c, const HWImageProcParam* p, uint32_t side) REQUIRES(c.jobTurn);
void SendImageInfoExport(DeviceContext& c, const ImageInfo* info) REQUIRES(c.jobTurn);
void StartJobExport(DeviceContext& c) REQUIRES(c.jobTurn);
// `h` is the client's handle variable, handed to the callback.
void StartScanExport(DeviceContext& c, uintptr_t clientData, int32_t* h, ReadCallback callback, uint32_t blockSize)
    REQUIRES(c.jobTurn);
// HXStopScan control 1: the job's cancel, from any thread, in no turn.
void CancelScanExport(DeviceContext& c);
// HXStopScan with any other control: 0 ends the page the client read.
void StopScanExport(DeviceContext& c, int32_t control) REQUIRES(c.jobTurn);
// HXStopJob, and the driver's stop of a device's job (HXTerminateDriver,
// HXInitializeDriver, a context it lets go).
void StopJobExport(DeviceContext& c) REQUIRES(c.jobTurn);
// Before the device is set up again (HXResetDevice, HXInitializeDevice), in
// the job's turn: a job in progress ends, as HXStopJob ends it; none is
// left holding the device.  From the callback of the job's own page it
// could not end before the page does, nor from another page's callback
// while this job's page is read (CallbackWouldWaitForReader): -2000 then,
// the job left as it is.
void EndJobBeforeSetUp(DeviceContext& c) REQUIRES(c.jobTurn);
// The driver lets the context go: in the job's turn, which it waits for, a
// job that runs is stopped (as HXStopJob stops it, else ended) and no job
// starts on it any more.  Never on a page's AP thread.
void RetireDeviceContext(DeviceContext& c) EXCLUDES(c.jobTurn);
void StartSendExport(DeviceContext& c) REQUIRES(c.jobTurn);
void SendImageDataExport(DeviceContext& c, const void* data, int32_t size) REQUIRES(c.jobTurn);
// The device form of an image the client sends (36 bytes).
void BuildImageInfoDeviceForm(const ImageInfo& info, uint8_t (&out)[36]);
