// The 37 exports of the classic driver.  Each runs the export frame around
// the body that does its work (DeviceInfo.h, NVMData.h, ScanExports.h).
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "DebugLog.h"
#include "DeviceInfo.h"
#include "DeviceLock.h"
#include "DeviceManager.h"
#include "ExportFrame.h"
#include "HXError.h"
#include "JobEngine.h"
#include "NVMData.h"
#include "Pipe.h"
#include "PX480n.h"
#include "ScanExports.h"
#include "platform/module.h"

namespace {

// The driver keeps its own handle: the log names the driver's file by it,
// and the image library is looked for beside it.
BOOL WINAPI ClassicDllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) LogSetModule(instance);
  if (reason == DLL_PROCESS_DETACH) LogShutdown();
  return TRUE;
}

// The steps of HXResetDevice, in the device's job turn; HXInitializeDevice
// takes them too for a device opened again.
void ResetDevice(DeviceContext& c) REQUIRES(c.jobTurn) {
  // A job in progress ends first; without one there is nothing to stop.
  EndJobBeforeSetUp(c);
  if (int32_t code = InitializeDeviceContext(c)) HXFail(code);
  // Under the device lock as every command: another thread's export (a
  // status, say) may be talking to the device through the same object,
  // or lldcore from its process.  Its result is ignored; a device held
  // meanwhile refuses the reset (-2000).
  DeviceLock lock(c);
  c.io->ResetUnit();
}

// A device not opened since the driver listed it: a job another thread
// started on its handle meanwhile ends first, as a reset ends it, then the
// device is set up.  0 or the failure's code.
int32_t SetUpNewDevice(DeviceContext& context) REQUIRES(context.jobTurn) {
  try {
    EndJobBeforeSetUp(context);
  } catch (const HXError& e) {
    return e.code ? e.code : GetDeviceError(context);
  }
  return InitializeDeviceContext(context);
}

#define HX_STANDARD_TEXTS(Name) ExportTexts{"=> " Name " -------> HDevice = %d", "<= " Name " ret=%d"}

// The texts of the two exports whose steps the driver-level exports take
// too, so that the debug log names them the same either way.
constexpr ExportTexts kStopJobTexts{"=>HXStopJob -------> HDevice = %d", "<=HXStopJob ret = %i"};
constexpr ExportTexts kTerminateDeviceTexts = HX_STANDARD_TEXTS("HXTerminateDevice");

// HXStopJob's and HXTerminateDevice's steps (the buffers the device's jobs
// kept go with it).
void StopJobStep(DeviceContext& c) REQUIRES(c.jobTurn) { StopJobExport(c); }
void TerminateDeviceStep(DeviceContext& c) REQUIRES(c.jobTurn) { ReleaseJobBuffers(c); }

DeviceListHeader g_emptyList = {0, nullptr};

// Ends the job of every device that has one and lets its buffers go, so
// that no job thread outlives the context it works on: in each device's
// job turn, the steps of HXStopJob and HXTerminateDevice, not the exports.
void StopActiveJobs(DeviceManager& manager) REQUIRES(DriverLock()) REQUIRES_SHARED(g_deviceLists) {
  for (int32_t handle : manager.HandlesWithJobs()) {
    // Uncounted: the driver lock keeps it in the list.
    DeviceContext& context = *manager.FindContext(handle);
    JobTurnHold turn(context);
    RunJobStep(kStopJobTexts, handle, context, [](DeviceContext& c) REQUIRES(c.jobTurn) { StopJobStep(c); });
    RunJobStep(kTerminateDeviceTexts, handle, context,
               [](DeviceContext& c) REQUIRES(c.jobTurn) { TerminateDeviceStep(c); });
  }
}

}  // namespace

PX_DLLMAIN(ClassicDllMain)

