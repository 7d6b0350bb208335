/** @file
  MEMORY_INIT_DATA: the one record every part of memory initialisation
  works on, built by the memory-init main in its own frame and passed by
  pointer to every task step, engine and helper.

  In order: a header, the training data kept across boots
  (SAVED_TRAINING_DATA, persisted, so its offsets are a file format), the
  inputs gathered before training, the outputs the steps produce, and a
  pointer to the transient status record.  All records are byte-packed.

  Topology: one controller, two channels, two DIMM slots a channel, four
  ranks a channel (DIMM 0 ranks 0-1, DIMM 1 ranks 2-3), byte lanes 0-8
  (lane 8 is ECC).

  The record holds pointers as UINT32: memory initialisation runs in the
  32-bit pre-memory phase only, and the layout is checked there.
**/
#ifndef MEMORY_INIT_DATA_H_
#define MEMORY_INIT_DATA_H_

#include <PiPei.h>
#include <Guid/MemoryPlatformBlock.h>
#include <Guid/PreMemPolicyBlocks.h>

#define MEMORY_INIT_DATA_SIGNATURE   SIGNATURE_32 ('M', 'R', 'C', 'D')

#define MEMORY_INIT_DATA_SIZE        0x5F20
#define SAVED_TRAINING_DATA_SIZE     0x186D
#define MEMORY_INIT_INPUTS_SIZE      0xC41
#define MEMORY_INIT_OUTPUTS_SIZE     0x3A62
#define MEMORY_INIT_STATUS_SIZE      0x10D
#define CHANNEL_INPUT_SIZE           0x542
#define DIMM_INPUT_SIZE              0x273
#define CHANNEL_OUTPUT_SIZE          0x1325
#define DIMM_OUTPUT_SIZE             0x12D
#define TIMING_RECORD_SIZE           0x2A
#define SAVED_CHANNEL_SIZE           0x34F
#define DIMM_SPD_IDENTITY_SIZE       0x22

/// Bytes of SAVED_TRAINING_DATA that its CRC covers (from +0x08 to the end).
#define SAVED_TRAINING_DATA_CRC_OFFSET  0x08
#define SAVED_TRAINING_DATA_CRC_LENGTH  (SAVED_TRAINING_DATA_SIZE - SAVED_TRAINING_DATA_CRC_OFFSET)

#define MAX_CHANNEL        2
#define MAX_DIMM           2
#define MAX_RANK           4
#define MAX_LANE           9
#define MAX_PROFILE        4
#define SPD_IMAGE_SIZE     512

// Memory-init boot types.
#define MEMORY_BOOT_COLD   0
#define MEMORY_BOOT_WARM   1
#define MEMORY_BOOT_S3     2
#define MEMORY_BOOT_FAST   3

// DRAM types.
#define DRAM_TYPE_DDR4     0
#define DRAM_TYPE_DDR3     1
#define DRAM_TYPE_LPDDR3   2
#define DRAM_TYPE_NONE     3

// DIMM and channel states of the inputs (0 use, 1 present but not used, 2 absent).
#define DIMM_INPUT_USE        0
#define DIMM_INPUT_NOT_USED   1
#define DIMM_INPUT_ABSENT     2
#define CHANNEL_INPUT_ENABLED   2
#define CHANNEL_INPUT_DISABLED  1

// Statuses of the outputs.
#define DIMM_STATUS_ABSENT      3
#define DIMM_STATUS_PRESENT     2
#define DIMM_STATUS_NOT_USED    1
#define CHANNEL_STATUS_POPULATED 2
#define CHANNEL_STATUS_DISABLED  1
#define CONTROLLER_STATUS_POPULATED 2

// Result codes of steps, engines and the runner (0 success).
#define MRC_SUCCESS                 0x00
#define MRC_FAILURE                 0x01
#define MRC_PARAMETER_NOT_HANDLED   0x02
#define MRC_EYE_TOO_SMALL           0x09
#define MRC_NOT_FOR_PARAMETER       0x0B
#define MRC_DIMM_NOT_PRESENT        0x0E
#define MRC_CHANNEL_NOT_PRESENT     0x0F
#define MRC_TIMEOUT                 0x12
#define MRC_TRAINING_FAILED         0x16
#define MRC_NO_USABLE_DIMM          0x17
#define MRC_RESTART_COLD            0x18
#define MRC_MIXED_DRAM_TYPES        0x1A
#define MRC_RESTART_TABLE           0x1C
#define MRC_DIMM_UNUSABLE           0x1E
#define MRC_SOCKET_NOT_PRESENT      0x20
#define MRC_CONTROLLER_NOT_PRESENT  0x21
#define MRC_TURNAROUND_FAILED       0x23

// Checkpoint codes.
#define MEMORY_CHECKPOINT_START          0xDD00
#define MEMORY_CHECKPOINT_NO_DIMM        0xDDFE
#define MEMORY_CHECKPOINT_LOW_MEMORY     0x00D5
#define MEMORY_CHECKPOINT_DONE           0x0055

#pragma pack(push, 1)

///
/// The 0xF4-byte MEMORY_BLOCK as memory initialisation reads it, header
/// included: the inputs keep a copy with the same offsets.
///
typedef struct {
  POLICY_BLOCK_HEADER  Header;                  // +0x00
  UINT8                Reserved1C;              // +0x1C
  UINT8                MemoryProfile;           // +0x1D: 0 SPD, 1 user, 2-3 extended profiles
  UINT16               tCL;                     // +0x1E, user timing overrides from here
  UINT16               tRCDtRP;                 // +0x20
  UINT16               tRAS;                    // +0x22
  UINT16               tWR;                     // +0x24
  UINT16               tRFC;                    // +0x26
  UINT16               tRRD;                    // +0x28
  UINT16               tWTR;                    // +0x2A
  UINT16               tRTP;                    // +0x2C
  UINT16               tFAW;                    // +0x2E
  UINT16               tCWL;                    // +0x30
  UINT16               tREFI;                   // +0x32
  UINT16               UserTiming34;            // +0x34
  UINT8                CommandRate;             // +0x36
  UINT8                Option37;                // +0x37
  UINT8                Reserved38[4];           // +0x38
  UINT32               TrainingEnables;         // +0x3C: bit n enables one training step
  UINT32               Flags;                   // +0x40
  UINT32               Flags2;                  // +0x44
  UINT32               RefClockHz;              // +0x48
  UINT16               DataRate;                // +0x4C: MT/s, 0 automatic
  UINT8                RefClockSelector;        // +0x4E
  UINT8                UserRatio;               // +0x4F
  UINT8                TraceEnable;             // +0x50
  UINT8                TraceRegionBDefault;     // +0x51: trace region B size (8 MB units) when the unit has none
  UINT8                TraceRegionADefault;     // +0x52: the same for region A
  UINT8                HashLowBit;              // +0x53: lowest address bit of the channel hash
  UINT16               HashMask;                // +0x54: channel-hash mask
  UINT8                PresenceMode[MAX_CHANNEL];  // +0x56
  UINT8                Reserved58[0x34];        // +0x58
  UINT8                Ddr3Mr0PrechargePd;      // +0x8C
  UINT8                Reserved8D;              // +0x8D
  UINT8                Lpddr3ControlMap;        // +0x8E
  UINT8                AddressMatchCount;       // +0x8F
  UINT8                AddressMatchList[0x20];  // +0x90
  UINT16               ConfigAddressPort;       // +0xB0: 0xCF8
  UINT16               ConfigDataPort;          // +0xB2: 0xCFC
  UINT8                Lpddr3Option;            // +0xB4: bits 0-2 go to the LPDDR3 lane control word
  UINT8                Ddr4Only;                // +0xB5: non-zero refuses every DRAM type but DDR4
  UINT16               FirstPassDataRate;       // +0xB6
  UINT8                ReservedB8[6];           // +0xB8
  UINT16               MailboxBE;               // +0xBE
  UINT16               MailboxC0;               // +0xC0
  UINT8                MailboxC2;               // +0xC2
  UINT8                OptionC3;                // +0xC3
  UINT8                OptionC4;                // +0xC4
  UINT8                PassMode;                // +0xC5: 3 = two passes
  UINT8                ReservedC6[0x0D];        // +0xC6
  UINT8                VendorWorkaroundMode;    // +0xD3
  UINT8                MailboxFields[4];        // +0xD4
  UINT16               VoltageSettle;           // +0xD8
  UINT8                ReservedDA[2];           // +0xDA
  UINT8                OneNCommandMode;         // +0xDC: at 1N, non-zero gives 0x401C bits 2-3 = 3 and bits 4-6 = this
  UINT8                OptionDD;                // +0xDD
  UINT8                LegacySegment;           // +0xDE
  UINT8                ReservedDF;              // +0xDF
  UINT8                StepEnables;             // +0xE0: bits 0-3
  UINT8                ReservedE1[3];           // +0xE1
  UINT8                Turnarounds[16];         // +0xE4
} MEMORY_CONFIG;

