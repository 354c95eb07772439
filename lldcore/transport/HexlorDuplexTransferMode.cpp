/*
 * Byte-swaps the page's one multi-byte field, its parameter, into host order.
 */
#include "HexlorDuplexTransferMode.h"

#include "ByteOrder.h"

void DuplexTransferModeFromDevice(HexlorDuplexTransferMode& mode) { SwapInPlace(mode.Parameter); }