extern "C" {

int32_t HXAPI HXInitializeDriver(uint32_t ctrlId) {
  LogSetup();
  LogMessage(1, "=> HXInitializeDriver ");
  int32_t result = 0;
  try {
    // From a callback it would end the job of the callback's own page and
    // wait for it: refused.
    if (OnApReadThread()) HXFail(HX_ERR_DRIVER_BUSY);
    SetDriverCtrlID(ctrlId);
    DriverLockHold lock;
    if (g_pDeviceManager) {
      StopActiveJobs(*g_pDeviceManager);
      g_pDeviceManager->Rescan();
    } else {
      // An allocation that fails answers -2006 (below).
      SetDeviceManager(std::make_unique<DeviceManager>());
      g_pDeviceManager->Rescan();
    }
  } catch (const HXError& e) {
    result = e.code ? e.code : HX_ERR_UNKNOWN;
  } catch (const std::bad_alloc&) {
    result = HX_ERR_MEMORY;
  } catch (...) {
    result = HX_ERR_UNKNOWN;
  }
  LogMessage(1, "<= HXInitializeDriver ret=%d", result);
  return result;
}

int32_t HXAPI HXTerminateDriver(int32_t) {
  LogMessage(1, "=> HXTerminateDriver");
  // From a callback it would end the job of the callback's own page and
  // wait for it: refused, the driver left as it is.
  if (OnApReadThread()) {
    LogMessage(1, "<= HXTerminateDriver ret=%d", HX_ERR_DRIVER_BUSY);
    return HX_ERR_DRIVER_BUSY;
  }
  try {
    DriverLockHold lock;
    // The device list goes after the jobs: a callback that asks for it
    // meanwhile is handed the last one (HXGetDeviceList).
    if (g_pDeviceManager) {
      StopActiveJobs(*g_pDeviceManager);
      g_pDeviceManager->ClearDevices();
    }
    FreeDeviceList();
    // The manager goes at the end of the statement, out of the list lock.
    SetDeviceManager(nullptr);
    Pipe::ReleasePool();
  } catch (...) {
  }
  LogMessage(1, "<= HXTerminateDriver ret=%d", 0);
  LogTakeDown();
  return 0;
}

int32_t HXAPI HXGetDeviceList(int32_t, DeviceListHeader** list, int32_t* count) {
  LogMessage(1, "=> HXGetDeviceList ");
  DeviceListHeader* header = &g_emptyList;
  int32_t n = 0;
  int32_t result = 0;
  try {
    // A page's AP thread (the client's callback) never waits for the driver
    // lock: the thread that holds it may be waiting for that very page, as
    // HXTerminateDriver, HXInitializeDriver and HXInitializeDevice stop the
    // jobs they meet.  There the lock is only tried; not owned, the export
    // hands back the last list it built, as it stands (the holder frees it
    // only after the jobs it stops, this page's among them).
    if (!TakeDriverLock()) {
      header = LastDeviceList(&n);
      HXFail(0);
    }
    DriverLockHold lock(std::adopt_lock);
    // Before HXInitializeDriver a manager of the moment lists the devices;
    // the list itself stays with the process until the next call.
    std::unique_ptr<DeviceManager> temporary;
    DeviceManager* manager = g_pDeviceManager.get();
    if (!manager) {
      temporary = std::make_unique<DeviceManager>();
      temporary->Rescan();
      manager = temporary.get();
    }
    header = manager->BuildDeviceList(&n);
  } catch (const HXError&) {
    // Busy: the last list, handed back as it was.
  } catch (...) {
    // The lists other threads hold stay.
    header = &g_emptyList;
    n = 0;
  }
  if (list) *list = header;
  if (count) *count = n;
  LogMessage(1, "<= HXGetDeviceList ret=%d", result);
  return result;
}

int32_t HXAPI HXInitializeDevice(int32_t, const char* targetId, int32_t* hDevice) {
  LogMessage(1, "=> HXInitializeDevice *******> Target ID = %s", targetId ? targetId : "");
  // The call's waits for the scanner count from here (its device's job
  // turn, the device lock), whoever holds the driver lock meanwhile.
  ScannerWait wait;
  int32_t result = 0;
  try {
    // Only tried on a page's AP thread, as HXGetDeviceList tries it.
    if (!TakeDriverLock()) {
      result = HX_ERR_DRIVER_BUSY;
    } else {
      DriverLockHold lock(std::adopt_lock);
      int32_t handle = 0;
      if (!hDevice) {
        result = HX_ERR_PARAMETER;
      } else if (!g_pDeviceManager || !g_pDeviceManager->FindDeviceHandle(targetId, &handle)) {
        result = HX_ERR_SCANNER_NOT_FOUND;
      } else {
        LogMessage(1, " *******> Get Device Handle = %d", handle);
        // Uncounted: the driver lock, held to the end, keeps it in the list.
        // The device is set up in its job's turn, as a reset sets it up.
        DeviceContext& context = *g_pDeviceManager->FindContext(handle);
        if (!TakeJobTurn(context)) {
          result = HX_ERR_DRIVER_BUSY;
        } else {
          JobTurnHold turn(context, std::adopt_lock);
          if (context.initialized) {
            // Opened again: reset.  The reset's answer is not this call's
            // (a failed page's error, a device held elsewhere): the device
            // stays open on its handle, and the next call meets what the
            // reset met.  Only a page's callback, which could not reset the
            // device before the page it would wait for ends, is refused,
            // the page and the job left as they are.
            try {
              ResetDevice(context);
            } catch (const HXError& e) {
              const int32_t code = e.code ? e.code : GetDeviceError(context);
              if (code == HX_ERR_DRIVER_BUSY && OnApReadThread()) result = code;
              else LogMessage(1, " *******> Reset device ret=%d, ignored", code);
            }
          } else if (int32_t code = SetUpNewDevice(context)) {
            RunJobStep(kTerminateDeviceTexts, handle, context,
                       [](DeviceContext& c) REQUIRES(c.jobTurn) { TerminateDeviceStep(c); });
            result = code;
          }
          if (result == 0) {
            context.initialized = true;
            *hDevice = handle;
          }
        }
      }
    }
  } catch (const std::bad_alloc&) {
    result = HX_ERR_MEMORY;
  } catch (...) {
    result = HX_ERR_UNKNOWN;
  }
  LogMessage(1, "<= HXInitializeDevice ret=%d", result);
  return result;
}

int32_t HXAPI HXTerminateDevice(int32_t, int32_t* h) {
  return RunJobExport(kTerminateDeviceTexts, h, [](DeviceContext& c) REQUIRES(c.jobTurn) { TerminateDeviceStep(c); });
}

int32_t HXAPI HXResetDevice(int32_t, int32_t* h, int32_t) {
  return RunJobExport(ExportTexts{"=> HXResetDevice", "<= HXResetDevice ret=%d"}, h,
                      [](DeviceContext& c) REQUIRES(c.jobTurn) { ResetDevice(c); });
}

int32_t HXAPI HXGetDeviceAbility(int32_t, int32_t* h, DeviceAbility** out) {
  return RunDeviceExport(HX_STANDARD_TEXTS("HXGetDeviceAbility"), h,
                         [&](DeviceContext& c) { DeviceAbilityExport(c, out); });
}

int32_t HXAPI HXDeviceStatus(int32_t, int32_t* h) {
  return RunDeviceExport(HX_STANDARD_TEXTS("HXDeviceStatus"), h, DeviceStatusExport);
}

int32_t HXAPI HXReadPushButton(int32_t, int32_t* h, PushButtonData** out) {
  return RunDeviceExport(HX_STANDARD_TEXTS("HXReadPushButton"), h,
                         [&](DeviceContext& c) { ReadPushButtonExport(c, out); });
}

int32_t HXAPI HXSendRawDataControl(int32_t, int32_t* h, const RawDataControl* control) {
  return RunDeviceExport(HX_STANDARD_TEXTS("HXSendRawDataControl"), h,
                         [&](DeviceContext& c) { SendRawDataControlExport(c, control); });
}

int32_t HXAPI HXShadingCalibration(int32_t, int32_t* h, int32_t value) {
  return RunDeviceExport(HX_STANDARD_TEXTS("ShadingCalibration"), h,
                         [&](DeviceContext& c) { ShadingCalibrationExport(c, value); });
}

int32_t HXAPI HXReadFlashRAMInfo(int32_t, int32_t* h, FlashRAMInfo* info) {
  return RunDeviceExport(HX_STANDARD_TEXTS("ReadFlashRAMInfo"), h,
                         [&](DeviceContext& c) { ReadFlashRAMInfoExport(c, info); });
}

int32_t HXAPI HXReadFlashRAMData(int32_t, int32_t* h, void* buffer, int32_t length, int32_t) {
  return RunDeviceExport(HX_STANDARD_TEXTS("ReadFlashRAMData"), h, [&](DeviceContext& c) {
    if (!buffer || length <= 0) HXFail(HX_ERR_PARAMETER);
    std::memset(buffer, 0, size_t(length));
    ReadRawDataExport(c, buffer, length);
  });
}

int32_t HXAPI HXSCSICommand(int32_t, int32_t* h, ScsiCommand command) {
  return RunDeviceExport(HX_STANDARD_TEXTS("HXSCSICommand"), h,
                         [&](DeviceContext& c) { ScsiCommandExport(c, command); });
}

int32_t HXAPI HXGeneralOperation(int32_t, int32_t* h, uint32_t operation, int32_t tag, int32_t dataType,
                                 int32_t count, void* data) {
  return RunDeviceExport(HX_STANDARD_TEXTS("HXGeneralOperation"), h, [&](DeviceContext& c) {
    GeneralOperationExport(c, operation, tag, dataType, count, data);
  });
}

int32_t HXAPI HXSendControlRawData(int32_t, int32_t* h, const CalibrationControl* control,
                                   CalibrationResult* result) {
  return RunDeviceExport(HX_STANDARD_TEXTS("SendControlRawData"), h,
                         [&](DeviceContext& c) { SendControlRawDataExport(c, control, result); });
}

int32_t HXAPI HXReadRawData(int32_t, int32_t* h, void* buffer, int32_t length) {
  return RunDeviceExport(HX_STANDARD_TEXTS("ReadRawData"), h,
                         [&](DeviceContext& c) { ReadRawDataExport(c, buffer, length); });
}

int32_t HXAPI HXReadNVMData(int32_t, int32_t* h, void** out, uint32_t tag, int32_t) {
  return RunDeviceExport(HX_STANDARD_TEXTS("HXReadNVMData"), h,
                         [&](DeviceContext& c) { NvmReadExport(c, out, tag); });
}

int32_t HXAPI HXWriteNVMData(int32_t, int32_t* h, uint32_t tag, int32_t type, void* data, int32_t toDevice) {
  return RunDeviceExport(HX_STANDARD_TEXTS("HXWriteNVMData"), h,
                         [&](DeviceContext& c) { NvmWriteExport(c, tag, type, data, toDevice); });
}

int32_t HXAPI HXTestNVM(int32_t, int32_t* h) {
  return RunDeviceExport(HX_STANDARD_TEXTS("TestNVM"), h, [](DeviceContext& c) { NvmTestExport(c); });
}

int32_t HXAPI HXInitializeNVM(int32_t, int32_t* h, const NVMInitData* init) {
  return RunDeviceExport(ExportTexts{"=> InitializeNVM", "<= InitializeNVM ret=%d"}, h,
                         [&](DeviceContext& c) { NvmInitializeExport(c, init); });
}

int32_t HXAPI HXSetGamma(int32_t, int32_t* h, const char* table, int32_t size, int32_t bits, int32_t filter,
                         int32_t head) {
  return RunDeviceExport(HX_STANDARD_TEXTS("HXSetGamma"), h,
                         [&](DeviceContext& c) { SetGammaExport(c, table, size, bits, filter, head); });
}

int32_t HXAPI HXSetParameter(int32_t, int32_t* h, const ScanParameter* parameters) {
  return RunJobExport(HX_STANDARD_TEXTS("HXSetParameter"), h,
                      [&](DeviceContext& c) REQUIRES(c.jobTurn) { SetParameterExport(c, parameters); });
}

int32_t HXAPI HXSetHWProcess(int32_t, int32_t* h, const HWImageProcParam* parameters, uint32_t side) {
  return RunJobExport(HX_STANDARD_TEXTS("HXSetHWProcess"), h,
                      [&](DeviceContext& c) REQUIRES(c.jobTurn) { SetHWProcessExport(c, parameters, side); });
}

int32_t HXAPI HXRequestImageInfo(int32_t, int32_t* h, ImageInformation** out) {
  return RunDeviceExport(HX_STANDARD_TEXTS("HXRequestImageInfo"), h,
                         [&](DeviceContext& c) { RequestImageInfoExport(c, out); });
}

int32_t HXAPI HXSensorStatus(int32_t, int32_t* h, int32_t* sensorId, char* status, int32_t) {
  return RunDeviceExport(HX_STANDARD_TEXTS("HXSensorStatus"), h, [&](DeviceContext& c) {
    if (!sensorId) HXFail(HX_ERR_PARAMETER);
    SensorStatusExport(c, *sensorId, reinterpret_cast<uint8_t*>(status));
  });
}

int32_t HXAPI HXReleasePaper(int32_t, int32_t* h, int32_t, int32_t, int32_t) {
  // The scanner releases the paper by itself: a known handle is all it takes.
  return RunDeviceExport(HX_STANDARD_TEXTS("HXReleasePaper"), h, [](DeviceContext&) {});
}

int32_t HXAPI HXStartScan(uintptr_t clientData, int32_t* h, ReadCallback callback, uint32_t blockSize) {
  return RunJobExport(HX_STANDARD_TEXTS("HXStartScan"), h, [&](DeviceContext& c) REQUIRES(c.jobTurn) {
    StartScanExport(c, clientData, h, callback, blockSize);
  });
}

int32_t HXAPI HXStopScan(int32_t, int32_t* h, int32_t control) {
  // A cancel is the one call a second thread or the callback makes while
  // another waits for the page: it takes no turn.
  if (control == 1) return RunDeviceExport(HX_STANDARD_TEXTS("HXStopScan"), h, CancelScanExport);
  return RunJobExport(HX_STANDARD_TEXTS("HXStopScan"), h,
                      [&](DeviceContext& c) REQUIRES(c.jobTurn) { StopScanExport(c, control); });
}

int32_t HXAPI HXStartJob(int32_t, int32_t* h) {
  return RunJobExport(ExportTexts{"=>HXStartJob -------> HDevice = %d", "<=HXStartJob ret = %i"}, h,
                      [](DeviceContext& c) REQUIRES(c.jobTurn) { StartJobExport(c); });
}

int32_t HXAPI HXStopJob(int32_t, int32_t* h) {
  return RunJobExport(kStopJobTexts, h, [](DeviceContext& c) REQUIRES(c.jobTurn) { StopJobStep(c); });
}

int32_t HXAPI HXSendImageInfo(int32_t, int32_t* h, const ImageInfo* info) {
  return RunJobExport(ExportTexts{"=> HXSendImageInfoHWProcess -------> HDevice = %d",
                                  "<= HXSendImageInfoHWProcess ret=%d"},
                      h, [&](DeviceContext& c) REQUIRES(c.jobTurn) { SendImageInfoExport(c, info); });
}

int32_t HXAPI HXStartSend(int32_t, int32_t* h) {
  return RunJobExport(HX_STANDARD_TEXTS("HXStartSend"), h,
                      [](DeviceContext& c) REQUIRES(c.jobTurn) { StartSendExport(c); });
}

int32_t HXAPI HXStopSend(int32_t, int32_t* h) {
  return RunDeviceExport(HX_STANDARD_TEXTS("HXStopSend"), h, [](DeviceContext&) {});
}

int32_t HXAPI HXSendImageData(int32_t, int32_t* h, const void* data, int32_t size) {
  return RunJobExport(HX_STANDARD_TEXTS("HXSendImageData"), h,
                      [&](DeviceContext& c) REQUIRES(c.jobTurn) { SendImageDataExport(c, data, size); });
}

int32_t HXAPI HXStartRead(uintptr_t clientData, int32_t* h, ReadCallback callback, int32_t size) {
  return RunJobExport(HX_STANDARD_TEXTS("HXStartRead"), h, [&](DeviceContext& c) REQUIRES(c.jobTurn) {
    c.read.noCallback = callback == nullptr;
    StartScanExport(c, clientData, h, callback, uint32_t(std::max(size, 0)));
  });
}

int32_t HXAPI HXStopRead(int32_t, int32_t* h) {
  return RunJobExport(HX_STANDARD_TEXTS("HXStopRead"), h, [&](DeviceContext& c) REQUIRES(c.jobTurn) {
    struct Clear {
      DeviceContext& c;
      ~Clear() { c.read.noCallback = false; }
    } clear{c};
    StopScanExport(c, 0);
  });
}

}  // extern "C"
