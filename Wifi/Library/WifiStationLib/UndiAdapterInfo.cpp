/** @file
  Adapter Information of the UNDI child (media state) and the driver's
  Component Name protocols.
**/
#include "WifiStationImpl.h"
#include <Library/UefiLib.h>

/**
  Media state: EFI_SUCCESS in an 8-byte block while the station is
  connected, EFI_NO_MEDIA otherwise.  The caller frees the block.
**/
EFI_STATUS
EFIAPI
UndiAIPGetInfo (
  IN  EFI_ADAPTER_INFORMATION_PROTOCOL  *This,
  IN  EFI_GUID                          *InformationType,
  OUT VOID                              **InformationBlock,
  OUT UINTN                             *InformationBlockSize
  )
{
  EFI_ADAPTER_INFO_MEDIA_STATE  *State;

  if ((This == NULL) || (InformationType == NULL) || (InformationBlock == NULL) || (InformationBlockSize == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  // Media state is the one type served here, and the same GUID is the single entry
  // UndiAIPGetSupportedTypes reports, so the two must change together.
  if (!CompareGuid (InformationType, &gUndiAdapterInfoMediaStateGuid)) {
    return EFI_UNSUPPORTED;
  }

  // Pool memory passes to the caller. The two outputs are written only after the allocation
  // succeeds, so a failed call leaves them untouched.
  State = (EFI_ADAPTER_INFO_MEDIA_STATE *) AllocateTaggedPool (sizeof (EFI_ADAPTER_INFO_MEDIA_STATE), "UndiAIPGetInfo");
  if (State == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }

  // The state is sampled at each call, not cached. "No media" is data inside the block: the
  // function itself still returns EFI_SUCCESS when MediaState is EFI_NO_MEDIA.
  State->MediaState     = (Ieee80211_ConnectionState () == WIFI_CONNECTION_CONNECTED) ? EFI_SUCCESS : EFI_NO_MEDIA;
  *InformationBlock     = State;
  *InformationBlockSize = sizeof (EFI_ADAPTER_INFO_MEDIA_STATE);
  return EFI_SUCCESS;
}

// Nothing can be set through this protocol, so every call is refused without looking at its
// arguments.
EFI_STATUS
EFIAPI
UndiAIPSetInfo (
  IN EFI_ADAPTER_INFORMATION_PROTOCOL  *This,
  IN EFI_GUID                          *InformationType,
  IN VOID                              *InformationBlock,
  IN UINTN                             InformationBlockSize
  )
{
  return EFI_WRITE_PROTECTED;
}

EFI_STATUS
EFIAPI
UndiAIPGetSupportedTypes (
  IN  EFI_ADAPTER_INFORMATION_PROTOCOL  *This,
  OUT EFI_GUID                          **InfoTypesBuffer,
  OUT UINTN                             *InfoTypesBufferCount
  )
{
  EFI_GUID  *Types;

  if ((This == NULL) || (InfoTypesBuffer == NULL) || (InfoTypesBufferCount == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  // The array holds exactly one GUID, matching the count of 1 set below. It comes from boot
  // services pool, and the caller frees it.
  if (EFI_ERROR (gBS->AllocatePool (EfiBootServicesData, sizeof (EFI_GUID), (VOID **) &Types))) {
    return EFI_OUT_OF_RESOURCES;
  }

  CopyGuid (Types, &gUndiAdapterInfoMediaStateGuid);
  *InfoTypesBuffer      = Types;
  *InfoTypesBufferCount = 1;
  return EFI_SUCCESS;
}
