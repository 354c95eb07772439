// The scanner's USB serial number, read from the hub its port is on: a walk
// over the host controllers "\\.\HCD0" to "\\.\HCD9" and their hubs with
// the hub requests, never through the scanner's own driver.
#pragma once

#include <string>

#include "HALHostStartUp.h"
#include "platform/wintypes.h"

// The serial-number string of the device with these ids whose driver key
// (letter case aside) is `driverKey`; empty when none is found.  Each search
// keeps its own state, so searches may run side by side.
std::wstring GetUsbSerialNumber(USHORT vendorId, USHORT productId, const std::wstring& driverKey);

// On the arrival of this copy's scanner: the ids from the symbolic name,
// the driver key from the class subkey path, and `SerialNumber` written
// only when a serial was found and differs from the stored one.  True when
// it wrote.
bool UpdateSerialNumber(const HALStartUpIdentity& id);
