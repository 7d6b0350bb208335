/** @file
  LPC I/O decodes for the Super-I/O ports: the fixed decode ranges and
  their enables (LPC 0x80, 0x82), the four generic ranges (LPC 0x84-0x90),
  each mirrored into the DMI side (PCR port 0xEF) so that cycles the LPC
  bridge claims are also forwarded to it.
**/
#include "PlatformPolicyPostMemPeiImpl.h"

#include <Library/IoLib.h>
#include <Library/PeiServicesLib.h>
#include <Ppi/ReadOnlyVariable2.h>

namespace {

constexpr UINT32  kLpcCf8Address      = 0x8000F800;   ///< bus 0, device 31, function 0
constexpr UINT8   kLpcIoDecode        = 0x80;
constexpr UINT8   kLpcIoEnable        = 0x82;
constexpr UINT8   kLpcGenericRange0   = 0x84;
constexpr UINT32  kLpcGenericRanges   = 4;
// Composed as 0xFD000000 + (port 0xEF << 16) + register 0x2770; the enables follow four bytes on.
constexpr UINTN   kDmiIoDecodeMirror  = 0xFDEF2770;
constexpr UINTN   kDmiIoEnableMirror  = 0xFDEF2774;
constexpr UINTN   kDmiGenericMirror0  = 0xFDEF2730;

constexpr UINT32  kTypeFloppy         = 1;
constexpr UINT32  kTypeSerial         = 6;
constexpr UINT32  kTypeSerialAlt      = 0x0C;
constexpr UINT32  kTypeParallel       = 7;
constexpr UINT32  kTypeGeneric        = 0xFF;

// The order is the encoding: SetLpcIoDecode writes an address's position into the decode field, so
// 0x220 is code 2. Sorting or inserting entries would select other ports.
constexpr UINT16  kSerialAddresses[]   = { 0x3F8, 0x2F8, 0x220, 0x228, 0x238, 0x2E8, 0x338, 0x3E8, 0x2F0, 0x2E0 };
constexpr UINT16  kParallelAddresses[] = { 0x378, 0x278, 0x3BC };
constexpr UINT16  kFloppyAddresses[]   = { 0x3F0, 0x370 };

/// The Super-I/O port variables: {enabled, address choice, reserved}.
EFI_GUID             mSuperIoVariableGuid = { 0x560BF58A, 0x1E0D, 0x4D7E, { 0x95, 0x3F, 0x29, 0x80, 0xA2, 0x61, 0xE0, 0x31 } };
constexpr CHAR16     kSerialPortAName[]   = u"SioSerialPortA";
constexpr CHAR16     kSerialPortBName[]   = u"SioSerialPortB";
constexpr CHAR16     kParallelPortName[]  = u"SioParallelPort";

// The address port takes a dword-aligned register, so bit 1 moves to the data port instead:
// register 0x82 is selected as 0x80 and read at 0xCFE. Register must be even.
UINT16
LpcRead16 (
  IN UINT8  Register
  )
{
  IoWrite32 (0xCF8, kLpcCf8Address | (Register & 0xFC));
  return IoRead16 (0xCFC + (Register & 2));
}

VOID
LpcWrite16 (
  IN UINT8   Register,
  IN UINT16  Value
  )
{
  IoWrite32 (0xCF8, kLpcCf8Address | (Register & 0xFC));
  IoWrite16 (0xCFC + (Register & 2), Value);
}

UINT32
LpcRead32 (
  IN UINT8  Register
  )
{
  IoWrite32 (0xCF8, kLpcCf8Address | Register);
  return IoRead32 (0xCFC);
}

VOID
LpcWrite32 (
  IN UINT8   Register,
  IN UINT32  Value
  )
{
  IoWrite32 (0xCF8, kLpcCf8Address | Register);
  IoWrite32 (0xCFC, Value);
}

INTN
FindAddress (
  IN CONST UINT16  *List,
  IN UINTN         Count,
  IN UINT16        Address
  )
{
  for (UINTN Index = 0; Index < Count; Index++) {
    if (List[Index] == Address) {
      return (INTN)Index;
    }
  }

  return -1;
}

/// Applies (mask, value) to the decode register and Enable to the enables, LPC and mirror.
VOID
ApplyDecode (
  IN UINT16  Mask,
  IN UINT16  Value,
  IN UINT16  Enable
  )
{
  // Mask holds the bits to keep. The address choice is written before the enable, so a newly
  // enabled range does not first decode its old address. Enables are only ever added here, so
  // ranges switched on earlier stay on.
  LpcWrite16 (kLpcIoDecode, (UINT16)((LpcRead16 (kLpcIoDecode) & Mask) | Value));
  MmioWrite16 (kDmiIoDecodeMirror, (UINT16)((MmioRead16 (kDmiIoDecodeMirror) & Mask) | Value));
  LpcWrite16 (kLpcIoEnable, (UINT16)(LpcRead16 (kLpcIoEnable) | Enable));
  MmioWrite16 (kDmiIoEnableMirror, (UINT16)(MmioRead16 (kDmiIoEnableMirror) | Enable));
}

// FALSE covers a missing PPI, a missing variable, one longer than three bytes and a port whose
// enabled byte is zero; the caller then skips that port.
BOOLEAN
ReadSuperIoVariable (
  IN CONST CHAR16  *Name,
  OUT UINT8        (&Data)[3]
  )
{
  EFI_PEI_READ_ONLY_VARIABLE2_PPI  *Variables = nullptr;

  if (EFI_ERROR (PeiServicesLocatePpi (&gEfiPeiReadOnlyVariable2PpiGuid, 0, nullptr, (VOID **)&Variables))) {
    return FALSE;
  }

  UINTN  Size = sizeof (Data);
  return !EFI_ERROR (Variables->GetVariable (Variables, Name, &mSuperIoVariableGuid, nullptr, &Size, Data)) &&
         (Data[0] != 0);
}

}  // namespace

