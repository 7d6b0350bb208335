/** @file
  Small PCH devices of the post-memory sequence: the integrated sensor hub
  (19:0), the eSPI bus-master settings of the eSPI slaves, and GbE (31:6).
  Enabling a function that an earlier boot left disabled in the PMC, or
  disabling one that is there, takes a PCH global reset.
**/
#include "PchPostMem.h"

#include <Guid/PchPolicyBlocks.h>
#include <Guid/PostMemPolicyBlocks.h>
#include <Library/GpioPadLib.h>
#include <Library/IoLib.h>
#include <Library/TimerLib.h>

#define PCH_ISH_CONFIG(Register)   PCH_CONFIG (19, 0, Register)
#define PCH_GBE_CONFIG(Register)   PCH_CONFIG (31, 6, Register)

#define PWRM_FUNCTION_DISABLE      0x620
#define PWRM_FUNCTION_FUSED_OFF    0x644
// The two PMC registers number their bits differently: the sensor hub is bit 5 in the function
// disables but bit 1 in the fused-off register. Each mask fits only its own register.
#define FUNCTION_DISABLE_GBE       BIT0
#define FUNCTION_DISABLE_ISH       BIT5
#define FUSED_OFF_GBE              BIT0
#define FUSED_OFF_ISH              BIT1

#define ESPI_PORT                  0xEE
#define ESPI_SLAVE_CONTROL         0x4000
#define ESPI_SLAVE_DATA            0x4004
#define ESPI_SLAVE_STATE(Slave)    (0x4050 + 4 * (Slave))
#define ESPI_SLAVE_ENABLES         0xC210
#define ESPI_BUSY                  BIT31
// Three status bits, cleared by writing ones to them. AccessEspiSlaveRegister10 takes an access as
// good only when all three are set afterwards.
#define ESPI_STATUS                (BIT28 | BIT29 | BIT30)
#define ESPI_WRITE_LOCKED          BIT27
#define ESPI_SLAVE_OPEN            BIT31
#define ESPI_SLAVE1_PRESENT        BIT12
#define ESPI_BUS_MASTER_ENABLE     BIT2
#define ESPI_TIMEOUT_US            10000
#define ESPI_POLL_US               10

#define LAN_OPTIONS_ENABLE         BIT0
#define LAN_OPTIONS_LTR            BIT1
#define LAN_OPTIONS_K1_OFF         BIT2
#define LAN_OPTIONS_CLKREQ         BIT7

// Option bit 0 turns the sensor hub on, and bits 1 to 14 each hand it a pad or group of pads. It
// counts as success when the hub is not wanted or the PMC base is not available.
EFI_STATUS
EFIAPI
EnableIsh (
  IN POLICY_BLOCK_TABLE  *Post
  )
{
  UINT32  Options = BlockRead32 (FindPchBlock (Post, &gPchIshBlockGuid), PCH_POLICY_OPTIONS);
  UINT32  Pwrm    = 0;
  if (((Options & BIT0) == 0) || !GetPchPwrmBase (&Pwrm)) {
    return EFI_SUCCESS;
  }

  if ((MmioRead32 (Pwrm + PWRM_FUNCTION_FUSED_OFF) & FUSED_OFF_ISH) != 0) {
    return EFI_UNSUPPORTED;
  }

  if ((MmioRead32 (Pwrm + PWRM_FUNCTION_DISABLE) & FUNCTION_DISABLE_ISH) != 0) {
    // An earlier boot switched the sensor hub off: it comes back at the
    // next global reset.
    MmioAnd32 (Pwrm + PWRM_FUNCTION_DISABLE, ~(UINT32)FUNCTION_DISABLE_ISH);
    RequestPchGlobalReset ();
    // The sideband and pad setup below is left for the boot after the reset, when the disable bit
    // is found clear.
    return EFI_SUCCESS;
  }

  ModifyPchSidebandReg32 (0xBF, 0x200, 0xFFFFFFFF, 0x80);
  ModifyPchSidebandReg32 (0xBC, 0x81C, 0xFFFFFFFF, 0xC0000);
  ModifyPchSidebandReg32 (0xBF, 0x1D0, 0xFFFFFFFF, 0x3F);
  PciExpressOr16 (PCH_ISH_CONFIG (0x04), BIT2);

  if ((Options & BIT1) != 0) {
    SetIshUartPads ();
  }

  if ((Options & BIT2) != 0) {
    SetIshFourPadGroup (0);
  }

  if ((Options & BIT3) != 0) {
    SetIshFourPadGroup (1);
  }

  // Option bits 4, 5 and 6 select the groups 0, 1 and 2.
  for (UINT32 Group = 0; Group < 3; Group++) {
    if ((Options & (BIT4 << Group)) != 0) {
      SetIshTwoPadGroup (Group);
    }
  }

  // Option bits 7 to 14 select the single pads, so pad 7 is bit 14.
  for (UINT32 Pad = 0; Pad < 8; Pad++) {
    if ((Options & (BIT7 << Pad)) != 0) {
      SetIshSinglePad (Pad);
    }
  }

  return EFI_SUCCESS;
}

