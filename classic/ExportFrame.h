// The frame every device export runs in: the entry line with the handle, the
// handle's lookup, the steps, the mapping of a failure to a result, the exit
// line.  No exception leaves it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <new>

#include "DebugLog.h"
#include "DeviceManager.h"
#include "HXError.h"
#include "ReadPath.h"

// The texts of an export's entry line (with "%d" for the handle, or none)
// and exit line (with the result).
struct ExportTexts {
  const char* entry;
  const char* exit;
};

namespace detail {
inline void LogExportLine(const char* format, int32_t value) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-extra-args"
  LogMessage(1, format, value);
#pragma GCC diagnostic pop
}

// The answer of a step that threw (called in a catch block): an HXError's
// code, 0 there taking the device's own error (GetDeviceError); an
// allocation failure -2006, which becomes the device's lastError too; any
// other exception -2999.
inline int32_t FailureAnswer(DeviceContext& context) {
  try {
    throw;
  } catch (const HXError& e) {
    return e.code ? e.code : GetDeviceError(context);
  } catch (const std::bad_alloc&) {
    context.lastError = HX_ERR_MEMORY;
    return HX_ERR_MEMORY;
  } catch (...) {
    return HX_ERR_UNKNOWN;
  }
}

// The frame around `run(context)`, which answers the export's result: the
// entry and exit lines and the handle's lookup.
//  - a null handle pointer logs "HDevice = 0" and answers -2005;
//  - a handle not in the list, or no driver object (before
//    HXInitializeDriver, after HXTerminateDriver), answers -2019.
template <class Run>
int32_t RunInFrame(const ExportTexts& texts, int32_t* h, Run&& run) {
  // The call's waits for the scanner count from here.
  ScannerWait wait;
  int32_t handle = h ? *h : 0;
  LogExportLine(texts.entry, handle);
  int32_t result = 0;
  if (!h) {
    result = HX_ERR_PARAMETER;
  } else {
    // Counted for the export's run: a re-initialisation on another thread
    // cannot take it away meanwhile.  On the page's own AP thread (a
    // callback calling an export) the context comes uncounted: it lives
    // inside the context's job, which the context ends before it goes.
    std::shared_ptr<DeviceContext> held = UseDeviceContext(handle);
    result = held ? run(*held) : HX_ERR_SCANNER_NOT_FOUND;
  }
  LogExportLine(texts.exit, result);
  return result;
}
}  // namespace detail

// Runs `body(context)` for the handle *h, outside the job's turn.  The body
// throws HXError on failure (detail::FailureAnswer).  The frame never waits
// for a driver-level export (it finds the context under the short list
// lock), so a cancel (HXStopScan control 1) from a callback or a second
// thread runs while HXTerminateDriver, HXInitializeDriver or
// HXInitializeDevice waits for the page it cancels.
template <class Body>
int32_t RunDeviceExport(const ExportTexts& texts, int32_t* h, Body&& body) {
  return detail::RunInFrame(texts, h, [&](DeviceContext& context) -> int32_t {
    try {
      body(context);
    } catch (...) {
      return detail::FailureAnswer(context);
    }
    return 0;
  });
}

// Runs a step of the job's turn and answers its result, as the export frame
// would: `body` is a `[&](DeviceContext& c) REQUIRES(c.jobTurn)` lambda.
// (Called as `body.operator()(context)`: clang's analysis maps the
// lambda's requirement onto the argument only in that form.)
template <class Body>
int32_t RunInJobTurn(DeviceContext& context, Body& body) REQUIRES(context.jobTurn) {
  try {
    body.operator()(context);
  } catch (...) {
    return detail::FailureAnswer(context);
  }
  return 0;
}

// The same step with the export's entry and exit lines, for a driver-level
// export that ends a device's job in the turn it holds (HXTerminateDriver,
// HXInitializeDriver, a failed HXInitializeDevice): the debug log reads as
// it would for the export of that name.
template <class Body>
int32_t RunJobStep(const ExportTexts& texts, int32_t handle, DeviceContext& context, Body&& body)
    REQUIRES(context.jobTurn) {
  detail::LogExportLine(texts.entry, handle);
  const int32_t result = RunInJobTurn(context, body);
  detail::LogExportLine(texts.exit, result);
  return result;
}

// Runs `body` for the handle *h in the device's job turn
// (DeviceContext::jobTurn): on the client's threads after any other
// thread's start or end of the job, within the device's wait from the call
// (else -2000, as for a device another thread holds); on a page's AP
// thread only when the turn is free (else -2000 at once: its holder may be
// waiting for that very page).  `body` is a `[&](DeviceContext& c) REQUIRES(c.jobTurn)` lambda.
template <class Body>
int32_t RunJobExport(const ExportTexts& texts, int32_t* h, Body&& body) {
  return detail::RunInFrame(texts, h, [&](DeviceContext& context) -> int32_t {
    if (!TakeJobTurn(context)) return HX_ERR_DRIVER_BUSY;
    JobTurnHold turn(context, std::adopt_lock);
    return RunInJobTurn(context, body);
  });
}
