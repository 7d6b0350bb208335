/** @file
  HOBs the post-memory silicon module builds: the copy of the silicon
  settings block and the management engine's firmware-status snapshot and
  payload record, with the PPIs that signal or carry the same data.
**/
#ifndef SILICON_POST_MEM_HOBS_GUID_H_
#define SILICON_POST_MEM_HOBS_GUID_H_

#include <PiPei.h>
#include <Pi/PiHob.h>

inline EFI_GUID gSiliconSettingsHobGuid = { 0xB3903068, 0x7482, 0x4424, { 0xBA, 0x4B, 0x40, 0x5F, 0x8F, 0xD7, 0x65, 0x4E } };
inline EFI_GUID gMeFwStatusHobGuid      = { 0x52885E62, 0x4C4D, 0x9546, { 0x2D, 0xBA, 0x2A, 0x84, 0x89, 0xEE, 0xA8, 0xA3 } };
inline EFI_GUID gMePayloadHobGuid       = { 0x992C52C8, 0xBC01, 0x4ECD, { 0x20, 0xBF, 0xF9, 0x57, 0x16, 0x0E, 0x9E, 0xF7 } };
inline EFI_GUID gMePayloadPpiGuid       = { 0xED7C9CE9, 0x5912, 0x4807, { 0xEC, 0x90, 0x22, 0x18, 0xBC, 0x7B, 0xFC, 0x6C } };

// Byte copies of ME_EARLY_BLOCK, ME_LATE_BLOCK and ME_BLOCK, header included.
inline EFI_GUID gMeEarlyBlockHobGuid    = { 0xE6DE74A5, 0x021B, 0x4F78, { 0xA3, 0xCD, 0x34, 0xD6, 0x7E, 0xE4, 0x82, 0xBF } };
inline EFI_GUID gMeLateBlockHobGuid     = { 0x0341CF17, 0xBC8F, 0x4A20, { 0xAC, 0x28, 0x6C, 0x3C, 0x32, 0x4C, 0xD4, 0x17 } };
inline EFI_GUID gMeBlockHobGuid         = { 0x703EB2CD, 0x5CA8, 0x4233, { 0x9D, 0xA3, 0x0D, 0x2D, 0x57, 0xE6, 0x73, 0x34 } };

// Status reports held for the ME until it can take them, and the records of
// refused events (the platform's list of events whose refusal is recorded,
// ME_REPORT_FILTER_HOB, is the post-memory policy module's).
inline EFI_GUID gMePendingReportHobGuid = { 0xCA0801D3, 0xAFB1, 0x4DEC, { 0x9B, 0x65, 0x93, 0x65, 0xEC, 0xC7, 0x93, 0x6B } };
inline EFI_GUID gMeRefusedReportHobGuid = { 0x4EFA0DB6, 0x26DC, 0x4BB1, { 0xA7, 0x6F, 0x14, 0xBC, 0x63, 0x0C, 0x7B, 0x3C } };

#define SILICON_SETTINGS_HOB_DATA_SIZE  0x30

#define ME_FW_STATUS_HOB_REVISION       1
#define ME_FW_STATUS_HOB_ENTRY_COUNT    3
#define ME_FW_STATUS_HOB_ENTRY_SLOTS    5

#define ME_PAYLOAD_RECORD_SIZE          0x50
#define ME_PAYLOAD_HOB_REVISION         1
#define ME_PAYLOAD_PPI_REVISION         1
#define ME_PAYLOAD_PPI_DATA_SIZE        0x34

#pragma pack(push, 1)

///
/// SILICON_SETTINGS_HOB: a byte copy of the first 0x30 bytes of
/// SILICON_BLOCK, its block header included.
///
typedef struct {
  EFI_HOB_GUID_TYPE  Header;
  UINT8              Data[SILICON_SETTINGS_HOB_DATA_SIZE];
} SILICON_SETTINGS_HOB;

/// One HECI function's status registers (configuration 0x40, 0x48, 0x60-0x6C).
typedef struct {
  UINT32  Function;
  UINT32  Status1;            ///< config 0x40
  UINT32  Status2;            ///< config 0x48
  UINT32  Status3;            ///< config 0x60
  UINT32  Status4;            ///< config 0x64
  UINT32  Status5;            ///< config 0x68
  UINT32  Status6;            ///< config 0x6C
} ME_FW_STATUS_ENTRY;

