/** @file
  Flash-write protection: the platform description handed to the protected
  update module (FLASH_PROTECTION_DATA_HOB and its marker), the digest of
  that description and the embedded-controller routine in
  CPU_FLASH_GUARD_BLOCK, the SGX byte of CPU_SGX_BLOCK, and the embedded
  controller's command interface (ports 0x66/0x62).
**/
#include "PlatformPolicyPostMemPeiImpl.h"

#include <Guid/BoardInfoHob.h>
#include <Guid/PostMemPolicyHobs.h>
#include <Guid/PreMemPolicyBlocks.h>
#include <Library/HobLib.h>
#include <Library/IoLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PeiServicesLib.h>
#include <Library/Sha256Lib.h>
#include <Library/SiliconSupportLib.h>
#include <Library/TimerLib.h>
#include <Ppi/PreMemoryPolicy.h>

#ifndef PLATFORM_FLASH_GUARD_KEY_DIGESTS
#error "PLATFORM_FLASH_GUARD_KEY_DIGESTS (three 32-byte digests) is a build setting"
#endif

//
// Embedded controller.
//
#define EC_COMMAND_PORT        0x66
#define EC_DATA_PORT           0x62
#define EC_OUTPUT_FULL         BIT0
#define EC_INPUT_FULL          BIT1
// With 15 microseconds between polls, 0x20000 polls make 131072 x 15, about 1.97 seconds: the
// least time EcWaitStatus spends before it gives up.
#define EC_POLL_LIMIT          0x20000
#define EC_POLL_INTERVAL_US    15
#define EC_READ_CAPABILITY     0xB0
#define EC_FIRST_UPDATE_CMD    0xB3

//
// FLASH_PROTECTION_DATA_HOB data offsets.
//
#define FP_PLATFORM_SIZE       0x000
#define FP_MAJOR               0x004
#define FP_MINOR               0x006
#define FP_PLATFORM_ID         0x008
#define FP_KEY_DIGESTS         0x018
#define FP_FAMILY              0x078
#define FP_CONSTANT_07C        0x07C
#define FP_FLAGS               0x084
#define FP_EC_COMMAND_PORT     0x088
#define FP_EC_DATA_PORT        0x08C
#define FP_EC_COMMANDS         0x090
// Holds the index of the last range, not a count: five ranges are stored as 4.
#define FP_LAST_RANGE          0x0A4
// A range takes eight bytes, a 32-bit base and then a 32-bit limit, so range 4 starts at 0xA8 + 32
// = 0xC8.
#define FP_RANGES              0x0A8
#define FP_UPDATE_VERSION      0x2A8
#define FP_UPDATE_PLATFORM_ID  0x2AC
#define FP_2BC                 0x2BC
#define FP_2C0                 0x2C0
#define FP_2C2                 0x2C2
#define FP_2CC                 0x2CC
#define FP_EC_UPDATE_SIZE      0x2D0
#define FP_2D4                 0x2D4
#define FP_2D8                 0x2D8
#define FP_2DA                 0x2DA
#define FP_2DC                 0x2DC
#define FP_MODULE_ADDRESS      0x2F0
#define FP_MODULE_SIZE         0x2F8

#define FP_FLAG_EC_PRESENT     BIT1
#define FP_FLAG_EC_UPDATE      BIT2
#define FP_FLAG_SETUP_5DA      BIT4
#define FP_FLAG_ALWAYS         BIT5

#define FP_RANGE_COUNT         5
// Size of the platform part with one range in it (0xA8 + 8). Each further range adds eight bytes,
// which is why the final size is computed from the last index.
#define FP_PLATFORM_BASE_SIZE  0xB0

//
// CPU_FLASH_GUARD_BLOCK fields.
//
#define FG_FLAGS               0x1C
#define FG_DIGEST              0x20
#define FG_MODULE_ADDRESS      0x40
#define FG_EC_ROUTINE          0x48
#define FG_4C                  0x4C
#define FG_EC_COMMAND_A        0x50
#define FG_EC_COMMAND_B        0x51

#define BOARD_INFO_HAS_EC      0x09
#define BOARD_INFO_EC_CAPS     0xDC
#define CPU_SETUP_FLAG_5DA     0x5DA
// Memory-mapped configuration address of bus 0, device 31, function 5, register 0x10, with the
// configuration window based at 0xE0000000.
#define SPI_BAR0               0xE00FD010U

