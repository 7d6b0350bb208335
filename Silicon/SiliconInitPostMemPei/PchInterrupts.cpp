/** @file
  Device interrupt routing of the PCH (PIRQ routes, interrupt pins,
  polarities, the per-device interrupt registers, the GPIO, TCO and SCI
  interrupts) and the DMI link settings.
**/
#include "PchPostMem.h"

#include <Guid/PchPolicyBlocks.h>
#include <Guid/PostMemPolicyBlocks.h>
#include <Library/IoLib.h>
#include <Library/PeiServicesLib.h>
#include <Ppi/PostMemoryPolicy.h>

#define ITSS_PORT                0xC4
#define DMI_PORT                 0xEF

// PCH_INTERRUPT_BLOCK fields.
#define INTERRUPT_COUNT          0x1C
#define INTERRUPT_ENTRIES        0x20
#define INTERRUPT_PIRQ_ROUTES    0x120
#define INTERRUPT_GPIO_IRQ       0x128
#define INTERRUPT_SCI_IRQ        0x129
#define INTERRUPT_TCO_IRQ        0x12A
#define INTERRUPT_TCO_ENABLE     0x12B

/// Interrupt pin route register of each device in the ITSS.
typedef struct {
  UINT8   Device;
  UINT16  Register;
} PIN_ROUTE_REGISTER;

STATIC CONST PIN_ROUTE_REGISTER  mPinRoutes[] = {
  { 31, 0x3140 }, { 29, 0x3142 }, { 28, 0x3144 }, { 23, 0x3146 }, { 22, 0x3148 }, { 20, 0x314A }, { 27, 0x314C },
};

/// Interrupt register of each serial-I/O function (sideband port 0xCB).
typedef struct {
  UINT8   Device;
  UINT8   Function;
  UINT16  Register;
} SERIAL_IO_IRQ_ROW;

STATIC CONST SERIAL_IO_IRQ_ROW  mSerialIoIrqRows[] = {
  { 21, 0, 0x200 }, { 21, 1, 0x204 }, { 21, 2, 0x208 }, { 21, 3, 0x20C }, { 25, 2, 0x210 }, { 25, 1, 0x214 },
  { 30, 2, 0x224 }, { 30, 3, 0x228 }, { 30, 0, 0x218 }, { 30, 1, 0x21C }, { 25, 0, 0x220 },
};

/// The TCO and SCI interrupt codes; 0xFF for an IRQ without one.
STATIC
UINT8
IrqCode (
  IN UINT8  Irq
  )
{
  switch (Irq) {
    case 9:  return 0;
    case 10: return 1;
    case 11: return 2;
    case 20: return 4;
    case 21: return 5;
    case 22: return 6;
    case 23: return 7;
    default: return 0xFF;
  }
}

// Searches the table row by row and writes nothing when no row matches. The mask 0xF00000FF clears
// bits 8 to 27, exactly the span that the caller's Value fills.
STATIC
VOID
SetSerialIoInterrupt (
  IN UINT8   Device,
  IN UINT8   Function,
  IN UINT32  Value
  )
{
  for (UINTN Row = 0; Row < ARRAY_SIZE (mSerialIoIrqRows); Row++) {
    if ((mSerialIoIrqRows[Row].Device == Device) && (mSerialIoIrqRows[Row].Function == Function)) {
      ModifyPchSidebandReg32 (0xCB, mSerialIoIrqRows[Row].Register, 0xF00000FF, Value);
      return;
    }
  }
}

// Sends the IRQ as a private write, then issues a private read with the same arguments. Neither
// the status of the two messages nor Response is used here.
STATIC
VOID
SetDevice22Fn3Irq (
  IN UINT8  Irq
  )
{
  UINT32  Data     = Irq;
  UINT8   Response = 0;
  SendP2sbSidebandMessage (P2SB_OPCODE_PRIVATE_WRITE, 0x9C, 0, 0, 0xB3, &Data, &Response);
  Data = Irq;
  SendP2sbSidebandMessage (P2SB_OPCODE_PRIVATE_READ, 0x9C, 0, 0, 0xB3, &Data, &Response);
}

