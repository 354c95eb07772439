// The TWAIN interface between an application and a data source, as far as
// the PX480n's launcher plug-in (btnhal) and its data source use it: the
// names and values of the published TWAIN 2 specification, plus the PX480n
// data source's own messages, data and capabilities.
//
// Layout: 2-byte packing as TWAIN prescribes, pointers and handles 8 bytes
// (the 64-bit form); every size is asserted.  TW_HANDLE is a global-memory
// handle (platform/globalmem.h).  TW_ENTRYPOINT.Size is this structure's
// size (44), not the 32-bit one.
#pragma once

#include <cstddef>
#include <cstdint>

// Fixes the byte layout of the data that TWAIN calls pass through their pData pointer, so that the
// application, the source manager and the data source read each field at the same offset; the DG,
// DAT and MSG numbers of a call select which structure pData points to. A capability travels as a
// TW_CAPABILITY whose hContainer holds one of the four container structures, chosen by ConType.
// ARRAY, ENUMERATION and the page-information block end in a one-element list that stands for a
// run of items allocated past the structure. The static_asserts reject any build whose packing or
// pointer size changes these offsets. The two entry-point typedefs differ only in the destination
// identity, which the manager's entry takes and the source's does not.
typedef char TW_INT8;
typedef int16_t TW_INT16;
typedef int32_t TW_INT32;
typedef uint8_t TW_UINT8;
typedef uint16_t TW_UINT16;
typedef uint32_t TW_UINT32;
typedef uint16_t TW_BOOL;
typedef void* TW_HANDLE;
typedef void* TW_MEMREF;
typedef uintptr_t TW_UINTPTR;
// The string types are two bytes longer than their name, except STR255, so each size stays even
// and the members after a string keep 2-byte alignment.
typedef char TW_STR32[34];
typedef char TW_STR64[66];
typedef char TW_STR128[130];
typedef char TW_STR255[256];

#pragma pack(push, 2)