namespace {

// The 96 bytes fill offsets 0x18 to 0x77, right up to FP_FAMILY, so the layout has no room for a
// fourth digest.
CONST UINT8  mKeyDigests[3 * 32] = { PLATFORM_FLASH_GUARD_KEY_DIGESTS };
// Eight characters padded with zeros to 16 bytes. The whole array is copied, so the padding is
// part of both ID fields.
CONST CHAR8  mPlatformId[16]     = "KABYLAKE";

/// Polls the EC status until (Status AND Mask) == Want; FALSE on time-out.
BOOLEAN
EcWaitStatus (
  IN UINT8  Mask,
  IN UINT8  Want
  )
{
  for (UINT32 Poll = 0; Poll < EC_POLL_LIMIT; Poll++) {
    if ((IoRead8 (EC_COMMAND_PORT) & Mask) == Want) {
      return TRUE;
    }

    MicroSecondDelay (EC_POLL_INTERVAL_US);
  }

  return FALSE;
}

/// The capability byte answers the update commands: only bits 0-2 known,
/// bit 0 set, bits 1 and 2 both or neither.
BOOLEAN
EcSupportsUpdateCommands (
  IN UINT8  Capability
  )
{
  // Only 0x01 and 0x07 pass. Zero fails on bit 0, which lets the caller use 0 for an EC that did
  // not answer.
  return ((Capability & 0xF8) == 0) && ((Capability & BIT0) != 0) &&
         (((Capability & 6) == 0) || ((Capability & 6) == 6));
}

/// The BIOS region's base from the SPI controller: B = (UINT16 at BAR + 0) << 12.
UINT32
BiosRegionBase (
  VOID
  )
{
  UINT32  Bar = MmioRead32 (SPI_BAR0);

  //
  // A function that does not answer (all ones) has no BAR either.
  //
  Bar = (Bar == MAX_UINT32) ? 0 : (Bar & ~0xFFFU);
  if (Bar == 0) {
    return 0;
  }

  // The register counts in 4 KB units: a reading of 0x0A00 gives base 0xA00000. Even 0xFFFF
  // becomes 0xFFFF000, so the 32-bit result cannot overflow.
  return (UINT32)MmioRead16 (Bar) << 12;
}

// Offset is used as given: callers must keep the offset plus the value's size inside the HOB data.
VOID
Put16 (
  IN UINT8   *Data,
  IN UINTN   Offset,
  IN UINT16  Value
  )
{
  WriteUnaligned16 ((UINT16 *)(Data + Offset), Value);
}

VOID
Put32 (
  IN UINT8   *Data,
  IN UINTN   Offset,
  IN UINT32  Value
  )
{
  WriteUnaligned32 ((UINT32 *)(Data + Offset), Value);
}

// Turns a failed lookup into a null pointer, so the caller can treat a block as optional and test
// it only where it is used.
VOID *
PostMemBlock (
  IN POLICY_BLOCK_TABLE  *Table,
  IN CONST EFI_GUID      *Guid
  )
{
  VOID  *Block = nullptr;

  return EFI_ERROR (FindPolicyBlock (Table, Guid, &Block)) ? nullptr : Block;
}

// Takes the table from the pre-memory policy PPI rather than from the caller. The PPI comes first
// because PreMem is usable only once that lookup succeeds; either failure gives null.
VOID *
FindPreMemCpuEarlyBlock (
  VOID
  )
{
  POLICY_BLOCK_TABLE  *PreMem = nullptr;
  VOID                *Block  = nullptr;

  if (EFI_ERROR (PeiServicesLocatePpi (&gPreMemoryPolicyPpiGuid, 0, nullptr, (VOID **)&PreMem)) ||
      EFI_ERROR (FindPolicyBlock (PreMem, &gCpuEarlyBlockGuid, &Block)))
  {
    return nullptr;
  }

  return Block;
}

}  // namespace

// Waits until the EC has taken the previous byte, since a write into a full input buffer could
// lose it. EFI_SUCCESS means only that the byte went to the port, not that the EC has carried out
// the command.
EFI_STATUS
EFIAPI
EcSendCommand (
  IN UINT8  Command
  )
{
  if (!EcWaitStatus (EC_INPUT_FULL, 0)) {
    return EFI_TIMEOUT;
  }

  IoWrite8 (EC_COMMAND_PORT, Command);
  return EFI_SUCCESS;
}

// Command and data bytes share the input-full flag, hence the same wait as in EcSendCommand. A
// time-out is reported here as EFI_DEVICE_ERROR, so testing for EFI_TIMEOUT alone would miss it.
EFI_STATUS
EFIAPI
EcWriteData (
  IN UINT8  Data
  )
{
  if (!EcWaitStatus (EC_INPUT_FULL, 0)) {
    return EFI_DEVICE_ERROR;
  }

  IoWrite8 (EC_DATA_PORT, Data);
  return EFI_SUCCESS;
}

