/*
 * Swaps the header length and each multi-byte descriptor field between host and wire order. Single
 * bytes, such as HiBytePixelNum, stay untouched.
 */
#include "HexlorWindow.h"

#include "ByteOrder.h"

void WindowToDevice(HexlorWindow& window) {
  HexlorWindowDescriptor& d = window.Desc;
  SwapInPlace(window.Data.Length);
  SwapInPlace(d.XRes);
  SwapInPlace(d.YRes);
  SwapInPlace(d.XStart);
  SwapInPlace(d.YStart);
  SwapInPlace(d.Width);
  SwapInPlace(d.Length);
  SwapInPlace(d.HalftoneNum);
  SwapInPlace(d.BitOrder);
  SwapInPlace(d.wPaperLength);
  SwapInPlace(d.PixelNum);
  SwapInPlace(d.LineNum);
  SwapInPlace(d.RExposure);
  SwapInPlace(d.GExposure);
  SwapInPlace(d.BExposure);
}