// The value is Whole plus Frac/65536, so 300.5 is Whole 300, Frac 32768.
struct TW_FIX32 {
  TW_INT16 Whole;
  TW_UINT16 Frac;
};
struct TW_FRAME {
  TW_FIX32 Left;
  TW_FIX32 Top;
  TW_FIX32 Right;
  TW_FIX32 Bottom;
};
struct TW_VERSION {
  TW_UINT16 MajorNum;
  TW_UINT16 MinorNum;
  TW_UINT16 Language;
  TW_UINT16 Country;
  TW_STR32 Info;
};
struct TW_IDENTITY {
  TW_UINT32 Id;
  TW_VERSION Version;
  TW_UINT16 ProtocolMajor;
  TW_UINT16 ProtocolMinor;
  // DG_ bits OR DF_ bits, for example DG_CONTROL | DG_IMAGE | DF_APP2 = 0x20000003.
  TW_UINT32 SupportedGroups;
  TW_STR32 Manufacturer;
  TW_STR32 ProductFamily;
  TW_STR32 ProductName;
};
struct TW_CAPABILITY {
  TW_UINT16 Cap;
  TW_UINT16 ConType;
  // Under 2-byte packing the 8-byte handle sits at offset 4 with no padding, which makes 12 bytes
  // in all.
  TW_HANDLE hContainer;
};
struct TW_ONEVALUE {
  TW_UINT16 ItemType;
  TW_UINT32 Item;
};
struct TW_ARRAY {
  TW_UINT16 ItemType;
  TW_UINT32 NumItems;
  // Stands for NumItems items whose size follows ItemType, so three TWTY_UINT16 items need 6 + 6 =
  // 12 bytes.
  TW_UINT8 ItemList[1];
};
struct TW_ENUMERATION {
  TW_UINT16 ItemType;
  TW_UINT32 NumItems;
  // Both indexes count into ItemList, so each must stay below NumItems; four TWTY_UINT32 items
  // make 14 + 16 = 30 bytes.
  TW_UINT32 CurrentIndex;
  TW_UINT32 DefaultIndex;
  TW_UINT8 ItemList[1];
};
struct TW_RANGE {
  TW_UINT16 ItemType;
  // Every bound is a 32-bit slot whatever ItemType is; a TWTY_FIX32 range keeps the fixed-point
  // bits in it.
  TW_UINT32 MinValue;
  TW_UINT32 MaxValue;
  TW_UINT32 StepSize;
  TW_UINT32 DefaultValue;
  TW_UINT32 CurrentValue;
};
struct TW_USERINTERFACE {
  TW_BOOL ShowUI;
  TW_BOOL ModalUI;
  TW_HANDLE hParent;
};
struct TW_PENDINGXFERS {
  TW_UINT16 Count;
  union {
    // An anonymous union, so EOJ and Reserved are one 4-byte field under two names.
    TW_UINT32 EOJ;
    TW_UINT32 Reserved;
  };
};
struct TW_SETUPMEMXFER {
  TW_UINT32 MinBufSize;
  TW_UINT32 MaxBufSize;
  TW_UINT32 Preferred;
};
struct TW_MEMORY {
  // An owner flag OR a kind flag, for example TWMF_APPOWNS | TWMF_POINTER = 0x0009 when TheMem is
  // a plain pointer the application owns.
  TW_UINT32 Flags;
  TW_UINT32 Length;
  TW_MEMREF TheMem;
};
struct TW_IMAGEMEMXFER {
  TW_UINT16 Compression;
  TW_UINT32 BytesPerRow;
  TW_UINT32 Columns;
  TW_UINT32 Rows;
  TW_UINT32 XOffset;
  TW_UINT32 YOffset;
  TW_UINT32 BytesWritten;
  // Memory begins at offset 26, so TheMem lies at 34, a pointer on a 2-byte boundary.
  TW_MEMORY Memory;
};
struct TW_IMAGEINFO {
  TW_FIX32 XResolution;
  TW_FIX32 YResolution;
  TW_INT32 ImageWidth;
  TW_INT32 ImageLength;
  TW_INT16 SamplesPerPixel;
  // Eight slots, of which the first SamplesPerPixel are used; RGB at 8 bits gives 3 samples and
  // BitsPerPixel 24.
  TW_INT16 BitsPerSample[8];
  TW_INT16 BitsPerPixel;
  TW_BOOL Planar;
  TW_INT16 PixelType;
  TW_UINT16 Compression;
};
struct TW_IMAGELAYOUT {
  TW_FRAME Frame;
  TW_UINT32 DocumentNumber;
  TW_UINT32 PageNumber;
  TW_UINT32 FrameNumber;
};
struct TW_STATUS {
  // A TWCC_ value, or one of the source's own codes from 0x8000.
  TW_UINT16 ConditionCode;
  union {
    TW_UINT16 Data;
    TW_UINT16 Reserved;
  };
};
struct TW_EVENT {
  TW_MEMREF pEvent;
  TW_UINT16 TWMessage;
};
struct TW_CALLBACK {
  TW_MEMREF CallBackProc;
  TW_UINT32 RefCon;
  TW_INT16 Message;
};
struct TW_CUSTOMDSDATA {
  TW_UINT32 InfoLength;
  TW_HANDLE hData;
};
struct TW_ELEMENT8 {
  TW_UINT8 Index;
  TW_UINT8 Channel1;
  TW_UINT8 Channel2;
  TW_UINT8 Channel3;
};
struct TW_GRAYRESPONSE {
  // Declared with one element; the real table is as long as its allocation.
  TW_ELEMENT8 Response[1];
};
struct TW_RGBRESPONSE {
  TW_ELEMENT8 Response[1];
};

typedef TW_IDENTITY* pTW_IDENTITY;
// Answers a TWRC_ code; when it is TWRC_FAILURE, the condition is read with DG_CONTROL /
// DAT_STATUS / MSG_GET.
typedef TW_UINT16 (*DSMENTRYPROC)(pTW_IDENTITY pOrigin, pTW_IDENTITY pDest, TW_UINT32 DG, TW_UINT16 DAT,
                                  TW_UINT16 MSG, TW_MEMREF pData);
// Memory is handed out as handles; MemLock gives a pointer to a handle's bytes, and MemUnlock ends
// its use.
typedef TW_HANDLE (*DSM_MEMALLOCATE)(TW_UINT32 size);
typedef void (*DSM_MEMFREE)(TW_HANDLE handle);
typedef TW_MEMREF (*DSM_MEMLOCK)(TW_HANDLE handle);
typedef void (*DSM_MEMUNLOCK)(TW_HANDLE handle);

