// The result document: the one line of XML in which lldcore reports the
// outcome of every Control and Read call.
#pragma once

#include <string>

#include "lldcore/LLDError.h"

class CZYNBaseLLD;

// "<Result><ErrorCode>%d</ErrorCode><Description>...</Description></Result>".
// The description comes from the LLD error table, else from the driver object
// that took part in the call (device error texts), else "Unknown Error Code".
std::wstring GetLastErrorXml(CZYNBaseLLD* driver, LLDError code);
