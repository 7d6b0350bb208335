/** @file
  PMC-derived I/O bases (ACPI I/O block, PWRM window), their set-up, the TCO
  watchdog, and the ME and GbE queries that depend on them.
**/
#include "SiliconSupportLibInternal.h"

// SetAcpiIoBase also writes this base, with bit 0 set, as the low half of the literal 0x00FC1801.
// Change the two together.
#define PCH_ACPI_IO_BASE_VALUE  0x1800
// The upper half, 0xFE00, is repeated in the literal that SetPwrmBase writes to DMI.
#define PCH_PWRM_BASE_VALUE     0xFE000000U
#define PWRM_GBE_DISABLE        0x644

namespace {

BOOLEAN
PmcPresent ()
{
  // Configuration reads of an absent or hidden function return all ones.
  return PciExpressRead16 (PCH_PMC_CFG + PCI_VENDOR_ID_OFFSET) != 0xFFFF;
}

/// TRUE when the DMI registers are locked or the PMC is hidden.
BOOLEAN
PmcLockedOrHidden ()
{
  UINT32  DmiLock = 0;
  (VOID)PcrRead32 (PCH_PID_DMI, PCR_DMI_LOCK_REG, &DmiLock);
  return ((DmiLock & PCR_DMI_LOCK) != 0) || !PmcPresent ();
}

}  // namespace