VOID
EFIAPI
ConfigureDeviceInterrupts (
  IN POLICY_BLOCK_TABLE  *Post
  )
{
  CONST UINT8  *Block = FindPchBlock (Post, &gPchInterruptBlockGuid);
  if (Block == NULL) {
    return;
  }

  for (UINT16 Index = 0; Index < 8; Index++) {
    WritePchSidebandReg (ITSS_PORT, (UINT16)(0x3100 + Index), 1, Block[INTERRUPT_PIRQ_ROUTES + Index]);
  }

  // The entry count comes from the policy; the table has room for 64.
  UINT8                       Count   = Block[INTERRUPT_COUNT];
  // The clamp keeps the later loops over Table inside the block, whatever count the policy gives.
  UINTN                       Entries = (Count < PCH_MAX_INTERRUPT_ENTRIES) ? Count : PCH_MAX_INTERRUPT_ENTRIES;
  CONST PCH_DEVICE_INTERRUPT  *Table  = (CONST PCH_DEVICE_INTERRUPT *)(Block + INTERRUPT_ENTRIES);

  if (Count < PCH_MAX_INTERRUPT_ENTRIES) {
    for (UINTN Route = 0; Route < ARRAY_SIZE (mPinRoutes); Route++) {
      // Each nibble routes one pin, starting with pin 1 in the lowest. The default 0x3210 sends
      // pins 1 to 4 to IRQs 16 to 19 and stays in force for pins that no entry names.
      UINT16  Value = 0x3210;
      for (UINTN Index = 0; Index < Entries; Index++) {
        CONST PCH_DEVICE_INTERRUPT  *E = &Table[Index];
        // Device 20 function 1 stays out of its device's shared route, as its IRQ goes to a
        // register of its own further down. The pin check keeps the shift below within 0 to 12.
        if ((E->Device != mPinRoutes[Route].Device) || ((E->Device == 20) && (E->Function == 1)) ||
            (E->Pin < 1) || (E->Pin > 4))
        {
          continue;
        }

        UINT32  Shift = 4u * (E->Pin - 1);
        // The nibble holds the IRQ less 16. For pin 2 on IRQ 19 the shift is 4 and the nibble 3,
        // so 0x3210 becomes 0x3230. If two entries share a device and pin, the later one wins.
        Value = (UINT16)((Value & ~(0xFu << Shift)) | (((UINT32)(E->Irq - 16) & 0xF) << Shift));
      }

      WritePchSidebandReg (ITSS_PORT, mPinRoutes[Route].Register, 2, Value);
    }
  }

  // Polarities of IRQs 0-127: active low for 16-23 and every device's IRQ.
  UINT32  Polarity[4] = { 0x00FF0000, 0, 0, 0 };
  UINT8   GpioIrq     = Block[INTERRUPT_GPIO_IRQ];
  if (GpioIrq < 128) {
    Polarity[GpioIrq >> 5] |= 1u << (GpioIrq & 31);
  }

  for (UINTN Index = 0; Index < Entries; Index++) {
    if (Table[Index].Irq < 128) {
      // The upper bits of the IRQ pick the word and the low five the bit, so IRQ 35 sets bit 3 of
      // Polarity[1]. An IRQ of 128 or more has no bit here and is skipped.
      Polarity[Table[Index].Irq >> 5] |= 1u << (Table[Index].Irq & 31);
    }
  }

  for (UINT16 Index = 0; Index < 4; Index++) {
    WritePchSidebandReg (ITSS_PORT, (UINT16)(0x3200 + 4 * Index), 4, Polarity[Index]);
  }

  for (UINTN Index = 0; Index < Entries; Index++) {
    CONST PCH_DEVICE_INTERRUPT  *E = &Table[Index];
    if ((E->Device < 16) || (E->Device > 31) || (E->Function > 7)) {
      continue;
    }

    // The IRQ goes in twice, at bits 20 to 27 and 12 to 19, with the pin from bit 8 up. IRQ 16 on
    // pin 1 gives 0x01010100.
    UINT32  Value = ((UINT32)E->Irq << 20) | ((UINT32)E->Irq << 12) | ((UINT32)E->Pin << 8);
    // The cases down to device 22 function 3 are written without looking at config space, so they
    // take effect even for a function that does not answer there. They must stay ahead of the
    // presence test below, which would skip such a function.
    if ((E->Device == 21) || (E->Device == 25) || ((E->Device == 30) && (E->Function < 4))) {
      SetSerialIoInterrupt (E->Device, E->Function, Value);
    } else if (E->Device == 30) {
      ModifyPchSidebandReg32 (0xC0, (UINT16)((E->Function + 0x7C) * 4), 0xF00000FF, Value);
    } else if (E->Device == 19) {
      ModifyPchSidebandReg32 (0xBF, 0x200, 0xF00000FF, Value);
    } else if ((E->Device == 20) && (E->Function == 1)) {
      ModifyPchSidebandReg32 (0xE5, 0x200, 0xF00000FD, Value);
    } else if ((E->Device == 22) && (E->Function == 3)) {
      SetDevice22Fn3Irq (E->Irq);
    } else if ((E->Device == 31) && (E->Function == 3)) {
      // Only the pin write depends on the function being visible in config space; the IRQ is set
      // through the sideband either way.
      if (PciExpressRead16 (PCH_CONFIG (31, 3, 0)) != 0xFFFF) {
        PciExpressWrite8 (PCH_CONFIG (31, 3, 0x3D), E->Pin);
      }

      ModifyPchSidebandReg32 (0xD7, 0x500, 0xFFFF00FF, (UINT32)E->Irq << 8);
    } else if (PciExpressRead16 (PCH_CONFIG (E->Device, E->Function, 0)) == 0xFFFF) {
      continue;                               // absent or hidden: nothing to program
    } else if ((E->Device >= 27) && (E->Device <= 29)) {
      PciExpressAndThenOr32 (PCH_CONFIG (E->Device, E->Function, 0xFC), 0xF0FFFFFF, ((UINT32)E->Pin & 0xF) << 24);
    } else {
      PciExpressWrite8 (PCH_CONFIG (E->Device, E->Function, 0x3D), E->Pin);
    }
  }

  // IRQ 14 clears bit 3 in all four communities and IRQ 15 sets it; another value leaves these
  // registers as they are.
  if ((GpioIrq == 14) || (GpioIrq == 15)) {
    STATIC CONST UINT8  mCommunities[] = { 0xAF, 0xAE, 0xAD, 0xAC };
    for (UINTN Index = 0; Index < ARRAY_SIZE (mCommunities); Index++) {
      ModifyPchSidebandReg32 (mCommunities[Index], 0x10, ~(UINT32)BIT3, (GpioIrq == 15) ? BIT3 : 0);
    }
  }

  UINT8  Code = IrqCode (Block[INTERRUPT_TCO_IRQ]);
  // An IRQ without a code leaves the whole register alone, enable bit 7 included. Otherwise bits 0
  // to 2 take the code, so IRQ 20 with the enable set gives 0x84.
  if (Code != 0xFF) {
    ModifyPchSidebandReg32 (0xC6, 0, 0xFFFFFF78, Code | ((Block[INTERRUPT_TCO_ENABLE] != 0) ? 0x80 : 0));
  }

  Code = IrqCode (Block[INTERRUPT_SCI_IRQ]);
  if (Code != 0xFF) {
    PciExpressAndThenOr32 (PCH_PMC_CONFIG (0x44), 0xFFFFFFF8, Code);
  }
}

