/** @file
  Native-function pads of the silicon steps: serial-I/O controller 4, the
  integrated sensor hub, thermal alert outputs, the PMC alert pad and the
  PCI Express clock-request pads.
**/
#include "SiliconSupportLibInternal.h"

// Switches fixed sets of pads to a native function and can read some of them back. Each set holds
// one pad list for LP and one for H, and the PCH series is queried on the way to pick between
// them. WriteNativePads does the work for the sensor-hub and alert sets through GpioWritePadMode,
// so a pad that the host does not own makes the call fail. The clock-request functions instead
// derive their pad from a number and program it through GpioSetPadConfig.
#define GPIO_MODE_NATIVE_1  3
#define GPIO_MODE_NATIVE_2  5

namespace {

struct NATIVE_PAD {
  GPIO_PAD_ID    Pad;
  // Mode code with bit 0 as the "apply" flag and the function number above it: 3 selects function
  // 1, 5 selects function 2. Code 0 would leave the pad's mode alone.
  UINT32         Mode;
};

struct NATIVE_PAD_SET {
  NATIVE_PAD    Lp[4];
  NATIVE_PAD    H[4];
  // Count holds for both lists, so LP and H must use the same number of pads; unused slots are
  // zero and must stay beyond Count.
  UINT32        Count;
};

constexpr NATIVE_PAD_SET  mIshUart = {
  { { 0x02030009, 3 }, { 0x0203000A, 3 }, { 0x0203000B, 3 }, { 0x0203000C, 3 } },
  { { 0x01030009, 3 }, { 0x0103000A, 3 }, { 0x0103000B, 3 }, { 0x0103000C, 3 } }, 4,
};

constexpr NATIVE_PAD_SET  mIshFourPad[] = {
  { { { 0x0203000D, 3 }, { 0x0203000E, 3 }, { 0x0203000F, 3 }, { 0x02030010, 3 } },
    { { 0x0103000D, 3 }, { 0x0103000E, 3 }, { 0x0103000F, 3 }, { 0x01030010, 3 } }, 4 },
  { { { 0x0202000C, 5 }, { 0x0202000D, 5 }, { 0x0202000E, 5 }, { 0x0202000F, 5 } },
    { { 0x0102000C, 5 }, { 0x0102000D, 5 }, { 0x0102000E, 5 }, { 0x0102000F, 5 } }, 4 },
};

// Functions can differ by series, which is why the mode is kept per pad: the last set uses code 5
// on LP and code 3 on H.
constexpr NATIVE_PAD_SET  mIshTwoPad[] = {
  { { { 0x02030005, 3 }, { 0x02030006, 3 } }, { { 0x01070013, 3 }, { 0x01070014, 3 } }, 2 },
  { { { 0x02030007, 3 }, { 0x02030008, 3 } }, { { 0x01070015, 3 }, { 0x01070016, 3 } }, 2 },
  { { { 0x0205000A, 5 }, { 0x0205000B, 5 } }, { { 0x01030004, 3 }, { 0x01030017, 3 } }, 2 },
};

constexpr NATIVE_PAD_SET  mIshSingle[] = {
  { { { 0x02000012, 3 } }, { { 0x01000012, 3 } }, 1 },
  { { { 0x02000013, 3 } }, { { 0x01000013, 3 } }, 1 },
  { { { 0x02000014, 3 } }, { { 0x01000014, 3 } }, 1 },
  { { { 0x02000015, 3 } }, { { 0x01000015, 3 } }, 1 },
  { { { 0x02000016, 3 } }, { { 0x01000016, 3 } }, 1 },
  { { { 0x02000017, 3 } }, { { 0x01000017, 3 } }, 1 },
  { { { 0x0200000C, 5 } }, { { 0x0100000C, 5 } }, 1 },
  { { { 0x02000011, 5 } }, { { 0x01000011, 3 } }, 1 },
};

constexpr NATIVE_PAD_SET  mThrottleAlert[] = {
  { { { 0x02040003, 3 } }, { { 0x01040003, 3 } }, 1 },
  { { { 0x02040007, 3 } }, { { 0x01040007, 3 } }, 1 },
  { { { 0x02010003, 3 } }, { { 0x01010003, 3 } }, 1 },
  { { { 0x02010004, 3 } }, { { 0x01010004, 3 } }, 1 },
};

constexpr NATIVE_PAD  mPmcAlertLp = { 0x02010017, GPIO_MODE_NATIVE_2 };
constexpr NATIVE_PAD  mPmcAlertH  = { 0x01010017, GPIO_MODE_NATIVE_2 };

#define CLKREQ_COUNT_LP  6
#define CLKREQ_COUNT_H   16

/// Writes each pad's mode in order; EFI_UNSUPPORTED at the first failure.
EFI_STATUS
WriteNativePads (const NATIVE_PAD_SET &Set)
{
  const NATIVE_PAD  *Pads  = (QueryPchSeries () == PCH_SERIES_LP) ? Set.Lp : Set.H;
  EFI_STATUS        Status = EFI_SUCCESS;
  for (UINT32 Index = 0; Index < Set.Count; Index++) {
    Status = GpioWritePadMode (Pads[Index].Pad, Pads[Index].Mode);
    // Pads written before the failing one keep their new mode; nothing is rolled back.
    if (EFI_ERROR (Status)) {
      return EFI_UNSUPPORTED;
    }
  }

  return Status;
}

/// Clock-request pad Number of this series; FALSE when the series has none.
BOOLEAN
ClkreqPad (UINT32 Number, NATIVE_PAD *Pad)
{
  if (QueryPchSeries () == PCH_SERIES_LP) {
    if (Number >= CLKREQ_COUNT_LP) {
      return FALSE;
    }

    *Pad = { 0x02010005U + Number, GPIO_MODE_NATIVE_1 };
    return TRUE;
  }

  if (Number >= CLKREQ_COUNT_H) {
    return FALSE;
  }

  *Pad = { (Number < 6) ? 0x01010005U + Number : 0x01070000U + (Number - 6), GPIO_MODE_NATIVE_1 };
  return TRUE;
}

}  // namespace

