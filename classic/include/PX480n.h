/* PX480n: the classic C interface of the PX480n scanner driver.
 *
 * A client loads libPX480n.so (LoadLibraryW(L"PX480n.dll") finds it) or links
 * it, and calls the 37 functions below.  Every function answers a signed
 * 32-bit result: HX_OK (0) for success, one of the negative HX_ERR_ codes
 * otherwise.  The device handle (1 to 127) is handed out by
 * HXInitializeDevice; every device function takes a pointer to the client's
 * handle variable.  The first argument of every function except
 * HXInitializeDriver, HXStartScan and HXStartRead is reserved.
 *
 * Calling order: HXInitializeDriver once per process (again to look for
 * scanners anew); HXGetDeviceList; HXInitializeDevice with a target id;
 * settings and queries; per job HXStartJob, per page HXStartScan (or
 * HXStartRead) and HXStopScan (or HXStopRead), then HXStopJob;
 * HXTerminateDevice; HXTerminateDriver.  Device functions called before
 * HXInitializeDriver or after HXTerminateDriver answer
 * HX_ERR_SCANNER_NOT_FOUND.
 *
 * Threads: the threads of a process take turns at a device.  A call that
 * finds the device's commands, or the start or end of its job, held by
 * another thread's call waits for it, up to 10 s from the call for the
 * device, however many threads wait ahead of it (then HX_ERR_DRIVER_BUSY,
 * as for a device another process holds).  A page is ended once: a second
 * HXStopScan control 0 or HXStopRead, on any thread, answers HX_OK and
 * changes nothing, as between jobs.  A second HXInitializeDevice of an open
 * device resets it and answers HX_OK whatever the reset meets.  While a job
 * runs the job holds the device: calls that need its commands answer
 * HX_ERR_DRIVER_BUSY at once (HXDeviceStatus answers HX_ERR_SCANNER_BUSY).
 * HXStopScan with control 1 (cancel) may come from any thread at any time.
 * A call that is refused changes nothing.
 *
 * Records are packed (1-byte alignment) and little-endian.  This driver is
 * built for 64-bit clients:
 *  - records without pointers keep their historic layouts byte for byte
 *    (ScanParameter 116 bytes, HWImageProcParam 132, ImageInfo 36, NVMData
 *    132 or 262, FlashRAMInfo 44, PushButtonData 20, ...);
 *  - records that carry pointers (DeviceListHeader, DeviceListEntry,
 *    DeviceAbility, ScsiCommand) keep their field order with 8-byte
 *    pointers, and the size fields they carry give their real size here
 *    (a pointer in a packed record may sit unaligned: read it by value,
 *    never through a reference or a pointer to the member);
 *  - the callback's client data and the first argument of HXStartScan and
 *    HXStartRead are pointer-sized, so a client can pass a pointer.
 * Records the driver returns belong to the driver and stay valid until the
 * same thread's next call of the function that returned them (the device
 * list also until HXTerminateDriver, the device's records until the driver
 * looks for scanners anew); another thread's calls never change or free
 * them.  The client never frees them.  Records the
 * client gives begin with a 16-bit version (200) and a 16-bit size.
 */
