/* The client header is plain C: this file only has to compile. */
#include "PX480n.h"

int HXHeaderCheckSizes(void) {
  return (int)(sizeof(ScanParameter) + sizeof(HWImageProcParam) + sizeof(ImageInfo) + sizeof(NVMData) +
               sizeof(NVMData2) + sizeof(DeviceAbility) + sizeof(HXStatusList));
}
