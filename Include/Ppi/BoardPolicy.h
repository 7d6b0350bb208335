/** @file
  Board PPIs of the pre-memory policy module:

    BOARD_INIT_DATA_PPI           the board's GPIO pad table and subsystem-id
                                  table (installed from the module entry);
    PRE_MEMORY_BOARD_POLICY_PPI   a POLICY_BLOCK_TABLE holding
                                  BOARD_MEMORY_BLOCK, loaded from dynamic PCDs;
    POST_MEMORY_BOARD_POLICY_PPI  the post-memory counterpart, searched as a
                                  fall-back.
**/
#ifndef BOARD_POLICY_PPI_H_
#define BOARD_POLICY_PPI_H_

#include <Library/GpioPadLib.h>
#include <Library/PolicyBlockLib.h>

inline EFI_GUID gBoardInitDataPpiGuid          = { 0x38965BB5, 0x8097, 0x40F5, { 0xB7, 0x42, 0x8C, 0xC1, 0x4A, 0x64, 0x9B, 0x64 } };
inline EFI_GUID gPreMemoryBoardPolicyPpiGuid   = { 0xAD8DD79E, 0xEF24, 0x4997, { 0x80, 0x88, 0xD5, 0xD2, 0x59, 0x48, 0x10, 0x28 } };
inline EFI_GUID gPostMemoryBoardPolicyPpiGuid  = { 0x1CACAF7D, 0xCD53, 0x4050, { 0x06, 0xAD, 0x2F, 0xF9, 0xEB, 0xF7, 0x7E, 0xC5 } };
inline EFI_GUID gBoardMemoryBlockGuid          = { 0x44AFDD70, 0xA7B1, 0x406F, { 0x87, 0x8D, 0x8B, 0x4E, 0xB8, 0x1B, 0x57, 0xDF } };

#define BOARD_POLICY_TABLE_SIZE      0x424
#define BOARD_POLICY_TABLE_REVISION  1
#define BOARD_MEMORY_BLOCK_SIZE      0x400
#define BOARD_MEMORY_BLOCK_REVISION  1

#pragma pack(push, 1)

///
/// The board's pad table: entries of 12 bytes (GPIO_PAD_TABLE_ENTRY).  An
/// entry whose group-index byte is 10 or more ends the list.
///
typedef struct {
  UINT32                Reserved0;
  GPIO_PAD_TABLE_ENTRY  *PadList;
  UINT32                PadListSize;      ///< bytes
  UINT32                Reserved1;
} BOARD_GPIO_TABLE;

///
/// One subsystem-id assignment; the table ends with an entry whose first two
/// fields are both 0xFFFFFFFF.
///
typedef struct {
  UINT32  ConfigAddress;                 ///< PCI Express configuration address of the device
  UINT32  Register;
  UINT32  SubsystemId;                   ///< 0xFFFFFFFF: the device's own vendor and device id
  UINT32  Reserved;
} SSID_TABLE_ENTRY;

#define SSID_TABLE_END  0xFFFFFFFFU

typedef struct {
  BOARD_GPIO_TABLE  *Gpio;
  SSID_TABLE_ENTRY  *SsidTable;
} BOARD_INIT_DATA_PPI;