// Reads or writes register 0x10 of an eSPI slave through the controller's control and data
// registers. Data is input for a write and output for a read, and is filled only on success. Slave
// 1 is accepted on PCH-H only.
EFI_STATUS
EFIAPI
AccessEspiSlaveRegister10 (
  IN UINT32      Slave,
  IN UINT32      Write,
  IN OUT UINT32  *Data
  )
{
  if ((Data == NULL) || (Slave > 1) || (Write > 1) || ((Slave == 1) && (QueryPchSeries () != PCH_SERIES_H))) {
    return EFI_INVALID_PARAMETER;
  }

  UINT32  Control = 0;
  UINT32  State   = 0;
  PcrRead32 (ESPI_PORT, ESPI_SLAVE_CONTROL, &Control);
  PcrRead32 (ESPI_PORT, ESPI_SLAVE_STATE (Slave), &State);
  // A write is refused only when the write lock is set and this slave has not been left open;
  // reads ignore the lock.
  if ((Write != 0) && ((State & ESPI_SLAVE_OPEN) == 0) && ((Control & ESPI_WRITE_LOCKED) != 0)) {
    return EFI_ACCESS_DENIED;
  }

  // Clear the last status, then issue the access to register 0x10.
  ModifyPchSidebandReg32 (ESPI_PORT, ESPI_SLAVE_CONTROL, 0xFFFFFFFF, ESPI_STATUS);
  // The data must be in place before the control write below, which starts the access.
  if (Write != 0) {
    PcrWrite32 (ESPI_PORT, ESPI_SLAVE_DATA, *Data);
  }

  PcrRead32 (ESPI_PORT, ESPI_SLAVE_CONTROL, &Control);
  // The mask empties the address and command fields first. Then come the start bit, address 0x10
  // and the command: a write to slave 1 gives ((1 << 3) | 1) << 16 = 0x90000.
  PcrWrite32 (ESPI_PORT, ESPI_SLAVE_CONTROL,
              (Control & 0xFFE4F000U) | 0x80000010U | (((Slave << 3) | Write) << 16));

  // Gives up after 10 ms of waiting in 10 us steps; the status is still read once more after the
  // last delay.
  for (UINT32 Waited = 0;; Waited += ESPI_POLL_US) {
    PcrRead32 (ESPI_PORT, ESPI_SLAVE_CONTROL, &Control);
    if ((Control & ESPI_BUSY) == 0) {
      break;
    }

    if (Waited >= ESPI_TIMEOUT_US) {
      return EFI_TIMEOUT;
    }

    MicroSecondDelay (ESPI_POLL_US);
  }

  if ((Control & ESPI_STATUS) != ESPI_STATUS) {
    return EFI_DEVICE_ERROR;
  }

  if (Write == 0) {
    PcrRead32 (ESPI_PORT, ESPI_SLAVE_DATA, Data);
  }

  return EFI_SUCCESS;
}

// Sets the bus-master enable in each slave by reading register 0x10, adding the bit and writing it
// back. If the read fails there is no write, as it would replace the slave's other bits with
// zeros.
VOID
EFIAPI
ConfigureEspi (
  IN UINT8  *EspiBlock
  )
{
  if (!IsEspiEnabled () || ((BlockRead32 (EspiBlock, PCH_POLICY_OPTIONS) & BIT0) == 0)) {
    return;
  }

  PciExpressOr16 (PCH_LPC_CONFIG (0x04), BIT2);

  UINT32  Value = 0;
  if (!EFI_ERROR (AccessEspiSlaveRegister10 (0, 0, &Value))) {
    Value |= ESPI_BUS_MASTER_ENABLE;
    AccessEspiSlaveRegister10 (0, 1, &Value);
  }

  UINT32  Enables = 0;
  PcrRead32 (ESPI_PORT, ESPI_SLAVE_ENABLES, &Enables);
  if (((Enables & ESPI_SLAVE1_PRESENT) == 0) || (QueryPchSeries () != PCH_SERIES_H)) {
    return;
  }

  Value = 0;
  if (EFI_ERROR (AccessEspiSlaveRegister10 (1, 0, &Value))) {
    return;
  }

  Value |= ESPI_BUS_MASTER_ENABLE;
  UINT32  State   = 0;
  UINT32  Control = 0;
  PcrRead32 (ESPI_PORT, ESPI_SLAVE_STATE (1), &State);
  PcrRead32 (ESPI_PORT, ESPI_SLAVE_CONTROL, &Control);
  // The same lock rule that AccessEspiSlaveRegister10 applies to writes, tested beforehand for
  // slave 1.
  if (((State & ESPI_SLAVE_OPEN) != 0) || ((Control & ESPI_WRITE_LOCKED) == 0)) {
    AccessEspiSlaveRegister10 (1, 1, &Value);
  }
}

