/** @file
  Stand-ins for the board data earlier boot stages leave: BOARD_INFO_HOB,
  BOARD_INIT_DATA_PPI with its subsystem-id table, and the board's
  post-memory hook whose address a board PCD carries.
**/
#include <PeiStandIns.h>

#include <Guid/BoardInfoHob.h>

#include <cstring>

namespace emu {

namespace {

// The PCD carries a bare function address with no context argument, so BoardHook finds its object
// through this pointer. The latest Install wins.
BoardHookStandIn  *gHook;

EFI_STATUS EFIAPI BoardHook (VOID *BoardInfo)
{
  if (gHook == nullptr) {
    // The address can outlive the object in the PCD; a call after its destruction ends here.
    return EFI_NOT_READY;
  }
  gHook->Calls++;
  auto  *Bytes = static_cast<const uint8_t *> (BoardInfo);
  // BoardInfo must point at the HOB's data, past the GUID header, with at least this many readable
  // bytes. A repeated call replaces the earlier copy.
  gHook->Data.assign (Bytes, Bytes + sizeof (BOARD_INFO_HOB_DATA));
  return gHook->Status;
}

}  // namespace

void BuildBoardInfoHob (PeiCore &Core, uint16_t BoardId, uint8_t BoardKind)
{
  Core.RunHost ([&] {
    EFI_HOB_GUID_TYPE  *Hob  = nullptr;
    UINT16             Size  = (UINT16)(sizeof (EFI_HOB_GUID_TYPE) + sizeof (BOARD_INFO_HOB_DATA));
    if (EFI_ERROR ((*Core.Services ())->CreateHob (Core.Services (), EFI_HOB_TYPE_GUID_EXTENSION, Size, (VOID **)&Hob))) {
      return;
    }
    Hob->Name = gBoardInfoHobGuid;
    // The 0xCC fill of new HOB data is cleared below, so fields not set here read as zero.
    auto  *Data = reinterpret_cast<BOARD_INFO_HOB_DATA *> (Hob + 1);
    std::memset (Data, 0, sizeof (*Data));
    Data->BoardId   = BoardId;
    Data->BoardKind = BoardKind;
  });
}

void BoardInitDataStandIn::Install (PeiCore &Core, const std::vector<SSID_TABLE_ENTRY> *SsidTable)
{
  if (SsidTable != nullptr) {
    // The PPI points into this copy, so the caller's vector may go away after Install.
    mSsid = *SsidTable;
  }
  Ppi         = { nullptr, SsidTable != nullptr ? mSsid.data () : nullptr };
  mDescriptor = { EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gBoardInitDataPpiGuid, &Ppi };
  Core.InstallPpi (&mDescriptor);
}

BoardHookStandIn::~BoardHookStandIn ()
{
  // Destroying an older object must not unhook a newer one.
  if (gHook == this) {
    gHook = nullptr;
  }
}

void BoardHookStandIn::Install (PeiCore &Core, UINTN PcdToken, bool Present)
{
  gHook = this;
  Core.SetPcd<uint64_t> (PcdToken, Present ? (uint64_t)(uintptr_t)BoardHook : 0);
}

}  // namespace emu