struct TW_ENTRYPOINT {
  TW_UINT32 Size;
  // Five 8-byte pointers after the 4-byte Size: 4 + 40 = 44.
  DSMENTRYPROC DSM_Entry;
  DSM_MEMALLOCATE DSM_MemAllocate;
  DSM_MEMFREE DSM_MemFree;
  DSM_MEMLOCK DSM_MemLock;
  DSM_MEMUNLOCK DSM_MemUnlock;
};

// One entry of the PX480n data source's page-information block (custom DAT
// PXDS_DAT_PAGEINFO): the shape of TW_INFO with a 32-bit Item, 12 bytes,
// whatever the pointer size.
struct PXDS_PAGEINFO_ENTRY {
  TW_UINT16 InfoID;
  TW_UINT16 ItemType;
  TW_UINT16 NumItems;
  // This entry's own result code, so one missing item does not fail the whole block.
  TW_UINT16 ReturnCode;
  // Only 32 bits wide, so unlike TW_INFO's Item it cannot carry an 8-byte handle.
  TW_UINT32 Item;
};
// The block: NumInfos, then that many entries (TW_EXTIMAGEINFO's shape).
struct PXDS_PAGEINFO {
  TW_UINT32 NumInfos;
  // The block takes 4 + 12 × NumInfos bytes, so seven entries take 88.
  PXDS_PAGEINFO_ENTRY Info[1];
};

#pragma pack(pop)

static_assert(sizeof(TW_FIX32) == 4 && sizeof(TW_FRAME) == 16 && sizeof(TW_VERSION) == 42);
// 4 (Id) + 42 (Version) + 2 + 2 puts SupportedGroups at 50; 50 + 4 + 2 × 34 puts ProductName at
// 122, and 122 + 34 = 156.
static_assert(sizeof(TW_IDENTITY) == 156 && offsetof(TW_IDENTITY, SupportedGroups) == 50 &&
              offsetof(TW_IDENTITY, ProductName) == 122);
static_assert(sizeof(TW_CAPABILITY) == 12 && offsetof(TW_CAPABILITY, hContainer) == 4);
// ONEVALUE is 2 + 4 = 6 bytes, and RANGE is 2 + 5 × 4 = 22.
static_assert(sizeof(TW_ONEVALUE) == 6 && sizeof(TW_RANGE) == 22);
static_assert(offsetof(TW_ARRAY, ItemList) == 6 && offsetof(TW_ENUMERATION, ItemList) == 14);
static_assert(sizeof(TW_USERINTERFACE) == 12 && sizeof(TW_PENDINGXFERS) == 6 && sizeof(TW_SETUPMEMXFER) == 12);
// The IMAGEMEMXFER header is 2 + 6 × 4 = 26 bytes, and the 16-byte TW_MEMORY follows, for 42.
static_assert(sizeof(TW_MEMORY) == 16 && sizeof(TW_IMAGEMEMXFER) == 42 && offsetof(TW_IMAGEMEMXFER, Memory) == 26);
// TW_IMAGEINFO is 4 + 4 + 4 + 4 + 2 + 16 + 2 + 2 + 2 + 2 = 42 bytes.
static_assert(sizeof(TW_IMAGEINFO) == 42 && sizeof(TW_IMAGELAYOUT) == 28);
static_assert(sizeof(TW_STATUS) == 4 && sizeof(TW_EVENT) == 10 && sizeof(TW_CALLBACK) == 14);
static_assert(sizeof(TW_CUSTOMDSDATA) == 12 && sizeof(TW_ELEMENT8) == 4);
static_assert(sizeof(TW_ENTRYPOINT) == 44);
static_assert(sizeof(PXDS_PAGEINFO_ENTRY) == 12 && offsetof(PXDS_PAGEINFO, Info) == 4);

// Data groups and the supported-groups flags of an identity.
#define DG_CONTROL 0x0001UL
#define DG_IMAGE 0x0002UL
#define DG_AUDIO 0x0004UL
// The DF_ flags sit in the top bits, so they OR with the DG_ group bits without overlap.
#define DF_DSM2 0x10000000UL
#define DF_APP2 0x20000000UL
#define DF_DS2 0x40000000UL

