// The scan job engine: starts a job (device set-up, window, pipe sizing,
// pipes and threads), opens and winds down its pages, cancels it and ends it.
// The device exports call these on the client's thread, all but the cancel
// in the device's job turn; the job's threads (IoThread.h, DeDuplexThread.h,
// ImageProcessThread.h) exchange data through the pipes only.
#pragma once

#include <cstdint>

#include "DeviceContext.h"
#include "PX480n.h"
#include "platform/wintypes.h"

// Logs the scan parameters the device gets, one "IO.ScanParameter." line a
// field.
void LogParameters(const ScanParameter& parameters);

// Starts the job when none runs: true on success, else false with the
// context's lastError holding the reason.  A failed start leaves threads
// and pipes for EndJob to free.
bool BatchScan(DeviceContext& context) REQUIRES(context.jobTurn);
// Resets the read state for the next page; always true.
bool StartPage(DeviceContext& context) REQUIRES(context.jobTurn);
// Winds the current page down: drains what the client left of it up to the
// IO thread's end-of-job packet and decides whether the job goes on.
bool EndPage(DeviceContext& context) REQUIRES(context.jobTurn);
// Joins the job's threads and frees its pipes; the IO and AP buffers stay
// for the device's next job.  False when the job ended with an error.
bool EndJob(DeviceContext& context) REQUIRES(context.jobTurn);
// Frees the IO and AP buffers kept from the last job, unless a job runs.
void ReleaseJobBuffers(DeviceContext& context) REQUIRES(context.jobTurn);
// Raises the cancel (only while a page runs) and, in paged-start mode,
// wakes the IO thread.
void CancelJob(DeviceContext& context);

// The thread functions; `arg` is the job's DeviceContext.
unsigned WINAPI IoThread(void* arg);
unsigned WINAPI DeDuplexThread(void* arg);

// Splits one interleaved image payload of `size` bytes into its front and
// rear bytes: `chunk` bytes front, then `chunk` bytes rear, and so on; the
// last pair may be shorter (`gapForTail`: the rear piece of a short last
// pair starts after a gap filling the front piece to a whole chunk).  Every
// piece stays inside the payload.  Answers the bytes written to each side.
struct SplitResult {
  uint32_t front = 0;
  uint32_t rear = 0;
};
SplitResult SplitInterleaved(const uint8_t* data, uint32_t size, uint32_t chunk, bool gapForTail, uint8_t* front,
                             uint8_t* rear);

// The padding colour of a side from the first line of its background
// raster: per colour row (`rows` 1 for gray, 3 for colour, one row per
// colour) the mean of its middle half, the first and last quarter skipped.
// False when a row is narrower than 2 pixels or the line is shorter than its
// rows: the caller then takes the colour from the gamma tables.
bool PaddingFromBackground(const uint8_t* line, size_t size, uint32_t width, uint32_t rows, uint8_t out[3]);
