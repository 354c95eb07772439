// The checks a scan request passes before it is stored and before a job
// starts: the parameters against the device's inquiry data and the model,
// and the lamp's warm-up.
#pragma once

#include "PX480n.h"

struct DeviceContext;
class CScanner;

// The text of the first rule the parameters break, or null when they pass.
const char* FindParameterError(const CScanner& model, const ScanParameter& p);
// True when the parameters pass; else logs "Check Scan Parameter error = %s"
// and answers false.
bool CheckScanParameter(const DeviceContext& context, const ScanParameter& p);
// True when the lamp is ready; else false with the context's lastError set
// (-2009 while it warms up).
bool CheckWarmUp(DeviceContext& context);