// Data argument types.
#define DAT_NULL 0x0000
#define DAT_CAPABILITY 0x0001
#define DAT_EVENT 0x0002
#define DAT_IDENTITY 0x0003
#define DAT_PARENT 0x0004
#define DAT_PENDINGXFERS 0x0005
#define DAT_SETUPMEMXFER 0x0006
#define DAT_SETUPFILEXFER 0x0007
#define DAT_STATUS 0x0008
#define DAT_USERINTERFACE 0x0009
#define DAT_XFERGROUP 0x000a
#define DAT_CUSTOMDSDATA 0x000c
#define DAT_DEVICEEVENT 0x000d
#define DAT_CALLBACK 0x0010
#define DAT_CALLBACK2 0x0012
#define DAT_ENTRYPOINT 0x0403
// The image-group data types are numbered from 0x0100, apart from the control types.
#define DAT_IMAGEINFO 0x0101
#define DAT_IMAGELAYOUT 0x0102
#define DAT_IMAGEMEMXFER 0x0103
#define DAT_IMAGENATIVEXFER 0x0104
#define DAT_IMAGEFILEXFER 0x0105
#define DAT_GRAYRESPONSE 0x0107
#define DAT_RGBRESPONSE 0x0108
#define DAT_EXTIMAGEINFO 0x010b

// Messages.
#define MSG_NULL 0x0000
// The high byte groups the messages: 0x00 gets and sets, 0x01 notices to the application, 0x03 the
// manager, 0x04 and 0x05 opening and enabling the source, 0x06 events, 0x07 transfers, 0x09
// callbacks.
#define MSG_GET 0x0001
#define MSG_GETCURRENT 0x0002
#define MSG_GETDEFAULT 0x0003
#define MSG_GETFIRST 0x0004
#define MSG_GETNEXT 0x0005
#define MSG_SET 0x0006
#define MSG_RESET 0x0007
#define MSG_QUERYSUPPORT 0x0008
#define MSG_XFERREADY 0x0101
#define MSG_CLOSEDSREQ 0x0102
#define MSG_CLOSEDSOK 0x0103
#define MSG_DEVICEEVENT 0x0104
#define MSG_OPENDSM 0x0301
#define MSG_CLOSEDSM 0x0302
#define MSG_OPENDS 0x0401
#define MSG_CLOSEDS 0x0402
#define MSG_USERSELECT 0x0403
#define MSG_DISABLEDS 0x0501
#define MSG_ENABLEDS 0x0502
#define MSG_ENABLEDSUIONLY 0x0503
#define MSG_PROCESSEVENT 0x0601
#define MSG_ENDXFER 0x0701
#define MSG_STOPFEEDER 0x0702
#define MSG_REGISTER_CALLBACK 0x0902
#define MSG_INVOKE_CALLBACK 0x0903

// Return codes.
#define TWRC_SUCCESS 0
#define TWRC_FAILURE 1
#define TWRC_CHECKSTATUS 2
#define TWRC_CANCEL 3
#define TWRC_DSEVENT 4
#define TWRC_NOTDSEVENT 5
#define TWRC_XFERDONE 6
#define TWRC_ENDOFLIST 7

// Condition codes.
#define TWCC_SUCCESS 0
#define TWCC_BUMMER 1
#define TWCC_LOWMEMORY 2
#define TWCC_NODS 3
#define TWCC_MAXCONNECTIONS 4
#define TWCC_OPERATIONERROR 5
#define TWCC_BADCAP 6
#define TWCC_BADPROTOCOL 9
#define TWCC_BADVALUE 10
#define TWCC_SEQERROR 11
#define TWCC_BADDEST 12
#define TWCC_CAPUNSUPPORTED 13
#define TWCC_CAPBADOPERATION 14
#define TWCC_CAPSEQERROR 15
#define TWCC_DENIED 16
#define TWCC_PAPERJAM 20
#define TWCC_PAPERDOUBLEFEED 21
#define TWCC_CHECKDEVICEONLINE 23
#define TWCC_INTERLOCK 24
#define TWCC_NOMEDIA 29