#ifndef PX480N_CLASSIC_H
#define PX480N_CLASSIC_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define HX_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
extern "C" {
#else
#define HX_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif

#if defined(_WIN32)
#define HXAPI __stdcall
#define HXEXPORT
#else
#define HXAPI
#define HXEXPORT __attribute__((visibility("default")))
#endif

/* ---- Result codes ------------------------------------------------------ */
enum HXResult {
  HX_OK = 0,
  HX_ERR_DRIVER_BUSY = -2000,        /* device used by another process or thread */
  HX_ERR_SCANNER_BUSY = -2001,
  HX_ERR_HANDSHAKE_TIMEOUT = -2003,
  HX_ERR_PARAMETER = -2005,          /* bad argument, record version or tag; unsupported */
  HX_ERR_MEMORY = -2006,
  HX_ERR_SCANNER_LOCKED = -2008,
  HX_ERR_WARMING_UP = -2009,
  HX_ERR_READ_ABORTED = -2010,
  HX_ERR_PAPER_JAM = -2013,
  HX_ERR_ADF_COVER_OPEN = -2014,
  HX_ERR_NO_PAPER = -2015,
  HX_ERR_SCANNER_NOT_FOUND = -2019,
  HX_ERR_HOME_POSITION = -2021,      /* back to home position failed */
  HX_ERR_END_OF_PAGE = -2022,
  HX_ERR_SYSTEM = -2023,             /* I/O failure, event or thread not created */
  HX_ERR_NVRAM_WRITE = -2024,
  HX_ERR_SKEW = -2033,
  HX_ERR_CONDITION_1505 = -2036,
  HX_ERR_END_OF_FILE = -2038,
  HX_ERR_CONDITION_8021 = -2039,
  HX_ERR_CONDITION_8023 = -2040,
  HX_ERR_UNKNOWN = -2999,
  HX_ERR_FB_HOME_SENSOR = -3001,
  HX_ERR_FB_DRAM = -3003,
  HX_ERR_ADF_DRAM = -3004,
  HX_ERR_FB_LAMP = -3005,
  HX_ERR_ADF_LAMP = -3006,
  HX_ERR_CONDITION_6003 = -3010,
  HX_ERR_MULTIFEED = -3101,
  HX_ERR_CONDITION_801D = -3211,
  HX_ERR_EOP_MULTIFEED = -60000,     /* end of page with multiple feed */
  HX_ERR_START_OF_PAGE = -64001,
  HX_ERR_MULTI_START_END_OF_PAGE = -64002,
  HX_ERR_MULTI_END_OF_PAGE = -64003
};

/* Version of the records the client gives. */
#define HX_RECORD_VERSION 200

/* Results of a ReadCallback. */
#define HX_CALLBACK_CONTINUE 0
#define HX_CALLBACK_STOP_PAGE 1
#define HX_CALLBACK_CANCEL_JOB 2

#pragma pack(push, 1)

/* ---- Device list (HXGetDeviceList) -------------------------------------- */
typedef struct DeviceListEntry {
  char* DeviceName;   /* the target id for HXInitializeDevice */
  char* VendorName;
  char* ModelName;
  char* SerialNumber;
  char* Interface;    /* "usb", "scsi", "dualusb", "tcpip", "virtual" or "???" */
  uint32_t VID;
  uint32_t PID;
  char* Address;      /* always NULL */
  struct DeviceListEntry* Next;
} DeviceListEntry;
HX_STATIC_ASSERT(sizeof(DeviceListEntry) == 64, "DeviceListEntry");
HX_STATIC_ASSERT(offsetof(DeviceListEntry, VID) == 40, "DeviceListEntry.VID");
HX_STATIC_ASSERT(offsetof(DeviceListEntry, Next) == 56, "DeviceListEntry.Next");

typedef struct DeviceListHeader {
  uint16_t Reserved;
  DeviceListEntry* First;
} DeviceListHeader;
HX_STATIC_ASSERT(sizeof(DeviceListHeader) == 10, "DeviceListHeader");

/* ---- Scan records -------------------------------------------------------- */
typedef struct ScanParameter {
  uint16_t Version;
  uint16_t Size;
  uint16_t BaseRes;
  uint8_t Reserved6[2];
  uint32_t Left;
  uint32_t Top;
  uint32_t Width;
  uint32_t Length;
  uint16_t XRes;
  uint16_t YRes;
  uint32_t PixelNum;
  uint32_t LineNum;
  uint32_t BytesPerLine;
  uint32_t ScanMode;
  uint16_t ScanMethod;
  uint16_t Compression;
  uint8_t BitsPerPixel;
  uint8_t SpeedMode;
  int8_t Contrast;
  int8_t Brightness;
  uint8_t DitherIndex;
  uint8_t Highlight;
  uint8_t Shadow;
  uint8_t ColorFilter;
  uint8_t Invert;
  uint16_t CtrlMode;
  uint8_t CacheMode;
  uint32_t CacheSize;
  uint32_t JobPages;
  uint32_t DetectFeedLength;
  uint8_t byBackgroundLines;
  uint8_t Threshold;
  uint16_t TuneScanLengthBottom;
  uint16_t TuneScanLengthTop;
  uint16_t TuneScanLengthLeft;
  uint16_t TuneScanLengthRight;
  uint8_t Reserved82[14];
  uint32_t ExtParam0;
  uint32_t ExtParam1;
  uint32_t ExtParam2;
  uint32_t ExtParam3;
  uint32_t ExtParam4;
} ScanParameter;
HX_STATIC_ASSERT(sizeof(ScanParameter) == 116, "ScanParameter");
HX_STATIC_ASSERT(offsetof(ScanParameter, Left) == 8, "ScanParameter.Left");
HX_STATIC_ASSERT(offsetof(ScanParameter, XRes) == 24, "ScanParameter.XRes");
HX_STATIC_ASSERT(offsetof(ScanParameter, ScanMode) == 40, "ScanParameter.ScanMode");
HX_STATIC_ASSERT(offsetof(ScanParameter, BitsPerPixel) == 48, "ScanParameter.BitsPerPixel");
HX_STATIC_ASSERT(offsetof(ScanParameter, CtrlMode) == 57, "ScanParameter.CtrlMode");
HX_STATIC_ASSERT(offsetof(ScanParameter, CacheMode) == 59, "ScanParameter.CacheMode");
HX_STATIC_ASSERT(offsetof(ScanParameter, CacheSize) == 60, "ScanParameter.CacheSize");
HX_STATIC_ASSERT(offsetof(ScanParameter, byBackgroundLines) == 72, "ScanParameter.byBackgroundLines");
HX_STATIC_ASSERT(offsetof(ScanParameter, TuneScanLengthRight) == 80, "ScanParameter.TuneScanLengthRight");
HX_STATIC_ASSERT(offsetof(ScanParameter, ExtParam0) == 96, "ScanParameter.ExtParam0");
HX_STATIC_ASSERT(offsetof(ScanParameter, ExtParam4) == 112, "ScanParameter.ExtParam4");

/* A crop margin: bit 7 set means negative, bits 0 to 6 the amount. */
typedef struct HXSignedMargin {
  uint8_t Value;
  uint8_t Reserved;
} HXSignedMargin;

typedef struct HWImageProcParam {
  uint16_t Version;
  uint16_t Size;
  uint8_t AutoColor;
  uint8_t BlurLevel;
  uint8_t SharpenLevel;
  uint8_t RemoveBG;
  uint8_t BlankDetect;
  uint8_t Hori_MagSwitch;
  uint8_t Ver_MagSwitch;
  uint8_t WatermarkSwitch;
  uint8_t ImageMode;
  uint8_t AutoOrientation;
  uint8_t CropDeskew;
  HXSignedMargin CropDeskewMarginBottom;
  HXSignedMargin CropDeskewMarginRight;
  HXSignedMargin CropDeskewMarginTop;
  HXSignedMargin CropDeskewMarginLeft;
  uint8_t Rotate;
  uint32_t ImageWidthResize;
  uint32_t ImageHeightResize;
  uint8_t CropBgPaddingR;
  uint8_t CropBgPaddingG;
  uint8_t CropBgPaddingB;
  uint8_t Reserved35[97];
} HWImageProcParam;
HX_STATIC_ASSERT(sizeof(HWImageProcParam) == 132, "HWImageProcParam");
HX_STATIC_ASSERT(offsetof(HWImageProcParam, AutoColor) == 4, "HWImageProcParam.AutoColor");
HX_STATIC_ASSERT(offsetof(HWImageProcParam, CropDeskew) == 14, "HWImageProcParam.CropDeskew");
HX_STATIC_ASSERT(offsetof(HWImageProcParam, CropDeskewMarginBottom) == 15, "HWImageProcParam.MarginBottom");
HX_STATIC_ASSERT(offsetof(HWImageProcParam, CropDeskewMarginLeft) == 21, "HWImageProcParam.MarginLeft");
HX_STATIC_ASSERT(offsetof(HWImageProcParam, Rotate) == 23, "HWImageProcParam.Rotate");
HX_STATIC_ASSERT(offsetof(HWImageProcParam, ImageWidthResize) == 24, "HWImageProcParam.ImageWidthResize");
HX_STATIC_ASSERT(offsetof(HWImageProcParam, ImageHeightResize) == 28, "HWImageProcParam.ImageHeightResize");
HX_STATIC_ASSERT(offsetof(HWImageProcParam, CropBgPaddingR) == 32, "HWImageProcParam.CropBgPaddingR");
HX_STATIC_ASSERT(offsetof(HWImageProcParam, CropBgPaddingB) == 34, "HWImageProcParam.CropBgPaddingB");

typedef struct ImageInfo {
  uint16_t Version;
  uint16_t Size;
  uint32_t ImageMode;
  uint32_t ImageWidth;
  uint32_t ImageHeight;
  uint8_t BitsPerPixel;
  uint8_t Reserved17[19];
} ImageInfo;
HX_STATIC_ASSERT(sizeof(ImageInfo) == 36, "ImageInfo");
HX_STATIC_ASSERT(offsetof(ImageInfo, ImageMode) == 4, "ImageInfo.ImageMode");
HX_STATIC_ASSERT(offsetof(ImageInfo, BitsPerPixel) == 16, "ImageInfo.BitsPerPixel");

/* What the driver tells about the page being read. */
typedef struct ImageInformation {
  uint16_t Version;
  uint16_t Size;
  uint32_t Width;
  uint32_t Height;
  uint32_t ImageSize;
  uint32_t BytesPerLine;
  uint32_t ScanMode;
  uint16_t JPEGDRI;
  uint8_t Reserved26[38];
} ImageInformation;
HX_STATIC_ASSERT(sizeof(ImageInformation) == 64, "ImageInformation");
HX_STATIC_ASSERT(offsetof(ImageInformation, ScanMode) == 20, "ImageInformation.ScanMode");
HX_STATIC_ASSERT(offsetof(ImageInformation, JPEGDRI) == 24, "ImageInformation.JPEGDRI");

/* The status list handed to the ReadCallback: up to six codes, 0 unused. */
typedef struct HXStatusList {
  uint16_t Version;
  uint16_t Size;
  uint32_t Reserved4;
  int32_t Codes[6];
  uint8_t Reserved32[16];
} HXStatusList;
HX_STATIC_ASSERT(sizeof(HXStatusList) == 48, "HXStatusList");
HX_STATIC_ASSERT(offsetof(HXStatusList, Codes) == 8, "HXStatusList.Codes");

/* ---- NVM records (HXReadNVMData, HXWriteNVMData, HXInitializeNVM) -------- */
/* Format 1 (Version 100). */
typedef struct NVMData {
  uint16_t CtrlID;
  uint8_t Version;
  uint8_t Size;
  uint32_t PadScanCount;
  uint32_t ADFSingleModeScanCount;
  uint32_t ADFDuplexModeScanCount;
  uint32_t FlatbedScanCount;
  int16_t LeadingEdgeFletbed;
  int16_t SideEdgeFletbed;
  int16_t LeadingEgdeADFFrontPage;
  int16_t SideEdgeADFFrontPage;
  int16_t LeadingEdgeADFRearPage;
  int16_t SideEdgeADFRearPage;
  uint16_t BornMonth;
  uint16_t BornDay;
  uint16_t BornYear;
  uint16_t FirstScanMonth;
  uint16_t FirstScanDay;
  uint16_t FirstScanYear;
  uint16_t VerticalMagnification;
  uint16_t HorizontalMagnification;
  uint8_t CCDType;
  uint8_t ScanSpeed;
  char SN[24];
  uint16_t PowerSavingTime;
  uint8_t Reserved76;
  uint32_t RollerCount;
  uint32_t MultifeedCount;
  uint32_t JamCount;
  uint8_t Reserved89;
  char IdentifyInfo[16];
  char FormalName[16];
  uint8_t byte122;
  uint8_t PreFeed;
  uint8_t PreFeedTime;
  uint8_t FunctionIndex;
  uint16_t PowerOffTime;
  uint32_t PowerOnTime;
} NVMData;
HX_STATIC_ASSERT(sizeof(NVMData) == 132, "NVMData");
HX_STATIC_ASSERT(offsetof(NVMData, LeadingEdgeFletbed) == 20, "NVMData.LeadingEdgeFletbed");
HX_STATIC_ASSERT(offsetof(NVMData, BornMonth) == 32, "NVMData.BornMonth");
HX_STATIC_ASSERT(offsetof(NVMData, CCDType) == 48, "NVMData.CCDType");
HX_STATIC_ASSERT(offsetof(NVMData, SN) == 50, "NVMData.SN");
HX_STATIC_ASSERT(offsetof(NVMData, PowerSavingTime) == 74, "NVMData.PowerSavingTime");
HX_STATIC_ASSERT(offsetof(NVMData, RollerCount) == 77, "NVMData.RollerCount");
HX_STATIC_ASSERT(offsetof(NVMData, IdentifyInfo) == 90, "NVMData.IdentifyInfo");
HX_STATIC_ASSERT(offsetof(NVMData, FormalName) == 106, "NVMData.FormalName");
HX_STATIC_ASSERT(offsetof(NVMData, byte122) == 122, "NVMData.byte122");
HX_STATIC_ASSERT(offsetof(NVMData, PowerOffTime) == 126, "NVMData.PowerOffTime");
HX_STATIC_ASSERT(offsetof(NVMData, PowerOnTime) == 128, "NVMData.PowerOnTime");

/* Format 2 (Version 200): Size is 16 bits, two more counters follow. */
typedef struct NVMData2 {
  uint16_t CtrlID;
  uint8_t Version;
  uint16_t Size;
  uint32_t PadScanCount;
  uint32_t ADFSingleModeScanCount;
  uint32_t ADFDuplexModeScanCount;
  uint32_t FlatbedScanCount;
  int16_t LeadingEdgeFletbed;
  int16_t SideEdgeFletbed;
  int16_t LeadingEgdeADFFrontPage;
  int16_t SideEdgeADFFrontPage;
  int16_t LeadingEdgeADFRearPage;
  int16_t SideEdgeADFRearPage;
  uint16_t BornMonth;
  uint16_t BornDay;
  uint16_t BornYear;
  uint16_t FirstScanMonth;
  uint16_t FirstScanDay;
  uint16_t FirstScanYear;
  uint16_t VerticalMagnification;
  uint16_t HorizontalMagnification;
  uint8_t CCDType;
  uint8_t ScanSpeed;
  char SN[24];
  uint16_t PowerSavingTime;
  uint8_t Reserved77;
  uint32_t RollerCount;
  uint32_t MultifeedCount;
  uint32_t JamCount;
  uint8_t Reserved90;
  char IdentifyInfo[16];
  char FormalName[16];
  uint8_t byte122;
  uint8_t PreFeed;
  uint8_t PreFeedTime;
  uint8_t FunctionIndex;
  uint16_t PowerOffTime;
  uint32_t PowerOnTime;
  uint32_t ReverseRollerCount;
  uint32_t PickupRollerCount;
  uint8_t Reserved141[121];
} NVMData2;
HX_STATIC_ASSERT(sizeof(NVMData2) == 262, "NVMData2");
HX_STATIC_ASSERT(offsetof(NVMData2, PadScanCount) == 5, "NVMData2.PadScanCount");
HX_STATIC_ASSERT(offsetof(NVMData2, LeadingEdgeFletbed) == 21, "NVMData2.LeadingEdgeFletbed");
HX_STATIC_ASSERT(offsetof(NVMData2, BornMonth) == 33, "NVMData2.BornMonth");
HX_STATIC_ASSERT(offsetof(NVMData2, VerticalMagnification) == 45, "NVMData2.VerticalMagnification");
HX_STATIC_ASSERT(offsetof(NVMData2, SN) == 51, "NVMData2.SN");
HX_STATIC_ASSERT(offsetof(NVMData2, RollerCount) == 78, "NVMData2.RollerCount");
HX_STATIC_ASSERT(offsetof(NVMData2, IdentifyInfo) == 91, "NVMData2.IdentifyInfo");
HX_STATIC_ASSERT(offsetof(NVMData2, byte122) == 123, "NVMData2.byte122");
HX_STATIC_ASSERT(offsetof(NVMData2, PowerOffTime) == 127, "NVMData2.PowerOffTime");
HX_STATIC_ASSERT(offsetof(NVMData2, PowerOnTime) == 129, "NVMData2.PowerOnTime");
HX_STATIC_ASSERT(offsetof(NVMData2, ReverseRollerCount) == 133, "NVMData2.ReverseRollerCount");
HX_STATIC_ASSERT(offsetof(NVMData2, PickupRollerCount) == 137, "NVMData2.PickupRollerCount");

typedef struct NVMInitData {
  uint16_t Version;
  uint16_t Size;
  char SN[24];
  uint8_t Reserved28[19];
  uint8_t CCDType;
  uint8_t Reserved48[6];
  uint8_t FunctionIndex;
} NVMInitData;
HX_STATIC_ASSERT(sizeof(NVMInitData) == 55, "NVMInitData");
HX_STATIC_ASSERT(offsetof(NVMInitData, SN) == 4, "NVMInitData.SN");
HX_STATIC_ASSERT(offsetof(NVMInitData, CCDType) == 47, "NVMInitData.CCDType");
HX_STATIC_ASSERT(offsetof(NVMInitData, FunctionIndex) == 54, "NVMInitData.FunctionIndex");

/* ---- Device information and control records ------------------------------ */
typedef struct DeviceAbility {
  uint16_t Version;
  uint16_t Size;               /* sizeof(DeviceAbility) */
  char* Texts[3];              /* vendor, product and revision texts of the scanner */
  char* ConnectionStatus;
  char* Interface;
  uint16_t Inquiry16;
  uint32_t Inquiry24[6];
  uint16_t Inquiry36[6];
  uint8_t Reserved62[2];
  uint8_t Inquiry48Byte;
  uint8_t Reserved65[3];
  uint32_t Inquiry51;
  uint32_t Inquiry54;
  uint32_t Inquiry56;
  uint16_t Inquiry58;
  uint16_t Inquiry60;
  uint16_t Inquiry62;
  uint8_t Inquiry64Byte;
  uint8_t List1Count;
  uint8_t List1[8];
  uint8_t List2Count;
  uint8_t List2[8];
  uint8_t Inquiry70[6];
  uint8_t Inquiry76;
  uint8_t Inquiry77;
  uint8_t Reserved113[2];
  uint8_t Inquiry93;
  uint16_t Inquiry94;
  uint8_t Inquiry103[9];
  uint8_t Reserved127[11];
  uint32_t Capability1;
  uint32_t Capability2;
  uint32_t Capability3;
  uint8_t Reserved150[72];
} DeviceAbility;
/* 222 bytes with 4-byte pointers: the five pointers add 20 bytes here. */
HX_STATIC_ASSERT(sizeof(DeviceAbility) == 222 + 5 * (sizeof(void*) - 4), "DeviceAbility");
HX_STATIC_ASSERT(offsetof(DeviceAbility, Inquiry16) == 24 + 5 * (sizeof(void*) - 4), "DeviceAbility.Inquiry16");
HX_STATIC_ASSERT(offsetof(DeviceAbility, Inquiry48Byte) == 64 + 5 * (sizeof(void*) - 4), "DeviceAbility.Inquiry48Byte");
HX_STATIC_ASSERT(offsetof(DeviceAbility, Inquiry64Byte) == 86 + 5 * (sizeof(void*) - 4), "DeviceAbility.Inquiry64Byte");
HX_STATIC_ASSERT(offsetof(DeviceAbility, List2Count) == 96 + 5 * (sizeof(void*) - 4), "DeviceAbility.List2Count");
HX_STATIC_ASSERT(offsetof(DeviceAbility, Inquiry93) == 115 + 5 * (sizeof(void*) - 4), "DeviceAbility.Inquiry93");
HX_STATIC_ASSERT(offsetof(DeviceAbility, Inquiry103) == 118 + 5 * (sizeof(void*) - 4), "DeviceAbility.Inquiry103");
HX_STATIC_ASSERT(offsetof(DeviceAbility, Capability1) == 138 + 5 * (sizeof(void*) - 4), "DeviceAbility.Capability1");
HX_STATIC_ASSERT(offsetof(DeviceAbility, Capability3) == 146 + 5 * (sizeof(void*) - 4), "DeviceAbility.Capability3");

typedef struct PushButtonData {
  uint16_t Version;
  uint16_t Size;
  uint8_t Report[8];     /* the scanner's interrupt report */
  uint8_t Reserved[8];
} PushButtonData;
HX_STATIC_ASSERT(sizeof(PushButtonData) == 20, "PushButtonData");

typedef struct RawDataControl {
  uint16_t Version;
  uint16_t Size;
  uint16_t Value4;
  uint8_t Bytes6[6];
  uint8_t Reserved12[8];
  uint8_t ColorMode;
  uint8_t Byte21;
  uint8_t Reserved22[14];
} RawDataControl;
HX_STATIC_ASSERT(sizeof(RawDataControl) == 36, "RawDataControl");
HX_STATIC_ASSERT(offsetof(RawDataControl, ColorMode) == 20, "RawDataControl.ColorMode");

typedef struct CalibrationControl {
  uint16_t Version;
  uint16_t Size;
  uint16_t Value4;
  uint8_t Bytes6[14];
} CalibrationControl;
HX_STATIC_ASSERT(sizeof(CalibrationControl) == 20, "CalibrationControl");

typedef struct CalibrationResult {
  uint16_t Version;
  uint16_t Size;
  uint16_t Values[5];
  uint8_t Reserved14[22];
} CalibrationResult;
HX_STATIC_ASSERT(sizeof(CalibrationResult) == 36, "CalibrationResult");

typedef struct FlashRAMInfo {
  uint16_t Version;
  uint16_t Size;
  uint8_t Byte4;
  uint8_t Byte5;
  uint8_t Reserved6[4];
  uint32_t Signature;      /* 0x00AABBCC */
  uint32_t DataLength;
  uint8_t Reserved18[26];
} FlashRAMInfo;
HX_STATIC_ASSERT(sizeof(FlashRAMInfo) == 44, "FlashRAMInfo");
HX_STATIC_ASSERT(offsetof(FlashRAMInfo, Signature) == 10, "FlashRAMInfo.Signature");
HX_STATIC_ASSERT(offsetof(FlashRAMInfo, DataLength) == 14, "FlashRAMInfo.DataLength");

/* I/O types of ScsiCommand: 2 control out, 3 bulk in, 4 bulk out. */
typedef struct ScsiCommand {
  void* Cmd;
  uint8_t CmdSize;
  uint32_t CmdIoType;
  void* Data;
  uint32_t DataSize;
  uint32_t DataIoType;
  void* Status;
  uint32_t StatusSize;
  uint32_t StatusIoType;
} ScsiCommand;
HX_STATIC_ASSERT(sizeof(ScsiCommand) == 33 + 3 * (sizeof(void*) - 4), "ScsiCommand");

#pragma pack(pop)

/* ---- The read callback --------------------------------------------------- */
/* Called by the driver's read thread for each block of image data and for
 * each error (buffer NULL).  lines and pixels are -1 where the read gives no
 * count.  Answer HX_CALLBACK_CONTINUE, HX_CALLBACK_STOP_PAGE or
 * HX_CALLBACK_CANCEL_JOB.  The callback may call the driver, but never
 * waits inside it for a call that waits for this page.  So, from the
 * callback, and changing nothing:
 *  - HXStopScan with control 0 answers HX_ERR_PARAMETER;
 *  - HXInitializeDriver, HXTerminateDriver, HXStopJob, HXResetDevice and
 *    HXInitializeDevice of the page's device, the calls that need the
 *    device's commands (the job holds the device), and any call another
 *    thread's start or end of a job or of the driver holds up, answer
 *    HX_ERR_DRIVER_BUSY at once;
 *  - so do HXStopScan with control 0, HXStopRead, HXStopJob, HXResetDevice
 *    and HXInitializeDevice of another device whose page is still being
 *    read: its callback may be waiting for this page in turn;
 *  - HXGetDeviceList, when another thread holds the driver, answers HX_OK
 *    with the last list it handed out. */
typedef int32_t(HXAPI* ReadCallback)(uintptr_t clientData, int32_t* hDevice, void* buffer, uint32_t size,
                                     int32_t lines, int32_t pixels, const HXStatusList* status);

/* ---- The 37 functions ---------------------------------------------------- */
HXEXPORT int32_t HXAPI HXInitializeDriver(uint32_t ctrlId);
HXEXPORT int32_t HXAPI HXTerminateDriver(int32_t reserved);
HXEXPORT int32_t HXAPI HXGetDeviceList(int32_t reserved, DeviceListHeader** list, int32_t* count);
HXEXPORT int32_t HXAPI HXInitializeDevice(int32_t reserved, const char* targetId, int32_t* hDevice);
HXEXPORT int32_t HXAPI HXTerminateDevice(int32_t reserved, int32_t* hDevice);
HXEXPORT int32_t HXAPI HXResetDevice(int32_t reserved, int32_t* hDevice, int32_t reserved2);
HXEXPORT int32_t HXAPI HXGetDeviceAbility(int32_t reserved, int32_t* hDevice, DeviceAbility** ability);
HXEXPORT int32_t HXAPI HXDeviceStatus(int32_t reserved, int32_t* hDevice);
HXEXPORT int32_t HXAPI HXReadPushButton(int32_t reserved, int32_t* hDevice, PushButtonData** buttons);
HXEXPORT int32_t HXAPI HXSendRawDataControl(int32_t reserved, int32_t* hDevice, const RawDataControl* control);
HXEXPORT int32_t HXAPI HXShadingCalibration(int32_t reserved, int32_t* hDevice, int32_t value);
HXEXPORT int32_t HXAPI HXReadFlashRAMInfo(int32_t reserved, int32_t* hDevice, FlashRAMInfo* info);
HXEXPORT int32_t HXAPI HXReadFlashRAMData(int32_t reserved, int32_t* hDevice, void* buffer, int32_t length,
                                 int32_t reserved2);
HXEXPORT int32_t HXAPI HXSCSICommand(int32_t reserved, int32_t* hDevice, ScsiCommand command);
HXEXPORT int32_t HXAPI HXGeneralOperation(int32_t reserved, int32_t* hDevice, uint32_t operation, int32_t tag,
                                 int32_t dataType, int32_t count, void* data);
HXEXPORT int32_t HXAPI HXSendControlRawData(int32_t reserved, int32_t* hDevice, const CalibrationControl* control,
                                   CalibrationResult* result);
HXEXPORT int32_t HXAPI HXReadRawData(int32_t reserved, int32_t* hDevice, void* buffer, int32_t length);
HXEXPORT int32_t HXAPI HXReadNVMData(int32_t reserved, int32_t* hDevice, void** nvm, uint32_t tag, int32_t reserved2);
HXEXPORT int32_t HXAPI HXWriteNVMData(int32_t reserved, int32_t* hDevice, uint32_t tag, int32_t type, void* data,
                             int32_t writeToDevice);
HXEXPORT int32_t HXAPI HXTestNVM(int32_t reserved, int32_t* hDevice);
HXEXPORT int32_t HXAPI HXInitializeNVM(int32_t reserved, int32_t* hDevice, const NVMInitData* init);
HXEXPORT int32_t HXAPI HXSetGamma(int32_t reserved, int32_t* hDevice, const char* table, int32_t size, int32_t bits,
                         int32_t filter, int32_t head);
HXEXPORT int32_t HXAPI HXSetParameter(int32_t reserved, int32_t* hDevice, const ScanParameter* parameter);
HXEXPORT int32_t HXAPI HXSetHWProcess(int32_t reserved, int32_t* hDevice, const HWImageProcParam* process,
                             uint32_t side);
HXEXPORT int32_t HXAPI HXRequestImageInfo(int32_t reserved, int32_t* hDevice, ImageInformation** info);
HXEXPORT int32_t HXAPI HXSensorStatus(int32_t reserved, int32_t* hDevice, int32_t* sensorId, char* status,
                             int32_t reserved2);
HXEXPORT int32_t HXAPI HXReleasePaper(int32_t reserved, int32_t* hDevice, int32_t reserved2, int32_t reserved3,
                             int32_t reserved4);
HXEXPORT int32_t HXAPI HXStartScan(uintptr_t clientData, int32_t* hDevice, ReadCallback callback, uint32_t blockSize);
HXEXPORT int32_t HXAPI HXStopScan(int32_t reserved, int32_t* hDevice, int32_t control);
HXEXPORT int32_t HXAPI HXStartJob(int32_t reserved, int32_t* hDevice);
HXEXPORT int32_t HXAPI HXStopJob(int32_t reserved, int32_t* hDevice);
HXEXPORT int32_t HXAPI HXSendImageInfo(int32_t reserved, int32_t* hDevice, const ImageInfo* info);
HXEXPORT int32_t HXAPI HXStartSend(int32_t reserved, int32_t* hDevice);
HXEXPORT int32_t HXAPI HXStopSend(int32_t reserved, int32_t* hDevice);
HXEXPORT int32_t HXAPI HXSendImageData(int32_t reserved, int32_t* hDevice, const void* data, int32_t size);
HXEXPORT int32_t HXAPI HXStartRead(uintptr_t clientData, int32_t* hDevice, ReadCallback callback, int32_t blockSize);
HXEXPORT int32_t HXAPI HXStopRead(int32_t reserved, int32_t* hDevice);

#ifdef __cplusplus
}
#endif

#endif /* PX480N_CLASSIC_H */
