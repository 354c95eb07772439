// The image-processing thread of a scan job.  It sits between the IO side
// and the client side of the pipes: it reads packets from its input pipes,
// runs image packets through the job's pipelines and writes the results,
// and every other packet unchanged, to its output pipes.  For a device that
// delivers JPEG it also builds each page's JPEG file and, where the page
// needs processing, decodes it with Pixmend, processes it and encodes it
// again.  It ends at the end-of-job packet that finishes the job, or when
// its pipes are closed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "DeviceJobState.h"
#include "platform/wintypes.h"

// The thread function; `arg` is the job's DeviceJobState.
unsigned WINAPI ImageProcesingThread(void* arg);

// Fills `size` bytes with the job's background for the request's mode and
// depth; bytes after the last whole group stay as they are.
void FillBackground(uint8_t* data, size_t size, const DeviceJobState& job);