/// GbE present and wanted: its power management and its registers
/// through the temporary BAR.
STATIC
VOID
ConfigureGbeEnabled (
  IN UINT32  Lan,
  IN UINT32  TempMmio,
  IN UINT32  PmOptions
  )
{
  PciExpressOr32 (PCH_GBE_CONFIG (0x80), 0x20);
  PciExpressWrite8 (PCH_GBE_CONFIG (0x94), 0x1F);
  PciExpressOr32 (PCH_GBE_CONFIG (0xA4), 1);
  if ((Lan & LAN_OPTIONS_LTR) != 0) {
    PciExpressWrite32 (PCH_GBE_CONFIG (0xA8), 0x10031003U);
  }

  // Without a temporary address only the configuration space part above can be done.
  if (TempMmio == 0) {
    return;
  }

  // The BAR is set before memory decoding is enabled, and at the end decoding is turned off before
  // the BAR is cleared. The function thus never decodes address 0, and the temporary range is free
  // again on return.
  PciExpressWrite32 (PCH_GBE_CONFIG (0x10), TempMmio);
  PciExpressOr16 (PCH_GBE_CONFIG (0x04), BIT1);
  if ((PmOptions & BIT1) != 0) {
    MmioOr32 (TempMmio + 0x2C, 0xC0000000U);
  } else {
    MmioAndThenOr32 (TempMmio + 0x2C, 0x3FFFFFFFU, 0x80000000U);
  }

  // Needs both options; either one alone leaves the register untouched.
  if ((Lan & (LAN_OPTIONS_K1_OFF | LAN_OPTIONS_CLKREQ)) == (LAN_OPTIONS_K1_OFF | LAN_OPTIONS_CLKREQ)) {
    MmioOr32 (TempMmio + 0xF18, 0x80000000U);
  }

  MmioOr32 (TempMmio + 0x100C, 0x10000);
  MmioOr32 (TempMmio + 0, 0x80000);
  PciExpressAnd16 (PCH_GBE_CONFIG (0x04), (UINT16)~BIT1);
  PciExpressWrite32 (PCH_GBE_CONFIG (0x10), 0);
}

// Compares the policy with the PMC state. GbE that is there and wanted is configured; where the
// two disagree, the disable bit is changed and a global reset requested.
VOID
EFIAPI
ConfigurePchGbe (
  IN POLICY_BLOCK_TABLE  *Post,
  IN UINT32              TempMmio
  )
{
  CONST UINT8  *LanBlock = FindPchBlock (Post, &gPchLanBlockGuid);
  UINT32       Pwrm      = 0;
  if (LanBlock == NULL) {
    return;
  }

  UINT32  Lan = BlockRead32 (LanBlock, PCH_POLICY_OPTIONS);
  // Bits 8 to 11 hold the CLKREQ number: 0x385 gives 3. This is done before the PMC base is looked
  // up, so it does not depend on it.
  if ((Lan & LAN_OPTIONS_CLKREQ) != 0) {
    ConfigureClkreqPad ((Lan >> 8) & 0xF);
  }

  if (!GetPchPwrmBase (&Pwrm)) {
    return;
  }

  BOOLEAN  Wanted    = ((Lan & LAN_OPTIONS_ENABLE) != 0) && GbeIsEnabled ();
  BOOLEAN  FusedOff  = (MmioRead32 (Pwrm + PWRM_FUNCTION_FUSED_OFF) & FUSED_OFF_GBE) != 0;
  BOOLEAN  Disabled  = (MmioRead32 (Pwrm + PWRM_FUNCTION_DISABLE) & FUNCTION_DISABLE_GBE) != 0;

  if (!FusedOff && !Disabled) {
    if (Wanted) {
      ConfigureGbeEnabled (Lan, TempMmio, BlockRead32 (FindPchBlock (Post, &gPchPmBlockGuid), PCH_POLICY_OPTIONS));
      return;
    }

    // Present but not wanted: off now, and gone after the global reset.
    PciExpressOr32 (PCH_GBE_CONFIG (0xA0), 1);
    PciExpressOr32 (PCH_GBE_CONFIG (0xA4), 1);
    // After the reset the function is found disabled, so an unwanted GbE does not lead to another
    // reset.
    MmioOr32 (Pwrm + PWRM_FUNCTION_DISABLE, FUNCTION_DISABLE_GBE);
    RequestPchGlobalReset ();
    return;
  }

  if (Wanted) {
    MmioAnd32 (Pwrm + PWRM_FUNCTION_DISABLE, ~(UINT32)FUNCTION_DISABLE_GBE);
    RequestPchGlobalReset ();
  }
}