// ---------------------------------------------------------------------------
// DMI.
// ---------------------------------------------------------------------------

STATIC
VOID
DmiOr (
  IN UINT16  Offset,
  IN UINT32  OrMask
  )
{
  ModifyPchSidebandReg32 (DMI_PORT, Offset, 0xFFFFFFFF, OrMask);
}

STATIC
VOID
DmiAndOr (
  IN UINT16  Offset,
  IN UINT32  AndMask,
  IN UINT32  OrMask
  )
{
  ModifyPchSidebandReg32 (DMI_PORT, Offset, AndMask, OrMask);
}

STATIC
VOID
ConfigureDmiLpExtras (
  VOID
  )
{
  ModifyPchSidebandReg32 (0xEC, 0xB104, 0xFFFFFFFF, 8);
  UINT32  Value = 0;
  // The register is read back after bit 3 has been set, and 0xB10C changes only if bit 20 then
  // reads as one.
  ReadPchSidebandReg (0xEC, 0xB104, 4, &Value);
  if ((Value & BIT20) != 0) {
    ModifyPchSidebandReg32 (0xEC, 0xB10C, 0xFFFFFFFF, 0x60);
  }

  ModifyPchSidebandReg32 (0xEC, 0x118, 0xFFFFFFFF, 0x3100);
  ModifyPchSidebandReg32 (0xEC, 0x354, 0xFFFFFFFF, 2);
  ModifyPchSidebandReg32 (0xEC, 0x11C, 0xFFFFFFFF, 0x4000);
}

