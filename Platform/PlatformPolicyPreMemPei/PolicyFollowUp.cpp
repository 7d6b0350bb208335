/** @file
  Follow-up once PRE_MEMORY_POLICY_PPI is installed: the flash-update
  marker in the host bridge's register window and the board's I2C device
  setting (register 0x06 bit 2 of the device at 0x22 on I2C controller 4).
**/
#include "PlatformPolicyPreMemPeiImpl.h"

#include <Library/BaseLib.h>
#include <Library/HobLib.h>
#include <Library/IoLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PeiServicesLib.h>
#include <Library/SiliconSupportLib.h>
#include <Ppi/Pcd.h>

// Runs when the pre-memory policy PPI appears: it marks a flash-update boot, then sets one bit in
// an I2C device if the board flags, "Setup" and a PCD all ask for it. OnPreMemPolicyInstalled
// makes that decision, SetI2cDeviceBit does the read-modify-write, and I2cWriteBytes drives the
// controller by polling. The I2C helpers return no status, so a failed transfer goes unreported to
// the callback.
#define I2C_CON              0x00
#define I2C_TAR              0x04
#define I2C_DATA_CMD         0x10
#define I2C_FS_SCL_HCNT      0x1C
#define I2C_FS_SCL_LCNT      0x20
#define I2C_RAW_INTR_STAT    0x2C
#define I2C_CLR_INTR         0x40
#define I2C_CLR_TX_ABRT      0x54
#define I2C_ENABLE           0x6C
#define I2C_STATUS           0x70
#define I2C_SDA_HOLD         0x7C
#define I2C_ENABLE_STATUS    0x9C
#define I2C_CMD_STOP         BIT9
#define I2C_INTR_TX_ABRT     BIT6
#define I2C_STATUS_ACTIVITY  BIT0
#define I2C_STATUS_TFNF      BIT1
#define I2C_TSC_LIMIT        1600000000ULL
#define I2C_DEVICE_REGISTER  0x06
#define I2C_DEVICE_BIT       BIT2

VOID
EFIAPI
I2cWriteBytes (
  IN UINT32  Base,
  IN UINT8   Register,
  IN UINT8   Value
  )
{
  if ((Base == 0) || (Base == 0xFFFFFFFFU)) {
    return;
  }

  // The controller is switched off while its timing, target and mode are programmed, and enabled
  // only after them.
  MmioWrite32 (Base + I2C_ENABLE, 0);
  (VOID)MmioRead32 (Base + I2C_CLR_INTR);
  (VOID)MmioRead32 (Base + I2C_CLR_TX_ABRT);
  MmioWrite32 (Base + I2C_SDA_HOLD, 0x001C001C);
  MmioWrite32 (Base + I2C_FS_SCL_HCNT, 0x80);
  MmioWrite32 (Base + I2C_FS_SCL_LCNT, 0xA0);
  MmioWrite32 (Base + I2C_TAR, I2C_GPIO_EXPANDER_ADDRESS);
  MmioWrite32 (Base + I2C_CON, 0x65);
  MmioWrite32 (Base + I2C_ENABLE, 1);

  // One deadline covers both enabling and sending. The limit is in TSC ticks: 1 second at 1.6 GHz,
  // half a second at 3.2 GHz.
  UINT64  Deadline = AsmReadTsc () + I2C_TSC_LIMIT;
  while ((MmioRead32 (Base + I2C_ENABLE_STATUS) & BIT0) == 0) {
    if (AsmReadTsc () > Deadline) {
      return;               // never enabled: leave it as it is
    }
  }

  // The stop flag rides on the last byte only, keeping both bytes in one transfer. Register 0x06
  // with value 0x04 is queued as 0x006, then 0x204.
  UINT32  Bytes[2] = { Register, (UINT32)Value | I2C_CMD_STOP };
  UINT32  Sent     = 0;
  while (AsmReadTsc () <= Deadline) {
    if ((MmioRead32 (Base + I2C_RAW_INTR_STAT) & I2C_INTR_TX_ABRT) != 0) {
      break;
    }

    UINT32  Status = MmioRead32 (Base + I2C_STATUS);
    // At most one byte is queued per pass, and only when the transmit FIFO has room; the abort
    // flag is checked again before the next.
    if ((Sent < 2) && ((Status & I2C_STATUS_TFNF) != 0)) {
      MmioWrite32 (Base + I2C_DATA_CMD, Bytes[Sent++]);
      continue;
    }

    if ((Sent == 2) && ((Status & I2C_STATUS_ACTIVITY) == 0)) {
      break;
    }
  }

  //
  // A controller that stays enabled (a transfer it cannot finish) is
  // waited for a bounded time, as the write-then-read transfer does.
  //
  MmioWrite32 (Base + I2C_ENABLE, 0);
  Deadline += I2C_TSC_LIMIT;
  while ((MmioRead32 (Base + I2C_ENABLE_STATUS) & BIT0) != 0) {
    if (AsmReadTsc () > Deadline) {
      break;
    }
  }
}