///
/// ME_FW_STATUS_HOB: the status registers of HECI functions 0, 1 and 4
/// (entries 0-2 of five slots).
///
typedef struct {
  EFI_HOB_GUID_TYPE   Header;
  UINT8               Revision;       ///< +0x18
  UINT8               Count;          ///< +0x19
  UINT8               Reserved[2];
  ME_FW_STATUS_ENTRY  Entry[ME_FW_STATUS_HOB_ENTRY_SLOTS];   ///< +0x1C
} ME_FW_STATUS_HOB;

///
/// ME_PAYLOAD_HOB: the items of the ME's BIOS payload the platform keeps.
///
typedef struct {
  EFI_HOB_GUID_TYPE  Header;
  UINT8              Revision;        ///< +0x18
  UINT8              Reserved[3];
  UINT8              Record[ME_PAYLOAD_RECORD_SIZE];   ///< +0x1C
} ME_PAYLOAD_HOB;

///
/// ME_PAYLOAD_PPI's interface: the payload items the HOB does not keep
/// (item 0x13, 0x14 bytes, then item 0x14, 0x20 bytes).
///
typedef struct {
  UINT8  Revision;
  UINT8  Data[ME_PAYLOAD_PPI_DATA_SIZE];
} ME_PAYLOAD_PPI_RECORD;

///
/// ME_PENDING_REPORT_HOB: a status report queued until the ME is ready.
///
typedef struct {
  EFI_HOB_GUID_TYPE  Header;
  UINT32             Value;           ///< +0x18 status-code value
  UINT32             CodeType;        ///< +0x1C code type; ME_REPORT_REPLAYED once replayed
} ME_PENDING_REPORT_HOB;

#define ME_REPORT_REPLAYED  0xFFFFFFFFU

///
/// ME_REFUSED_REPORT_HOB: an ASF event the ME refused.
///
typedef struct {
  EFI_HOB_GUID_TYPE  Header;
  UINT32             EventIndex;      ///< +0x18
  UINT32             Reserved;
} ME_REFUSED_REPORT_HOB;

#pragma pack(pop)

STATIC_ASSERT (sizeof (EFI_HOB_GUID_TYPE) == 0x18, "EFI_HOB_GUID_TYPE size");
STATIC_ASSERT (sizeof (SILICON_SETTINGS_HOB) == 0x48, "SILICON_SETTINGS_HOB size");
STATIC_ASSERT (OFFSET_OF (SILICON_SETTINGS_HOB, Data) == 0x18, "SILICON_SETTINGS_HOB.Data");
STATIC_ASSERT (sizeof (ME_FW_STATUS_ENTRY) == 28, "ME_FW_STATUS_ENTRY size");
STATIC_ASSERT (OFFSET_OF (ME_FW_STATUS_ENTRY, Status4) == 16, "ME_FW_STATUS_ENTRY.Status4");
STATIC_ASSERT (sizeof (ME_FW_STATUS_HOB) == 0xA8, "ME_FW_STATUS_HOB size");
STATIC_ASSERT (OFFSET_OF (ME_FW_STATUS_HOB, Revision) == 0x18, "ME_FW_STATUS_HOB.Revision");
STATIC_ASSERT (OFFSET_OF (ME_FW_STATUS_HOB, Count) == 0x19, "ME_FW_STATUS_HOB.Count");
STATIC_ASSERT (OFFSET_OF (ME_FW_STATUS_HOB, Entry) == 0x1C, "ME_FW_STATUS_HOB.Entry");
STATIC_ASSERT (sizeof (ME_PAYLOAD_HOB) == 0x6C, "ME_PAYLOAD_HOB size");
STATIC_ASSERT (OFFSET_OF (ME_PAYLOAD_HOB, Record) == 0x1C, "ME_PAYLOAD_HOB.Record");
STATIC_ASSERT (sizeof (ME_PAYLOAD_PPI_RECORD) == 0x35, "ME_PAYLOAD_PPI_RECORD size");
STATIC_ASSERT (sizeof (ME_PENDING_REPORT_HOB) == 0x20, "ME_PENDING_REPORT_HOB size");
STATIC_ASSERT (OFFSET_OF (ME_PENDING_REPORT_HOB, Value) == 0x18, "ME_PENDING_REPORT_HOB.Value");
STATIC_ASSERT (OFFSET_OF (ME_PENDING_REPORT_HOB, CodeType) == 0x1C, "ME_PENDING_REPORT_HOB.CodeType");
STATIC_ASSERT (sizeof (ME_REFUSED_REPORT_HOB) == 0x20, "ME_REFUSED_REPORT_HOB size");
STATIC_ASSERT (OFFSET_OF (ME_REFUSED_REPORT_HOB, EventIndex) == 0x18, "ME_REFUSED_REPORT_HOB.EventIndex");

#endif
