// The bodies of the information and control exports: the device's ability
// record, status, buttons and sensors, calibration and raw data, pass-through
// commands, tagged settings and gamma tables.  Each throws HXError.
#pragma once

#include <cstdint>

#include "PX480n.h"

struct DeviceContext;
class CScanner;

// Fills the record from the inquiry data; its texts point into `texts`
// (three of 256 bytes each) and to the I/O object's texts.
void BuildDeviceAbility(const CScanner& model, const char* connection, const char* interface, DeviceAbility& a,
                        char (&texts)[3][256]);
uint32_t AbilityCapabilities1(const CScanner& model);
uint32_t AbilityCapabilities2(const CScanner& model);

void DeviceAbilityExport(DeviceContext& c, DeviceAbility** out);
void DeviceStatusExport(DeviceContext& c);
void ReadPushButtonExport(DeviceContext& c, PushButtonData** out);
void SensorStatusExport(DeviceContext& c, int32_t sensor, uint8_t* status);
void SetGammaExport(DeviceContext& c, const char* table, int32_t size, int32_t bits, int32_t filter, int32_t head);
void GeneralOperationExport(DeviceContext& c, uint32_t operation, int32_t tag, int32_t dataType, int32_t count,
                            void* data);
void ScsiCommandExport(DeviceContext& c, const ScsiCommand& command);
void SendRawDataControlExport(DeviceContext& c, const RawDataControl* control);
void SendControlRawDataExport(DeviceContext& c, const CalibrationControl* control, CalibrationResult* result);
void ShadingCalibrationExport(DeviceContext& c, int32_t value);
void ReadFlashRAMInfoExport(DeviceContext& c, FlashRAMInfo* info);
void ReadRawDataExport(DeviceContext& c, void* buffer, int32_t length);
void RequestImageInfoExport(DeviceContext& c, ImageInformation** out);