// MEMORY_CONFIG.Flags (+0x40).
#define MEMORY_FLAG_ECC              BIT1
#define MEMORY_FLAG_REMAP            BIT2
#define MEMORY_FLAG_SCRAMBLER        BIT3
#define MEMORY_FLAG_HALF_RATIO       BIT4
#define MEMORY_FLAG_DEBUG_LEVEL_8    BIT5
#define MEMORY_FLAG_FAST_BOOT        BIT6
#define MEMORY_FLAG_DDR_IO_OPTION    BIT7
#define MEMORY_FLAG_DIMM_INTERLEAVE  BIT8
#define MEMORY_FLAG_ENHANCED_INTERLEAVE BIT9
#define MEMORY_FLAG_DDR_IO_OPTION2   BIT10
/// Bit 12: raise the MMIO hole to half of memory, stack the channels, and
/// report the upper half of memory as reserved (half-memory mode).
#define MEMORY_FLAG_HALF_MEMORY      BIT12
#define MEMORY_FLAG_CHANNEL_HASH     BIT13
#define MEMORY_FLAG_SECOND_CHIP_SELECT BIT31
#define MEMORY_FLAG_SA_OPTION        BIT19
// MEMORY_CONFIG.Flags2 (+0x44).
#define MEMORY_FLAG2_RECV_OPTION        BIT2
/// Bit 3: a training step that fails stops memory initialisation.
#define MEMORY_FLAG2_STOP_ON_TRAINING_ERROR  BIT3
#define MEMORY_FLAG2_ALT_WRITE_LATENCY  BIT6
#define MEMORY_FLAG2_NO_CLOCK_1         BIT9
#define MEMORY_FLAG2_DDR4_OPTION        BIT10

#define PASS_MODE_ONE_PASS      0
#define PASS_MODE_PASS0_ONLY    1
#define PASS_MODE_PASS1_ONLY    2
#define PASS_MODE_TWO_PASSES    3

///
/// TIMING_RECORD: tCK in femtoseconds, then values in DRAM clocks.
///
typedef struct {
  UINT32  tCK;        // +0x00
  UINT16  NMode;      // +0x04 command rate
  UINT16  tCL;        // +0x06
  UINT16  tCWL;       // +0x08
  UINT16  tFAW;       // +0x0A
  UINT16  tRAS;       // +0x0C
  UINT16  tRCDtRP;    // +0x0E
  UINT16  tREFI;      // +0x10
  UINT16  tRFC;       // +0x12
  UINT16  tRFC2;      // +0x14
  UINT16  tRFC4;      // +0x16
  UINT16  tRPab;      // +0x18
  UINT16  tRRD;       // +0x1A
  UINT16  tRRD_L;     // +0x1C
  UINT16  tRRD_S;     // +0x1E
  UINT16  tRTP;       // +0x20
  UINT16  tWR;        // +0x22
  UINT16  tWTR;       // +0x24
  UINT16  tWTR_L;     // +0x26
  UINT16  tWTR_S;     // +0x28
} TIMING_RECORD;

typedef struct {
  UINT32         Status;                   // +0x000: 3 absent, 2 used, 1 not used
  TIMING_RECORD  Timing[MAX_PROFILE];      // +0x004
  UINT32         Vdd[MAX_PROFILE];         // +0x0AC
  UINT8          EccSupport;               // +0x0BC
  UINT8          Reserved0BD;
  UINT8          AddressMirror;            // +0x0BE
  UINT8          ExtTempDoubleRefresh;
  UINT8          AutoSelfRefresh;
  UINT8          PartialArraySelfRefresh;
  UINT8          OnDieThermalSensor;
  UINT8          ExtTempRange;
  UINT8          ExtTempRefresh;
  UINT32         DramType;                 // +0x0C5
  UINT32         ModuleType;               // +0x0C9
  UINT32         LaneCount;                // +0x0CD
  UINT32         SizeMb;                   // +0x0D1
  UINT32         RowCount;                 // +0x0D5
  UINT16         ColumnCount;              // +0x0D9
  UINT16         IdentityCrc;              // +0x0DB
  UINT8          RankCount;                // +0x0DD
  UINT8          Banks;
  UINT8          BankGroups;
  UINT8          PrimaryBusWidth;
  UINT8          DeviceWidth;
  UINT8          DeviceWidthCode;
  UINT8          DensityCode;
  UINT8          MaxActivateCount;
  UINT8          RawCard;                  // +0x0E5
  UINT8          RawCardRevision;
  UINT8          XmpProfiles;
  UINT8          XmpRevision;
  UINT8          ModeRegisters[2][0x22];   // +0x0E9
} DIMM_OUTPUT;

typedef struct {
  UINT8   MemoryType;         // +0x00 SPD byte 2
  UINT8   ModuleType;         // +0x01
  UINT8   BusWidth;           // +0x02
  UINT8   Identity[29];       // +0x03 manufacturer, location, date, serial, part number
  UINT8   MinimumTck;         // +0x20
  UINT8   Voltage;            // +0x21
} DIMM_SPD_IDENTITY;

typedef struct {
  UINT32             Status;                     // +0x000
  UINT32             DimmCount;                  // +0x004
  UINT8              RankMask;                   // +0x008
  TIMING_RECORD      Timing[MAX_PROFILE];        // +0x009
  DIMM_OUTPUT        Dimm[MAX_DIMM];             // +0x0B1
  DIMM_SPD_IDENTITY  Identity[MAX_DIMM];         // +0x30B
} SAVED_CHANNEL;

#define SAVED_SNAPSHOT1_COUNT   0x158
#define SAVED_SNAPSHOT2_COUNT   0x17E