// A series that is neither LP nor H gets just the first write and the last two. Where a register
// is written twice, the second step keeps the bits outside its masks: on H, 0x2478 first gets 0x28
// in its top byte and later 0x2C in its low byte.
STATIC
VOID
ConfigureDmiPower (
  IN UINT32  Series
  )
{
  DmiAndOr (0x2320, 0xFFFFFF9F, 0x10);
  if (Series == PCH_SERIES_LP) {
    DmiOr (0x232C, 1);
    WritePchSidebandReg (DMI_PORT, 0x260C, 2, 0x14);
    DmiOr (0x2618, 0x08000000);
    DmiOr (0x2614, 0x400);
    DmiAndOr (0x2614, 0xFF20FFFF, 0x7E200500);
    DmiOr (0x2600, 8);
  } else if (Series == PCH_SERIES_H) {
    DmiOr (0x232C, 0x100000);
    DmiOr (0x2320, 2);
    DmiAndOr (0x2304, 0xFFFBFFFF, 0xC0030000);
    DmiAndOr (0x2478, 0x00FFFFFF, 0x28000000);
    DmiAndOr (0x2344, 0x0000FFFF, 0x14140000);
    DmiAndOr (0x21A4, 0xFFFC0FFF, 0x24000);
    DmiAndOr (0x2340, 0xFF00FF00, 0x5B002D);
    DmiAndOr (0x2478, 0xFFFFFF00, 0x2C);
    DmiOr (0x21A8, 0x20);
    DmiOr (0x2310, 0x48000000);
    DmiAndOr (0x2314, 0xFF3FFFFF, 0x200020);
    DmiAndOr (0x2310, 0xFFDFFFFF, 0);
    DmiAndOr (0x2238, 0xFFFFF9FF, 0x901);
    DmiOr (0x2334, 0x101);
  }

  DmiOr (0x2334, 2);
  DmiAndOr (0x234C, 0xFFFFFFF8, 0x20);
}

/// H: the DMI settings of PCH_GENERAL_BLOCK's option bits 0 and 2.
STATIC
VOID
ConfigureDmiGeneralOption (
  VOID
  )
{
  POLICY_BLOCK_TABLE  *Post = NULL;
  if (EFI_ERROR (PeiServicesLocatePpi (&gPostMemoryPolicyPpiGuid, 0, NULL, (VOID **)&Post))) {
    Post = NULL;
  }

  UINT32  General = BlockRead32 (FindPchBlock (Post, &gPchGeneralBlockGuid), PCH_POLICY_OPTIONS);
  if (((General & BIT2) == 0) && ((General & BIT0) != 0)) {
    // Bit 10 of 0x2304 is clear while 0x21A4 and 0x21A8 change and is set last, so both writes
    // must stay between these two steps.
    DmiAndOr (0x2304, 0xFFFFFBFF, 0);
    DmiOr (0x21A4, 0xC00);
    ModifyPchSidebandReg16 (DMI_PORT, 0x21A8, 0xFFFC, 3);
    DmiOr (0x2304, 0x400);
  }
}

VOID
EFIAPI
ConfigureDmi (
  VOID
  )
{
  UINT32   Series = QueryPchSeries ();
  BOOLEAN  Lp     = (Series == PCH_SERIES_LP);

  WritePchSidebandReg (DMI_PORT, 0x2088, 4, 0x109000);
  DmiOr (0x20AC, 0x40000000);
  if (Lp) {
    DmiOr (0x2300, 2);
    ConfigureDmiLpExtras ();
  } else {
    DmiAndOr (0x2348, 0xFFFFFFF0, 0);
  }

  ConfigureDmiPower (Series);
  ModifyPchSidebandReg8 (DMI_PORT, 0x2234, 0xFF, 0x1F);
  ModifyPchSidebandReg8 (DMI_PORT, 0x223E, 0xF3, 0x60);

  if (Series == PCH_SERIES_H) {
    ConfigureDmiGeneralOption ();
  } else {
    // On LP this adds bit 25 to bit 27, which ConfigureDmiPower has already set in the same
    // register.
    DmiOr (0x2618, 0x02000000);
  }
}
