/** @file
  The management engine's BIOS payload: the typed items the ME sends on
  request, kept in ME_PAYLOAD_HOB (the platform's items) and ME_PAYLOAD_PPI
  (the rest), with firmware-capability rules filling the items the payload
  lacked.  Every item is taken only from the bytes the ME actually sent.
**/
#include "SiliconInitPostMemPeiImpl.h"

#include <Guid/PreMemPolicyBlocks.h>
#include <Guid/SiliconPostMemHobs.h>
#include <Library/BaseMemoryLib.h>
#include <Library/HobLib.h>
#include <Library/IoLib.h>
#include <Library/MemoryAllocationLib.h>
#include <Library/PciExpressLib.h>
#include <Library/PeiServicesLib.h>
#include <Ppi/MeMessage.h>
#include <Ppi/PreMemoryPolicy.h>
#include <Ppi/SiliconPostMem.h>

// Fetches the ME's payload in one message, sorts its items into two byte arrays and publishes them
// as a HOB and a PPI. ReadMePayload drives this: ParseMePayload gets the reply through
// GetMePayloadMessage and places the items by looking up mPayloadFields, then FillMissingItem asks
// for three items by separate rule reads if their valid bytes are still 0. The skip option in the
// early ME policy is sent to the ME with the request, and nothing is then parsed or published.
#define POST_CODE_PORT             0x80

#define PAYLOAD_REQUEST_HEADER     0x000002F0U     // group 0xF0, command 2
// The two leading dwords plus at most 0x1003 bytes of items; GetMePayloadMessage cuts that to the
// 0x1000 bytes a caller's buffer holds.
#define PAYLOAD_REPLY_SIZE         0x100BU
#define PAYLOAD_BUFFER_SIZE        0x1000U
#define FWCAPS_GET_HEADER          0x00000203U     // group 3, command 2
#define FWCAPS_REPLY_SIZE          0x0DU
#define FWCAPS_VALUE_OFFSET        9
#define FWCAPS_SET_HEADER          0x00000303U     // group 3, command 3
#define FWCAPS_SET_SIZE            13
#define FWCAPS_SET_REPLY_SIZE      8
#define FWCAPS_RULE_30             0x30

#define ITEM_APPLICATION(Header)   ((Header) & 0xFF)
#define ITEM_ID(Header)            (((Header) >> 8) & 0xFF)
#define ITEM_DWORDS(Header)        (((Header) >> 16) & 0xFF)

#define RECORD_ITEM41_OFFSET       0x28

/// Where an item goes: into the HOB's record (with its valid byte) or the
/// PPI's part.
typedef struct {
  // Application number in the high nibble, item id in the low one, as ParseMePayload builds it.
  UINT8    Key;
  BOOLEAN  ToPpi;
  UINT8    Offset;
  UINT8    Size;
  // An offset into the HOB's record even for a PPI item.
  UINT8    ValidOffset;       // 0: the field has no valid byte
} ME_PAYLOAD_FIELD;

// Data ranges and valid bytes must not overlap within a target, and must stay inside its array,
// because ParseMePayload copies by these numbers without another check. Where there is a valid
// byte it directly follows the data: item 0x17 fills 0x30 to 0x3B and is flagged at 0x3C.
STATIC CONST ME_PAYLOAD_FIELD  mPayloadFields[] = {
  { 0x11, FALSE, 0x00, 8,    0    },
  { 0x12, FALSE, 0x08, 4,    0x0C },
  { 0x19, FALSE, 0x10, 4,    0x14 },
  { 0x15, FALSE, 0x18, 4,    0x1C },
  { 0x51, FALSE, 0x20, 4,    0    },
  { 0x16, FALSE, 0x24, 4,    0    },
  { 0x41, FALSE, 0x28, 4,    0x2C },
  { 0x17, FALSE, 0x30, 12,   0x3C },
  { 0x61, FALSE, 0x40, 4,    0x44 },
  { 0x18, FALSE, 0x48, 4,    0x4C },
  { 0x13, TRUE,  0x00, 0x14, 0    },
  { 0x14, TRUE,  0x14, 0x20, 0    },
};

