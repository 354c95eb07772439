// Everything of the platform layer in one include, for code that reads as if
// written against the Windows headers.  Each part is its own header; this one
// only gathers them.
#pragma once

#include "platform/wintypes.h"
#include "platform/handles.h"
#include "platform/root.h"


// Strings, automation types, registry, profiles, folders, modules, environment.
#if __has_include("platform/textconv.h")
#include "platform/textconv.h"
#endif
#if __has_include("platform/oleauto.h")
#include "platform/oleauto.h"
#endif
#if __has_include("platform/wformat.h")
#include "platform/wformat.h"
#endif
#if __has_include("platform/guid.h")
#include "platform/guid.h"
#endif
#if __has_include("platform/winreg.h")
#include "platform/winreg.h"
#endif
#if __has_include("platform/profile.h")
#include "platform/profile.h"
#endif
#if __has_include("platform/shellfolders.h")
#include "platform/shellfolders.h"
#endif
#if __has_include("platform/module.h")
#include "platform/module.h"
#endif
#if __has_include("platform/environment.h")
#include "platform/environment.h"
#endif
#if __has_include("platform/fsutil.h")
#include "platform/fsutil.h"
#endif
#if __has_include("platform/security.h")
#include "platform/security.h"
#endif
#if __has_include("platform/wcrt.h")
#include "platform/wcrt.h"
#endif

// Threads, named kernel objects, waits, clock, file mappings, processes,
// message queues.
#if __has_include("platform/sync.h")
#include "platform/sync.h"
#endif
#if __has_include("platform/thread.h")
#include "platform/thread.h"
#endif
#if __has_include("platform/clock.h")
#include "platform/clock.h"
#endif
#if __has_include("platform/mapping.h")
#include "platform/mapping.h"
#endif
#if __has_include("platform/globalmem.h")
#include "platform/globalmem.h"
#endif
#if __has_include("platform/process.h")
#include "platform/process.h"
#endif
#if __has_include("platform/message.h")
#include "platform/message.h"
#endif

// Files, the usbscan device, the device database, the USB hub requests.
#if __has_include("platform/fileio.h")
#include "platform/fileio.h"
#endif
#if __has_include("platform/usbscan.h")
#include "platform/usbscan.h"
#endif
#if __has_include("platform/setupapi.h")
#include "platform/setupapi.h"
#endif
#if __has_include("platform/usbioctl.h")
#include "platform/usbioctl.h"
#endif

// COM: activation, class objects, local servers, the ATL-style classes.
#if __has_include("platform/com.h")
#include "platform/com.h"
#endif
// Services, console control handlers, the event log.
#if __has_include("platform/winsvc.h")
#include "platform/winsvc.h"
#endif
#if __has_include("platform/console.h")
#include "platform/console.h"
#endif
#if __has_include("platform/eventlog.h")
#include "platform/eventlog.h"
#endif