typedef struct {
  UINT32         Size;                              // +0x0000
  UINT32         Crc;                               // +0x0004
  UINT32         CapabilityA;                       // +0x0008
  UINT32         CapabilityB;                       // +0x000C
  UINT32         Snapshot1[SAVED_SNAPSHOT1_COUNT];  // +0x0010
  UINT32         Snapshot2[SAVED_SNAPSHOT2_COUNT];  // +0x0570
  UINT32         Snapshot3[SAVED_SNAPSHOT2_COUNT];  // +0x0B68
  UINT32         S3PeiMemoryBase;                   // +0x1160 PEI memory the boot that saved it installed, for S3 resume
  UINT32         SteppingCode;                      // +0x1164
  UINT32         CpuFamily;                         // +0x1168
  UINT32         CpuType;                           // +0x116C
  UINT8          Version[4];                        // +0x1170
  UINT32         ConfigCrc;                         // +0x1174
  UINT32         ControllerStatus;                  // +0x1178
  UINT8          ChannelCount;                      // +0x117C
  SAVED_CHANNEL  Channel[MAX_CHANNEL];              // +0x117D
  UINT32         DataRate;                          // +0x181B
  UINT32         Tck;                               // +0x181F
  UINT8          HalfRatioPass0;                    // +0x1823
  UINT8          HalfRatio;                         // +0x1824
  UINT32         RefClockSelector;                  // +0x1825
  UINT8          ClockRatio;                        // +0x1829
  UINT32         Vdd[MAX_PROFILE];                  // +0x182A
  UINT8          EccEnabled;                        // +0x183A
  UINT32         DramType;                          // +0x183B
  UINT32         XmpTck[2];                         // +0x183F
  UINT8          XmpProfileBits;                    // +0x1847
  UINT8          Lpddr3DensityFlag;                 // +0x1848
  UINT8          VendorQuirkA;                      // +0x1849
  UINT8          VendorQuirkB;                      // +0x184A
  UINT8          GeneralOption;                     // +0x184B
  UINT8          OptionByte;                        // +0x184C
  UINT64         Values[4];                         // +0x184D
} SAVED_TRAINING_DATA;

typedef struct {
  UINT32         State;                 // +0x000: 0 use, 1 present but not used, 2 absent
  UINT8          Reserved[0x40];        // +0x004
  UINT8          SpdMark[3];            // +0x044: "SPD"
  UINT8          Identifier;            // +0x047: bits 0-3 DIMM, 4-6 channel, 7 SMBus address present
  UINT8          Spd[SPD_IMAGE_SIZE];   // +0x048
  TIMING_RECORD  UserTiming;            // +0x248
  UINT8          SmbusAddress;          // +0x272: 0 = soldered down
} DIMM_INPUT;

typedef struct {
  UINT32      State;                // +0x000: 2 enabled, 1 disabled
  UINT32      DimmSlotsInUse;       // +0x004
  DIMM_INPUT  Dimm[MAX_DIMM];       // +0x008
  UINT8       DqsMap[8];            // +0x4EE
  UINT8       CaToDqMap[64];        // +0x4F6
  UINT8       DqByteMap[12];        // +0x536
} CHANNEL_INPUT;

typedef struct {
  MEMORY_CONFIG  Config;                  // +0x000: copy of MEMORY_BLOCK
  UINT32         RequestedDataRate;       // +0x0F4
  UINT32         SaOption;                // +0x0F8
  UINT32         SteppingCode;            // +0x0FC
  UINT32         CpuFamily;               // +0x100
  UINT32         CpuType;                 // +0x104
  UINT32         StolenSizeMb;            // +0x108
  UINT32         GttSizeMb;               // +0x10C
  UINT8          Second;                  // +0x110
  UINT8          Minute;
  UINT8          Hour;
  UINT8          Day;
  UINT8          Month;
  UINT16         Year;                    // +0x115
  UINT8          Attempt;                 // +0x117: attempt counter of the task runner
  UINT32         Reserved118;             // +0x118
  UINT32         BootType;                // +0x11C
  UINT8          Reserved120[3];          // +0x120
  UINT8          Step1AEnable;            // +0x123
  UINT32         MemoryBlock;             // +0x124: the policy's MEMORY_BLOCK
  UINT32         MemoryBlockSize;         // +0x128
  UINT32         PciExpressBase;          // +0x12C
  UINT32         MchBar;                  // +0x130
  UINT32         SaMisc30;                // +0x134
  UINT32         TraceUnitBase;           // +0x138
  UINT32         HpetBase;                // +0x13C
  UINT32         MeUmaSizeMb;             // +0x140
  UINT32         MmioSizeMb;              // +0x144
  UINT32         TsegSizeMb;              // +0x148
  UINT32         DprSizeMb;               // +0x14C
  UINT32         HostBridgeReservedMb;    // +0x150
  UINT32         PrmrrSizeMb;             // +0x154
  UINT8          Reserved158[8];          // +0x158
  UINT32         PeiServices;             // +0x160
  UINT8          Reserved164[16];         // +0x164
  UINT32         DebugLevel;              // +0x174
  UINT16         VccIoMv;                 // +0x178
  UINT8          Reserved17A[4];          // +0x17A
  UINT8          EnabledChannels;         // +0x17E
  CHANNEL_INPUT  Channel[MAX_CHANNEL];    // +0x17F
  UINT8          PostStepCheck;           // +0xC03
  UINT32         Heap;                    // +0xC04
  UINT32         HeapSize;                // +0xC08
  UINT32         Context;                 // +0xC0C: the main's first argument
  UINT8          TrainingHobEnable;       // +0xC10
  UINT8          LowPowerLateStepping;    // +0xC11
  UINT8          Ddr3IoOption;            // +0xC12
  UINT8          Ddr4IoOption;            // +0xC13
  UINT8          Lpddr3ClockEnable[MAX_CHANNEL];  // +0xC14: LPDDR3 clock i of a channel runs when byte i is non-zero
  UINT8          AltCompMode;             // +0xC16
  UINT32         CpuSignature;            // +0xC17
  UINT8          CpuStepping;             // +0xC1B
  UINT8          Ddr3RttNomEnable;        // +0xC1C: DDR3 MR1 takes the nominal termination of the ODT table
  UINT8          ForceReadReferenceZero;  // +0xC1D: the read reference code is forced to 0
  UINT8          ReservedC1E[2];          // +0xC1E
  UINT32         NotLowPower;             // +0xC20
  UINT32         CallTable;               // +0xC24
  UINT8          ReservedC28[4];          // +0xC28
  UINT8          Compensation[16];        // +0xC2C: 6 then 10 bytes
  UINT32         CleanMemory;             // +0xC3C
  UINT8          DebugPrintCopy;          // +0xC40
} MEMORY_INIT_INPUTS;

/// A per-bit code of a lane register with the margins found around it.
typedef struct {
  UINT8  LowMargin;
  UINT8  Code;       ///< the 4-bit code the register holds
  UINT8  HighMargin;
} PER_BIT_CODE;