EFI_STATUS
EFIAPI
EnableSerialIoI2c4Pads (
  VOID
  )
{
  static constexpr GPIO_PAD_ID  mLp[] = { 0x02050008, 0x02050009 };
  static constexpr GPIO_PAD_ID  mH[]  = { 0x0201000F, 0x02010010 };
  const GPIO_PAD_ID             *Pads = (QueryPchSeries () == PCH_SERIES_LP) ? mLp : mH;

  for (UINT32 Index = 0; Index < 2; Index++) {
    // The first pad that refuses its mode ends the call, while the result of the inversion write
    // is ignored.
    if (EFI_ERROR (GpioWritePadMode (Pads[Index], GPIO_MODE_NATIVE_1))) {
      return EFI_UNSUPPORTED;
    }

    (VOID)GpioWriteInputInversion (Pads[Index], 0);
  }

  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetIshUartPads (VOID) { return WriteNativePads (mIshUart); }

EFI_STATUS
EFIAPI
SetIshFourPadGroup (
  IN UINT32  Index
  )
{
  return (Index < ARRAY_SIZE (mIshFourPad)) ? WriteNativePads (mIshFourPad[Index]) : EFI_INVALID_PARAMETER;
}

EFI_STATUS
EFIAPI
SetIshTwoPadGroup (
  IN UINT32  Index
  )
{
  return (Index < ARRAY_SIZE (mIshTwoPad)) ? WriteNativePads (mIshTwoPad[Index]) : EFI_INVALID_PARAMETER;
}

EFI_STATUS
EFIAPI
SetIshSinglePad (
  IN UINT32  Index
  )
{
  return (Index < ARRAY_SIZE (mIshSingle)) ? WriteNativePads (mIshSingle[Index]) : EFI_INVALID_PARAMETER;
}

EFI_STATUS
EFIAPI
SetThrottleAlertPad (
  IN UINT32  Index
  )
{
  return (Index < ARRAY_SIZE (mThrottleAlert)) ? WriteNativePads (mThrottleAlert[Index]) : EFI_INVALID_PARAMETER;
}

BOOLEAN
EFIAPI
PmcAlertPadIsNative (
  VOID
  )
{
  const NATIVE_PAD  &Alert = (QueryPchSeries () == PCH_SERIES_LP) ? mPmcAlertLp : mPmcAlertH;
  UINT32            Mode;
  // A pad that is not host-owned fails the read and so counts as not native; Mode is compared
  // after a successful read, never uninitialized.
  return !EFI_ERROR (GpioReadPadMode (Alert.Pad, &Mode)) && (Mode == Alert.Mode);
}

VOID
EFIAPI
ConfigureClkreqPad (
  IN UINT32  Number
  )
{
  NATIVE_PAD  Pad;
  if (!ClkreqPad (Number, &Pad)) {
    return;
  }

  // For code 3, Word0 is 0x03000383: function 1, DW0 bits 8 and 9 both set, and reset code 3,
  // which becomes reset field 1. Word1 is 0, so DW1 keeps its value.
  GPIO_PAD_SETTINGS  Settings = { 0x03000380U | (Pad.Mode & 0x1F), 0 };
  (VOID)GpioSetPadConfig (Pad.Pad, &Settings);
}

BOOLEAN
EFIAPI
ClkreqPadIsHigh (
  IN UINT32  Number
  )
{
  NATIVE_PAD  Pad;
  if (!ClkreqPad (Number, &Pad)) {
    return FALSE;
  }

  // 0x581 selects GPIO mode, sets DW0 bit 8, clears bit 9 to keep the receiver on, and turns
  // inversion off. The pad stays in this state afterwards; ConfigureClkreqPad returns it to its
  // native function.
  GPIO_PAD_SETTINGS  Settings = { 0x581, 0 };
  (VOID)GpioSetPadConfig (Pad.Pad, &Settings);
  // Gives the input time to settle after the switch, before its level is sampled.
  MicroSecondDelay (5);

  UINT32  Value;
  return !EFI_ERROR (GpioReadPadInput (Pad.Pad, &Value)) && (Value == 1);
}
