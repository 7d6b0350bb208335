/** @file
  Version registry stand-in.
**/
#include <VersionRegistryStandIn.h>

#include <cstring>

namespace fw::services {

namespace {

// Records each version list that modules register or withdraw, copying the entries at the time of
// the call. The two protocol functions ignore This and go through gRegistry, the newest object, to
// the shared Record method. Record walks the linked list and appends one call to Calls_, and
// Current replays that history to find the lists still registered.
VersionRegistryStandIn *gRegistry;

// A list longer than this is taken as damaged (a loop).
constexpr size_t kMaxEntries = 4096;

#pragma pack(1)
// Mirrors a node in memory: 16 bytes of links, then the kind at 16, the handle at 17, the size at
// 25 and the pointer at 29. Packing is essential, as normal alignment would shift the fields after
// Kind.
struct EntryLayout {
  LIST_ENTRY  Link;
  UINT8       Kind;
  EFI_HANDLE  ImageHandle;
  UINT32      RecordSize;
  const VOID  *Record;
};
#pragma pack()
static_assert (sizeof (EntryLayout) == 37, "a version list entry is 37 bytes");

}  // namespace

VersionRegistryStandIn::VersionRegistryStandIn (EFI_BOOT_SERVICES *BootServices)
  : Bs_ (BootServices)
{
  std::memset (&Protocol_, 0, sizeof (Protocol_));
  Protocol_.Revision       = 1;
  Protocol_.RegisterList   = RegisterList;
  Protocol_.UnregisterList = UnregisterList;
  gRegistry                = this;
}

VersionRegistryStandIn::~VersionRegistryStandIn ()
{
  Uninstall ();
  if (gRegistry == this) {
    gRegistry = nullptr;
  }
}

EFI_STATUS VersionRegistryStandIn::Install ()
{
  if (Handle_ != nullptr) {
    return EFI_ALREADY_STARTED;
  }

  return Bs_->InstallProtocolInterface (&Handle_, &gVersionRegistryProtocolGuid, EFI_NATIVE_INTERFACE, &Protocol_);
}

EFI_STATUS VersionRegistryStandIn::Uninstall ()
{
  if (Handle_ == nullptr) {
    return EFI_NOT_STARTED;
  }

  EFI_STATUS Status = Bs_->UninstallProtocolInterface (Handle_, &gVersionRegistryProtocolGuid, &Protocol_);
  Handle_ = nullptr;
  return Status;
}

EFI_STATUS VersionRegistryStandIn::Record (bool Register, LIST_ENTRY *ListHead)
{
  RegistryCall Call { Register, ListHead, {} };
  // A null head is refused before anything is logged, so it leaves no trace in Calls_.
  if (ListHead == nullptr) {
    return EFI_INVALID_PARAMETER;
  }

  // The list is circular and ends on returning to its head. An empty list, whose head points to
  // itself, is logged with no entries.
  for (LIST_ENTRY *Link = ListHead->ForwardLink; Link != ListHead; Link = Link->ForwardLink) {
    if (Link == nullptr || Call.Entries.size () >= kMaxEntries) {
      // The entries read so far are logged despite the error, so a damaged registration also shows
      // up in Current.
      Calls_.push_back (Call);
      return EFI_VOLUME_CORRUPTED;
    }

    EntryLayout Entry;
    // Nodes are packed and may lie at odd addresses, so the fields are read from an aligned copy.
    std::memcpy (&Entry, Link, sizeof (Entry));
    RegisteredEntry Copy { Entry.Kind, Entry.ImageHandle, Entry.RecordSize, {} };
    // With a null pointer the entry keeps its stated size but holds no bytes.
    if (Entry.Record != nullptr) {
      const uint8_t *Bytes = static_cast<const uint8_t *> (Entry.Record);
      Copy.Record.assign (Bytes, Bytes + Entry.RecordSize);
    }

    Call.Entries.push_back (std::move (Copy));
  }

  Calls_.push_back (std::move (Call));
  return EFI_SUCCESS;
}

std::vector<RegistryCall> VersionRegistryStandIn::Current () const
{
  std::vector<RegistryCall> Out;
  for (const RegistryCall &Call : Calls_) {
    if (Call.Register) {
      Out.push_back (Call);
    } else {
      for (auto It = Out.begin (); It != Out.end (); ++It) {
        // A withdrawal removes the earliest match only, so a head registered twice needs two. One
        // that matches nothing is ignored.
        if (It->ListHead == Call.ListHead) {
          Out.erase (It);
          // The erase invalidates the iterator, so the loop must stop here.
          break;
        }
      }
    }
  }

  return Out;
}

EFI_STATUS EFIAPI VersionRegistryStandIn::RegisterList (IN VERSION_REGISTRY_PROTOCOL *This, IN LIST_ENTRY *ListHead)
{
  return gRegistry == nullptr ? EFI_NOT_READY : gRegistry->Record (true, ListHead);
}

EFI_STATUS EFIAPI VersionRegistryStandIn::UnregisterList (IN VERSION_REGISTRY_PROTOCOL *This, IN LIST_ENTRY *ListHead)
{
  return gRegistry == nullptr ? EFI_NOT_READY : gRegistry->Record (false, ListHead);
}

}  // namespace fw::services