///
/// The per-rank, per-byte-lane training values a channel keeps (the area
/// of CHANNEL_OUTPUT between the DIMM count and the rank mask).  Ranks
/// 0-3, byte lanes 0-8 (lane 8 is the ECC lane).
///
typedef struct {
  UINT32  LaneOffsetImage[MAX_LANE];                      // +0x000: last value of lane register +0x7C
  UINT16  RecvEnableDelay[MAX_RANK][MAX_LANE];            // +0x024: 0..0x1FF
  UINT16  RankLaneValue[MAX_RANK][MAX_LANE];              // +0x06C: copied to the results HOB, never filled
  UINT16  WriteDataDelay[MAX_RANK][MAX_LANE];             // +0x0B4: 0..0x1FF
  UINT16  WriteStrobeDelay[MAX_RANK][MAX_LANE];           // +0x0FC: 0..0x1FF
  UINT8   WriteRankValue[MAX_RANK][MAX_LANE];             // +0x144: write-side 6-bit value
  UINT8   ReadStrobeDelay[MAX_RANK][MAX_LANE][2];         // +0x168: first and second, 0..0x3F
  UINT8   ReadRankValue[MAX_RANK][MAX_LANE];              // +0x1B0: read-side 5-bit value
  UINT8   ReadReferenceCode[MAX_LANE];                    // +0x1D4: 6-bit code of the read-side register
  UINT8   RoundTripLatency[MAX_RANK];                     // +0x1DD: register 0x4020, 7 bits each
  UINT8   IoLatency[MAX_RANK];                            // +0x1E1: register 0x4024, 4 bits each
  INT8    IoLatencyOffset[MAX_RANK];                      // +0x1E5: the offset the last timing change applied
  UINT32  RoundTripComp;                                  // +0x1E9: register 0x4024 bits 16-22
  UINT16  CommandDelay[3][2];                             // +0x1ED: command groups C (0x1208), B (0x1A08), A (0x1408)
  UINT16  ClockDelay[MAX_RANK];                           // +0x1F9: clock codes (0x180C)
  UINT16  ControlDelay[MAX_RANK];                         // +0x201: control codes (0x1C18)
  UINT32  LaneOffsetImage2[MAX_LANE];                     // +0x209: second copy of lane register +0x7C
  PER_BIT_CODE  ReadDeskew[MAX_RANK][MAX_LANE][8];        // +0x22D: lane register +0x10 + 4 x rank
  PER_BIT_CODE  WriteDeskew[MAX_RANK][MAX_LANE][8];       // +0x58D: lane register +0x30 + 4 x rank
  PER_BIT_CODE  ReadVrefBits[MAX_RANK][MAX_LANE][8];      // +0x8ED: lane register +0x50 + 4 x rank
  PER_BIT_CODE  WriteVrefBits[MAX_RANK][MAX_LANE][8];     // +0xC4D
  UINT8   Lpddr3ControlDelay[MAX_RANK];                   // +0xFAD: LPDDR3 control codes of 0x1218
  UINT8   CommandMargins[MAX_RANK][4];                    // +0xFB1: command timing low, high; command reference high, low
  UINT8   RecvEnableMargins[MAX_RANK][2];                 // +0xFC1: low, high
  UINT8   WriteDataStrobeMargins[MAX_RANK][2];            // +0xFC9: low, high
} CHANNEL_TRAINING;

typedef struct {
  UINT32         Status;                    // +0x000: 2 populated, 1 disabled
  UINT32         SmallerChannel;            // +0x004: 1 when the decoder holds this as the smaller channel
  TIMING_RECORD  Timing[MAX_PROFILE];       // +0x008
  UINT32         Timebase[MAX_DIMM][MAX_PROFILE][2];  // +0x0B0: medium, fine (fs)
  UINT32         SizeMb;                    // +0x0F0
  UINT32         DimmCount;                 // +0x0F4
  CHANNEL_TRAINING  Training;               // +0x0F8: training values and register images
  UINT8          RankMask;                  // +0x10C9
  UINT8          Lpddr3ChipSelectMap;       // +0x10CA
  DIMM_OUTPUT    Dimm[MAX_DIMM];            // +0x10CB
} CHANNEL_OUTPUT;

typedef struct {
  UINT32          Status;                   // 2 populated
  UINT16          DeviceId;
  UINT8           Revision;
  UINT8           ChannelCount;
  CHANNEL_OUTPUT  Channel[MAX_CHANNEL];
} CONTROLLER_OUTPUT;

/// The memory map of task 0xDD24, in MB unless said.
typedef struct {
  UINT32  TopOfDramBelowMe;
  UINT32  Tolud;
  UINT32  GraphicsStolenBase;
  UINT32  GttStolenBase;
  UINT32  GraphicsControl;
  UINT32  TsegBase;
  UINT8   RemapEnabled;
  UINT32  RemapBase;
  UINT32  RemapLimit;
  UINT32  Touud;
  UINT32  Tom;
  UINT32  MeBase;
  UINT32  MeSize;
  UINT32  Trace1Base;
  UINT32  Trace1Size;
  UINT32  Trace2Base;
  UINT32  Trace2Size;
  UINT32  DprSize;
  UINT32  DprTopBytes;          ///< top of the DPR range, the trusted-execution page (0: none)
  UINT32  PrmrrBase;
  UINT32  LowMemoryTopBytes;
} MEMORY_MAP_OUTPUT;

#define MEMORY_INIT_HOB_SLOTS  10

typedef struct {
  // Item 1: general outputs.
  UINT32             Size;                      // +0x000
  UINT8              StepValues[0x14];          // +0x004
  UINT32             StepGuarded;               // +0x018
  UINT16             LastCheckpoint;            // +0x01C
  UINT8              StepValues2[8];            // +0x01E
  UINT32             MinimumMargin;             // +0x026
  UINT8              Version[4];                // +0x02A
  UINT32             DataRateCeiling;           // +0x02E
  UINT32             DataRate;                  // +0x032
  UINT32             TckCeiling;                // +0x036
  UINT32             Tck;                       // +0x03A
  UINT32             RefClockSelector;          // +0x03E: 0 = 133 MHz, 1 = 100 MHz
  UINT8              ClockRatio;                // +0x042
  MEMORY_MAP_OUTPUT  MemoryMap;                 // +0x043
  UINT32             Vdd[MAX_PROFILE];          // +0x094
  UINT8              TraceEnable;               // +0x0A4
  UINT8              TraceRegionBSize;
  UINT8              TraceRegionASize;
  UINT8              ClearedByOptions;
  UINT8              EccEnabled;                // +0x0A8
  UINT8              TestOption;
  UINT8              ModeRegistersValid;
  UINT8              GeneralOption;
  UINT8              CeilingForced;             // +0x0AC: the 100 MHz ratio code was forced
  UINT8              Reserved0AD;
  UINT32             XmpTck[2];                 // +0x0AE
  UINT8              XmpProfileBits;            // +0x0B6
  UINT8              Xmp100MhzAllowed;
  UINT8              CapabilityCheck;
  UINT32             DramType;                  // +0x0B9
  UINT32             MemoryTestFailed;          // +0x0BD
  UINT32             MaxChannelSizeMb;          // +0x0C1
  UINT8              LaneCount;                 // +0x0C5
  UINT16             UnitIntervalPs;            // +0x0C6
  UINT8              TestMode;                  // +0x0C8: the test engine's mode for the measurements of a setup
  UINT8              TestLoopExponent;          // +0x0C9: the loop-count exponent that goes with it
  UINT8              RankMask;                  // +0x0CA
  UINT8              ChannelMask;               // +0x0CB
  UINT8              JedecInitDone;             // +0x0CC: the DRAMs were initialised once in this run
  UINT8              DramVoltageRequested;      // +0x0CD: the DRAM supply was asked for once in this run
  UINT8              LpddrCommandTrainingDone;  // +0x0CE: LPDDR3 command-bus training completed
  UINT8              Lpddr3WriteLatencySetB;    // +0x0CF: LPDDR3 MR2 write-latency set B
  UINT16             ScrubMarker;               // +0x0D0: 0xDD7F asks for a scrub and keeps the engine
  UINT8              MarginResults[0x128B];     // +0x0D2: the engines' result arrays
  UINT32             StolenSizeMb;              // +0x135D: graphics stolen memory the capability task allows
  UINT32             GttSizeMb;                 // +0x1361
  UINT8              DimmsPerChannel;           // +0x1365: 1 or 2
  UINT8              AutoSelfRefresh;           // +0x1366: every DIMM in use supports auto self-refresh
  // Item 2.
  UINT8              PowerSavingsByte;          // +0x1367
  UINT16             PowerSavings[6];           // +0x1368
  // Item 3.
  UINT32             McWrites;                  // +0x1374
  UINT32             McReads;                   // +0x1378
  // Item 4.
  UINT8              OptionByte;                // +0x137C
  UINT64             Values[4];                 // +0x137D
  UINT8              PerDramVrefDq;             // +0x139D: the DDR4 write reference was centred per DRAM
  UINT8              Reserved139E;
  UINT8              MinMaxActivate;            // +0x139F: smallest activate count of the DIMMs in use (a result of SPD decoding for the platform's step hook; no step here reads it)
  UINT8              Reserved13A0[2];
  UINT8              Lpddr3DensityFlag;         // +0x13A2
  // Item 5.
  CONTROLLER_OUTPUT  Controller;                // +0x13A3
  // Item 6.
  UINT8              VendorQuirkA;              // +0x39F5
  UINT8              VendorQuirkB;
  UINT8              HalfRatio;                 // +0x39F7
  UINT8              ControllerOption;
  UINT8              UnlimitedRate;             // +0x39F9
  UINT8              TurnaroundMax[16];         // +0x39FA
  // Item 7: kept across the clearing between passes.
  UINT64             ScratchHob;                // +0x3A0A
  UINT64             HobData[MEMORY_INIT_HOB_SLOTS];  // +0x3A12
} MEMORY_INIT_OUTPUTS;