// The low 16 bits are dropped, which leaves a 64 KB aligned address. Success does not mean the
// base is set: it can still be 0, so callers test for that. On an error the output is left
// untouched.
EFI_STATUS
EFIAPI
ReadPwrmBase (
  OUT UINT32  *Base
  )
{
  if (Base == nullptr) {
    return EFI_INVALID_PARAMETER;
  }

  if (!PmcPresent ()) {
    return EFI_UNSUPPORTED;
  }

  *Base = PciExpressRead32 (PCH_PMC_CFG + PMC_PWRM_BASE) & 0xFFFF0000U;
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
ReadAcpiIoBase (
  OUT UINT16  *Base
  )
{
  if (Base == nullptr) {
    return EFI_INVALID_PARAMETER;
  }

  if (!PmcPresent ()) {
    return EFI_UNSUPPORTED;
  }

  *Base = PciExpressRead16 (PCH_PMC_CFG + PMC_ACPI_BASE) & 0xFFFC;
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
SetAcpiIoBase (
  VOID
  )
{
  if (PmcLockedOrHidden ()) {
    return EFI_UNSUPPORTED;
  }

  // Decoding is switched off while the base changes and back on afterwards, so the block never
  // answers at a half-changed address. The DMI registers follow last.
  PciExpressAnd8 (PCH_PMC_CFG + PMC_ACPI_CNTL, (UINT8)~PMC_ACPI_EN);
  // The mask 0x0003 keeps the two low bits of the register and replaces the rest.
  PciExpressAndThenOr16 (PCH_PMC_CFG + PMC_ACPI_BASE, 0x0003, PCH_ACPI_IO_BASE_VALUE);
  PciExpressOr8 (PCH_PMC_CFG + PMC_ACPI_CNTL, PMC_ACPI_EN);
  PcrWrite32 (PCH_PID_DMI, 0x27B4, 0x00FC1801U);
  PcrWrite32 (PCH_PID_DMI, 0x27B8, (QueryPchSeries () == PCH_SERIES_LP) ? 0x23A0U : 0x23A8U);
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
SetPwrmBase (
  VOID
  )
{
  if (PmcLockedOrHidden ()) {
    return EFI_UNSUPPORTED;
  }

  // Same order as in SetAcpiIoBase: disable, move, enable, then tell DMI. Here the low 16 bits of
  // the base register are kept.
  PciExpressAnd16 (PCH_PMC_CFG + PMC_ACPI_CNTL, (UINT16)~PMC_PWRM_EN);
  PciExpressAndThenOr32 (PCH_PMC_CFG + PMC_PWRM_BASE, 0x0000FFFFU, PCH_PWRM_BASE_VALUE);
  PciExpressOr16 (PCH_PMC_CFG + PMC_ACPI_CNTL, PMC_PWRM_EN);
  PcrWrite32 (PCH_PID_DMI, 0x27AC, 0xFE00FE00U);
  PcrWrite32 (PCH_PID_DMI, 0x27B0, (QueryPchSeries () == PCH_SERIES_LP) ? 0x800023A0U : 0x800023A8U);
  return EFI_SUCCESS;
}

UINT16
EFIAPI
GetWatchdogControlPort (
  VOID
  )
{
  // An unreadable ACPI base gives 0: callers check for it before any I/O.
  UINT16  AcpiBase = 0;
  if (EFI_ERROR (ReadAcpiIoBase (&AcpiBase)) || (AcpiBase == 0)) {
    return 0;
  }

  return (UINT16)(AcpiBase + PCH_TCO_WDT_OFFSET);
}

VOID
EFIAPI
DisableWatchdog (
  VOID
  )
{
  UINT16  Port = GetWatchdogControlPort ();
  if (Port == 0) {
    return;
  }

  // The mask clears bits 14, 15 and 22 and writes the other bits back as read.
  IoWrite32 (Port, IoRead32 (Port) & 0xFFBF3FFFU);
}

// Returns 0 when the register reads as all ones, 2 when bits 16 to 19 are all set, and 1
// otherwise.
UINT32
EFIAPI
ReadMeFirmwareType (
  VOID
  )
{
  UINT32  Status = PciExpressRead32 (PchConfigAddress (PCH_HECI_DEVICE, 0) + 0x40);
  if (Status == 0xFFFFFFFFU) {
    return 0;
  }

  return (((Status >> 16) & 0xF) == 0xF) ? 2 : 1;
}

VOID
EFIAPI
WakeHeciFunction (
  IN UINT32  Function
  )
{
  if (Function > 7) {
    return;
  }

  UINT32  Config = PchConfigAddress (PCH_HECI_DEVICE, Function);
  // Nothing is touched when the function is absent or its register 0xA0 is not zero.
  if ((PciExpressRead16 (Config + PCI_VENDOR_ID_OFFSET) == 0xFFFF) || (PciExpressRead32 (Config + 0xA0) != 0)) {
    return;
  }

  // Memory decoding must be on before the access through BAR0 below. Both command bits are cleared
  // at the end, even if they were set on entry.
  PciExpressOr16 (Config + PCI_COMMAND_OFFSET, BIT1 | BIT2);
  UINT32  Bar0 = PciExpressRead32 (Config + PCI_BAR0_OFFSET) & 0xFFFFFFF0U;
  // Rejects an unassigned BAR and one that read as all ones.
  if ((Bar0 != 0) && (Bar0 != 0xFFFFFFF0U)) {
    MmioOr32 (Bar0 + 0x800, BIT2);
  }

  PciExpressAnd16 (Config + PCI_COMMAND_OFFSET, (UINT16)~(BIT1 | BIT2));
}

// Bit 31 marks the strap as valid and bits 28 to 30 select the table entry. A strap of 0xA0000000
// gives entry 2: lane 5 on LP, lane 9 on H. Since 0 is in neither table, it can stand for "no
// lane".
UINT32
EFIAPI
ReadGbeLaneStrap (
  VOID
  )
{
  static constexpr UINT8  mLpLanes[] = { 3, 4, 5, 9, 10 };
  static constexpr UINT8  mHLanes[]  = { 4, 5, 9, 12, 13 };

  UINT32  Strap = 0;
  (VOID)ReadPchSidebandReg (PCH_PID_FIA, 0x200, 4, &Strap);
  if ((Strap & BIT31) == 0) {
    return 0;
  }

  UINT32  N = (Strap >> 28) & 7;
  // The field can hold up to 7 but the tables have five entries.
  if (N > 4) {
    return 0;
  }

  switch (QueryPchSeries ()) {
    case PCH_SERIES_LP: return mLpLanes[N];
    case PCH_SERIES_H:  return mHLanes[N];
    default:            return 0;
  }
}

BOOLEAN
EFIAPI
GbeIsEnabled (
  VOID
  )
{
  UINT32  PwrmBase = 0;
  if (EFI_ERROR (ReadPwrmBase (&PwrmBase)) || (PwrmBase == 0)) {
    // Without the PWRM window the GbE disable bit cannot be read.
    return FALSE;
  }

  // Both conditions must hold to go on: the disable bit is clear and the strap names a lane.
  if (((MmioRead32 (PwrmBase + PWRM_GBE_DISABLE) & BIT0) != 0) || (ReadGbeLaneStrap () == 0)) {
    return FALSE;
  }

  UINT32  SpiBar = PciExpressRead32 (PCH_SPI_CFG + PCI_BAR0_OFFSET) & 0xFFFFF000U;
  return MmioRead32 (SpiBar + 0x60) != 0x7FFF;
}