// Waits for the output buffer to fill. On a time-out the caller's byte is left untouched, so the
// status has to be checked before the byte is used.
EFI_STATUS
EFIAPI
EcReadData (
  OUT UINT8  *Data
  )
{
  if (!EcWaitStatus (EC_OUTPUT_FULL, EC_OUTPUT_FULL)) {
    return EFI_TIMEOUT;
  }

  *Data = IoRead8 (EC_DATA_PORT);
  return EFI_SUCCESS;
}

// The address of this routine is handed out in FG_EC_ROUTINE, so its signature, calling convention
// and operation numbers are a contract with whoever calls through that field. An operation ignores
// the arguments it does not need; Result may be null except for a read.
EFI_STATUS
EFIAPI
FlashGuardEcCommand (
  IN  UINT32  Operation,
  IN  UINT8   Command,
  IN  UINT8   Data,
  OUT UINT8   *Result
  )
{
  switch (Operation) {
    case FLASH_GUARD_EC_SEND_COMMAND:
      return EcSendCommand (Command);
    case FLASH_GUARD_EC_WRITE_DATA:
      return EcWriteData (Data);
    case FLASH_GUARD_EC_READ_DATA:
      return (Result == nullptr) ? EFI_INVALID_PARAMETER : EcReadData (Result);
    default:
      return EFI_DEVICE_ERROR;
  }
}

EFI_STATUS
EFIAPI
FindFlashProtectionModule (
  OUT UINT64  *Address,
  OUT UINT32  *Size
  )
{
  CONST EFI_GUID       *Name = IsHostBridgeFamily3E () ? &gFlashProtectionModule3EGuid : &gFlashProtectionModuleGuid;
  EFI_PEI_FILE_HANDLE  File  = nullptr;

  if (EFI_ERROR (PeiServicesFfsFindFileByName (Name, (EFI_PEI_FV_HANDLE)(UINTN)FLASH_PROTECTION_MODULE_VOLUME, &File))) {
    return EFI_NOT_FOUND;
  }

  //
  // The file lives in flash: its header is read there, and its data
  // follow the 24-byte header.
  //
  UINTN   Header   = (UINTN)File;
  // The FFS header has a 3-byte size at 0x14; the mask drops the state byte behind it. The size
  // includes the header: 0x1018 means 0x1000 bytes of data. A file of just 0x18 bytes passes with
  // a data size of 0.
  UINT32  FileSize = MmioRead32 (Header + 0x14) & 0xFFFFFF;
  if (FileSize < 0x18) {
    return EFI_NOT_FOUND;
  }

  *Address = Header + 0x18;
  *Size    = FileSize - 0x18;
  return EFI_SUCCESS;
}

VOID
EFIAPI
BuildFlashProtectionMarkerHob (
  VOID
  )
{
  UINT32  Marker = 0;

  (VOID)BuildGuidDataHob (&gFlashProtectionMarkerHobGuid, &Marker, sizeof (Marker));
}