typedef struct {
  UINT32  Last3080;           // +0x00
  UINT32  LastLane6C[MAX_LANE];
  UINT32  LastLane70[MAX_LANE];
  UINT32  Images[7];          // registers 0x4000, 0x4004, 0x4070, 0x400C, 0x4010, 0x4014, 0x4018
  UINT8   Reserved[4];
} MEMORY_INIT_STATUS_CHANNEL;

// Indexes of MEMORY_INIT_STATUS_CHANNEL.Images.
#define IMAGE_4000   0
#define IMAGE_4004   1
#define IMAGE_4070   2
#define IMAGE_400C   3
#define IMAGE_4010   4
#define IMAGE_4014   5
#define IMAGE_4018   6

typedef struct {
  UINT32                      Size;               // +0x00
  UINT32                      MarginLimits;       // +0x04: the run's copy of the margin-limit table
  UINT8                       PowerRecord[2];     // +0x08: power-model record last used (index + 1): write, read
  UINT8                       Reserved0A[10];
  UINT32                      Pass;               // +0x14
  UINT8                       IoResetTimedOut;    // +0x18: a DDR I/O reset never completed this attempt
  UINT8                       Reserved19[4];
  UINT32                      PeiServices;        // +0x1D
  UINT32                      CompTargetsB;       // +0x21: register 0x3A18 (slew targets)
  UINT32                      CompTargetsA;       // +0x25: register 0x3A14 (impedance targets)
  UINT32                      Reg3A28;            // +0x29
  UINT32                      Reg3684;            // +0x2D: the reference generator (lane register +0x84)
  UINT32                      Reg2008;            // +0x31
  MEMORY_INIT_STATUS_CHANNEL  Channel[MAX_CHANNEL];  // +0x35
} MEMORY_INIT_STATUS;

typedef struct {
  UINT32               Signature;   // "MRCD"
  UINT32               Size;        // 0x5F20
  SAVED_TRAINING_DATA  Saved;
  MEMORY_INIT_INPUTS   Inputs;
  MEMORY_INIT_OUTPUTS  Outputs;
  UINT32               Status;      // MEMORY_INIT_STATUS*
  UINT32               Reserved;
} MEMORY_INIT_DATA;

/// The margin parameters the training engines move (a byte).
typedef enum {
  MarginRecvEnableOffset    = 0x00,
  MarginReadTiming          = 0x01,
  MarginWriteTiming         = 0x02,
  MarginWriteStrobeOffset   = 0x03,
  MarginReadVref            = 0x04,
  MarginWriteVref           = 0x05,
  MarginWriteDataAndStrobe  = 0x06,
  MarginWriteTimingPerBit   = 0x08,
  MarginReadTimingPerBit    = 0x09,
  MarginReadVrefPerBit      = 0x0A,
  MarginRecvEnable          = 0x0B,
  MarginCommandVref         = 0x0D,
  MarginReadVrefTwoPoint    = 0x10,
  MarginWriteVrefTwoPoint   = 0x11,
  MarginReadVrefThreePoint  = 0x20,
  MarginWriteVrefThreePoint = 0x21
} MARGIN_PARAMETER;

/// The phase-code groups of SetCommandTiming (a byte).
typedef enum {
  CmdTimingClock    = 0,
  CmdTimingCommandA = 1,
  CmdTimingCommandB = 2,
  CmdTimingCommandC = 3,
  CmdTimingControl  = 4
} COMMAND_TIMING_GROUP;

/// One entry of the margin-limit table: a margin parameter and its three limits.
typedef struct {
  UINT8   Parameter;
  UINT16  Limit[3];
} MARGIN_LIMIT;

#define MARGIN_LIMIT_COUNT  11

#define MARGIN_SLOTS         8
/// Entries of a slot: index (rank x 2 + channel) x 9 + byte.
#define MARGIN_SLOT_ENTRIES  (MAX_RANK * MAX_CHANNEL * MAX_LANE)
#define MARGIN_INDEX(Rank, Channel, Byte)  ((((UINT32)(Rank) * MAX_CHANNEL) + (Channel)) * MAX_LANE + (Byte))

/// One margin pair in tenths of a parameter step.
typedef struct {
  UINT32  Low;
  UINT32  High;
} MARGIN_ENTRY;

// MARGIN_RESULTS.WindowFlags: where a write-reference window lies (DDR3 and LPDDR3).
#define MARGIN_WINDOW_ABOVE_ZERO  BIT0
#define MARGIN_WINDOW_BELOW_ZERO  BIT1

///
/// MARGIN_RESULTS: the margin engines' result table at the start of the
/// outputs' result area.  The write-reference window flags take one byte
/// an entry (bit 0 above zero, bit 1 below) so that the table fits there.
///
typedef struct {
  MARGIN_ENTRY  Entry[MARGIN_SLOTS][MARGIN_SLOT_ENTRIES];   // +0x0000: 8 slots of 0x240 bytes
  UINT8         WindowFlags[MARGIN_SLOT_ENTRIES];           // +0x1200
} MARGIN_RESULTS;

#pragma pack(pop)

typedef VOID    (EFIAPI *PROGRAM_PRMRR)(IN UINT32 Base, IN UINT32 Size);
typedef EFI_STATUS (EFIAPI *RUN_TXT_ACM_CHECK)(VOID);

///
/// MEMORY_INIT_CALL_TABLE: the platform's 44 callbacks, then the two
/// routines of the pre-memory silicon module.
///
typedef struct {
  MEMORY_PLATFORM_CALLBACKS  Platform;        // slots 0-43
  PROGRAM_PRMRR              ProgramPrmrr;    // slot 44, +0xB0
  RUN_TXT_ACM_CHECK          TxtCheck;        // slot 45, +0xB4
} MEMORY_INIT_CALL_TABLE;

