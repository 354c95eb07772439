// Names of the kernel objects the host and lldcore both form from a device's
// identity; one rule each, so both sides always meet on the same object.
#pragma once

#include <string>

// The host's device-present event: "Global\ZYN_" + the upper-cased device
// interface path from "VID_" up to the '#' before the image class GUID, with
// every '&' replaced by '_', + "_ON".  Empty when the path has no "VID_" or
// no image class GUID after it.
std::wstring DevicePresentEventName(const std::wstring& devicePath);

// lldcore's wake-up event: "Global\PX480nLLD_WakeupTransaction" + the
// friendly name with its first '#' removed.
std::wstring WakeupEventName(const std::wstring& friendlyName);