///
/// BOARD_MEMORY_BLOCK: the board's memory data from dynamic PCDs (token
/// numbers in the comments).  Fields named by their offset belong to memory
/// initialisation; this module only loads them.
///
typedef struct {
  POLICY_BLOCK_HEADER  Header;
  UINT32               Flags;               ///< +0x1C, BOARD_MEMORY_FLAG_*
  UINT8                Option20;            ///< +0x20 token 0x17
  UINT16               Option21;            ///< +0x21 token 0x18 (both only when 0x17 is non-zero)
  UINT8                Option23;            ///< +0x23 bool 0x9D
  UINT8                Option24[4];         ///< +0x24 tokens 0x45-0x48 (only when 0x45 is non-zero)
  UINT8                Option28;            ///< +0x28 token 0x49
  UINT8                Data29[6];           ///< +0x29 from the address in token 0x19
  UINT8                Data2F[10];          ///< +0x2F from the address in token 0x1A
  UINT8                SpdImage[0x200];     ///< +0x39 from token 0x21, length token 0x22
  UINT8                DqByteMap[0x18];     ///< +0x239 from token 0x1B, length token 0x1C
  UINT8                DqsMap[0x10];        ///< +0x251 from token 0x1D, length token 0x1E
  UINT8                Option261;           ///< bool 0x20
  UINT8                Option262;           ///< bool 0x25
  UINT32               Option263;           ///< 0x26
  UINT8                Option267;           ///< bool 0x27
  UINT8                Option268;           ///< 0x28
  UINT8                Option269;           ///< 0x29
  UINT8                Option26A;           ///< 0x2A
  UINT32               Option26B;           ///< 0x2B
  UINT8                Option26F;           ///< 0x2C
  UINT32               Option270;           ///< 0x2D
  UINT8                Option274;           ///< bool 0x2E
  UINT8                Option275;           ///< 0x2F
  UINT32               Option276;           ///< 0x30
  UINT8                Option27A;           ///< bool 0x31
  UINT8                Option27B;           ///< 0x33
  UINT32               Option27C;           ///< 0x34
  UINT8                Option280;           ///< 0x35
  UINT32               Option281;           ///< 0x36
  UINT8                Option285;           ///< bool 0x37
  UINT8                Option286;           ///< 0x38
  UINT32               Option287;           ///< 0x39
  UINT8                Option28B;           ///< bool 0x3A
  UINT8                Option28C;           ///< 0x3C
  UINT32               Option28D;           ///< 0x3D
  UINT8                Option291;           ///< 0x3E
  UINT32               Option292;           ///< 0x3F
  UINT8                Option296;           ///< bool 0x40
  UINT8                Option297;           ///< 0x41
  UINT32               Option298;           ///< 0x42
  UINT8                Option29C;           ///< bool 0x43
  UINT8                Option29D;           ///< 0x32
  UINT8                Option29E;           ///< 0x3B
  UINT8                Option29F;           ///< 0x44
  UINT8                Wide[33][5];         ///< +0x2A0 tokens 0x4A-0x6A: low 4 bytes, then byte 4
  UINT32               Dwords[16];          ///< +0x345 tokens 0x6B-0x7A
  UINT8                Bytes[26];           ///< +0x385 tokens 0x7B-0x94
  UINT8                Option39F;           ///< bool 0x98
  UINT32               Range3A0[3];         ///< +0x3A0 tokens 0x95-0x97 (flag bit 8)
  UINT32               Pairs3AC[16];        ///< +0x3AC tokens 0x13, 0x14, 0x15, 0x16, 0x0B-0x0E, 0x0F-0x12, 7-10
  UINT8                Option3EC;           ///< byte 0 of token 0x9C (flag bit 13)
  UINT8                Reserved3ED[3];
  UINT8                Option3F0;           ///< byte 4 of token 0x9C
  UINT8                Option3F1;           ///< byte 5 of token 0x9C
  UINT8                Reserved3F2[6];
  UINT32               Option3F8;           ///< 0xA1
  UINT16               Option3FC;           ///< 0xA2
  UINT8                Reserved3FE[2];
} BOARD_MEMORY_BLOCK;

#pragma pack(pop)

#define BOARD_MEMORY_FLAG_DATA29_VALID   BIT0
#define BOARD_MEMORY_FLAG_DATA2F_VALID   BIT1
#define BOARD_MEMORY_FLAG_SPD_VALID      BIT2
#define BOARD_MEMORY_FLAG_DQ_VALID       BIT3
#define BOARD_MEMORY_FLAG_DQS_VALID      BIT4
#define BOARD_MEMORY_FLAG_PCD_1F         BIT5
#define BOARD_MEMORY_FLAG_PCD_24         BIT6
#define BOARD_MEMORY_FLAG_RANGE_VALID    BIT8
#define BOARD_MEMORY_FLAG_PCD_99         BIT9
#define BOARD_MEMORY_FLAG_PCD_9A         BIT10
#define BOARD_MEMORY_FLAG_PCD_9E         BIT11
#define BOARD_MEMORY_FLAG_I2C_DEVICE     BIT12   ///< token 0x9B: the I2C device 0x22 bit may be set
#define BOARD_MEMORY_FLAG_3EC_VALID      BIT13