#if defined (MDE_CPU_IA32)
STATIC_ASSERT (sizeof (MEMORY_CONFIG) == MEMORY_BLOCK_SIZE, "MEMORY_CONFIG size");
STATIC_ASSERT (OFFSET_OF (MEMORY_CONFIG, MemoryProfile) == 0x1D, "MEMORY_CONFIG.MemoryProfile");
STATIC_ASSERT (OFFSET_OF (MEMORY_CONFIG, tREFI) == 0x32, "MEMORY_CONFIG.tREFI");
STATIC_ASSERT (OFFSET_OF (MEMORY_CONFIG, CommandRate) == 0x36, "MEMORY_CONFIG.CommandRate");
STATIC_ASSERT (OFFSET_OF (MEMORY_CONFIG, TrainingEnables) == 0x3C, "MEMORY_CONFIG.TrainingEnables");
STATIC_ASSERT (OFFSET_OF (MEMORY_CONFIG, RefClockHz) == 0x48, "MEMORY_CONFIG.RefClockHz");
STATIC_ASSERT (OFFSET_OF (MEMORY_CONFIG, TraceEnable) == 0x50, "MEMORY_CONFIG.TraceEnable");
STATIC_ASSERT (OFFSET_OF (MEMORY_CONFIG, HashMask) == 0x54, "MEMORY_CONFIG.HashMask");
STATIC_ASSERT (OFFSET_OF (MEMORY_CONFIG, PresenceMode) == 0x56, "MEMORY_CONFIG.PresenceMode");
STATIC_ASSERT (OFFSET_OF (MEMORY_CONFIG, Lpddr3Option) == 0xB4, "MEMORY_CONFIG.Lpddr3Option");
STATIC_ASSERT (OFFSET_OF (MEMORY_CONFIG, VendorWorkaroundMode) == 0xD3, "MEMORY_CONFIG.VendorWorkaroundMode");
STATIC_ASSERT (OFFSET_OF (MEMORY_CONFIG, OptionDD) == 0xDD, "MEMORY_CONFIG.OptionDD");
STATIC_ASSERT (OFFSET_OF (MEMORY_CONFIG, Ddr3Mr0PrechargePd) == 0x8C, "MEMORY_CONFIG.Ddr3Mr0PrechargePd");
STATIC_ASSERT (OFFSET_OF (MEMORY_CONFIG, ConfigAddressPort) == 0xB0, "MEMORY_CONFIG.ConfigAddressPort");
STATIC_ASSERT (OFFSET_OF (MEMORY_CONFIG, FirstPassDataRate) == 0xB6, "MEMORY_CONFIG.FirstPassDataRate");
STATIC_ASSERT (OFFSET_OF (MEMORY_CONFIG, MailboxBE) == 0xBE, "MEMORY_CONFIG.MailboxBE");
STATIC_ASSERT (OFFSET_OF (MEMORY_CONFIG, PassMode) == 0xC5, "MEMORY_CONFIG.PassMode");
STATIC_ASSERT (OFFSET_OF (MEMORY_CONFIG, MailboxFields) == 0xD4, "MEMORY_CONFIG.MailboxFields");
STATIC_ASSERT (OFFSET_OF (MEMORY_CONFIG, LegacySegment) == 0xDE, "MEMORY_CONFIG.LegacySegment");
STATIC_ASSERT (OFFSET_OF (MEMORY_CONFIG, StepEnables) == 0xE0, "MEMORY_CONFIG.StepEnables");
STATIC_ASSERT (OFFSET_OF (MEMORY_CONFIG, Turnarounds) == 0xE4, "MEMORY_CONFIG.Turnarounds");

STATIC_ASSERT (sizeof (TIMING_RECORD) == TIMING_RECORD_SIZE, "TIMING_RECORD size");
STATIC_ASSERT (OFFSET_OF (TIMING_RECORD, tWTR_S) == 0x28, "TIMING_RECORD.tWTR_S");
STATIC_ASSERT (sizeof (DIMM_OUTPUT) == DIMM_OUTPUT_SIZE, "DIMM_OUTPUT size");
STATIC_ASSERT (OFFSET_OF (DIMM_OUTPUT, Vdd) == 0xAC, "DIMM_OUTPUT.Vdd");
STATIC_ASSERT (OFFSET_OF (DIMM_OUTPUT, EccSupport) == 0xBC, "DIMM_OUTPUT.EccSupport");
STATIC_ASSERT (OFFSET_OF (DIMM_OUTPUT, AddressMirror) == 0xBE, "DIMM_OUTPUT.AddressMirror");
STATIC_ASSERT (OFFSET_OF (DIMM_OUTPUT, DramType) == 0xC5, "DIMM_OUTPUT.DramType");
STATIC_ASSERT (OFFSET_OF (DIMM_OUTPUT, ModuleType) == 0xC9, "DIMM_OUTPUT.ModuleType");
STATIC_ASSERT (OFFSET_OF (DIMM_OUTPUT, LaneCount) == 0xCD, "DIMM_OUTPUT.LaneCount");
STATIC_ASSERT (OFFSET_OF (DIMM_OUTPUT, SizeMb) == 0xD1, "DIMM_OUTPUT.SizeMb");
STATIC_ASSERT (OFFSET_OF (DIMM_OUTPUT, RowCount) == 0xD5, "DIMM_OUTPUT.RowCount");
STATIC_ASSERT (OFFSET_OF (DIMM_OUTPUT, ColumnCount) == 0xD9, "DIMM_OUTPUT.ColumnCount");
STATIC_ASSERT (OFFSET_OF (DIMM_OUTPUT, IdentityCrc) == 0xDB, "DIMM_OUTPUT.IdentityCrc");
STATIC_ASSERT (OFFSET_OF (DIMM_OUTPUT, RankCount) == 0xDD, "DIMM_OUTPUT.RankCount");
STATIC_ASSERT (OFFSET_OF (DIMM_OUTPUT, RawCard) == 0xE5, "DIMM_OUTPUT.RawCard");
STATIC_ASSERT (OFFSET_OF (DIMM_OUTPUT, ModeRegisters) == 0xE9, "DIMM_OUTPUT.ModeRegisters");
STATIC_ASSERT (sizeof (DIMM_SPD_IDENTITY) == DIMM_SPD_IDENTITY_SIZE, "DIMM_SPD_IDENTITY size");
STATIC_ASSERT (OFFSET_OF (DIMM_SPD_IDENTITY, MinimumTck) == 0x20, "DIMM_SPD_IDENTITY.MinimumTck");
STATIC_ASSERT (sizeof (SAVED_CHANNEL) == SAVED_CHANNEL_SIZE, "SAVED_CHANNEL size");
STATIC_ASSERT (OFFSET_OF (SAVED_CHANNEL, Timing) == 0x009, "SAVED_CHANNEL.Timing");
STATIC_ASSERT (OFFSET_OF (SAVED_CHANNEL, Dimm) == 0x0B1, "SAVED_CHANNEL.Dimm");
STATIC_ASSERT (OFFSET_OF (SAVED_CHANNEL, Identity) == 0x30B, "SAVED_CHANNEL.Identity");

