/** @file
  Voltage-regulator settings from "CpuSetup", written over SMBus once the
  SMBus2 PPI is installed.
**/
#include "PlatformPolicyPreMemPeiImpl.h"

#include <Library/MemoryAllocationLib.h>
#include <Library/PciExpressLib.h>
#include <Library/PeiServicesLib.h>
#include <Ppi/Smbus2.h>

namespace {

enum REGULATOR_ENCODING {
  RegulatorTenths,          ///< value / 10, optional flag in bit 7
  RegulatorFifthsLess50     ///< value / 5 - 50
};

typedef struct {
  UINT16              Enable;      ///< CpuSetup offset of the enable byte
  UINT16              Value;       ///< CpuSetup offset of the UINT16 value
  UINT16              Flag;        ///< CpuSetup offset of the flag byte, 0: none
  UINT8               Device;
  UINT8               Command;
  REGULATOR_ENCODING  Encoding;
} REGULATOR_SETTING;

CONST REGULATOR_SETTING  mRegulatorSettings[] = {
  { 0x1550, 0x1551, 0,      0x3A, 0xE3, RegulatorTenths       },
  { 0x1553, 0x1554, 0x1556, 0x10, 0x03, RegulatorTenths       },
  { 0x1557, 0x1558, 0,      0x3C, 0x6A, RegulatorFifthsLess50 },
  { 0x155E, 0x155F, 0x1561, 0x13, 0x02, RegulatorTenths       },
  { 0x155A, 0x155B, 0x155D, 0x13, 0x01, RegulatorTenths       },
  { 0x1562, 0x1563, 0,      0x3C, 0x6C, RegulatorFifthsLess50 },
};

/**
  The data byte for one setting.  A value outside the field (a /5 - 50
  result below 0 or above 255, a /10 result above 127 where bit 7 carries
  the flag, above 255 otherwise) is not sent: wrapping it would program a
  different voltage than the one chosen.
**/
BOOLEAN
EncodeRegulatorByte (
  IN  CONST REGULATOR_SETTING  &Setting,
  IN  CONST UINT8              *CpuSetup,
  OUT UINT8                    *Byte
  )
{
  UINT32  Value = (UINT32)CpuSetup[Setting.Value] | ((UINT32)CpuSetup[Setting.Value + 1] << 8);

  if (Setting.Encoding == RegulatorFifthsLess50) {
    UINT32  Fifths = Value / 5;
    if ((Fifths < 50) || (Fifths - 50 > 0xFF)) {
      return FALSE;
    }

    *Byte = (UINT8)(Fifths - 50);
    return TRUE;
  }

  UINT32  Tenths = Value / 10;
  UINT32  Limit  = (Setting.Flag != 0) ? 0x7F : 0xFF;
  if (Tenths > Limit) {
    return FALSE;
  }

  *Byte = (UINT8)Tenths;
  if (Setting.Flag != 0) {
    *Byte |= (UINT8)(CpuSetup[Setting.Flag] << 7);
  }

  return TRUE;
}

}  // namespace

EFI_STATUS
EFIAPI
OnSmbus2Ppi (
  IN EFI_PEI_SERVICES           **PeiServices,
  IN EFI_PEI_NOTIFY_DESCRIPTOR  *Descriptor,
  IN VOID                       *Ppi
  )
{
  UINT8  *SaSetup  = AllocateSetupBuffer ();
  UINT8  *CpuSetup = AllocateSetupBuffer ();

  if ((SaSetup == nullptr) || (CpuSetup == nullptr) ||
      EFI_ERROR (ReadSetupVariable (u"SaSetup", &gSaSetupVariableGuid, SaSetup)) ||
      EFI_ERROR (ReadSetupVariable (u"CpuSetup", &gCpuSetupVariableGuid, CpuSetup))) {
    return EFI_SUCCESS;
  }

  if (CpuSetup[CPU_SETUP_REGULATORS_ENABLE] == 0) {
    return EFI_SUCCESS;
  }

  EFI_PEI_SMBUS2_PPI  *Smbus  = nullptr;
  EFI_STATUS          Status = PeiServicesLocatePpi (&gEfiPeiSmbus2PpiGuid, 0, nullptr, (VOID **)&Smbus);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  UINTN  Host = PCI_EXPRESS_LIB_ADDRESS (0, SMBUS_DEVICE, SMBUS_FUNCTION, 0);
  PciExpressWrite16 (Host + SMBUS_BASE_REGISTER, SMBUS_REGULATOR_IO_BASE);
  PciExpressOr8 (Host + 0x04, 0x01);
  PciExpressOr8 (Host + SMBUS_HOST_CONFIG, 0x01);

  for (UINTN Index = 0; Index < ARRAY_SIZE (mRegulatorSettings); Index++) {
    CONST REGULATOR_SETTING  &Setting = mRegulatorSettings[Index];
    UINT8                    Byte     = 0;
    if ((CpuSetup[Setting.Enable] == 0) || !EncodeRegulatorByte (Setting, CpuSetup, &Byte)) {
      continue;
    }

    EFI_SMBUS_DEVICE_ADDRESS  Address;
    UINTN                     Length = 1;
    Address.SmbusDeviceAddress = Setting.Device;
    (VOID)Smbus->Execute (Smbus, Address, Setting.Command, EfiSmbusWriteByte, FALSE, &Length, &Byte);
  }

  return Status;
}