// Works in two stages: it creates the HOB and fills in what the board, the setup variable and the
// chipset give, then looks for the module and, only if that is found, writes the sizes, IDs and
// update part. Without board information or the CpuSetup variable it returns before a HOB exists.
EFI_STATUS
EFIAPI
BuildFlashProtectionHob (
  IN EFI_BOOT_MODE  BootMode
  )
{
  UINT8  *BoardInfo = nullptr;

  if (EFI_ERROR (FindBoardInfoHob ((VOID **)&BoardInfo))) {
    return EFI_NOT_FOUND;
  }

  UINT8  *CpuSetup = AllocateSetupBuffer ();
  if (CpuSetup == nullptr) {
    return EFI_OUT_OF_RESOURCES;
  }

  EFI_STATUS  Status = ReadSetupVariable (u"CpuSetup", &gCpuSetupVariableGuid, CpuSetup);
  if (EFI_ERROR (Status)) {
    FreePool (CpuSetup);
    return Status;
  }

  UINT32             Base = BiosRegionBase ();
  EFI_HOB_GUID_TYPE  *Hob = nullptr;
  // Creating the HOB sets only its generic header. The name and the data are up to the caller, so
  // the data are cleared below and fields not written later read as zero.
  Status = PeiServicesCreateHob (EFI_HOB_TYPE_GUID_EXTENSION,
                                 (UINT16)(sizeof (EFI_HOB_GUID_TYPE) + FLASH_PROTECTION_DATA_HOB_DATA_SIZE), (VOID **)&Hob);
  if (EFI_ERROR (Status)) {
    FreePool (CpuSetup);
    return Status;
  }

  UINT8  *Data = (UINT8 *)(Hob + 1);
  ZeroMem (Data, FLASH_PROTECTION_DATA_HOB_DATA_SIZE);
  CopyGuid (&Hob->Name, &gFlashProtectionDataHobGuid);

  Put16 (Data, FP_MAJOR, 2);
  Put16 (Data, FP_MINOR, 0);
  Put32 (Data, FP_FAMILY, IsHostBridgeFamily3E () ? 1 : 3);
  Put32 (Data, FP_CONSTANT_07C, 0x510000);
  Data[FP_LAST_RANGE] = FP_RANGE_COUNT - 1;
  for (UINTN Index = 0; Index < FP_RANGE_COUNT; Index++) {
    // For a base of 0xA00000 the limit is 0x9FFFFF; a limit below the base is what marks the range
    // as empty.
    Put32 (Data, FP_RANGES + 8 * Index, Base);
    Put32 (Data, FP_RANGES + 8 * Index + 4, Base - 1);       // empty ranges
  }

  CopyMem (Data + FP_KEY_DIGESTS, mKeyDigests, sizeof (mKeyDigests));
  Put16 (Data, FP_2DA, 0x1D);
  Put32 (Data, FP_2DC, 0x3F);
  Put16 (Data, FP_2D8, 1);

  UINT32  Flags = 0;
  if (BoardInfo[BOARD_INFO_HAS_EC] == 1) {
    Flags |= FP_FLAG_EC_PRESENT;
    Put32 (Data, FP_EC_COMMAND_PORT, EC_COMMAND_PORT);
    Put32 (Data, FP_EC_DATA_PORT, EC_DATA_PORT);

    //
    // The capability byte is asked once per normal boot and kept for S3
    // resume, when the EC is left alone.
    //
    UINT8  Capability = 0;
    if (BootMode == BOOT_ON_S3_RESUME_MODE) {
      Capability = BoardInfo[BOARD_INFO_EC_CAPS];
    } else {
      // The read is tried only if the command was accepted. Either failure leaves 0 in the board
      // information, a value EcSupportsUpdateCommands rejects.
      if (EFI_ERROR (EcSendCommand (EC_READ_CAPABILITY)) || EFI_ERROR (EcReadData (&Capability))) {
        Capability = 0;
      }

      BoardInfo[BOARD_INFO_EC_CAPS] = Capability;
    }

    if (EcSupportsUpdateCommands (Capability)) {
      Flags |= FP_FLAG_EC_UPDATE;
      for (UINTN Index = 0; Index < 4; Index++) {
        // The slots at 0x90, 0x94, 0x98 and 0x9C receive 0xB3 to 0xB6. Without EC support they
        // stay zero, as does the update size.
        Put32 (Data, FP_EC_COMMANDS + 4 * Index, EC_FIRST_UPDATE_CMD + (UINT32)Index);
      }

      Put32 (Data, FP_EC_UPDATE_SIZE, 0x10000);
    }
  }

  if (CpuSetup[CPU_SETUP_FLAG_5DA] != 0) {
    Flags |= FP_FLAG_SETUP_5DA;
  }

  Flags |= FP_FLAG_ALWAYS;
  // An EC with update commands and a nonzero setup byte give 0x02 + 0x04 + 0x10 + 0x20 = 0x36; no
  // EC and a zero setup byte give 0x20.
  Put32 (Data, FP_FLAGS, Flags);
  FreePool (CpuSetup);

  UINT64  ModuleAddress = 0;
  UINT32  ModuleSize    = 0;
  Status = FindFlashProtectionModule (&ModuleAddress, &ModuleSize);
  // The HOB is already in the list here and stays there, with platform size and module address
  // still zero and no marker built.
  if (EFI_ERROR (Status)) {
    return Status;                    // no module: the description stays incomplete
  }

  WriteUnaligned64 ((UINT64 *)(Data + FP_MODULE_ADDRESS), ModuleAddress);
  Put32 (Data, FP_MODULE_SIZE, ModuleSize);

  // Gives 0xB0 + 8 x 4 = 0xD0, the end of the fifth range. UpdateFlashGuardAndSgx hashes this many
  // bytes, so the fields from FP_UPDATE_VERSION on, the module address included, lie outside the
  // digest.
  Put32 (Data, FP_PLATFORM_SIZE, FP_PLATFORM_BASE_SIZE + 8 * Data[FP_LAST_RANGE]);
  CopyMem (Data + FP_PLATFORM_ID, mPlatformId, sizeof (mPlatformId));
  Put16 (Data, FP_UPDATE_VERSION, 2);
  CopyMem (Data + FP_UPDATE_PLATFORM_ID, mPlatformId, sizeof (mPlatformId));
  Put16 (Data, FP_2BC, 0);
  Put16 (Data, FP_2C0, 2);
  Put16 (Data, FP_2C2, 0);
  Put32 (Data, FP_2CC, ReadUnaligned32 ((UINT32 *)(Data + FP_CONSTANT_07C)));
  Put32 (Data, FP_2D4, 0x808655AA);

  // Comes last so that, on this path, the marker appears only with a complete description.
  BuildFlashProtectionMarkerHob ();
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
UpdateFlashGuardAndSgx (
  IN POLICY_BLOCK_TABLE  *Table
  )
{
  VOID  *CpuEarly   = FindPreMemCpuEarlyBlock ();
  VOID  *Sgx        = PostMemBlock (Table, &gCpuSgxBlockGuid);
  VOID  *FlashGuard = PostMemBlock (Table, &gCpuFlashGuardBlockGuid);

  // With the option clear or the early block absent, the flash guard block is left as it is and
  // only the SGX byte is handled.
  if ((CpuEarly != nullptr) && ((GetBlock32 (CpuEarly, CPU_EARLY_OPTIONS) & CPU_EARLY_FLASH_PROTECTION) != 0)) {
    EFI_HOB_GUID_TYPE  *Hob = (EFI_HOB_GUID_TYPE *)GetFirstGuidHob (&gFlashProtectionDataHobGuid);
    // BuildFlashProtectionHob has to run earlier in the same boot; without its HOB the function
    // ends here, before the SGX byte is written.
    if (Hob == nullptr) {
      return EFI_NOT_FOUND;
    }

    CONST UINT8  *Data = (CONST UINT8 *)GET_GUID_HOB_DATA (Hob);
    if (FlashGuard != nullptr) {
      SetBlock32 (FlashGuard, FG_FLAGS, ReadUnaligned32 ((CONST UINT32 *)(Data + FP_FLAGS)));

      //
      // The digest covers the platform part, whose size the data give;
      // it can never reach past the HOB's data.
      //
      UINT32  Length  = MIN (ReadUnaligned32 ((CONST UINT32 *)(Data + FP_PLATFORM_SIZE)),
                             (UINT32)FLASH_PROTECTION_DATA_HOB_DATA_SIZE);
      VOID    *Context = AllocatePool (Sha256GetContextSize ());
      // The digest reflects the HOB as it stands now, so changes to the platform part must come
      // before this call. Its 32 bytes at 0x20 end exactly where FG_MODULE_ADDRESS begins.
      if ((Context != nullptr) && Sha256Init (Context) && Sha256Update (Context, Data, Length)) {
        (VOID)Sha256Final (Context, BlockAt (FlashGuard, FG_DIGEST));
      }

      if (Context != nullptr) {
        FreePool (Context);
      }

      WriteUnaligned64 ((UINT64 *)BlockAt (FlashGuard, FG_MODULE_ADDRESS),
                        ReadUnaligned64 ((CONST UINT64 *)(Data + FP_MODULE_ADDRESS)));
      // The field holds a 32-bit address, so this module's image must lie below 4 GB and stay in
      // place for as long as the address is used.
      SetBlock32 (FlashGuard, FG_EC_ROUTINE, (UINT32)(UINTN)FlashGuardEcCommand);
      SetBlock32 (FlashGuard, FG_4C, 0);
      SetBlock8 (FlashGuard, FG_EC_COMMAND_A, 0xB1);
      SetBlock8 (FlashGuard, FG_EC_COMMAND_B, 0xB2);
    }
  }

  UINT8  SgxChoice = 0;
  // An unreadable variable counts as choice 0, whatever the failed read left in the byte.
  if (EFI_ERROR (ReadVariableBytes (SGX_POLICY_VARIABLE_NAME, &gSgxPolicyVariableGuid, sizeof (SgxChoice), &SgxChoice))) {
    SgxChoice = 0;
  }

  if (Sgx != nullptr) {
    SetBlock8 (Sgx, 0x1C, SgxChoice);
  }

  return EFI_SUCCESS;
}