#if defined (MDE_CPU_IA32)
STATIC_ASSERT (sizeof (BOARD_GPIO_TABLE) == 16, "BOARD_GPIO_TABLE size");
STATIC_ASSERT (OFFSET_OF (BOARD_GPIO_TABLE, PadListSize) == 8, "BOARD_GPIO_TABLE.PadListSize");
STATIC_ASSERT (sizeof (BOARD_INIT_DATA_PPI) == 8, "BOARD_INIT_DATA_PPI size");
#endif
STATIC_ASSERT (sizeof (SSID_TABLE_ENTRY) == 16, "SSID_TABLE_ENTRY size");
STATIC_ASSERT (sizeof (BOARD_MEMORY_BLOCK) == BOARD_MEMORY_BLOCK_SIZE, "BOARD_MEMORY_BLOCK size");
STATIC_ASSERT (OFFSET_OF (BOARD_MEMORY_BLOCK, Flags) == 0x1C, "BOARD_MEMORY_BLOCK.Flags");
STATIC_ASSERT (OFFSET_OF (BOARD_MEMORY_BLOCK, Option21) == 0x21, "BOARD_MEMORY_BLOCK +0x21");
STATIC_ASSERT (OFFSET_OF (BOARD_MEMORY_BLOCK, Data29) == 0x29, "BOARD_MEMORY_BLOCK +0x29");
STATIC_ASSERT (OFFSET_OF (BOARD_MEMORY_BLOCK, SpdImage) == 0x39, "BOARD_MEMORY_BLOCK.SpdImage");
STATIC_ASSERT (OFFSET_OF (BOARD_MEMORY_BLOCK, DqByteMap) == 0x239, "BOARD_MEMORY_BLOCK.DqByteMap");
STATIC_ASSERT (OFFSET_OF (BOARD_MEMORY_BLOCK, DqsMap) == 0x251, "BOARD_MEMORY_BLOCK.DqsMap");
STATIC_ASSERT (OFFSET_OF (BOARD_MEMORY_BLOCK, Option261) == 0x261, "BOARD_MEMORY_BLOCK +0x261");
STATIC_ASSERT (OFFSET_OF (BOARD_MEMORY_BLOCK, Option26B) == 0x26B, "BOARD_MEMORY_BLOCK +0x26B");
STATIC_ASSERT (OFFSET_OF (BOARD_MEMORY_BLOCK, Option281) == 0x281, "BOARD_MEMORY_BLOCK +0x281");
STATIC_ASSERT (OFFSET_OF (BOARD_MEMORY_BLOCK, Option298) == 0x298, "BOARD_MEMORY_BLOCK +0x298");
STATIC_ASSERT (OFFSET_OF (BOARD_MEMORY_BLOCK, Option29F) == 0x29F, "BOARD_MEMORY_BLOCK +0x29F");
STATIC_ASSERT (OFFSET_OF (BOARD_MEMORY_BLOCK, Wide) == 0x2A0, "BOARD_MEMORY_BLOCK +0x2A0");
STATIC_ASSERT (OFFSET_OF (BOARD_MEMORY_BLOCK, Dwords) == 0x345, "BOARD_MEMORY_BLOCK +0x345");
STATIC_ASSERT (OFFSET_OF (BOARD_MEMORY_BLOCK, Bytes) == 0x385, "BOARD_MEMORY_BLOCK +0x385");
STATIC_ASSERT (OFFSET_OF (BOARD_MEMORY_BLOCK, Option39F) == 0x39F, "BOARD_MEMORY_BLOCK +0x39F");
STATIC_ASSERT (OFFSET_OF (BOARD_MEMORY_BLOCK, Range3A0) == 0x3A0, "BOARD_MEMORY_BLOCK +0x3A0");
STATIC_ASSERT (OFFSET_OF (BOARD_MEMORY_BLOCK, Pairs3AC) == 0x3AC, "BOARD_MEMORY_BLOCK +0x3AC");
STATIC_ASSERT (OFFSET_OF (BOARD_MEMORY_BLOCK, Option3EC) == 0x3EC, "BOARD_MEMORY_BLOCK +0x3EC");
STATIC_ASSERT (OFFSET_OF (BOARD_MEMORY_BLOCK, Option3F0) == 0x3F0, "BOARD_MEMORY_BLOCK +0x3F0");
STATIC_ASSERT (OFFSET_OF (BOARD_MEMORY_BLOCK, Option3F8) == 0x3F8, "BOARD_MEMORY_BLOCK +0x3F8");
STATIC_ASSERT (OFFSET_OF (BOARD_MEMORY_BLOCK, Option3FC) == 0x3FC, "BOARD_MEMORY_BLOCK +0x3FC");

#endif