// The installed PPI points straight at this record, so it has to be static and in writable memory.
STATIC ME_PAYLOAD_PPI_RECORD  mMePayloadPpi = { ME_PAYLOAD_PPI_REVISION };

STATIC CONST EFI_PEI_PPI_DESCRIPTOR  mMePayloadPpiDescriptor = {
  EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
  &gMePayloadPpiGuid,
  &mMePayloadPpi
};

// A missing policy or block reads as 0, which means the payload is not skipped.
STATIC
UINT32
MeEarlyOptions (
  VOID
  )
{
  POLICY_BLOCK_TABLE  *Table = NULL;
  ME_EARLY_BLOCK      *Early = NULL;
  if (EFI_ERROR (PeiServicesLocatePpi (&gPreMemoryPolicyPpiGuid, 0, NULL, (VOID **)&Table)) || (Table == NULL) ||
      EFI_ERROR (FindPolicyBlock (Table, &gMeEarlyBlockGuid, (VOID **)&Early)) || (Early == NULL))
  {
    return 0;
  }

  return Early->Options;
}

// Buffer must hold PAYLOAD_BUFFER_SIZE bytes. The outputs are written just on success, so callers
// should preset them. With Skip the second request dword is 1 and the reply's contents are not
// checked; a reply under 8 bytes then gives a zero header and no items.
EFI_STATUS
EFIAPI
GetMePayloadMessage (
  OUT UINT32   *Header,
  OUT UINT8    *Buffer,
  OUT UINT32   *ItemBytes,
  IN  BOOLEAN  Skip
  )
{
  ME_MESSAGE_PPI  *Ppi = LocateMeMessagePpi ();
  if (Ppi == NULL) {
    return EFI_NOT_FOUND;
  }

  UINT32  *Message = (UINT32 *)AllocateZeroPool (ALIGN_VALUE (PAYLOAD_REPLY_SIZE, sizeof (UINT32)));
  if (Message == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }

  Message[0] = PAYLOAD_REQUEST_HEADER;
  Message[1] = Skip ? 1 : 0;
  UINT32      Length = PAYLOAD_REPLY_SIZE;
  EFI_STATUS  Status = Ppi->ExchangeMessage (0, Message, 2 * sizeof (UINT32), &Length, ME_HOST_ADDRESS_BIOS,
                                             ME_ADDRESS_MKHI);
  if (!EFI_ERROR (Status) && !Skip) {
    // The length test comes first, because the header fields and Message[1] mean nothing unless
    // both dwords arrived.
    if ((Length < 2 * sizeof (UINT32)) || (Length > PAYLOAD_REPLY_SIZE) || (MKHI_COMMAND (Message[0]) != 2) ||
        ((Message[0] & MKHI_RESPONSE) == 0) || (MKHI_RESULT (Message[0]) != 0))
    {
      Status = EFI_DEVICE_ERROR;
    }
  }

  if (!EFI_ERROR (Status)) {
    // Only what the ME sent, and never more than the caller's buffer.
    UINT32  Bytes = (Length >= 2 * sizeof (UINT32)) ? Length - 2 * sizeof (UINT32) : 0;
    if (Bytes > PAYLOAD_BUFFER_SIZE) {
      Bytes = PAYLOAD_BUFFER_SIZE;
    }

    *Header    = (Length >= 2 * sizeof (UINT32)) ? Message[1] : 0;
    *ItemBytes = Bytes;
    CopyMem (Buffer, &Message[2], Bytes);
  }

  ZeroMem (Message, ALIGN_VALUE (PAYLOAD_REPLY_SIZE, sizeof (UINT32)));
  FreePool (Message);
  return Status;
}

