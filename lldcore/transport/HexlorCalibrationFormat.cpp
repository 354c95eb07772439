/*
 * Swaps every multi-byte field of the calibration format in place; single bytes stay, and a second
 * call restores the original order.
 */
#include "HexlorCalibrationFormat.h"

#include "ByteOrder.h"

void CalibrationFormatByteSwap(HexlorCalibrationFormat& format) {
  SwapInPlace(format.PixelPerLine);
  SwapInPlace(format.RShading);
  SwapInPlace(format.GShading);
  SwapInPlace(format.BShading);
  SwapInPlace(format.RDarkShading);
  SwapInPlace(format.GDarkShading);
  SwapInPlace(format.BDarkShading);
  SwapInPlace(format.TrueGrayShadingTarget);
  SwapInPlace(format.TrueGrayDarkShading);
}