// Rounds the length up to a power of two of at least 4, aligns the base down to it and programs
// one of the four ranges. Base 0xA20 with length 0x18 gives 5 bits, mask 0x1F and the value
// 0x001C0A21: address mask 0x1C, base 0xA20, enable bit.
EFI_STATUS
EFIAPI
SetLpcGenericIoRange (
  IN UINT16  Base,
  IN UINT16  Length
  )
{
  if (Length == 0) {
    return EFI_INVALID_PARAMETER;
  }

  if (Length < 4) {
    Length = 4;
  }

  UINT32  Bits = (UINT32)HighBitSet32 (Length);
  if ((Length & (Length - 1)) != 0) {
    Bits++;
  }

  UINT32  Mask  = (1u << Bits) - 1;
  UINT32  Value = ((UINT32)Base & ~Mask & 0xFFFF) | ((Mask & 0xFFFC) << 16) | BIT0;

  INTN  Free = -1;
  INTN  Same = -1;
  for (UINT32 Index = 0; Index < kLpcGenericRanges; Index++) {
    UINT32  Range = LpcRead32 ((UINT8)(kLpcGenericRange0 + 4 * Index));
    // The first free range is only remembered, because a later one may already hold the same base.
    // Reusing that one updates its size and keeps repeated calls from using up the four ranges.
    if ((Range & BIT0) == 0) {
      if (Free < 0) {
        Free = (INTN)Index;
      }
    } else if ((Range & 0xFFFC) == (Value & 0xFFFC)) {
      Same = (INTN)Index;
      break;
    }
  }

  INTN  Use = (Same >= 0) ? Same : Free;
  if (Use < 0) {
    return EFI_OUT_OF_RESOURCES;
  }

  LpcWrite32 ((UINT8)(kLpcGenericRange0 + 4 * Use), Value);
  // The mirror must use the same range number as the LPC register, or the two sides would disagree
  // about what is claimed.
  MmioWrite32 (kDmiGenericMirror0 + 4 * (UINTN)Use, Value);
  return EFI_SUCCESS;
}