VOID
EFIAPI
SetI2cDeviceBit (
  IN UINT32  Controller
  )
{
  UINT8  Register = I2C_DEVICE_REGISTER;
  UINT8  Byte     = 0;

  //
  // Without the register's value its other bits (on such an expander, pin
  // directions) are not known: nothing is written rather than zeros.
  //
  if (EFI_ERROR (I2cWriteRead (GetSerialIoBar (Controller), &Register, 1, 1, &Byte))) {
    return;
  }

  UINT8  New = Byte | I2C_DEVICE_BIT;
  // A byte of 0x13 is written back as 0x17; 0x17 already has the bit, so the bus write is skipped.
  if (New != Byte) {
    I2cWriteBytes (GetSerialIoBar (Controller), I2C_DEVICE_REGISTER, New);
  }
}

EFI_STATUS
EFIAPI
OnPreMemPolicyInstalled (
  IN EFI_PEI_SERVICES           **PeiServices,
  IN EFI_PEI_NOTIFY_DESCRIPTOR  *Descriptor,
  IN VOID                       *Ppi
  )
{
  EFI_BOOT_MODE  BootMode = BOOT_WITH_FULL_CONFIGURATION;

  (VOID)PeiServicesGetBootMode (&BootMode);
  if (GetFirstGuidHob (&gBoardInfoHobGuid) == nullptr) {
    return EFI_NOT_FOUND;
  }

  // Board stays null when the block is not found, which rules out only the I2C step; the
  // flash-update marker does not depend on it.
  BOARD_MEMORY_BLOCK  *Board = nullptr;
  (VOID)FindBoardMemoryBlock ((VOID **)&Board);

  if (BootMode == BOOT_ON_FLASH_UPDATE) {
    POLICY_BLOCK_TABLE   *Table = nullptr;
    SA_MISC_EARLY_BLOCK  *Misc  = nullptr;
    if (!EFI_ERROR (PeiServicesLocatePpi (&gPreMemoryPolicyPpiGuid, 0, nullptr, (VOID **)&Table)) &&
        !EFI_ERROR (FindPolicyBlock (Table, &gSaMiscEarlyBlockGuid, (VOID **)&Misc))) {
      MmioWrite8 (Misc->MchBar + BOOT_FLASH_UPDATE_MARKER, 1);
    }
  }

  UINT8  *Setup   = AllocateSetupBuffer ();
  // A second buffer is needed because "Setup" must survive the "SaSetup" read until its I2C option
  // is tested.
  UINT8  *Scratch = AllocateSetupBuffer ();
  if ((Setup == nullptr) || (Scratch == nullptr)) {
    return EFI_OUT_OF_RESOURCES;
  }

  EFI_STATUS  Status = ReadSetupVariable (u"CpuSetup", &gCpuSetupVariableGuid, Scratch);
  // A failed "CpuSetup" read is returned as an error, while a missing "Setup" or "SaSetup" below
  // just ends the follow-up with success.
  if (EFI_ERROR (Status)) {
    return Status;
  }

  if (EFI_ERROR (ReadSetupVariable (u"Setup", &gSetupVariableGuid, Setup)) ||
      EFI_ERROR (ReadSetupVariable (u"SaSetup", &gSaSetupVariableGuid, Scratch))) {
    return EFI_SUCCESS;
  }

  PCD_PPI  *Pcd = LocatePcdPpi ();
  if ((Board != nullptr) && ((Board->Flags & BOARD_MEMORY_FLAG_I2C_DEVICE) != 0) &&
      (Setup[SETUP_I2C_DEVICE_ENABLE] == 1) && (Pcd != nullptr) && Pcd->GetBool (PCD_SERIAL_IO_I2C4)) {
    SetI2cDeviceBit (4);
  }

  return EFI_SUCCESS;
}
