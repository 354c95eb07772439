// A second transport kind of the command base.  Nothing in this system binds
// one; the command base refuses to send through it.
#pragma once

#include "CDevice.h"

class CSCSIDevice : public CDevice {};