// The meaning of Index depends on Type: the port number (0 or 1) for serial ports, the length in
// bytes for kTypeGeneric, and unused otherwise.
EFI_STATUS
EFIAPI
SetLpcIoDecode (
  IN UINT16  Address,
  IN UINT8   Index,
  IN UINT32  Type
  )
{
  INTN  Position;

  switch (Type) {
    case kTypeSerial:
    case kTypeSerialAlt:
      if ((Address == 0x3F8) || (Address == 0x3E8) || (Address == 0x2F8) || (Address == 0x2E8)) {
        // Serves all four common addresses at once, whatever Index is: the value 0x70 sets the
        // first port to code 0 (0x3F8) and the second to code 7 (0x3E8), while the generic range
        // 0x200-0x2FF covers 0x2F8 and 0x2E8.
        ApplyDecode (0xFF88, 0x70, BIT0 | BIT1);
        (VOID)SetLpcGenericIoRange (0x200, 0x100);
        return EFI_SUCCESS;
      }

      Position = FindAddress (kSerialAddresses, ARRAY_SIZE (kSerialAddresses), Address);
      if ((Position < 0) || (Index > 1)) {
        return EFI_UNSUPPORTED;
      }

      if (Index == 0) {
        ApplyDecode (0xFFF8, (UINT16)Position, BIT0);
      } else {
        // The second port's field is bits 4-6: 0x220 at position 2 becomes 0x20, and the first
        // port's bits 0-2 are kept.
        ApplyDecode (0xFF8F, (UINT16)(Position << 4), BIT1);
      }

      return EFI_SUCCESS;

    case kTypeParallel:
      Position = FindAddress (kParallelAddresses, ARRAY_SIZE (kParallelAddresses), Address);
      if (Position < 0) {
        return EFI_UNSUPPORTED;
      }

      ApplyDecode (0xFCFF, (UINT16)(Position << 8), BIT2);
      return EFI_SUCCESS;

    case kTypeFloppy:
      Position = FindAddress (kFloppyAddresses, ARRAY_SIZE (kFloppyAddresses), Address);
      if (Position < 0) {
        return EFI_UNSUPPORTED;
      }

      // The choice is the single bit 12: 0x3F0 writes 0 and 0x370 writes 0x1000.
      ApplyDecode (0xEFFF, (UINT16)(Position << 12), BIT3);
      return EFI_SUCCESS;

    case 2:
    case 4:
      // Keeps the whole decode register and adds only an enable bit, as no address is chosen for
      // these types.
      ApplyDecode (0xFFFF, 0, BIT10);
      return EFI_SUCCESS;

    case 3:
    case 5:
      return EFI_SUCCESS;

    case kTypeGeneric:
      return SetLpcGenericIoRange (Address, Index);

    default:
      return EFI_UNSUPPORTED;
  }
}

EFI_STATUS
EFIAPI
ConfigureSuperIoDecodes (
  VOID
  )
{
  CONST CHAR16  *SerialNames[2] = { kSerialPortAName, kSerialPortBName };
  UINT8         Data[3];

  for (UINT8 Port = 0; Port < 2; Port++) {
    if (!ReadSuperIoVariable (SerialNames[Port], Data)) {
      continue;
    }

    UINT16  Address;
    // The four possible results all take the common-address path of SetLpcIoDecode, so a second
    // enabled port finds the generic range at 0x200 already set and reuses it.
    switch (Data[1]) {
      case 3:  Address = 0x2F8; break;
      case 4:  Address = 0x3E8; break;
      case 5:  Address = 0x2E8; break;
      default: Address = 0x3F8; break;
    }

    (VOID)SetLpcIoDecode (Address, Port, kTypeSerial);
  }

  if (ReadSuperIoVariable (kParallelPortName, Data)) {
    UINT16  Address;
    switch (Data[1]) {
      case 3:
      case 6:  Address = 0x278; break;
      case 4:
      case 7:  Address = 0x3BC; break;
      default: Address = 0x378; break;
    }

    (VOID)SetLpcIoDecode (Address, 0, kTypeParallel);
  }

  return EFI_SUCCESS;
}
