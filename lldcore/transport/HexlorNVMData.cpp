/*
 * Swaps every multi-byte NVRAM field between host and wire order, with one call serving both
 * directions. Single-byte fields, the texts and the reserved bytes are left alone. Any multi-byte
 * field added to the record must be listed here too, or it stays in wire order.
 */
#include "HexlorNVMData.h"

#include "ByteOrder.h"

void NVRAMByteSwap(HexlorNVMData& nvm) {
  SwapInPlace(nvm.PadScanCount);
  SwapInPlace(nvm.ADFSingleModeScanCount);
  SwapInPlace(nvm.ADFDuplexModeScanCount);
  SwapInPlace(nvm.FlatbedScanCount);
  SwapInPlace(nvm.LeadingEdgeFlatbed);
  SwapInPlace(nvm.SideEdgeFlatbed);
  SwapInPlace(nvm.LeadingEdgeADFFrontPage);
  SwapInPlace(nvm.SideEdgeADFFrontPage);
  SwapInPlace(nvm.LeadingEdgeADFRearPage);
  SwapInPlace(nvm.SideEdgeADFRearPage);
  SwapInPlace(nvm.BornMonth);
  SwapInPlace(nvm.BornDay);
  SwapInPlace(nvm.BornYear);
  SwapInPlace(nvm.FirstScanMonth);
  SwapInPlace(nvm.FirstScanDay);
  SwapInPlace(nvm.FirstScanYear);
  SwapInPlace(nvm.VerticalMagnification);
  SwapInPlace(nvm.HorizontalMagnification);
  SwapInPlace(nvm.PowerSavingTime);
  SwapInPlace(nvm.RollerCount);
  SwapInPlace(nvm.MultifeedCount);
  SwapInPlace(nvm.JamCount);
  SwapInPlace(nvm.PowerOffTime);
}
