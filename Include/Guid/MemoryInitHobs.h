/** @file
  GUID HOBs memory initialisation creates during its run: the memory-init
  information HOB (whose data serve as the memory-init heap until the
  summary overwrites them), the training-results HOB and the scratch HOB.
  Lengths are total HOB lengths, the 24-byte GUID header included.
**/
#ifndef MEMORY_INIT_HOBS_GUID_H_
#define MEMORY_INIT_HOBS_GUID_H_

#include <PiPei.h>

inline EFI_GUID gMemoryInitInfoHobGuid      = { 0x6210D62F, 0x418D, 0x4999, { 0xA2, 0x45, 0x22, 0x10, 0x0A, 0x5D, 0xEA, 0x44 } };
inline EFI_GUID gTrainingResultsHobGuid     = { 0xCE3F6794, 0x4883, 0x492C, { 0x8D, 0xBA, 0x2F, 0xC0, 0x98, 0x44, 0x77, 0x10 } };
inline EFI_GUID gMemoryInitScratchHobGuid   = { 0x3047C2AC, 0x5E8E, 0x4C55, { 0xA1, 0xCB, 0xEA, 0xAD, 0x0A, 0x88, 0x86, 0x1B } };

/// Results memory initialisation leaves for later phases.
inline EFI_GUID gMemoryMapInfoHobGuid       = { 0x9B2071D4, 0xB054, 0x4E0C, { 0x8D, 0x09, 0x11, 0xCF, 0x8B, 0x9F, 0x03, 0x23 } };
inline EFI_GUID gSavedTrainingDataHobGuid   = { 0x721ACF02, 0x4D77, 0x4C2A, { 0xB3, 0xDC, 0x27, 0x0B, 0x7B, 0xA9, 0xE4, 0xB0 } };
inline EFI_GUID gDimmInfoHobGuid            = { 0x46006E87, 0x0330, 0x44A3, { 0xB8, 0x2B, 0xEB, 0xF9, 0x91, 0x09, 0x47, 0x2E } };

#define MEMORY_MAP_INFO_HOB_DATA_SIZE   0x28D
#define DIMM_INFO_HOB_LENGTH            0x20      ///< eight data bytes

#define MEMORY_INIT_INFO_HOB_LENGTH     0x3D      ///< 0x3C and one extra byte
#define TRAINING_RESULTS_HOB_LENGTH     0x2375
#define MEMORY_INIT_SCRATCH_HOB_LENGTH  0xBC

#pragma pack(push, 1)

/// MEMORY_MAP_INFO_HOB: one DIMM of a channel entry.
typedef struct {
  UINT8   Status;           ///< +0x00
  UINT8   Index;
  UINT32  SizeMb;           ///< +0x02
  UINT16  Manufacturer;     ///< +0x06, only for a populated DIMM from here
  UINT8   PartNumber[20];   ///< +0x08
  UINT8   RankCount;        ///< +0x1C
  UINT8   MemoryType;       ///< +0x1D SPD byte 2
  UINT8   ModuleType;       ///< +0x1E SPD byte 3
  UINT8   BusWidth;         ///< +0x1F SPD bus-width byte
  UINT8   Identity[29];     ///< +0x20 module manufacturer to part number
} MEMORY_MAP_DIMM_ENTRY;

typedef struct {
  UINT8                  Status;          ///< +0x00
  UINT8                  Index;
  UINT8                  DimmCount;
  UINT8                  Timing[4][0x2A]; ///< +0x03 the four profiles' timing records
  MEMORY_MAP_DIMM_ENTRY  Dimm[2];         ///< +0xAB
} MEMORY_MAP_CHANNEL_ENTRY;

typedef struct {
  UINT8                     Revision;          ///< +0x000, 1
  UINT16                    DataWidth;         ///< +0x001
  UINT8                     DramType;          ///< +0x003
  UINT16                    DataRateCeiling;   ///< +0x004
  UINT16                    DataRate;          ///< +0x006
  UINT8                     EccType;           ///< +0x008: 5 with ECC, else 3
  UINT8                     Version[4];        ///< +0x009
  UINT8                     EccEnabled;        ///< +0x00D
  UINT8                     Profile;           ///< +0x00E
  UINT32                    TotalMb;           ///< +0x00F
  UINT32                    XmpTck[2];         ///< +0x013
  UINT8                     XmpProfileBits;    ///< +0x01B
  UINT8                     ClockRatio;        ///< +0x01C
  UINT8                     RefClockSelector;  ///< +0x01D
  UINT32                    Vdd[4];            ///< +0x01E
  UINT8                     ControllerStatus;  ///< +0x02E
  UINT16                    DeviceId;          ///< +0x02F
  UINT8                     RevisionId;        ///< +0x031
  UINT8                     ChannelCount;      ///< +0x032
  MEMORY_MAP_CHANNEL_ENTRY  Channel[2];        ///< +0x033
  UINT8                     TurnaroundMax[16]; ///< +0x27D
} MEMORY_MAP_INFO;

/// The data of MEMORY_INIT_INFO_HOB once the summary is written.
typedef struct {
  UINT8   Revision;         ///< +0x00, 2
  UINT8   Reserved[3];
  UINT32  BootType;         ///< +0x04
  UINT32  TsegSizeMb;       ///< +0x08
  UINT32  TsegBaseMb;       ///< +0x0C
  UINT32  PrmrrSizeMb;      ///< +0x10
  UINT32  PrmrrBaseMb;      ///< +0x14
  UINT32  GttBaseMb;        ///< +0x18
  UINT32  MmioSizeMb;       ///< +0x1C
  UINT32  PciExpressBase;   ///< +0x20
  UINT8   Zero;             ///< +0x24
} MEMORY_INIT_INFO;

#pragma pack(pop)

STATIC_ASSERT (sizeof (MEMORY_MAP_DIMM_ENTRY) == 0x3D, "MEMORY_MAP_DIMM_ENTRY size");
STATIC_ASSERT (OFFSET_OF (MEMORY_MAP_DIMM_ENTRY, RankCount) == 0x1C, "MEMORY_MAP_DIMM_ENTRY.RankCount");
STATIC_ASSERT (sizeof (MEMORY_MAP_CHANNEL_ENTRY) == 0x125, "MEMORY_MAP_CHANNEL_ENTRY size");
STATIC_ASSERT (OFFSET_OF (MEMORY_MAP_CHANNEL_ENTRY, Dimm) == 0xAB, "MEMORY_MAP_CHANNEL_ENTRY.Dimm");
STATIC_ASSERT (sizeof (MEMORY_MAP_INFO) == MEMORY_MAP_INFO_HOB_DATA_SIZE, "MEMORY_MAP_INFO size");
STATIC_ASSERT (OFFSET_OF (MEMORY_MAP_INFO, Vdd) == 0x1E, "MEMORY_MAP_INFO.Vdd");
STATIC_ASSERT (OFFSET_OF (MEMORY_MAP_INFO, Channel) == 0x33, "MEMORY_MAP_INFO.Channel");
STATIC_ASSERT (OFFSET_OF (MEMORY_MAP_INFO, TurnaroundMax) == 0x27D, "MEMORY_MAP_INFO.TurnaroundMax");
STATIC_ASSERT (sizeof (MEMORY_INIT_INFO) == 0x25, "MEMORY_INIT_INFO size");
STATIC_ASSERT (OFFSET_OF (MEMORY_INIT_INFO, PciExpressBase) == 0x20, "MEMORY_INIT_INFO.PciExpressBase");

#endif