STATIC_ASSERT (sizeof (SAVED_TRAINING_DATA) == SAVED_TRAINING_DATA_SIZE, "SAVED_TRAINING_DATA size");
STATIC_ASSERT (OFFSET_OF (SAVED_TRAINING_DATA, Crc) == 0x0004, "SAVED_TRAINING_DATA.Crc");
STATIC_ASSERT (OFFSET_OF (SAVED_TRAINING_DATA, CapabilityA) == 0x0008, "SAVED_TRAINING_DATA.CapabilityA");
STATIC_ASSERT (OFFSET_OF (SAVED_TRAINING_DATA, Snapshot1) == 0x0010, "SAVED_TRAINING_DATA.Snapshot1");
STATIC_ASSERT (OFFSET_OF (SAVED_TRAINING_DATA, Snapshot2) == 0x0570, "SAVED_TRAINING_DATA.Snapshot2");
STATIC_ASSERT (OFFSET_OF (SAVED_TRAINING_DATA, Snapshot3) == 0x0B68, "SAVED_TRAINING_DATA.Snapshot3");
STATIC_ASSERT (OFFSET_OF (SAVED_TRAINING_DATA, SteppingCode) == 0x1164, "SAVED_TRAINING_DATA.SteppingCode");
STATIC_ASSERT (OFFSET_OF (SAVED_TRAINING_DATA, Version) == 0x1170, "SAVED_TRAINING_DATA.Version");
STATIC_ASSERT (OFFSET_OF (SAVED_TRAINING_DATA, ConfigCrc) == 0x1174, "SAVED_TRAINING_DATA.ConfigCrc");
STATIC_ASSERT (OFFSET_OF (SAVED_TRAINING_DATA, ChannelCount) == 0x117C, "SAVED_TRAINING_DATA.ChannelCount");
STATIC_ASSERT (OFFSET_OF (SAVED_TRAINING_DATA, Channel[0]) == 0x117D, "SAVED_TRAINING_DATA.Channel[0]");
STATIC_ASSERT (OFFSET_OF (SAVED_TRAINING_DATA, Channel[1]) == 0x14CC, "SAVED_TRAINING_DATA.Channel[1]");
STATIC_ASSERT (OFFSET_OF (SAVED_TRAINING_DATA, DataRate) == 0x181B, "SAVED_TRAINING_DATA.DataRate");
STATIC_ASSERT (OFFSET_OF (SAVED_TRAINING_DATA, HalfRatioPass0) == 0x1823, "SAVED_TRAINING_DATA.HalfRatioPass0");
STATIC_ASSERT (OFFSET_OF (SAVED_TRAINING_DATA, RefClockSelector) == 0x1825, "SAVED_TRAINING_DATA.RefClockSelector");
STATIC_ASSERT (OFFSET_OF (SAVED_TRAINING_DATA, ClockRatio) == 0x1829, "SAVED_TRAINING_DATA.ClockRatio");
STATIC_ASSERT (OFFSET_OF (SAVED_TRAINING_DATA, Vdd) == 0x182A, "SAVED_TRAINING_DATA.Vdd");
STATIC_ASSERT (OFFSET_OF (SAVED_TRAINING_DATA, EccEnabled) == 0x183A, "SAVED_TRAINING_DATA.EccEnabled");
STATIC_ASSERT (OFFSET_OF (SAVED_TRAINING_DATA, DramType) == 0x183B, "SAVED_TRAINING_DATA.DramType");
STATIC_ASSERT (OFFSET_OF (SAVED_TRAINING_DATA, XmpTck) == 0x183F, "SAVED_TRAINING_DATA.XmpTck");
STATIC_ASSERT (OFFSET_OF (SAVED_TRAINING_DATA, XmpProfileBits) == 0x1847, "SAVED_TRAINING_DATA.XmpProfileBits");
STATIC_ASSERT (OFFSET_OF (SAVED_TRAINING_DATA, GeneralOption) == 0x184B, "SAVED_TRAINING_DATA.GeneralOption");
STATIC_ASSERT (OFFSET_OF (SAVED_TRAINING_DATA, Values) == 0x184D, "SAVED_TRAINING_DATA.Values");

STATIC_ASSERT (sizeof (DIMM_INPUT) == DIMM_INPUT_SIZE, "DIMM_INPUT size");
STATIC_ASSERT (OFFSET_OF (DIMM_INPUT, Spd) == 0x48, "DIMM_INPUT.Spd");
STATIC_ASSERT (OFFSET_OF (DIMM_INPUT, SmbusAddress) == 0x272, "DIMM_INPUT.SmbusAddress");
STATIC_ASSERT (sizeof (CHANNEL_INPUT) == CHANNEL_INPUT_SIZE, "CHANNEL_INPUT size");
STATIC_ASSERT (sizeof (MEMORY_INIT_INPUTS) == MEMORY_INIT_INPUTS_SIZE, "MEMORY_INIT_INPUTS size");
STATIC_ASSERT (OFFSET_OF (MEMORY_INIT_INPUTS, RequestedDataRate) == 0xF4, "MEMORY_INIT_INPUTS.RequestedDataRate");
STATIC_ASSERT (OFFSET_OF (MEMORY_INIT_INPUTS, Year) == 0x115, "MEMORY_INIT_INPUTS.Year");
STATIC_ASSERT (OFFSET_OF (MEMORY_INIT_INPUTS, Attempt) == 0x117, "MEMORY_INIT_INPUTS.Attempt");
STATIC_ASSERT (OFFSET_OF (MEMORY_INIT_INPUTS, BootType) == 0x11C, "MEMORY_INIT_INPUTS.BootType");
STATIC_ASSERT (OFFSET_OF (MEMORY_INIT_INPUTS, MchBar) == 0x130, "MEMORY_INIT_INPUTS.MchBar");
STATIC_ASSERT (OFFSET_OF (MEMORY_INIT_INPUTS, PeiServices) == 0x160, "MEMORY_INIT_INPUTS.PeiServices");
STATIC_ASSERT (OFFSET_OF (MEMORY_INIT_INPUTS, Channel) == 0x17F, "MEMORY_INIT_INPUTS.Channel");
STATIC_ASSERT (OFFSET_OF (MEMORY_INIT_INPUTS, PostStepCheck) == 0xC03, "MEMORY_INIT_INPUTS.PostStepCheck");
STATIC_ASSERT (OFFSET_OF (MEMORY_INIT_INPUTS, CpuSignature) == 0xC17, "MEMORY_INIT_INPUTS.CpuSignature");
STATIC_ASSERT (OFFSET_OF (MEMORY_INIT_INPUTS, Ddr3RttNomEnable) == 0xC1C, "MEMORY_INIT_INPUTS.Ddr3RttNomEnable");
STATIC_ASSERT (OFFSET_OF (MEMORY_INIT_INPUTS, CallTable) == 0xC24, "MEMORY_INIT_INPUTS.CallTable");
STATIC_ASSERT (OFFSET_OF (MEMORY_INIT_INPUTS, Compensation) == 0xC2C, "MEMORY_INIT_INPUTS.Compensation");

