#include "emulator/DeviceDatabase.h"

#include "model/px480n.h"
#include "platform/setupapi.h"
#include "platform/textconv.h"

namespace px::emu {

void InstallDeviceDatabase(BusServer& server) {
  server.SetPlugHook([](const usbbus::DeviceEntry& e, bool arrival) {
    if (!arrival) return;  // an installed device stays installed
    px::ImageDeviceInfo info;
    info.vendorId = e.vendorId;
    info.productId = e.productId;
    info.release = e.release;
    info.serial = Utf8ToWide(e.serial);
    info.devicePath = Utf8ToWide(e.path);
    info.manufacturer = Utf8ToWide(e.manufacturer);
    bool ours = e.vendorId == model::kVendorId && e.productId == model::kProductId;
    info.friendlyName = ours ? model::kFriendlyName : Utf8ToWide(e.product);
    info.model = ours ? model::kModelNameW : Utf8ToWide(e.product);
    // Every device on the emulated bus is installed with this driver's
    // installer values.
    info.providerName = model::kProviderName;
    info.dataSourcePath = model::kDataSourcePath;
    px::InstallImageDevice(info);
  });
}

}  // namespace px::emu
