/** @file
  Entry point and main callback of the pre-memory policy module: early
  chipset work, then, once the read-only-variable PPI is there, the board
  record, the board policy, the boot mode, the pre-memory policy table, the
  board pads and the ready and reset PPIs.
**/
#include "PlatformPolicyPreMemPeiImpl.h"

#include <Library/BaseMemoryLib.h>
#include <Library/HobLib.h>
#include <Library/IoLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PciExpressLib.h>
#include <Library/PeiServicesLib.h>
#include <Library/SiliconSupportLib.h>
#include <Library/TimerLib.h>
#include <Ppi/MemoryDiscovered.h>
#include <Ppi/Pcd.h>
#include <Ppi/Reset.h>
#include <Ppi/Smbus2.h>

// Runs in two stages: the entry point opens the register windows, halts the TCO timer and
// registers two notifications, and OnReadOnlyVariableReady does the work that needs setup
// variables. The stages and the module's other callbacks pass data through HOBs, PPIs and
// mSmbusIoBase. Order matters in the callback: the board record and board policy come before the
// policy table, and the follow-up notifications after it, because PeiServicesNotifyPpi can run a
// callback at once when its PPI is already installed.
UINT16  mSmbusIoBase = 0;

namespace {

EFI_PEI_RESET_PPI  mResetPpi = { PchResetSystem };

EFI_PEI_NOTIFY_DESCRIPTOR  mReadOnlyVariableNotify = {
  EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
  &gEfiPeiReadOnlyVariable2PpiGuid, OnReadOnlyVariableReady
};
EFI_PEI_NOTIFY_DESCRIPTOR  mPermanentMemoryNotify = {
  EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
  &gEfiPeiMemoryDiscoveredPpiGuid, OnPermanentMemoryInstalled
};
EFI_PEI_NOTIFY_DESCRIPTOR  mWatchdogNotify = {
  EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
  &gPlatformWatchdogPpiGuid, OnWatchdogPpi
};
EFI_PEI_NOTIFY_DESCRIPTOR  mSmbusNotify = {
  EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
  &gEfiPeiSmbus2PpiGuid, OnSmbus2Ppi
};
EFI_PEI_NOTIFY_DESCRIPTOR  mPolicyNotify = {
  EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
  &gPreMemoryPolicyPpiGuid, OnPreMemPolicyInstalled
};
EFI_PEI_NOTIFY_DESCRIPTOR  mBoardDataNotify = {
  EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
  &gBoardInitDataPpiGuid, OnBoardInitDataPpi
};
// Installed as the last step of OnReadOnlyVariableReady, so whoever waits for the ready PPI finds
// the earlier steps done. Only the last entry carries the terminate flag; a new entry must go
// before it.
EFI_PEI_PPI_DESCRIPTOR  mEndList[] = {
  { EFI_PEI_PPI_DESCRIPTOR_PPI, &gPreMemoryPlatformReadyPpiGuid, nullptr },
  { EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gEfiPeiResetPpiGuid, &mResetPpi },
};

/// The header template BOARD_MEMORY_BLOCK is added from.
CONST POLICY_BLOCK_HEADER  mBoardMemoryBlockTemplate = {
  0, BOARD_MEMORY_BLOCK_SIZE, 0, { 0x44AFDD70, 0xA7B1, 0x406F, { 0x87, 0x8D, 0x8B, 0x4E, 0xB8, 0x1B, 0x57, 0xDF } },
  BOARD_MEMORY_BLOCK_REVISION, 0, { 0, 0 }
};

UINT16
AcpiBase (
  VOID
  )
{
  return PLATFORM_ACPI_IO_BASE;
}

/// Halts the TCO timer, clears the second time-out status and masks the NMI sources.
VOID
QuietTcoAndNmi (
  VOID
  )
{
  IoOr16 (TCO1_CNT, TCO1_CNT_TMR_HALT);
  IoWrite8 (TCO2_STS, TCO2_STS_SECOND_TO);
  IoOr8 (NMI_STATUS_PORT, 0x0C);
}

/// The SMBIOS wake-up type from the PM1 and GPE0 status registers.
UINT8
ReadWakeType (
  VOID
  )
{
  UINT16  Pm1 = IoRead16 (AcpiBase () + ACPI_PM1_STS);
  UINT32  Gpe = IoRead32 (AcpiBase () + ACPI_GPE0_STS_127_96);

  // The power button outranks the other sources: a status of 0x8100 (WAK and PWRBTN) gives the
  // power switch. The GPE bits count only when WAK is set, and the RTC bit only when it is clear.
  if ((Pm1 & PM1_STS_PWRBTN) != 0) {
    return WAKE_TYPE_POWER_SWITCH;
  }

  if ((Pm1 & PM1_STS_WAK) != 0) {
    if ((Gpe & BIT11) != 0) {
      return WAKE_TYPE_PCI_PME;
    }

    return ((Gpe & BIT8) != 0) ? WAKE_TYPE_MODEM_RING : WAKE_TYPE_OTHER;
  }

  return ((Pm1 & PM1_STS_RTC) != 0) ? WAKE_TYPE_APM_TIMER : WAKE_TYPE_OTHER;
}

/// Board record: carried over from an earlier one, board id to PCD 5, wake type.
VOID
PublishBoardInfo (
  VOID
  )
{
  BOARD_INFO_HOB_DATA  Record;

  ZeroMem (&Record, sizeof (Record));
  VOID  *Earlier = GetFirstGuidHob (&gBoardInfoHobGuid);
  if (Earlier != nullptr) {
    // The data follows the GUID HOB header. The copy takes a full record, so an earlier HOB must
    // hold at least that many bytes.
    CopyMem (&Record, (UINT8 *)Earlier + sizeof (EFI_HOB_GUID_TYPE), sizeof (Record));
    Record.CarryOverFlag = 0;
  }

  PCD_PPI  *Pcd = LocatePcdPpi ();
  if (Pcd != nullptr) {
    // Without an earlier record the id is 0. An id of 0x12 is stored as { 0x12, 0x12, 0, 0 }, 8
    // bytes in all.
    UINT16  Pair[4] = { (UINT16)Record.BoardId, (UINT16)Record.BoardId, 0, 0 };
    UINTN   Size    = sizeof (Pair);
    (VOID)Pcd->SetPtr (PCD_BOARD_ID_PAIR, &Size, Pair);
  }

  Record.WakeType = ReadWakeType ();
  (VOID)BuildGuidDataHob (&gBoardInfoHobGuid, &Record, sizeof (Record));
}

/// PRE_MEMORY_BOARD_POLICY_PPI with BOARD_MEMORY_BLOCK.
VOID
InstallBoardPolicy (
  VOID
  )
{
  VOID  *Table = nullptr;

  if (EFI_ERROR (CreatePolicyBlockTable (BOARD_POLICY_TABLE_SIZE, &Table))) {
    return;
  }

  ((POLICY_BLOCK_TABLE *)Table)->Header.Revision = BOARD_POLICY_TABLE_REVISION;
  // Block goes in pointing at the constant template and is filled only when the add succeeds.
  // After a failed add the table is still installed, without this block.
  VOID  *Block = (VOID *)&mBoardMemoryBlockTemplate;
  if (!EFI_ERROR (AddPolicyBlock ((POLICY_BLOCK_TABLE *)Table, &Block))) {
    (VOID)BuildBoardMemoryBlock (Block);
  }

  (VOID)InstallBoardPolicyPpi ((POLICY_BLOCK_TABLE *)Table);
}

}  // namespace