// Containers and item types.
#define TWON_ARRAY 3
// ConType picks hContainer's structure: 3 TW_ARRAY, 4 TW_ENUMERATION, 5 TW_ONEVALUE, 6 TW_RANGE;
// TWON_DONTCARE on a get leaves the choice to the source.
#define TWON_ENUMERATION 4
#define TWON_ONEVALUE 5
#define TWON_RANGE 6
#define TWON_DONTCARE 0xffff
// The item sizes follow the typedefs: 1 byte for INT8 and UINT8; 2 for INT16, UINT16 and BOOL; 4
// for INT32, UINT32 and FIX32; 16 for FRAME; 34, 66, 130 and 256 for the strings.
#define TWTY_INT8 0x0000
#define TWTY_INT16 0x0001
#define TWTY_INT32 0x0002
#define TWTY_UINT8 0x0003
#define TWTY_UINT16 0x0004
#define TWTY_UINT32 0x0005
#define TWTY_BOOL 0x0006
#define TWTY_FIX32 0x0007
#define TWTY_FRAME 0x0008
#define TWTY_STR32 0x0009
#define TWTY_STR64 0x000a
#define TWTY_STR128 0x000b
#define TWTY_STR255 0x000c
#define TWTY_HANDLE 0x000f

// Capabilities.
#define CAP_XFERCOUNT 0x0001
#define ICAP_COMPRESSION 0x0100
#define ICAP_PIXELTYPE 0x0101
#define ICAP_UNITS 0x0102
#define ICAP_XFERMECH 0x0103
#define CAP_FEEDERENABLED 0x1002
#define CAP_FEEDERLOADED 0x1003
#define CAP_SUPPORTEDCAPS 0x1005
#define CAP_AUTOFEED 0x1007
#define CAP_INDICATORS 0x100b
#define CAP_DUPLEX 0x1012
#define CAP_DUPLEXENABLED 0x1013
#define CAP_CUSTOMDSDATA 0x1015
#define CAP_CAMERAENABLED 0x1036
#define CAP_AUTOMATICSENSEMEDIUM 0x103b
#define CAP_DOUBLEFEEDDETECTION 0x103f
#define CAP_DOUBLEFEEDDETECTIONRESPONSE 0x1042
#define ICAP_BRIGHTNESS 0x1101
#define ICAP_CONTRAST 0x1103
#define ICAP_FILTER 0x1106
#define ICAP_HALFTONES 0x1109
#define ICAP_PHYSICALWIDTH 0x1111
#define ICAP_PHYSICALHEIGHT 0x1112
#define ICAP_XNATIVERESOLUTION 0x1116
#define ICAP_YNATIVERESOLUTION 0x1117
#define ICAP_XRESOLUTION 0x1118
#define ICAP_YRESOLUTION 0x1119
#define ICAP_PIXELFLAVOR 0x111f
#define ICAP_ROTATION 0x1121
#define ICAP_THRESHOLD 0x1123
#define ICAP_BITDEPTH 0x112b
#define ICAP_BITDEPTHREDUCTION 0x112c
#define ICAP_MINIMUMHEIGHT 0x1130
#define ICAP_MINIMUMWIDTH 0x1131
#define ICAP_AUTODISCARDBLANKPAGES 0x1134
#define ICAP_NOISEFILTER 0x1148
#define ICAP_OVERSCAN 0x1149
#define ICAP_AUTOMATICBORDERDETECTION 0x1150
#define ICAP_AUTOMATICDESKEW 0x1151
#define ICAP_AUTOMATICROTATE 0x1152
#define ICAP_JPEGQUALITY 0x1153
#define ICAP_AUTOMATICLENGTHDETECTION 0x1158
#define ICAP_AUTOMATICCOLORENABLED 0x1159

