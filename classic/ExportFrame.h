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
}  // namespace detail

// Whether an export takes its device's job turn (DeviceContext::jobTurn).
enum class JobTurn { kNone, kTake };

// The device's job turn (DeviceContext::jobTurn): waited for on the
// client's threads; on a page's AP thread only tried, as its holder may be
// waiting for that very page (not owned: the caller answers -2000).
inline std::unique_lock<px::RecursiveMutex> TakeJobTurn(DeviceContext& context) {
  if (OnApReadThread()) return std::unique_lock(context.jobTurn, std::try_to_lock);
  return std::unique_lock(context.jobTurn);
}

// Runs `body(context)` for the handle *h.  The body throws HXError on
// failure; code 0 there takes the device's own error (GetDeviceError).  The
// frame never waits for a driver-level export (it finds the context under
// the short list lock), so a cancel (HXStopScan control 1) from a callback
// or a second thread runs while HXTerminateDriver, HXInitializeDriver or
// HXInitializeDevice waits for the page it cancels.  With JobTurn::kTake the
// body runs in the device's job turn: on the client's threads after any
// other thread's start or end of the job, on a page's AP thread only when
// the turn is free (else -2000 at once: its holder may be waiting for that
// very page).
//  - a null handle pointer logs "HDevice = 0" and answers -2005;
//  - a handle not in the list, or no driver object (before
//    HXInitializeDriver, after HXTerminateDriver), answers -2019;
//  - an allocation failure answers -2006 and becomes the device's lastError;
//  - any other exception answers -2999.
template <class Body>
int32_t RunDeviceExport(const ExportTexts& texts, int32_t* h, Body&& body, JobTurn jobTurn = JobTurn::kNone) {
  int32_t handle = h ? *h : 0;
  detail::LogExportLine(texts.entry, handle);
  int32_t result = 0;
  if (!h) {
    result = HX_ERR_PARAMETER;
  } else {
    // Counted for the export's run: a re-initialisation on another thread
    // cannot take it away meanwhile.  On the page's own AP thread (a
    // callback calling an export) the context comes uncounted: it lives
    // inside the context's job, which the context ends before it goes.
    std::shared_ptr<DeviceContext> held = UseDeviceContext(handle);
    DeviceContext* context = held.get();
    if (!context) {
      result = HX_ERR_SCANNER_NOT_FOUND;
    } else {
      std::unique_lock<px::RecursiveMutex> turn;
      if (jobTurn == JobTurn::kTake) {
        turn = TakeJobTurn(*context);
        if (!turn) result = HX_ERR_DRIVER_BUSY;
      }
      if (result == 0) {
        try {
          body(*context);
        } catch (const HXError& e) {
          result = e.code ? e.code : GetDeviceError(*context);
        } catch (const std::bad_alloc&) {
          result = HX_ERR_MEMORY;
          context->lastError = HX_ERR_MEMORY;
        } catch (...) {
          result = HX_ERR_UNKNOWN;
        }
      }
    }
  }
  detail::LogExportLine(texts.exit, result);
  return result;
}