STATIC_ASSERT (sizeof (CHANNEL_TRAINING) == 0xFD1, "CHANNEL_TRAINING size");
STATIC_ASSERT (OFFSET_OF (CHANNEL_TRAINING, RecvEnableDelay) == 0x024, "CHANNEL_TRAINING.RecvEnableDelay");
STATIC_ASSERT (OFFSET_OF (CHANNEL_TRAINING, RankLaneValue) == 0x06C, "CHANNEL_TRAINING.RankLaneValue");
STATIC_ASSERT (OFFSET_OF (CHANNEL_TRAINING, WriteRankValue) == 0x144, "CHANNEL_TRAINING.WriteRankValue");
STATIC_ASSERT (OFFSET_OF (CHANNEL_TRAINING, ReadStrobeDelay) == 0x168, "CHANNEL_TRAINING.ReadStrobeDelay");
STATIC_ASSERT (OFFSET_OF (CHANNEL_TRAINING, ReadRankValue) == 0x1B0, "CHANNEL_TRAINING.ReadRankValue");
STATIC_ASSERT (OFFSET_OF (CHANNEL_TRAINING, ReadReferenceCode) == 0x1D4, "CHANNEL_TRAINING.ReadReferenceCode");
STATIC_ASSERT (OFFSET_OF (CHANNEL_TRAINING, RoundTripComp) == 0x1E9, "CHANNEL_TRAINING.RoundTripComp");
STATIC_ASSERT (OFFSET_OF (CHANNEL_TRAINING, CommandDelay) == 0x1ED, "CHANNEL_TRAINING.CommandDelay");
STATIC_ASSERT (OFFSET_OF (CHANNEL_TRAINING, ReadDeskew) == 0x22D, "CHANNEL_TRAINING.ReadDeskew");
STATIC_ASSERT (OFFSET_OF (CHANNEL_TRAINING, WriteDeskew) == 0x58D, "CHANNEL_TRAINING.WriteDeskew");
STATIC_ASSERT (OFFSET_OF (CHANNEL_TRAINING, ReadVrefBits) == 0x8ED, "CHANNEL_TRAINING.ReadVrefBits");
STATIC_ASSERT (OFFSET_OF (CHANNEL_TRAINING, WriteVrefBits) == 0xC4D, "CHANNEL_TRAINING.WriteVrefBits");
STATIC_ASSERT (OFFSET_OF (CHANNEL_TRAINING, Lpddr3ControlDelay) == 0xFAD, "CHANNEL_TRAINING.Lpddr3ControlDelay");
STATIC_ASSERT (OFFSET_OF (CHANNEL_TRAINING, CommandMargins) == 0xFB1, "CHANNEL_TRAINING.CommandMargins");
STATIC_ASSERT (OFFSET_OF (CHANNEL_TRAINING, WriteDataStrobeMargins) == 0xFC9, "CHANNEL_TRAINING.WriteDataStrobeMargins");
STATIC_ASSERT (OFFSET_OF (CHANNEL_OUTPUT, Training) == 0x0F8, "CHANNEL_OUTPUT.Training");
STATIC_ASSERT (OFFSET_OF (CHANNEL_OUTPUT, RankMask) == 0x10C9, "CHANNEL_OUTPUT.RankMask");
STATIC_ASSERT (OFFSET_OF (CHANNEL_OUTPUT, Dimm) == 0x10CB, "CHANNEL_OUTPUT.Dimm");
STATIC_ASSERT (sizeof (CHANNEL_OUTPUT) == CHANNEL_OUTPUT_SIZE, "CHANNEL_OUTPUT size");
STATIC_ASSERT (sizeof (MEMORY_MAP_OUTPUT) == 81, "MEMORY_MAP_OUTPUT size");
STATIC_ASSERT (sizeof (MEMORY_INIT_OUTPUTS) == MEMORY_INIT_OUTPUTS_SIZE, "MEMORY_INIT_OUTPUTS size");
STATIC_ASSERT (OFFSET_OF (MEMORY_INIT_OUTPUTS, LastCheckpoint) == 0x1C, "MEMORY_INIT_OUTPUTS.LastCheckpoint");
STATIC_ASSERT (OFFSET_OF (MEMORY_INIT_OUTPUTS, PowerSavingsByte) == 0x1367, "MEMORY_INIT_OUTPUTS.PowerSavingsByte");
STATIC_ASSERT (OFFSET_OF (MEMORY_INIT_OUTPUTS, JedecInitDone) == 0x0CC, "MEMORY_INIT_OUTPUTS.JedecInitDone");
STATIC_ASSERT (OFFSET_OF (MEMORY_INIT_OUTPUTS, ScrubMarker) == 0x0D0, "MEMORY_INIT_OUTPUTS.ScrubMarker");
STATIC_ASSERT (OFFSET_OF (MEMORY_INIT_OUTPUTS, MarginResults) == 0x0D2, "MEMORY_INIT_OUTPUTS.MarginResults");
STATIC_ASSERT (OFFSET_OF (MEMORY_INIT_OUTPUTS, McWrites) == 0x1374, "MEMORY_INIT_OUTPUTS.McWrites");
STATIC_ASSERT (OFFSET_OF (MEMORY_INIT_OUTPUTS, Controller) == 0x13A3, "MEMORY_INIT_OUTPUTS.Controller");
STATIC_ASSERT (OFFSET_OF (MEMORY_INIT_OUTPUTS, VendorQuirkA) == 0x39F5, "MEMORY_INIT_OUTPUTS.VendorQuirkA");
STATIC_ASSERT (OFFSET_OF (MEMORY_INIT_OUTPUTS, ScratchHob) == 0x3A0A, "MEMORY_INIT_OUTPUTS.ScratchHob");

STATIC_ASSERT (sizeof (MEMORY_INIT_STATUS_CHANNEL) == 0x6C, "MEMORY_INIT_STATUS_CHANNEL size");
STATIC_ASSERT (sizeof (MEMORY_INIT_STATUS) == MEMORY_INIT_STATUS_SIZE, "MEMORY_INIT_STATUS size");
STATIC_ASSERT (OFFSET_OF (MEMORY_INIT_STATUS, Pass) == 0x14, "MEMORY_INIT_STATUS.Pass");
STATIC_ASSERT (OFFSET_OF (MEMORY_INIT_STATUS, PeiServices) == 0x1D, "MEMORY_INIT_STATUS.PeiServices");
STATIC_ASSERT (OFFSET_OF (MEMORY_INIT_STATUS, Channel) == 0x35, "MEMORY_INIT_STATUS.Channel");

STATIC_ASSERT (sizeof (MEMORY_INIT_DATA) == MEMORY_INIT_DATA_SIZE, "MEMORY_INIT_DATA size");
STATIC_ASSERT (OFFSET_OF (MEMORY_INIT_DATA, Saved) == 0x08, "MEMORY_INIT_DATA.Saved");
STATIC_ASSERT (OFFSET_OF (MEMORY_INIT_DATA, Inputs) == 0x1875, "MEMORY_INIT_DATA.Inputs");
STATIC_ASSERT (OFFSET_OF (MEMORY_INIT_DATA, Outputs) == 0x24B6, "MEMORY_INIT_DATA.Outputs");
STATIC_ASSERT (OFFSET_OF (MEMORY_INIT_DATA, Status) == 0x5F18, "MEMORY_INIT_DATA.Status");
// The platform's callbacks reach these two fields by offset.
STATIC_ASSERT (OFFSET_OF (MEMORY_INIT_DATA, Inputs.Config.RefClockHz) == MEMORY_INIT_DATA_REFERENCE_CLOCK, "reference clock");
STATIC_ASSERT (OFFSET_OF (MEMORY_INIT_DATA, Outputs.LastCheckpoint) == MEMORY_INIT_DATA_LAST_CHECKPOINT, "last checkpoint");

STATIC_ASSERT (sizeof (MARGIN_LIMIT) == 7, "MARGIN_LIMIT size");
STATIC_ASSERT (sizeof (MARGIN_ENTRY) == 8, "MARGIN_ENTRY size");
STATIC_ASSERT (OFFSET_OF (MARGIN_RESULTS, Entry[1]) == 0x240, "MARGIN_RESULTS slot size");
STATIC_ASSERT (OFFSET_OF (MARGIN_RESULTS, WindowFlags) == 0x1200, "MARGIN_RESULTS.WindowFlags");
STATIC_ASSERT (sizeof (MARGIN_RESULTS) <= sizeof (((MEMORY_INIT_OUTPUTS *)0)->MarginResults), "MARGIN_RESULTS room");
STATIC_ASSERT (OFFSET_OF (MEMORY_INIT_OUTPUTS, PerDramVrefDq) == 0x139D, "MEMORY_INIT_OUTPUTS.PerDramVrefDq");
STATIC_ASSERT (sizeof (MEMORY_INIT_CALL_TABLE) == 46 * 4, "MEMORY_INIT_CALL_TABLE size");
STATIC_ASSERT (OFFSET_OF (MEMORY_INIT_CALL_TABLE, ProgramPrmrr) == 0xB0, "MEMORY_INIT_CALL_TABLE slot 44");
STATIC_ASSERT (OFFSET_OF (MEMORY_INIT_CALL_TABLE, TxtCheck) == 0xB4, "MEMORY_INIT_CALL_TABLE slot 45");
#endif

#endif
