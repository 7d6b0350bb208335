/** @file
  The handle database: protocol install, reinstall and uninstall, the open
  protocol records, protocol notifications and the locate services.
**/
#include "DxeCore.h"

#include <algorithm>

namespace fw::dxe {

namespace {

// Order stamp for installs. InstallInterface and ReinstallProtocolInterface both take a fresh
// value, so a reinstalled interface moves behind the others in ByProtocolOrder. Only the relative
// order counts, and ResetHandles leaves the counter running.
uint64_t  gInstallSeq = 1;

// Ceiling for the walk in InstanceSize, 64 KiB: a path that never reaches an end node is cut off
// here.
constexpr UINTN  kMaxDevicePathSize = 0x10000;

// The node length is two bytes, low byte first: { 0x0C, 0x01 } means 0x10C, so the next node
// starts 268 bytes on. A length of 0 would return the same node, which is why the walks below
// check the length before they step.
const EFI_DEVICE_PATH_PROTOCOL *NextNode (const EFI_DEVICE_PATH_PROTOCOL *Node)
{
  return (const EFI_DEVICE_PATH_PROTOCOL *)((const UINT8 *)Node + (Node->Length[0] | (Node->Length[1] << 8)));
}

// Looks at the type alone and not at the subtype, so the end of one instance stops a walk just as
// the end of the whole path does.
bool IsEndNode (const EFI_DEVICE_PATH_PROTOCOL *Node)
{
  return Node->Type == END_DEVICE_PATH_TYPE;
}

// Bytes of the first instance of a device path, its end node excluded.  A
// node shorter than its header ends the walk, so a damaged path cannot run
// away.
UINTN InstanceSize (const EFI_DEVICE_PATH_PROTOCOL *Path)
{
  UINTN  Size = 0;

  while (!IsEndNode (Path)) {
    UINTN  Length = Path->Length[0] | (Path->Length[1] << 8);
    // The cap is tested before the node is added: at Size 0xFFF0 a node of 0x20 bytes would reach
    // 0x10010, so the walk stops and 0xFFF0 is returned. A total of exactly 0x10000 is still
    // accepted.
    if ((Length < sizeof (EFI_DEVICE_PATH_PROTOCOL)) || (Size + Length > kMaxDevicePathSize)) {
      break;
    }
    Size += Length;
    Path  = NextNode (Path);
  }
  return Size;
}

// True when Offset falls on a node boundary of Path.
bool IsNodeBoundary (const EFI_DEVICE_PATH_PROTOCOL *Path, UINTN Offset)
{
  UINTN  At = 0;

  // Steps node by node until At reaches or passes Offset. With nodes of 12 and 6 bytes, At takes
  // the values 0, 12 and 18: offset 12 is a boundary, while offset 14 runs on to 18 and fails the
  // final comparison. Offset 0 is a boundary of any path.
  while (At < Offset) {
    if (IsEndNode (Path)) {
      return false;
    }
    UINTN  Length = Path->Length[0] | (Path->Length[1] << 8);
    if (Length < sizeof (EFI_DEVICE_PATH_PROTOCOL)) {
      return false;
    }
    At  += Length;
    Path = NextNode (Path);
  }
  return At == Offset;
}

// Enters the handle in both containers: HandleOrder gives the searches their creation order,
// HandleSet lets AsHandle check a pointer. The handle starts without protocols, so the caller has
// to add one; RemoveInterface frees a handle only when it takes an interface off.
Handle *NewHandle ()
{
  Core    &Cr = C ();
  Handle  *H  = new Handle{ Cr.NextHandleId++, {} };

  Cr.HandleOrder.push_back (H);
  Cr.HandleSet.insert (H);
  return H;
}

// Takes the handle out of both containers before the delete, so AsHandle rejects the old pointer
// and no search walks over freed memory. The two containers must always hold the same handles.
void FreeHandle (Handle *H)
{
  Core  &Cr = C ();

  Cr.HandleSet.erase (H);
  Cr.HandleOrder.erase (std::remove (Cr.HandleOrder.begin (), Cr.HandleOrder.end (), H), Cr.HandleOrder.end ());
  delete H;
}

// Length at which a spare list stops taking single records; beyond it a removed record is freed
// instead of kept.
constexpr size_t  kMaxSpares = 64;

// Removes the opens Match picks, keeping their records for later opens.
template <typename Pred>
void DropOpens (ProtocolInterface *Pi, Pred Match)
{
  Core  &Cr = C ();

  for (auto It = Pi->Opens.begin (); It != Pi->Opens.end ();) {
    // The successor is fetched first because splice moves the node into SpareOpens; advancing It
    // afterwards would continue in that list instead of in Pi->Opens.
    auto  Next = std::next (It);
    if (Match (*It)) {
      if (Cr.SpareOpens.size () < kMaxSpares) {
        // Splice relinks the list node without copying or allocating, and OpenProtocolCore later
        // takes it back the same way.
        Cr.SpareOpens.splice (Cr.SpareOpens.end (), Pi->Opens, It);
      } else {
        Pi->Opens.erase (It);
      }
    }
    It = Next;
  }
}

// Unlinks one interface and, when it was the last one, frees the handle too. After the call
// neither Pi nor H may be used unless AsHandle confirms the handle again.
void RemoveInterface (Handle *H, ProtocolInterface *Pi)
{
  for (auto It = H->Protocols.begin (); It != H->Protocols.end (); ++It) {
    // Compares addresses, so Pi must point into this handle's own list, as a result of
    // FindInterface does.
    if (&*It == Pi) {
      Core  &Cr = C ();
      if (Cr.SpareInterfaces.size () < kMaxSpares) {
        // The open records are moved out first, so the interface is parked with an empty list and
        // its records can be reused on their own.
        Cr.SpareOpens.splice (Cr.SpareOpens.end (), It->Opens);
        Cr.SpareInterfaces.splice (Cr.SpareInterfaces.end (), H->Protocols, It);
      } else {
        H->Protocols.erase (It);
      }
      break;
    }
  }
  // A handle exists only as long as it carries a protocol.
  if (H->Protocols.empty ()) {
    FreeHandle (H);
  }
}

void NotifyInstall (Protocol *P, Handle *H, VOID *Interface)
{
  //
  // A notification may register or close other notifications; walk a copy
  // and skip the ones that are gone.
  //
  std::vector<ProtocolNotify *>  Notifies (P->Notifies.begin (), P->Notifies.end ());
  for (ProtocolNotify *N : Notifies) {
    // The set lookup uses just the pointer value, so a registration deleted by an earlier callback
    // in this loop is never dereferenced.
    if (C ().NotifySet.count (N) == 0) {
      continue;
    }
    // Queued before the signal, so that a callback run by the signal already finds the entry
    // through its registration. The entry holds plain pointers that may go stale; NextRegistered
    // checks them when it reads the queue.
    N->Pending.push_back ({ H, Interface });
    SignalEventCore (N->Ev);
  }
}

// The next interface a registration has not handed out yet, skipping those
// uninstalled in the meantime.  Consume removes it.
bool NextRegistered (ProtocolNotify *N, bool Consume, Handle **H, VOID **Interface)
{
  while (!N->Pending.empty ()) {
    // The binding is a copy of the front entry, so Candidate and Iface stay usable after
    // pop_front.
    auto [Candidate, Iface] = N->Pending.front ();
    Handle  *Live = AsHandle (Candidate);
    if (Live != nullptr) {
      ProtocolInterface  *Pi = FindInterface (Live, &N->Proto->Guid);
      // The interface pointer has to match as well. If a protocol is reinstalled from A to B
      // before the queue is read, the entry with A is dropped here and the entry with B, queued by
      // the reinstall, is handed out.
      if ((Pi != nullptr) && (Pi->Interface == Iface)) {
        if (Consume) {
          N->Pending.pop_front ();
        }
        *H         = Live;
        *Interface = Iface;
        return true;
      }
    }
    // Stale entries are discarded even when Consume is false; only a live entry is left in place
    // for a peek.
    N->Pending.pop_front ();
  }
  return false;
}

// Interfaces of a protocol in install order.
std::vector<std::pair<Handle *, ProtocolInterface *>> ByProtocolOrder (const EFI_GUID *Guid)
{
  std::vector<std::pair<Handle *, ProtocolInterface *>>  Found;

  // Collects in handle creation order, then sorts by install stamp. If handle 1 got the protocol
  // with Seq 9 and handle 2 with Seq 4, handle 2 comes first. A handle appears at most once, since
  // FindInterface yields a single interface.
  for (Handle *H : C ().HandleOrder) {
    ProtocolInterface  *Pi = FindInterface (H, Guid);
    if (Pi != nullptr) {
      Found.push_back ({ H, Pi });
    }
  }
  std::stable_sort (Found.begin (), Found.end (), [] (const auto &A, const auto &B) {
    return A.second->Seq < B.second->Seq;
  });
  return Found;
}

// Text for the trace only; an unknown search type gets a label here and is rejected by
// FindHandles.
const char *SearchName (EFI_LOCATE_SEARCH_TYPE SearchType)
{
  switch (SearchType) {
    case AllHandles:       return "AllHandles";
    case ByRegisterNotify: return "ByRegisterNotify";
    case ByProtocol:       return "ByProtocol";
    default:               return "bad search type";
  }
}

// The handles a LocateHandle search finds.  For ByRegisterNotify at most
// one, not consumed here.
EFI_STATUS FindHandles (EFI_LOCATE_SEARCH_TYPE SearchType, EFI_GUID *Guid, VOID *SearchKey,
                        std::vector<Handle *> &Found, ProtocolNotify **Registration)
{
  *Registration = nullptr;
  switch (SearchType) {
    case AllHandles:
      // Neither Guid nor SearchKey matters for this search, and the result is in creation order.
      Found = C ().HandleOrder;
      return EFI_SUCCESS;
    case ByProtocol:
      if (Guid == nullptr) {
        return EFI_INVALID_PARAMETER;
      }
      for (auto &[H, Pi] : ByProtocolOrder (Guid)) {
        Found.push_back (H);
      }
      // An empty result still counts as success here; both callers turn it into EFI_NOT_FOUND.
      return EFI_SUCCESS;
    case ByRegisterNotify: {
      auto  *N = (ProtocolNotify *)SearchKey;
      // The key is a pointer supplied by the caller, so it must be found in NotifySet before
      // anything reads through it.
      if ((SearchKey == nullptr) || (C ().NotifySet.count (N) == 0)) {
        return EFI_INVALID_PARAMETER;
      }
      Handle  *H;
      VOID    *Interface;
      // Only peeks at the queue. Registration is handed back so that the caller can consume the
      // entry once the handle has really been delivered.
      if (NextRegistered (N, false, &H, &Interface)) {
        Found.push_back (H);
      }
      *Registration = N;
      return EFI_SUCCESS;
    }
    default:
      return EFI_INVALID_PARAMETER;
  }
}

// Finds the handle that carries Guid and whose device path is the longest leading part of
// *DevicePath, then moves *DevicePath on to the part left over. With source nodes of 12, 6 and 24
// bytes and handles whose paths cover 12 and 18 bytes, the second wins and *DevicePath advances by
// 18. A full match leaves it at the end node. On failure neither output is written.
EFI_STATUS LocateDevicePathCore (EFI_GUID *Guid, EFI_DEVICE_PATH_PROTOCOL **DevicePath, EFI_HANDLE *Device)
{
  if ((Guid == nullptr) || (DevicePath == nullptr) || (*DevicePath == nullptr) || (Device == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  const EFI_DEVICE_PATH_PROTOCOL  *Source     = *DevicePath;
  UINTN                           SourceSize = InstanceSize (Source);
  Handle                          *Best      = nullptr;
  UINTN                           BestSize   = 0;

  for (Handle *H : C ().HandleOrder) {
    if (FindInterface (H, Guid) == nullptr) {
      continue;
    }
    ProtocolInterface  *DpPi = FindInterface (H, &gEfiDevicePathProtocolGuid);
    if ((DpPi == nullptr) || (DpPi->Interface == nullptr)) {
      continue;
    }
    auto   *Path = (const EFI_DEVICE_PATH_PROTOCOL *)DpPi->Interface;
    UINTN  Size  = InstanceSize (Path);
    // The size test comes first, so memcmp never reads beyond the nodes measured in Source. The
    // boundary test then ensures that the remainder handed back starts at a whole node.
    if ((Size > SourceSize) || (std::memcmp (Path, Source, Size) != 0) || !IsNodeBoundary (Source, Size)) {
      continue;
    }
    // The null test lets a path of size 0, just an end node, serve as the fallback match, which
    // any longer one replaces. On equal sizes the handle created first stays.
    if ((Best == nullptr) || (Size > BestSize)) {
      Best     = H;
      BestSize = Size;
    }
  }
  if (Best == nullptr) {
    return EFI_NOT_FOUND;
  }
  *Device     = Best;
  *DevicePath = (EFI_DEVICE_PATH_PROTOCOL *)((const UINT8 *)Source + BestSize);
  return EFI_SUCCESS;
}

//
// The services.
//

EFI_STATUS EFIAPI InstallProtocolInterface (IN OUT EFI_HANDLE *UserHandle, IN EFI_GUID *Protocol,
                                            IN EFI_INTERFACE_TYPE InterfaceType, IN VOID *Interface)
{
  DXE_CALLER ();
  if (InterfaceType != EFI_NATIVE_INTERFACE) {
    return EFI_INVALID_PARAMETER;
  }
  return InstallInterface (UserHandle, Protocol, Interface, true);
}

EFI_STATUS EFIAPI UninstallProtocolInterface (IN EFI_HANDLE UserHandle, IN EFI_GUID *Protocol, IN VOID *Interface)
{
  DXE_CALLER ();
  return UninstallInterface (UserHandle, Protocol, Interface);
}

// Swaps the interface pointer in place: users are disconnected, the pointer and stamp change,
// drivers are connected again and registrations are told last. The interface record itself stays
// on the handle throughout.
EFI_STATUS EFIAPI ReinstallProtocolInterface (IN EFI_HANDLE UserHandle, IN EFI_GUID *Protocol,
                                              IN VOID *OldInterface, IN VOID *NewInterface)
{
  DXE_CALLER ();
  if (Protocol == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Handle  *H = AsHandle (UserHandle);
  if (H == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  ProtocolInterface  *Pi = FindInterface (H, Protocol);
  // The caller must name the pointer that is installed now; a stale OldInterface changes nothing.
  if ((Pi == nullptr) || (Pi->Interface != OldInterface)) {
    TraceAdd ("ReinstallProtocol", Hn (UserHandle) + " " + Gn (Protocol), EFI_NOT_FOUND);
    return EFI_NOT_FOUND;
  }
  // Copied because driver code runs below, and the later lookups must not depend on the memory
  // behind Protocol staying unchanged.
  EFI_GUID    Guid   = *Protocol;
  EFI_STATUS  Status = DisconnectUsers (H, Pi);
  if (EFI_ERROR (Status)) {
    TraceAdd ("ReinstallProtocol", Hn (UserHandle) + " " + Gn (&Guid), EFI_ACCESS_DENIED);
    return EFI_ACCESS_DENIED;
  }
  // Disconnecting can run driver code that removes the interface or the whole handle, so both
  // pointers are looked up afresh before the write.
  H  = AsHandle (UserHandle);
  Pi = (H != nullptr) ? FindInterface (H, &Guid) : nullptr;
  if ((Pi == nullptr) || (Pi->Interface != OldInterface)) {
    return EFI_NOT_FOUND;
  }
  Pi->Interface = NewInterface;
  Pi->Seq       = gInstallSeq++;
  TraceAdd ("ReinstallProtocol", Hn (UserHandle) + " " + Gn (&Guid), EFI_SUCCESS);
  // The result is not examined: the reinstall has already taken effect, whether or not a driver
  // binds to the handle.
  ConnectControllerCore (UserHandle, nullptr, nullptr, true, 0);
  // A driver started just above may have uninstalled the protocol again, so registrations are told
  // only if it is still on the handle.
  H = AsHandle (UserHandle);
  if ((H != nullptr) && (FindInterface (H, &Guid) != nullptr)) {
    NotifyInstall (GetProtocol (Guid), H, NewInterface);
  }
  return EFI_SUCCESS;
}

// Opens on behalf of the core image with no controller. Repeated calls for one interface therefore
// hit the same open record and raise its OpenCount, and DisconnectUsers drops that record without
// treating it as a user.
EFI_STATUS EFIAPI HandleProtocol (IN EFI_HANDLE UserHandle, IN EFI_GUID *Protocol, OUT VOID **Interface)
{
  DXE_CALLER ();
  return OpenProtocolCore (UserHandle, Protocol, Interface, C ().CoreImage, nullptr,
                           EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL);
}

EFI_STATUS EFIAPI RegisterProtocolNotify (IN EFI_GUID *Protocol, IN EFI_EVENT EventHandle, OUT VOID **Registration)
{
  DXE_CALLER ();
  Core  &Cr = C ();

  if ((Protocol == nullptr) || (Registration == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  if (EventHandle == nullptr) {
    //
    // No event: cancel the registration passed in.
    //
    auto  *N = (ProtocolNotify *)*Registration;
    // Membership in NotifySet is tested before N->Proto is read. The GUID must match too, so a
    // registration cannot be cancelled under another protocol.
    if ((N == nullptr) || (Cr.NotifySet.count (N) == 0) || !GuidEqual (N->Proto->Guid, *Protocol)) {
      return EFI_NOT_FOUND;
    }
    // The registration is held by the protocol's list and by NotifySet, and has to leave both.
    // Entries still pending are lost with it.
    N->Proto->Notifies.remove (N);
    Cr.NotifySet.erase (N);
    delete N;
    TraceAdd ("UnregisterNotify", Gn (Protocol), EFI_SUCCESS);
    return EFI_SUCCESS;
  }
  Event  *Ev = AsEvent (EventHandle);
  if (Ev == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The struct keyword is needed because the parameter named Protocol hides the type. GetProtocol
  // creates the record if needed, so a protocol can be watched before its first install.
  struct Protocol  *P = GetProtocol (*Protocol);
  auto             *N = new ProtocolNotify{ P, Ev, {} };
  // The pending queue starts empty: interfaces installed before this point are not reported
  // through the registration, only later installs and reinstalls.
  P->Notifies.push_back (N);
  Cr.NotifySet.insert (N);
  *Registration = N;
  TraceAdd ("RegisterProtocolNotify", Gn (Protocol) + " " + En (Ev), EFI_SUCCESS);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI LocateHandle (IN EFI_LOCATE_SEARCH_TYPE SearchType, IN EFI_GUID *Protocol OPTIONAL,
                                IN VOID *SearchKey OPTIONAL, IN OUT UINTN *BufferSize, OUT EFI_HANDLE *Buffer)
{
  DXE_CALLER ();
  std::vector<Handle *>  Found;
  ProtocolNotify         *Registration;
  std::string            What = std::string (SearchName (SearchType)) +
                                (SearchType == ByProtocol ? " " + Gn (Protocol) : std::string ());

  if (BufferSize == nullptr) {
    TraceAdd ("LocateHandle", What, EFI_INVALID_PARAMETER);
    return EFI_INVALID_PARAMETER;
  }
  EFI_STATUS  Status = FindHandles (SearchType, Protocol, SearchKey, Found, &Registration);
  if (EFI_ERROR (Status)) {
    TraceAdd ("LocateHandle", What, Status);
    return Status;
  }
  // With 8-byte handles, three matches need 24 bytes. A caller offering 16 gets
  // EFI_BUFFER_TOO_SMALL and 24 in *BufferSize, and can repeat the call with a larger buffer.
  UINTN  Needed = Found.size () * sizeof (EFI_HANDLE);
  if (Found.empty ()) {
    *BufferSize = 0;
    Status      = EFI_NOT_FOUND;
  } else if (*BufferSize < Needed) {
    *BufferSize = Needed;
    Status      = EFI_BUFFER_TOO_SMALL;
  } else if (Buffer == nullptr) {
    // Checked after the size, so a null Buffer with *BufferSize 0 works as a size query and fails
    // only when the stated size would have been enough.
    Status = EFI_INVALID_PARAMETER;
  } else {
    for (size_t Index = 0; Index < Found.size (); Index++) {
      Buffer[Index] = Found[Index];
    }
    *BufferSize = Needed;
    if (Registration != nullptr) {
      Handle  *H;
      VOID    *Interface;
      // Consumed only after the handle was copied out. A call that ended in EFI_BUFFER_TOO_SMALL
      // leaves the entry queued for the retry.
      NextRegistered (Registration, true, &H, &Interface);
    }
  }
  TraceAdd ("LocateHandle", What + " -> " + std::to_string (Found.size ()), Status);
  return Status;
}

EFI_STATUS EFIAPI LocateHandleBuffer (IN EFI_LOCATE_SEARCH_TYPE SearchType, IN EFI_GUID *Protocol OPTIONAL,
                                      IN VOID *SearchKey OPTIONAL, OUT UINTN *NoHandles, OUT EFI_HANDLE **Buffer)
{
  DXE_CALLER ();
  std::vector<Handle *>  Found;
  ProtocolNotify         *Registration;
  std::string            What = std::string (SearchName (SearchType)) +
                                (SearchType == ByProtocol ? " " + Gn (Protocol) : std::string ());

  if ((NoHandles == nullptr) || (Buffer == nullptr)) {
    TraceAdd ("LocateHandleBuffer", What, EFI_INVALID_PARAMETER);
    return EFI_INVALID_PARAMETER;
  }
  *NoHandles = 0;
  *Buffer    = nullptr;
  EFI_STATUS  Status = FindHandles (SearchType, Protocol, SearchKey, Found, &Registration);
  if (!EFI_ERROR (Status) && Found.empty ()) {
    Status = EFI_NOT_FOUND;
  }
  if (!EFI_ERROR (Status)) {
    VOID  *Memory;
    // The array comes from boot services pool and belongs to the caller, who frees it. Until it is
    // filled, the outputs stay at 0 and null, so a failed call leaves nothing to free.
    Status = AllocatePoolCore (EfiBootServicesData, Found.size () * sizeof (EFI_HANDLE), &Memory);
    if (!EFI_ERROR (Status)) {
      auto  *Handles = (EFI_HANDLE *)Memory;
      for (size_t Index = 0; Index < Found.size (); Index++) {
        Handles[Index] = Found[Index];
      }
      *Buffer    = Handles;
      *NoHandles = Found.size ();
      if (Registration != nullptr) {
        Handle  *H;
        VOID    *Interface;
        // Follows the successful allocation, so running out of memory does not lose the
        // registration's entry.
        NextRegistered (Registration, true, &H, &Interface);
      }
    } else {
      Status = EFI_OUT_OF_RESOURCES;
    }
  }
  TraceAdd ("LocateHandleBuffer", What + " -> " + std::to_string (Found.size ()), Status);
  return Status;
}

EFI_STATUS EFIAPI LocateProtocol (IN EFI_GUID *Protocol, IN VOID *Registration OPTIONAL, OUT VOID **Interface)
{
  DXE_CALLER ();
  if ((Protocol == nullptr) || (Interface == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  *Interface = nullptr;
  EFI_STATUS  Status = EFI_NOT_FOUND;
  Handle      *Where = nullptr;
  if (Registration != nullptr) {
    auto  *N = (ProtocolNotify *)Registration;
    // An unknown registration, or one for another protocol, ends in EFI_NOT_FOUND here, whereas
    // FindHandles answers an unknown one with EFI_INVALID_PARAMETER.
    if ((C ().NotifySet.count (N) != 0) && GuidEqual (N->Proto->Guid, *Protocol)) {
      VOID  *Found;
      // Each successful call uses up one entry, so a callback can repeat the call until
      // EFI_NOT_FOUND to drain the queue.
      if (NextRegistered (N, true, &Where, &Found)) {
        *Interface = Found;
        Status     = EFI_SUCCESS;
      }
    }
  } else {
    // Without a registration the interface with the lowest install stamp wins, and repeated calls
    // return the same one until it is uninstalled or reinstalled.
    auto  Found = ByProtocolOrder (Protocol);
    if (!Found.empty ()) {
      Where      = Found.front ().first;
      *Interface = Found.front ().second->Interface;
      Status     = EFI_SUCCESS;
    }
  }
  TraceAdd ("LocateProtocol", Gn (Protocol) + (Registration != nullptr ? " (registration)" : "") +
                              (Where != nullptr ? " -> " + Hn (Where) : std::string ()), Status);
  return Status;
}

EFI_STATUS EFIAPI LocateDevicePath (IN EFI_GUID *Protocol, IN OUT EFI_DEVICE_PATH_PROTOCOL **DevicePath,
                                    OUT EFI_HANDLE *Device)
{
  DXE_CALLER ();
  EFI_STATUS  Status = LocateDevicePathCore (Protocol, DevicePath, Device);
  // Device is read only on success, since it may be null when the arguments were rejected.
  TraceAdd ("LocateDevicePath", Gn (Protocol) + (!EFI_ERROR (Status) ? " -> " + Hn (*Device) : std::string ()),
            Status);
  return Status;
}

EFI_STATUS EFIAPI OpenProtocol (IN EFI_HANDLE UserHandle, IN EFI_GUID *Protocol, OUT VOID **Interface OPTIONAL,
                                IN EFI_HANDLE AgentHandle, IN EFI_HANDLE ControllerHandle, IN UINT32 Attributes)
{
  DXE_CALLER ();
  return OpenProtocolCore (UserHandle, Protocol, Interface, AgentHandle, ControllerHandle, Attributes);
}

EFI_STATUS EFIAPI CloseProtocol (IN EFI_HANDLE UserHandle, IN EFI_GUID *Protocol, IN EFI_HANDLE AgentHandle,
                                 IN EFI_HANDLE ControllerHandle)
{
  DXE_CALLER ();
  return CloseProtocolCore (UserHandle, Protocol, AgentHandle, ControllerHandle);
}

EFI_STATUS EFIAPI OpenProtocolInformation (IN EFI_HANDLE UserHandle, IN EFI_GUID *Protocol,
                                           OUT EFI_OPEN_PROTOCOL_INFORMATION_ENTRY **EntryBuffer,
                                           OUT UINTN *EntryCount)
{
  DXE_CALLER ();
  if ((Protocol == nullptr) || (EntryBuffer == nullptr) || (EntryCount == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  Handle  *H = AsHandle (UserHandle);
  if (H == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  ProtocolInterface  *Pi = FindInterface (H, Protocol);
  if (Pi == nullptr) {
    return EFI_NOT_FOUND;
  }
  VOID        *Memory;
  // The result is a snapshot in pool memory that the caller frees; opens and closes made later do
  // not show in it.
  EFI_STATUS  Status = AllocatePoolCore (EfiBootServicesData,
                                         Pi->Opens.size () * sizeof (EFI_OPEN_PROTOCOL_INFORMATION_ENTRY), &Memory);
  if (EFI_ERROR (Status)) {
    return EFI_OUT_OF_RESOURCES;
  }
  auto    *Entries = (EFI_OPEN_PROTOCOL_INFORMATION_ENTRY *)Memory;
  size_t  Index    = 0;
  for (const OpenEntry &Open : Pi->Opens) {
    Entries[Index++] = { Open.Agent, Open.Controller, Open.Attributes, Open.OpenCount };
  }
  *EntryBuffer = Entries;
  *EntryCount  = Index;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI ProtocolsPerHandle (IN EFI_HANDLE UserHandle, OUT EFI_GUID ***ProtocolBuffer,
                                      OUT UINTN *ProtocolBufferCount)
{
  DXE_CALLER ();
  Handle  *H = AsHandle (UserHandle);

  if ((H == nullptr) || (ProtocolBuffer == nullptr) || (ProtocolBufferCount == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  VOID        *Memory;
  EFI_STATUS  Status = AllocatePoolCore (EfiBootServicesData, H->Protocols.size () * sizeof (EFI_GUID *), &Memory);
  if (EFI_ERROR (Status)) {
    return EFI_OUT_OF_RESOURCES;
  }
  auto    *Guids = (EFI_GUID **)Memory;
  size_t  Index  = 0;
  for (auto &Pi : H->Protocols) {
    // The array holds pointers to the GUIDs inside the protocol records, not copies. The caller
    // frees the array but not the GUIDs.
    Guids[Index++] = &Pi.Proto->Guid;
  }
  *ProtocolBuffer      = Guids;
  *ProtocolBufferCount = Index;
  return EFI_SUCCESS;
}

/// The (GUID, interface) pairs of a variadic argument list that ends with a
/// null GUID.
static std::vector<std::pair<EFI_GUID *, VOID *>> ReadGuidInterfacePairs (VA_LIST Args)
{
  std::vector<std::pair<EFI_GUID *, VOID *>>  Pairs;
  for (;;) {
    EFI_GUID  *Guid = VA_ARG (Args, EFI_GUID *);
    if (Guid == nullptr) {
      break;
    }
    // Read only after a non-null GUID, because the terminator has no interface behind it. A null
    // interface is a legal value and does not end the list.
    VOID  *Interface = VA_ARG (Args, VOID *);
    Pairs.push_back ({ Guid, Interface });
  }
  return Pairs;
}

EFI_STATUS EFIAPI InstallMultipleProtocolInterfaces (IN OUT EFI_HANDLE *UserHandle, ...)
{
  DXE_CALLER ();
  std::vector<std::pair<EFI_GUID *, VOID *>>  Pairs;
  VA_LIST                                     Args;

  if (UserHandle == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  VA_START (Args, UserHandle);
  // The whole list is read before the first install, so the rollback can go back over the pairs by
  // index.
  Pairs = ReadGuidInterfacePairs (Args);
  VA_END (Args);

  //
  // Notifications run once all interfaces are in place.
  //
  EFI_TPL     OldTpl = RaiseTplCore (TPL_NOTIFY);
  // Works on a local copy: with a null handle the first install creates one and stores it in
  // Target, and the later pairs join it. The caller's variable changes only if every pair
  // succeeds.
  EFI_HANDLE  Target = *UserHandle;
  EFI_STATUS  Status = EFI_SUCCESS;
  size_t      Done   = 0;
  for (; Done < Pairs.size (); Done++) {
    auto [Guid, Interface] = Pairs[Done];
    if (GuidEqual (*Guid, gEfiDevicePathProtocolGuid) && (Interface != nullptr)) {
      //
      // A device path that some handle carries already cannot be installed
      // again.
      //
      auto        *Path = (EFI_DEVICE_PATH_PROTOCOL *)Interface;
      EFI_HANDLE  Duplicate;
      // The search moves Path past the matching part. Stopping at an end node means another handle
      // has the complete path; a remainder means only a parent was found, which is fine. Path is a
      // local copy, so the interface to be installed is not altered.
      if (!EFI_ERROR (LocateDevicePathCore (&gEfiDevicePathProtocolGuid, &Path, &Duplicate)) && IsEndNode (Path)) {
        Status = EFI_ALREADY_STARTED;
        TraceAdd ("InstallProtocol", Hn (Target) + " DevicePath (duplicate of " + Hn (Duplicate) + ")", Status);
        break;
      }
    }
    Status = InstallInterface (&Target, Guid, Interface, true);
    if (EFI_ERROR (Status)) {
      break;
    }
  }
  if (EFI_ERROR (Status)) {
    // Done is the index of the pair that failed, so only the pairs before it are undone, last one
    // first: a failure at the third pair gives Done 2 and removes pairs 1 and 0. A handle created
    // by this call is freed along with its last protocol.
    while (Done-- > 0) {
      UninstallInterface (Target, Pairs[Done].first, Pairs[Done].second);
    }
  } else {
    *UserHandle = Target;
  }
  // Comes last, so that notifications held back by the raised TPL see either the finished handle
  // or the completed rollback. Queue entries for interfaces rolled back are dropped by
  // NextRegistered.
  RestoreTplCore (OldTpl);
  return Status;
}

EFI_STATUS EFIAPI UninstallMultipleProtocolInterfaces (IN EFI_HANDLE UserHandle, ...)
{
  DXE_CALLER ();
  std::vector<std::pair<EFI_GUID *, VOID *>>  Pairs;
  VA_LIST                                     Args;

  VA_START (Args, UserHandle);
  Pairs = ReadGuidInterfacePairs (Args);
  VA_END (Args);

  EFI_STATUS  Status = EFI_SUCCESS;
  size_t      Done   = 0;
  for (; Done < Pairs.size (); Done++) {
    Status = UninstallInterface (UserHandle, Pairs[Done].first, Pairs[Done].second);
    if (EFI_ERROR (Status)) {
      break;
    }
  }
  if (EFI_ERROR (Status)) {
    //
    // Put back what was taken off.  The handle is gone when its last
    // protocol went; the interfaces then return on a new handle.
    //
    EFI_HANDLE  Target = (AsHandle (UserHandle) != nullptr) ? UserHandle : nullptr;
    // Done counts the pairs removed before the failure, so with A, B and C and a failure at C, A
    // and B return. If Target is null, the first install creates the handle and the rest join it.
    // These installs notify registrations like any other.
    for (size_t Index = 0; Index < Done; Index++) {
      InstallInterface (&Target, Pairs[Index].first, Pairs[Index].second, true);
    }
    // Whatever made the uninstall fail, for example EFI_ACCESS_DENIED or EFI_NOT_FOUND, the caller
    // sees this one code.
    return EFI_INVALID_PARAMETER;
  }
  return EFI_SUCCESS;
}

}  // namespace

// Turns a caller's handle into a usable pointer, or null if it is not live. The value is only
// looked up, never dereferenced. The answer holds until code that may uninstall protocols runs, so
// it has to be asked again after drivers are connected or disconnected.
Handle *AsHandle (EFI_HANDLE UserHandle)
{
  auto  *H = (Handle *)UserHandle;
  return (H != nullptr) && (C ().HandleSet.count (H) != 0) ? H : nullptr;
}

// H must be live. The result points into the handle's list and survives changes to other
// interfaces. Once removed, the node may be recycled through SpareInterfaces for another
// interface, so a kept pointer must be looked up again after driver code has run.
ProtocolInterface *FindInterface (Handle *H, const EFI_GUID *Guid)
{
  for (auto &Pi : H->Protocols) {
    if (GuidEqual (Pi.Proto->Guid, *Guid)) {
      return &Pi;
    }
  }
  return nullptr;
}

// Returns the record for Guid and creates it on first use. The map holds the records through
// unique_ptr, so their addresses stay fixed and interfaces and registrations can keep plain
// pointers to them.
Protocol *GetProtocol (const EFI_GUID &Guid)
{
  auto  &Protocols = C ().Protocols;
  auto  It         = Protocols.find (Guid);

  if (It != Protocols.end ()) {
    return It->second.get ();
  }
  auto  P  = std::make_unique<Protocol> ();
  P->Guid  = Guid;
  // Taken before the move, which leaves P empty.
  Protocol  *Raw = P.get ();
  Protocols.emplace (Guid, std::move (P));
  return Raw;
}

EFI_STATUS InstallInterface (EFI_HANDLE *UserHandle, EFI_GUID *Guid, VOID *Interface, bool Notify)
{
  if ((UserHandle == nullptr) || (Guid == nullptr)) {
    return EFI_INVALID_PARAMETER;
  }
  Handle  *H = nullptr;
  if (*UserHandle != nullptr) {
    H = AsHandle (*UserHandle);
    if (H == nullptr) {
      TraceAdd ("InstallProtocol", Hn (*UserHandle) + " " + Gn (Guid), EFI_INVALID_PARAMETER);
      return EFI_INVALID_PARAMETER;
    }
    // A handle holds at most one interface per protocol, the rule that lets FindInterface stop at
    // its first match.
    if (FindInterface (H, Guid) != nullptr) {
      TraceAdd ("InstallProtocol", Hn (*UserHandle) + " " + Gn (Guid) + " (already there)", EFI_INVALID_PARAMETER);
      return EFI_INVALID_PARAMETER;
    }
  } else {
    // Created only after the arguments have passed, so a rejected call leaves no empty handle
    // behind.
    H = NewHandle ();
  }
  Protocol  *P = GetProtocol (*Guid);
  Core  &Cr = C ();
  if (!Cr.SpareInterfaces.empty ()) {
    H->Protocols.splice (H->Protocols.end (), Cr.SpareInterfaces, Cr.SpareInterfaces.begin ());
    // Assigning the whole record wipes what the recycled node held before, including its open
    // list.
    H->Protocols.back () = { P, Interface, gInstallSeq++, {} };
  } else {
    H->Protocols.push_back ({ P, Interface, gInstallSeq++, {} });
  }
  *UserHandle = H;
  std::string  &Text = TraceText ();
  Text += Hn (H);
  Text += ' ';
  Text += Gn (Guid);
  TraceAdd ("InstallProtocol", Text, EFI_SUCCESS);
  // Done last, when the interface is on the handle and *UserHandle is set, because a callback may
  // look it up or even uninstall it. H and P are not used after this. With Notify false the
  // registrations never learn of the install.
  if (Notify) {
    NotifyInstall (P, H, Interface);
  }
  return EFI_SUCCESS;
}

// Removes an interface only if its users let go of it. Drivers are disconnected first, and a
// refusal leaves the interface installed. Removing the last protocol frees the handle.
EFI_STATUS UninstallInterface (EFI_HANDLE UserHandle, EFI_GUID *Guid, VOID *Interface)
{
  if (Guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Handle  *H = AsHandle (UserHandle);
  if (H == nullptr) {
    TraceAdd ("UninstallProtocol", Hn (UserHandle) + " " + Gn (Guid), EFI_INVALID_PARAMETER);
    return EFI_INVALID_PARAMETER;
  }
  ProtocolInterface  *Pi = FindInterface (H, Guid);
  // The interface pointer must match the installed one, so a caller cannot remove an interface
  // that has since been replaced.
  if ((Pi == nullptr) || (Pi->Interface != Interface)) {
    TraceAdd ("UninstallProtocol", Hn (UserHandle) + " " + Gn (Guid), EFI_NOT_FOUND);
    return EFI_NOT_FOUND;
  }
  EFI_GUID     GuidCopy = *Guid;
  uint64_t     Id       = H->Id;
  auto         Name     = [&] () -> const std::string & {
    // Built when the trace takes it: the users' disconnects trace too, and
    // the handle may be gone by then.
    std::string  &Text = TraceText ();
    Text += '#';
    Text += std::to_string (Id);
    Text += ' ';
    Text += Gn (&GuidCopy);
    return Text;
  };
  EFI_STATUS   Status   = DisconnectUsers (H, Pi);
  if (EFI_ERROR (Status)) {
    TraceAdd ("UninstallProtocol", Name (), EFI_ACCESS_DENIED);
    return EFI_ACCESS_DENIED;
  }
  // The disconnect may have run driver code that already removed the interface or the handle, so H
  // and Pi are fetched again before they are used.
  H  = AsHandle (UserHandle);
  Pi = (H != nullptr) ? FindInterface (H, &GuidCopy) : nullptr;
  if ((Pi == nullptr) || (Pi->Interface != Interface)) {
    TraceAdd ("UninstallProtocol", Name (), EFI_NOT_FOUND);
    return EFI_NOT_FOUND;
  }
  // May free H, so the trace below works from the saved Id and GUID.
  RemoveInterface (H, Pi);
  TraceAdd ("UninstallProtocol", Name (), EFI_SUCCESS);
  return EFI_SUCCESS;
}

// Makes the search available outside the unnamed namespace, without the trace entry that the boot
// service writes.
EFI_STATUS LocateDevicePathOf (EFI_GUID *Guid, EFI_DEVICE_PATH_PROTOCOL **DevicePath, EFI_HANDLE *Device)
{
  return LocateDevicePathCore (Guid, DevicePath, Device);
}

// Clears the open list of an interface ahead of its removal or replacement. Success means the list
// is empty, EFI_ACCESS_DENIED means a user remains and drivers were asked to connect again, and
// EFI_NOT_FOUND means the interface or handle vanished on the way. In each case the caller must
// look up H and Pi again.
EFI_STATUS DisconnectUsers (Handle *H, ProtocolInterface *Pi)
{
  EFI_GUID  Guid   = Pi->Proto->Guid;
  bool      Failed = false;

  //
  // Stop every driver that has the interface open BY_DRIVER.  A driver
  // whose Stop succeeds but keeps the interface open counts as a failure.
  //
  for (;;) {
    // One driver per pass, searching from the start each time, because a disconnect can change the
    // list in ways that would invalidate an iterator. Null can stand for none found, since
    // OpenProtocolCore demands a live agent for BY_DRIVER.
    EFI_HANDLE  Agent = nullptr;
    for (const OpenEntry &Open : Pi->Opens) {
      if ((Open.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0) {
        Agent = Open.Agent;
        break;
      }
    }
    if (Agent == nullptr) {
      break;
    }
    EFI_STATUS  Status = DisconnectControllerCore (H, Agent, nullptr);
    // Stopping a driver may uninstall this interface or free the handle; Pi is refreshed before
    // the list is read again.
    if ((AsHandle (H) == nullptr) || ((Pi = FindInterface (H, &Guid)) == nullptr)) {
      return EFI_NOT_FOUND;
    }
    bool  StillOpen = false;
    for (const OpenEntry &Open : Pi->Opens) {
      StillOpen |= ((Open.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0) && (Open.Agent == Agent);
    }
    if (EFI_ERROR (Status) || StillOpen) {
      Failed = true;
      break;
    }
  }
  if (!Failed) {
    // These opens claim no ownership, so they do not block removal. BY_CHILD_CONTROLLER and plain
    // EXCLUSIVE records stay and lead to the refusal below.
    DropOpens (Pi, [] (const OpenEntry &Open) {
      return (Open.Attributes & (EFI_OPEN_PROTOCOL_GET_PROTOCOL | EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL |
                                 EFI_OPEN_PROTOCOL_TEST_PROTOCOL)) != 0;
    });
  }
  if (Failed || !Pi->Opens.empty ()) {
    // The interface stays installed, so drivers stopped above get a chance to bind again.
    ConnectControllerCore (H, nullptr, nullptr, true, 0);
    return EFI_ACCESS_DENIED;
  }
  return EFI_SUCCESS;
}

EFI_STATUS OpenProtocolCore (EFI_HANDLE UserHandle, EFI_GUID *Guid, VOID **Interface, EFI_HANDLE Agent,
                             EFI_HANDLE Controller, UINT32 Attributes)
{
  if (Guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // A test open only asks whether the protocol exists, so Interface may be null and is not written
  // for it.
  if (Attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
    if (Interface == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    *Interface = nullptr;
  }
  Handle  *H = AsHandle (UserHandle);
  if (H == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // The value is compared as a whole, not bit by bit, so a combination such as GET_PROTOCOL with
  // EXCLUSIVE lands in the default case and is refused.
  switch (Attributes) {
    case EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER:
      // A child must be a different handle from the one it is opened on, otherwise it would be
      // listed as its own child.
      if ((AsHandle (Agent) == nullptr) || (AsHandle (Controller) == nullptr) || (UserHandle == Controller)) {
        return EFI_INVALID_PARAMETER;
      }
      break;
    case EFI_OPEN_PROTOCOL_BY_DRIVER:
    case EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE:
      if ((AsHandle (Agent) == nullptr) || (AsHandle (Controller) == nullptr)) {
        return EFI_INVALID_PARAMETER;
      }
      break;
    case EFI_OPEN_PROTOCOL_EXCLUSIVE:
      if (AsHandle (Agent) == nullptr) {
        return EFI_INVALID_PARAMETER;
      }
      break;
    case EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL:
    case EFI_OPEN_PROTOCOL_GET_PROTOCOL:
    case EFI_OPEN_PROTOCOL_TEST_PROTOCOL:
      break;
    default:
      return EFI_INVALID_PARAMETER;
  }
  ProtocolInterface  *Pi = FindInterface (H, Guid);
  if (Pi == nullptr) {
    return EFI_UNSUPPORTED;
  }

  bool         Traced = (Attributes & (EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE |
                                       EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER)) != 0;
  // The last label is also reached by the untraced kinds, but What is never called for those.
  const char   *Kind  = (Attributes == EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) ? "BY_CHILD_CONTROLLER" :
                        (Attributes == EFI_OPEN_PROTOCOL_BY_DRIVER) ? "BY_DRIVER" :
                        (Attributes == EFI_OPEN_PROTOCOL_EXCLUSIVE) ? "EXCLUSIVE" : "BY_DRIVER|EXCLUSIVE";
  auto         What   = [&] () -> const std::string & {
    // Built only for a call the trace takes.
    std::string  &Text = TraceText ();
    Text += Hn (UserHandle);
    Text += ' ';
    Text += Gn (Guid);
    Text += ' ';
    Text += Kind;
    Text += " agent ";
    Text += Hn (Agent);
    if (Controller != nullptr) {
      Text += " controller ";
      Text += Hn (Controller);
    }
    return Text;
  };

  bool  ByDriver  = false;
  bool  Exclusive = false;
  for (OpenEntry &Open : Pi->Opens) {
    bool  Exact = (Open.Agent == Agent) && (Open.Attributes == Attributes) && (Open.Controller == Controller);
    if ((Open.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0) {
      ByDriver = true;
      // The controller is not compared: the same driver opening again with the same attributes
      // counts as already started. It still gets the interface pointer along with that status.
      if ((Open.Agent == Agent) && (Open.Attributes == Attributes)) {
        *Interface = Pi->Interface;
        if (Traced) {
          TraceAdd ("OpenProtocol", What (), EFI_ALREADY_STARTED);
        }
        return EFI_ALREADY_STARTED;
      }
    }
    // An exclusive record is never counted up, even on an exact match, so a second plain EXCLUSIVE
    // open by the same agent goes on to the refusal below.
    if ((Open.Attributes & EFI_OPEN_PROTOCOL_EXCLUSIVE) != 0) {
      Exclusive = true;
    } else if (Exact) {
      // A repeated open of a shareable kind adds to the existing record instead of creating
      // another, so three identical GET_PROTOCOL opens make one record with OpenCount 3.
      Open.OpenCount++;
      if (Attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
        *Interface = Pi->Interface;
      }
      return EFI_SUCCESS;
    }
  }

  switch (Attributes) {
    case EFI_OPEN_PROTOCOL_BY_DRIVER:
      // A driver open needs the interface free of both other drivers and exclusive users; opens
      // such as GET_PROTOCOL do not stand in its way.
      if (Exclusive || ByDriver) {
        TraceAdd ("OpenProtocol", What (), EFI_ACCESS_DENIED);
        return EFI_ACCESS_DENIED;
      }
      break;
    case EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE:
    case EFI_OPEN_PROTOCOL_EXCLUSIVE:
      if (Exclusive) {
        TraceAdd ("OpenProtocol", What (), EFI_ACCESS_DENIED);
        return EFI_ACCESS_DENIED;
      }
      //
      // Exclusive access takes the interface away from the drivers that
      // manage it now.
      //
      while (ByDriver) {
        EFI_HANDLE  Driver = nullptr;
        for (const OpenEntry &Open : Pi->Opens) {
          if ((Open.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0) {
            Driver = Open.Agent;
            break;
          }
        }
        // This is the normal way out of the loop: ByDriver only decides whether it is entered and
        // is not updated, while the list is searched again after every disconnect.
        if (Driver == nullptr) {
          break;
        }
        EFI_STATUS  Status = DisconnectControllerCore (UserHandle, Driver, nullptr);
        // Driver code has run, so the handle and interface are looked up again before the open
        // list is read.
        H  = AsHandle (UserHandle);
        Pi = (H != nullptr) ? FindInterface (H, Guid) : nullptr;
        if (Pi == nullptr) {
          return EFI_UNSUPPORTED;
        }
        bool  StillOpen = false;
        for (const OpenEntry &Open : Pi->Opens) {
          StillOpen |= ((Open.Attributes & EFI_OPEN_PROTOCOL_BY_DRIVER) != 0) && (Open.Agent == Driver);
        }
        // Also covers a driver that reports success but keeps its open; without this test the loop
        // would pick the same driver forever.
        if (EFI_ERROR (Status) || StillOpen) {
          TraceAdd ("OpenProtocol", What (), EFI_ACCESS_DENIED);
          return EFI_ACCESS_DENIED;
        }
      }
      break;
    // The remaining kinds claim no ownership and are admitted even next to an exclusive or driver
    // open.
    default:
      break;
  }

  // A successful test leaves no open record, so there is nothing to close afterwards.
  if (Attributes == EFI_OPEN_PROTOCOL_TEST_PROTOCOL) {
    return EFI_SUCCESS;
  }
  Core  &Cr = C ();
  if (!Cr.SpareOpens.empty ()) {
    Pi->Opens.splice (Pi->Opens.end (), Cr.SpareOpens, Cr.SpareOpens.begin ());
    // Every field of the recycled record is overwritten, and its count starts again at 1.
    Pi->Opens.back () = { Agent, Controller, Attributes, 1 };
  } else {
    Pi->Opens.push_back ({ Agent, Controller, Attributes, 1 });
  }
  *Interface = Pi->Interface;
  if (Traced) {
    TraceAdd ("OpenProtocol", What (), EFI_SUCCESS);
  }
  return EFI_SUCCESS;
}

EFI_STATUS CloseProtocolCore (EFI_HANDLE UserHandle, EFI_GUID *Guid, EFI_HANDLE Agent, EFI_HANDLE Controller)
{
  if (Guid == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  Handle  *H = AsHandle (UserHandle);
  // The agent has to be a live handle. A null controller is allowed and matches only records
  // opened without one.
  if ((H == nullptr) || (AsHandle (Agent) == nullptr) ||
      ((Controller != nullptr) && (AsHandle (Controller) == nullptr)))
  {
    return EFI_INVALID_PARAMETER;
  }
  ProtocolInterface  *Pi = FindInterface (H, Guid);
  if (Pi == nullptr) {
    return EFI_NOT_FOUND;
  }
  size_t  Before    = Pi->Opens.size ();
  bool    WasDriver = false;
  // Drops every record with this agent and controller, whatever its attributes or OpenCount: one
  // close ends an open that was repeated three times.
  DropOpens (Pi, [&] (const OpenEntry &Open) {
    bool  Match = (Open.Agent == Agent) && (Open.Controller == Controller);
    // Noted while the record is being examined, because it has left the list by the time the trace
    // decision is made.
    WasDriver |= Match && ((Open.Attributes & (EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE |
                                               EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER)) != 0);
    return Match;
  });
  // The predicate does not report whether anything matched; an unchanged list length shows that
  // nothing was removed.
  EFI_STATUS  Status = (Pi->Opens.size () == Before) ? EFI_NOT_FOUND : EFI_SUCCESS;
  // Closes of purely informational opens are left out of the trace unless they fail, in line with
  // OpenProtocolCore, which does not trace those opens.
  if (WasDriver || EFI_ERROR (Status)) {
    std::string  &Text = TraceText ();
    Text += Hn (UserHandle);
    Text += ' ';
    Text += Gn (Guid);
    Text += " agent ";
    Text += Hn (Agent);
    if (Controller != nullptr) {
      Text += " controller ";
      Text += Hn (Controller);
    }
    TraceAdd ("CloseProtocol", Text, Status);
  }
  return Status;
}

// Lists the child handles opened from Controller, for one agent or, if Agent is null, for all. The
// result is a separate vector, so the caller can stop children while the open lists change.
// Controllers that are no longer live are skipped.
std::vector<EFI_HANDLE> ChildrenOf (Handle *Controller, EFI_HANDLE Agent)
{
  std::vector<EFI_HANDLE>  Children;

  for (auto &Pi : Controller->Protocols) {
    for (const OpenEntry &Open : Pi.Opens) {
      if (((Open.Attributes & EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER) != 0) &&
          ((Agent == nullptr) || (Open.Agent == Agent)) && (AsHandle (Open.Controller) != nullptr) &&
          (std::find (Children.begin (), Children.end (), Open.Controller) == Children.end ()))
      {
        Children.push_back (Open.Controller);
      }
    }
  }
  return Children;
}

// Has to run before the event is freed: registrations keep a plain pointer to it, and
// NotifyInstall would otherwise signal an event that is gone.
void RemoveNotifiesOfEvent (Event *Ev)
{
  Core  &Cr = C ();

  for (auto It = Cr.NotifySet.begin (); It != Cr.NotifySet.end ();) {
    ProtocolNotify  *N = *It;
    if (N->Ev == Ev) {
      // Takes the registration off its protocol's list as well, so the two places that hold it
      // stay in step.
      N->Proto->Notifies.remove (N);
      delete N;
      It = Cr.NotifySet.erase (It);
    } else {
      ++It;
    }
  }
}

// Empties the database without disconnecting drivers or signalling anything. The protocol records
// go last because interfaces and registrations point to them. All handles and registrations held
// by callers become invalid.
void ResetHandles ()
{
  Core  &Cr = C ();

  for (ProtocolNotify *N : Cr.NotifySet) {
    delete N;
  }
  Cr.NotifySet.clear ();
  for (Handle *H : Cr.HandleOrder) {
    delete H;
  }
  Cr.HandleOrder.clear ();
  Cr.HandleSet.clear ();
  Cr.Protocols.clear ();
  // Handle numbers start from 1 again, so the ids of a new run do not depend on the run before.
  Cr.NextHandleId = 1;
}

// Connects the services above, which have no linkage outside this unit, to the boot services table
// through which callers reach them. Only the handle and protocol entries are written; the rest of
// the table is left as it was.
void InstallHandleServices (EFI_BOOT_SERVICES &Bs)
{
  Bs.InstallProtocolInterface            = InstallProtocolInterface;
  Bs.ReinstallProtocolInterface          = ReinstallProtocolInterface;
  Bs.UninstallProtocolInterface          = UninstallProtocolInterface;
  Bs.HandleProtocol                      = HandleProtocol;
  Bs.RegisterProtocolNotify              = RegisterProtocolNotify;
  Bs.LocateHandle                        = LocateHandle;
  Bs.LocateDevicePath                    = LocateDevicePath;
  Bs.OpenProtocol                        = OpenProtocol;
  Bs.CloseProtocol                       = CloseProtocol;
  Bs.OpenProtocolInformation             = OpenProtocolInformation;
  Bs.ProtocolsPerHandle                  = ProtocolsPerHandle;
  Bs.LocateHandleBuffer                  = LocateHandleBuffer;
  Bs.LocateProtocol                      = LocateProtocol;
  Bs.InstallMultipleProtocolInterfaces   = InstallMultipleProtocolInterfaces;
  Bs.UninstallMultipleProtocolInterfaces = UninstallMultipleProtocolInterfaces;
}

}  // namespace fw::dxe
