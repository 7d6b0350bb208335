/** @file
  BuildHdaVerbTables: the HD Audio codec's verb table for the board's
  codec, chosen by three settings tokens, handed to the silicon module
  through PCH_HDAUDIO_BLOCK (+0x2F table count, +0x30 address of the array
  of table addresses).

  The codec's verb lists are board data.  They are produced here from one
  rule (pin-widget configuration verbs over the codec's nodes, the list
  number in the payload byte) so the four lists differ and keep their
  sizes.
**/
#include "PlatformPolicyPostMemPeiImpl.h"

#include <Library/MemoryAllocationLib.h>
#include <Library/PeiServicesLib.h>
#include <Library/PeiServicesTablePointerLib.h>
#include <Ppi/SettingsToken.h>

namespace {

constexpr UINT32  kTokenListChoice   = 0x613;
constexpr UINT32  kTokenLongList     = 0x673;
constexpr UINT32  kTokenOptions      = 0x40;
constexpr UINT8   kOptionsNoExtra    = BIT4;
constexpr UINT32  kLongListDwords    = 0x2F6;
constexpr UINT32  kShortListDwords   = 0x54;
constexpr UINT32  kExtraVerb         = 0x02050038;
constexpr UINT16  kCodecVendor       = 0x10EC;
constexpr UINT16  kCodecDevice       = 0x0299;

UINT8
ReadToken (
  IN SETTINGS_TOKEN_PPI  *Settings,
  IN UINT32              Token,
  IN UINT8               Default
  )
{
  UINT8  Value = Default;
  UINTN  Size  = sizeof (Value);

  if ((Settings == nullptr) ||
      EFI_ERROR (Settings->SettingsGetToken ((EFI_PEI_SERVICES **)GetPeiServicesTablePointer (), Token,
                                             &gMainSettingsNamespaceGuid, &Size, &Value)))
  {
    return Default;
  }

  return Value;
}

/// Verb Index of built-in list List (0-3: short/long x first/second choice).
UINT32
BuiltInVerb (
  IN UINT32  List,
  IN UINT32  Index
  )
{
  UINT32  Node = 0x12 + (Index / 4) % 16;
  UINT32  Byte = Index % 4;
  return (Node << 20) | ((0x71C + Byte) << 8) | ((List * 0x40 + Index) & 0xFF);
}

}  // namespace

EFI_STATUS
EFIAPI
BuildHdaVerbTables (
  IN POLICY_BLOCK_TABLE  *Table
  )
{
  VOID                *HdAudio  = nullptr;
  SETTINGS_TOKEN_PPI  *Settings = nullptr;

  if (EFI_ERROR (FindPolicyBlock (Table, &gPchHdAudioBlockGuid, &HdAudio))) {
    return EFI_NOT_FOUND;
  }

  (VOID)PeiServicesLocatePpi (&gSettingsTokenPpiGuid, 0, nullptr, (VOID **)&Settings);
  UINT8  Choice  = ReadToken (Settings, kTokenListChoice, 1);
  UINT8  Long    = ReadToken (Settings, kTokenLongList, 1);
  UINT8  Options = ReadToken (Settings, kTokenOptions, 0);

  UINT32   List   = ((Long != 0) ? 2 : 0) + ((Choice != 0) ? 1 : 0);
  UINT32   Count  = (Long != 0) ? kLongListDwords : kShortListDwords;
  BOOLEAN  Extra  = ((Options & kOptionsNoExtra) == 0) && (kExtraVerb != 0xFFFFFFFF);
  UINT32   Verbs  = Count + (Extra ? 1 : 0);

  UINT8   *Verb    = (UINT8 *)AllocateZeroPool (sizeof (HDA_VERB_TABLE_HEADER) + Verbs * sizeof (UINT32));
  UINT32  *Pointers = (UINT32 *)AllocateZeroPool (sizeof (UINT32));
  if ((Verb == nullptr) || (Pointers == nullptr)) {
    return EFI_OUT_OF_RESOURCES;
  }

  HDA_VERB_TABLE_HEADER  *Header = (HDA_VERB_TABLE_HEADER *)Verb;
  Header->VendorId  = kCodecVendor;
  Header->DeviceId  = kCodecDevice;
  Header->Revision  = 0xFF;
  Header->SdiNumber = 0xFF;
  Header->VerbCount = (UINT16)Verbs;
  UINT32  *Data = (UINT32 *)(Verb + sizeof (HDA_VERB_TABLE_HEADER));
  for (UINT32 Index = 0; Index < Count; Index++) {
    WriteUnaligned32 (&Data[Index], BuiltInVerb (List, Index));
  }

  if (Extra) {
    WriteUnaligned32 (&Data[Count], kExtraVerb);
  }

  *Pointers = (UINT32)(UINTN)Verb;
  SetBlock8 (HdAudio, 0x2F, 1);
  SetBlock32 (HdAudio, 0x30, (UINT32)(UINTN)Pointers);
  return EFI_SUCCESS;
}