/// A firmware-capability rule read: the UINT32 at reply byte 9.
STATIC
EFI_STATUS
GetMeFwRule (
  IN  UINT32   RuleId,
  IN  BOOLEAN  CheckReply,
  OUT UINT32   *Value
  )
{
  ME_MESSAGE_PPI  *Ppi = LocateMeMessagePpi ();
  if (Ppi == NULL) {
    return EFI_NOT_FOUND;
  }

  UINT32  Mode = 0;
  // Rules are read in operating mode 0 alone; a failed mode query is treated like any other mode.
  if (EFI_ERROR (Ppi->ReadOperatingMode (&Mode)) || (Mode != 0)) {
    return EFI_UNSUPPORTED;
  }

  UINT32  Message[4] = { FWCAPS_GET_HEADER, RuleId, 0, 0 };
  UINT32  Length     = FWCAPS_REPLY_SIZE;
  EFI_STATUS  Status = Ppi->ExchangeMessage (0, Message, 2 * sizeof (UINT32), &Length, ME_HOST_ADDRESS_BIOS,
                                             ME_ADDRESS_MKHI);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  if (CheckReply && ((MKHI_COMMAND (Message[0]) != 2) || ((Message[0] & MKHI_RESPONSE) == 0) ||
                     (MKHI_RESULT (Message[0]) != 0)))
  {
    return EFI_DEVICE_ERROR;
  }

  // The value sits at an odd offset, so it is copied bytewise rather than read through a UINT32
  // pointer. Bytes 9 to 12 are the last of the 13-byte reply.
  CopyMem (Value, (UINT8 *)Message + FWCAPS_VALUE_OFFSET, sizeof (UINT32));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetMeFwCapabilities (OUT UINT32 *Value) { return GetMeFwRule (0, TRUE, Value); }
EFI_STATUS EFIAPI GetMeFwRule20 (OUT UINT32 *Value) { return GetMeFwRule (0x20, FALSE, Value); }
EFI_STATUS EFIAPI GetMeFwRule28 (OUT UINT32 *Value) { return GetMeFwRule (0x28, FALSE, Value); }

EFI_STATUS
EFIAPI
SetMeFwRule30 (
  IN UINT32  Value
  )
{
  ME_MESSAGE_PPI  *Ppi = LocateMeMessagePpi ();
  if (Ppi == NULL) {
    return EFI_NOT_FOUND;
  }

  UINT32  Mode = 0;
  if (EFI_ERROR (Ppi->ReadOperatingMode (&Mode)) || (Mode != 0)) {
    return EFI_UNSUPPORTED;
  }

  // Header, rule id, the value's byte length, the value.
  UINT32  Message[4] = { FWCAPS_SET_HEADER, FWCAPS_RULE_30, sizeof (UINT32), 0 };
  // The length field is a single byte at offset 8. The value goes over bytes 9 to 12, replacing
  // the zero upper bytes of Message[2] and the first byte of Message[3], which makes 13 bytes in
  // all.
  CopyMem ((UINT8 *)Message + FWCAPS_VALUE_OFFSET, &Value, sizeof (Value));
  UINT32  Length = FWCAPS_SET_REPLY_SIZE;
  return Ppi->ExchangeMessage (0, Message, FWCAPS_SET_SIZE, &Length, ME_HOST_ADDRESS_BIOS, ME_ADDRESS_MKHI);
}

STATIC
CONST ME_PAYLOAD_FIELD *
FindPayloadField (
  IN UINT8  Key
  )
{
  for (UINTN Index = 0; Index < ARRAY_SIZE (mPayloadFields); Index++) {
    if (mPayloadFields[Index].Key == Key) {
      return &mPayloadFields[Index];
    }
  }

  return NULL;
}

// Both arrays must be as large as mPayloadFields assumes, and should be zeroed by the caller,
// since fields without an item are not written. A failed or skipped request leaves them untouched.
EFI_STATUS
EFIAPI
ParseMePayload (
  OUT UINT8  *Record,
  OUT UINT8  *PpiPart
  )
{
  UINT8  *Buffer = (UINT8 *)AllocateZeroPool (PAYLOAD_BUFFER_SIZE);
  if (Buffer == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }

  BOOLEAN     Skip      = (MeEarlyOptions () & ME_EARLY_SKIP_PAYLOAD) != 0;
  UINT32      Header    = 0;
  UINT32      ItemBytes = 0;
  EFI_STATUS  Status    = GetMePayloadMessage (&Header, Buffer, &ItemBytes, Skip);
  if (!EFI_ERROR (Status) && !Skip) {
    // Old valid marks are dropped before the walk, so afterwards a set mark means that the item
    // came in this payload.
    Record[RECORD_ITEM41_OFFSET] &= (UINT8)~BIT0;
    for (UINTN Index = 0; Index < ARRAY_SIZE (mPayloadFields); Index++) {
      if (mPayloadFields[Index].ValidOffset != 0) {
        Record[mPayloadFields[Index].ValidOffset] = 0;
      }
    }

    // Walk the items the ME counts, but only those whose header and data
    // lie inside what it sent; a zero length ends the list.
    UINT32  Count  = (Header >> 8) & 0xFF;
    UINT32  Offset = 0;
    for (UINT32 Item = 0; Item < Count; Item++) {
      // The subtraction cannot wrap: Offset grows just by lengths already checked against the
      // bytes that remain.
      if (ItemBytes - Offset < sizeof (UINT32)) {
        break;
      }

      UINT32  ItemHeader;
      CopyMem (&ItemHeader, Buffer + Offset, sizeof (ItemHeader));
      UINT32  Dwords = ITEM_DWORDS (ItemHeader);
      if ((Dwords == 0) || (Dwords * sizeof (UINT32) > ItemBytes - Offset)) {
        break;
      }

      // The item's length includes its own header dword. A header of 0x00020201 has 2 dwords, so 4
      // bytes of data follow, and its key is 0x12.
      UINT32  DataSize = (Dwords - 1) * sizeof (UINT32);
      UINT8   *Data    = NULL;
      if (DataSize != 0) {
        Data = (UINT8 *)AllocateZeroPool (DataSize);
        if (Data == NULL) {
          // Ends the walk but not the function, so the ME is still notified and the buffer
          // released before the error is returned.
          Status = EFI_OUT_OF_RESOURCES;
          break;
        }

        CopyMem (Data, Buffer + Offset + sizeof (UINT32), DataSize);
      }

      UINT8                   Key   = (UINT8)((ITEM_APPLICATION (ItemHeader) << 4) | ITEM_ID (ItemHeader));
      CONST ME_PAYLOAD_FIELD  *Field = FindPayloadField (Key);
      // Unknown items and those longer than their field are passed over whole, not cut, and the
      // walk goes on. A shorter item is accepted: it fills the start of the field and still sets
      // the valid byte.
      if ((Field != NULL) && (DataSize <= Field->Size)) {
        UINT8  *Target = Field->ToPpi ? PpiPart : Record;
        if (DataSize != 0) {
          CopyMem (Target + Field->Offset, Data, DataSize);
        }

        if (Field->ValidOffset != 0) {
          Record[Field->ValidOffset] = 1;
        }
      }

      if (Data != NULL) {
        ZeroMem (Data, DataSize);
        FreePool (Data);
      }

      Offset += Dwords * sizeof (UINT32);
    }
  }

  // Tell the ME its payload was taken.
  UINT32  Bar = PciExpressRead32 (PCI_EXPRESS_LIB_ADDRESS (0, HECI_DEVICE, 0, 0x10)) & ~0xFU;
  // An absent device reads as all ones, which the mask above turns into 0xFFFFFFF0; neither that
  // nor 0 is a usable base.
  if ((Bar != 0) && (Bar != 0xFFFFFFF0U)) {
    MmioOr32 (Bar + 4, BIT2 | BIT4);
  }

  ZeroMem (Buffer, PAYLOAD_BUFFER_SIZE);
  FreePool (Buffer);
  return Status;
}

/// Fills a record item the payload lacked from a firmware-capability rule.
STATIC
VOID
FillMissingItem (
  IN OUT UINT8  *Record,
  IN UINT8      Key,
  IN EFI_STATUS (EFIAPI *Read)(OUT UINT32 *Value)
  )
{
  // Key must be in mPayloadFields with a valid byte and a field of at least 4 bytes, as the lookup
  // result is used unchecked. If the read fails, the item simply stays marked as missing.
  CONST ME_PAYLOAD_FIELD  *Field = FindPayloadField (Key);
  if (Record[Field->ValidOffset] != 0) {
    return;
  }

  UINT32  Value = 0;
  if (!EFI_ERROR (Read (&Value))) {
    CopyMem (Record + Field->Offset, &Value, sizeof (Value));
    Record[Field->ValidOffset] = 1;
  }
}

// EFI_SUCCESS does not imply a HOB: *PayloadHob stays NULL when the payload is skipped or the PPI
// cannot be installed, so callers must test the pointer too. The port 0x80 codes tell the exits
// apart: 0x82 parse failure, 0xA2 no HOB, 0xC2 no PPI, 0x22 finished or skipped.
EFI_STATUS
EFIAPI
ReadMePayload (
  OUT VOID  **PayloadHob
  )
{
  UINT8  Record[ME_PAYLOAD_RECORD_SIZE];
  UINT8  PpiPart[ME_PAYLOAD_PPI_DATA_SIZE];
  ZeroMem (Record, sizeof (Record));
  ZeroMem (PpiPart, sizeof (PpiPart));
  *PayloadHob = NULL;

  IoWrite8 (POST_CODE_PORT, 0x02);
  EFI_STATUS  Status = ParseMePayload (Record, PpiPart);
  if (EFI_ERROR (Status)) {
    IoWrite8 (POST_CODE_PORT, 0x82);
    return Status;
  }

  // ParseMePayload succeeds on a skip as well, so the option is read again here; otherwise an
  // empty HOB would be published.
  if ((MeEarlyOptions () & ME_EARLY_SKIP_PAYLOAD) != 0) {
    IoWrite8 (POST_CODE_PORT, 0x22);
    return EFI_SUCCESS;
  }

  VOID  *Data = BuildGuidHob (&gMePayloadHobGuid, sizeof (ME_PAYLOAD_HOB) - sizeof (EFI_HOB_GUID_TYPE));
  if (Data == NULL) {
    IoWrite8 (POST_CODE_PORT, 0xA2);
    return EFI_OUT_OF_RESOURCES;
  }

  // BuildGuidHob returns the address just past the GUID HOB header, while ME_PAYLOAD_HOB includes
  // that header. Hence the step back here and the reduced sizes when building and clearing.
  ME_PAYLOAD_HOB  *Hob = (ME_PAYLOAD_HOB *)((UINT8 *)Data - sizeof (EFI_HOB_GUID_TYPE));
  ZeroMem (Data, sizeof (ME_PAYLOAD_HOB) - sizeof (EFI_HOB_GUID_TYPE));
  Hob->Revision = ME_PAYLOAD_HOB_REVISION;
  CopyMem (Hob->Record, Record, sizeof (Record));

  // These work on the HOB's copy, after the payload was copied in, so values the ME sent take
  // precedence.
  FillMissingItem (Hob->Record, 0x12, GetMeFwCapabilities);
  FillMissingItem (Hob->Record, 0x19, GetMeFwRule20);
  FillMissingItem (Hob->Record, 0x15, GetMeFwRule28);

  // The data must be in place before the install, which can run other modules' notifications at
  // once.
  CopyMem (mMePayloadPpi.Data, PpiPart, sizeof (PpiPart));
  if (EFI_ERROR (PeiServicesInstallPpi (&mMePayloadPpiDescriptor))) {
    IoWrite8 (POST_CODE_PORT, 0xC2);
    return EFI_SUCCESS;
  }

  *PayloadHob = Hob;
  IoWrite8 (POST_CODE_PORT, 0x22);
  return EFI_SUCCESS;
}
