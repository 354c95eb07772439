// The per-device state the exports own.  Its job, model and I/O fields come
// with the parts that use them.
#pragma once

#include <cstdint>

struct DeviceContext {
  // The last error of the device, and the page code the job engine keeps
  // for the next call.
  int32_t lastError = 0;
  int32_t pendingCode = 0;
};

// What a failed step answers: lastError, else pendingCode, else -2999 - a
// step that failed never reports success.
int32_t GetDeviceError(const DeviceContext& context);