PCD_PPI *
LocatePcdPpi (
  VOID
  )
{
  VOID  *Pcd = nullptr;

  if (EFI_ERROR (PeiServicesLocatePpi (&gPcdPpiGuid, 0, nullptr, &Pcd))) {
    return nullptr;
  }

  return (PCD_PPI *)Pcd;
}

VOID *
AllocatePpiDescriptor (
  IN UINTN           Flags,
  IN CONST EFI_GUID  *Guid,
  IN VOID            *Interface
  )
{
  // The descriptor stores the GUID and interface pointers without copying what they point to, so
  // both must outlive it. The result is null when the pool is exhausted.
  EFI_PEI_PPI_DESCRIPTOR  *Descriptor = (EFI_PEI_PPI_DESCRIPTOR *)AllocateZeroPool (sizeof (EFI_PEI_PPI_DESCRIPTOR));

  if (Descriptor != nullptr) {
    Descriptor->Flags = Flags;
    Descriptor->Guid  = (EFI_GUID *)Guid;
    Descriptor->Ppi   = Interface;
  }

  return Descriptor;
}

VOID
EFIAPI
InitEarlyChipset (
  VOID
  )
{
  UINTN  P2sb = PCI_EXPRESS_LIB_ADDRESS (0, PCH_P2SB_DEVICE, PCH_P2SB_FUNCTION, 0);

  // The base address is written before bit 1 of the PCI command register turns memory decoding on,
  // so the window does not open at an old address.
  PciExpressWrite32 (P2sb + 0x10, PCH_PCR_BASE);
  PciExpressOr8 (P2sb + 0x04, 0x02);
  (VOID)SetAcpiIoBase ();
  (VOID)SetPwrmBase ();
  (VOID)PcrAndThenOr32 (0xC3, 0x3400, 0xFFFFFFFFU, 0x4);
  (VOID)PcrAndThenOr32 (0xC4, 0x31FC, 0xFFFFFFFFU, 0x20000);   // RTC alternate access on

  IoOr16 (TCO1_CNT, TCO1_CNT_TMR_HALT);
  // Read before the write below clears it: the HOB is where the second time-out stays visible to
  // later code.
  UINT8  Tco2 = IoRead8 (TCO2_STS);
  TCO_TIMEOUT_HOB  *Hob = nullptr;
  if (!EFI_ERROR (PeiServicesCreateHob (EFI_HOB_TYPE_GUID_EXTENSION, sizeof (TCO_TIMEOUT_HOB), (VOID **)&Hob))) {
    CopyGuid (&Hob->Header.Name, &gTcoTimeoutHobGuid);
    Hob->TcoTimedOut = ((Tco2 & TCO2_STS_SECOND_TO) != 0) ? 1 : 0;
    // Creating a HOB fills in only its generic header, so the name and every data byte have to be
    // set here.
    Hob->Reserved[0] = Hob->Reserved[1] = Hob->Reserved[2] = 0;
  }

  IoWrite8 (TCO2_STS, TCO2_STS_SECOND_TO);
  IoOr8 (NMI_STATUS_PORT, 0x0C);
  (VOID)PcrAndThenOr32 (0xC4, 0x31FC, 0xFFFDFFFFU, 0);         // RTC alternate access off
}