// Capability values.
#define TWUN_INCHES 0
#define TWUN_CENTIMETERS 1
#define TWUN_PICAS 2
#define TWUN_POINTS 3
#define TWUN_TWIPS 4
#define TWUN_PIXELS 5
#define TWUN_MILLIMETERS 6
#define TWSX_NATIVE 0
#define TWSX_FILE 1
#define TWSX_MEMORY 2
#define TWPT_BW 0
#define TWPT_GRAY 1
#define TWPT_RGB 2
#define TWCP_NONE 0
#define TWCP_JPEG 6
#define TWBR_THRESHOLD 0
#define TWBR_HALFTONE 1
#define TWBR_CUSTHALFTONE 2
#define TWBR_DIFFUSION 3
#define TWBR_DYNAMICTHRESHOLD 4
#define TWFT_RED 0
#define TWFT_GREEN 1
#define TWFT_BLUE 2
#define TWFT_NONE 3
#define TWBP_DISABLE (-2)
#define TWBP_AUTO (-1)
#define TWDF_ULTRASONIC 0
#define TWDF_BYLENGTH 1
#define TWDF_INFRARED 2
#define TWDP_STOP 0
#define TWDP_STOPANDWAIT 1
#define TWCS_BOTH 0
#define TWCS_TOP 1
#define TWCS_BOTTOM 2
#define TWPF_CHOCOLATE 0
#define TWPF_VANILLA 1
#define TWMF_APPOWNS 0x0001
#define TWMF_DSMOWNS 0x0002
#define TWMF_DSOWNS 0x0004
#define TWMF_POINTER 0x0008
#define TWMF_HANDLE 0x0010
// The values for TW_VERSION's Language and Country fields.
#define TWLG_ENGLISH_USA 13
#define TWCY_USA 1

// Extended image information (page information).
#define TWEI_PATCHCODE 0x1212
// The InfoID values of PXDS_PAGEINFO_ENTRY.
#define TWEI_DOCUMENTNUMBER 0x123a
#define TWEI_PAGENUMBER 0x123b
#define TWEI_FRAMENUMBER 0x123d
#define TWEI_PIXELFLAVOR 0x123f
#define TWEI_PAGESIDE 0x1245
#define TWEI_PAPERCOUNT 0x1249

// The PX480n data source's own items (values from 0x8000 are a source's own).
// DG_CONTROL / DAT_IDENTITY with no origin: fill the source's identity.
#define PXDS_MSG_GETIDENTITY 0x8001
// DG_CONTROL / DAT_USERINTERFACE: the double-feed response (data: the
// number), the raw data format (data: the number), moire reduction.
#define PXDS_MSG_DOUBLEFEEDRESPONSE 0x8002
#define PXDS_MSG_RAWFORMAT 0x8003
#define PXDS_MSG_DEMOIRE 0x8004
// DG_IMAGE / MSG_GET: the page information of the current transfer.
#define PXDS_DAT_PAGEINFO 0x8001
// Condition codes of the source's own failures.
#define PXDS_TWCC_DOCSKEW 0x8000
#define PXDS_TWCC_SHIPLOCK 0x8001
#define PXDS_TWCC_BLANKPAGE 0x8002
// The scanner did not answer in time (TWAIN has no condition for it).
#define PXDS_TWCC_TIMEOUT 0x8003
// Capabilities.
#define PXDS_CAP_SOURCENAME 0x8021
#define PXDS_CAP_MIRROR 0x8035
#define PXDS_CAP_EDGECLEANUP 0x8036
#define PXDS_CAP_LONGDOCUMENT 0x8046
#define PXDS_CAP_MANUALFEEDPAGES 0x8062
#define PXDS_CAP_TONEBASIS 0x8067
#define PXDS_CAP_JPEGSETTINGS 0x806C
#define PXDS_CAP_FLIPBACKSIDE 0x807B
#define PXDS_CAP_PAGELENGTHLIMIT 0x8087
#define PXDS_CAP_OWNTONETABLES 0x808B
#define PXDS_CAP_LAUNCHERSESSION 0x809D

// The data source's entry point.
extern "C" TW_UINT16 DS_Entry(pTW_IDENTITY pOrigin, TW_UINT32 DG, TW_UINT16 DAT, TW_UINT16 MSG, TW_MEMREF pData);
// Has DS_Entry's signature with no destination identity, so a pointer to DS_Entry fits this type.
typedef TW_UINT16 (*DS_ENTRYPROC)(pTW_IDENTITY pOrigin, TW_UINT32 DG, TW_UINT16 DAT, TW_UINT16 MSG,
                                  TW_MEMREF pData);