EFI_STATUS
EFIAPI
PlatformPolicyPreMemEntryPoint (
  IN EFI_PEI_FILE_HANDLE     FileHandle,
  IN CONST EFI_PEI_SERVICES  **PeiServices
  )
{
  UINT16  Smbus = PciExpressRead16 (PCI_EXPRESS_LIB_ADDRESS (0, SMBUS_DEVICE, SMBUS_FUNCTION, SMBUS_BASE_REGISTER));

  // All ones is what a PCI read returns when no function answers. Otherwise the low five bits,
  // which include the I/O space indicator, are dropped: 0xEFA1 becomes 0xEFA0. In the rejected
  // cases mSmbusIoBase stays 0.
  if ((Smbus != 0) && (Smbus != 0xFFFF)) {
    mSmbusIoBase = Smbus & 0xFFE0;
  }

  (VOID)InstallBoardInitDataPpi (PeiServices);
  InitEarlyChipset ();

  // The control word must come before the count. With a count of 0x12 (18) the 1.193 MHz clock
  // gives a period of about 15 microseconds.
  IoWrite8 (PIT_CONTROL_PORT, 0x54);        // counter 1, low byte only, mode 2
  IoWrite8 (PIT_COUNTER1_PORT, 0x12);

  (VOID)PeiServicesNotifyPpi (&mReadOnlyVariableNotify);
  (VOID)PeiServicesNotifyPpi (&mPermanentMemoryNotify);
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
OnReadOnlyVariableReady (
  IN EFI_PEI_SERVICES           **PeiServices,
  IN EFI_PEI_NOTIFY_DESCRIPTOR  *Descriptor,
  IN VOID                       *Ppi
  )
{
  CONST EFI_PEI_SERVICES  **Services = (CONST EFI_PEI_SERVICES **)PeiServices;

  // OnPreMemPolicyInstalled gives up without the board HOB and looks for the board memory block,
  // so both must exist before the policy is built.
  PublishBoardInfo ();
  InstallBoardPolicy ();

  PCD_PPI  *Pcd = LocatePcdPpi ();
  // The follow-up tests the same PCD before it talks to controller 4, so the controller and its
  // pads are enabled here first.
  if ((Pcd != nullptr) && Pcd->GetBool (PCD_SERIAL_IO_I2C4)) {
    EnableSerialIoController (4);
    (VOID)EnableSerialIoI2c4Pads ();
  }

  (VOID)DetermineBootMode (Services);

  UINT16  Tco2 = IoRead16 (TCO2_STS);
  if ((Tco2 & TCO2_STS_INTRD_DET) != 0) {
    IoWrite16 (TCO2_STS, Tco2 | TCO2_STS_INTRD_DET);
  }

  //
  // The policy flag and the boot delay come from "Setup"; without it every
  // updater runs on defaults and there is no delay.
  //
  UINT8  *Setup = AllocateSetupBuffer ();
  UINT8  Flag   = POLICY_FLAG_NO_SETUP;
  if ((Setup != nullptr) && !EFI_ERROR (ReadSetupVariable (u"Setup", &gSetupVariableGuid, Setup))) {
    Flag = Setup[SETUP_POLICY_FLAG];
    UINT8  Delay = Setup[SETUP_BOOT_DELAY];
    if ((Setup[SETUP_BOOT_DELAY_DISABLE] == 0) && (Delay != 0)) {
      // The delay counts in tenths of a second: 5 waits 500000 microseconds, and the largest
      // value, 255, waits 25.5 seconds.
      MicroSecondDelay ((UINTN)Delay * 100000);
    }
  }

  BuildPreMemPolicy (Flag);

  BOARD_INIT_DATA_PPI  *Board = nullptr;
  // With the board PPI already present the pads are set now; otherwise OnBoardInitDataPpi is left
  // to run when it appears.
  if (EFI_ERROR (PeiServicesLocatePpi (&gBoardInitDataPpiGuid, 0, nullptr, (VOID **)&Board))) {
    (VOID)PeiServicesNotifyPpi (&mBoardDataNotify);
  } else if (Board->Gpio != nullptr) {
    (VOID)SetBoardGpeGroups ();
    ConfigureBoardGpioTable (Board->Gpio->PadList, Board->Gpio->PadListSize);
  }

  (VOID)PeiServicesNotifyPpi (&mWatchdogNotify);
  (VOID)PeiServicesNotifyPpi (&mSmbusNotify);
  (VOID)PeiServicesNotifyPpi (&mPolicyNotify);

  (VOID)PcrAndThenOr32 (0xC3, 0x3400, 0xFFFFFFFFU, 0x4);
  (VOID)PcrAndThenOr32 (0xC6, 0xC, 0xFFFFFFFFU, 0x2);
  QuietTcoAndNmi ();

  //
  // PMC register 0xA4: bit 0 follows the PchSetup option; the power-failure
  // bit (1, write 1 to clear) is written back as 0 so the next boot still
  // sees it.
  //
  UINT8  Option = 0;
  // This reuses the buffer and overwrites "Setup", so any further "Setup" field must be read above
  // this point.
  if ((Setup != nullptr) && !EFI_ERROR (ReadSetupVariable (u"PchSetup", &gPchSetupVariableGuid, Setup))) {
    Option = Setup[PCH_SETUP_PMC_A4_OPTION];
  }

  UINTN  PmcA4 = PCI_EXPRESS_LIB_ADDRESS (0, PCH_PMC_DEVICE, PCH_PMC_FUNCTION, PMC_GEN_PMCON_B);
  UINT8  Old   = PciExpressRead8 (PmcA4);
  // An old value of 0x0B becomes 0x09 with the option at 1 and 0x08 otherwise; bits 2 to 7 are
  // kept.
  PciExpressWrite8 (PmcA4, (Option == 1) ? (UINT8)((Old & 0xFD) | 0x01) : (UINT8)(Old & 0xFC));

  IoWrite16 (AcpiBase () + ACPI_PM1_EN, 0);
  IoWrite32 (AcpiBase () + ACPI_GPE0_EN_127_96, 0);

  UINT16  Base = 0;
  (VOID)ReadAcpiIoBase (&Base);
  if ((IoRead16 (Base) & PM1_STS_WAK) == 0) {
    // Sets all three sleep-type bits without the sleep-enable bit, so no sleep state is entered.
    // After a wake the type is left as it stands.
    IoOr32 (Base + ACPI_PM1_CNT, PM1_CNT_SLP_TYP_MASK);
  }

  EFI_BOOT_MODE  Mode = BOOT_WITH_FULL_CONFIGURATION;
  // If the boot mode cannot be read, the host bridge registers are left alone.
  if (!EFI_ERROR (PeiServicesGetBootMode (&Mode)) && (Mode == BOOT_ON_S3_RESUME)) {
    UINTN  Host = PCI_EXPRESS_LIB_ADDRESS (0, 0, 0, 0);
    PciExpressWrite8 (Host + 0x80, 0x30);
    PciExpressWrite8 (Host + 0x85, 0x33);
    PciExpressWrite8 (Host + 0x86, 0x33);
  }

  (VOID)PeiServicesInstallPpi (mEndList);
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
OnWatchdogPpi (
  IN EFI_PEI_SERVICES           **PeiServices,
  IN EFI_PEI_NOTIFY_DESCRIPTOR  *Descriptor,
  IN VOID                       *Ppi
  )
{
  return ApplyPersistentWatchdogSetting ((PLATFORM_WATCHDOG_PPI *)Ppi);
}
