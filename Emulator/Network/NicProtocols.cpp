// The UEFI face of the emulated network stack: the Managed Network, IPv4 and
// DHCPv4 service bindings and children, IPv4 Config2 and the older IPv4
// Config protocol, installed on the NIC's handle next to its Network
// Interface Identifier and device path.
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <Protocol/DriverBinding.h>

#include "EmuNet/Guids.h"
#include "NicInternal.h"

namespace EmuNet {

namespace {

// Every record these protocols are found through has its table as its first member, so the table's
// address is also the record's address and a cast is enough. Moving another member in front would
// make each callback work on the wrong memory. The const is stripped because Ip4GetModeData
// receives a const This yet updates the child.
template <typename T, typename P>
T *Self(P *This) {
  return reinterpret_cast<T *>(const_cast<std::remove_const_t<P> *>(This));
}

// Turns a failed boot service into an exception naming the step, for example "emulated network:
// NII install failed". Warnings pass, since EFI_ERROR is true for error codes alone.
void Check(EFI_STATUS Status, const char *What) {
  if (EFI_ERROR(Status)) throw std::runtime_error(std::string("emulated network: ") + What + " failed");
}

// Linear search by handle; nullptr means this NIC has no such child, which the destroy functions
// report as EFI_INVALID_PARAMETER. The lists hold unique_ptr so that a growing vector moves the
// pointers and not the children, whose Proto addresses are registered in the handle database.
template <typename Child>
Child *FindChild(std::vector<std::unique_ptr<Child>> &List, EFI_HANDLE Handle) {
  for (auto &C : List) {
    if (C->Handle == Handle) return C.get();
  }
  return nullptr;
}

//
// Managed Network child.
//
EFI_STATUS EFIAPI MnpGetModeData(EFI_MANAGED_NETWORK_PROTOCOL *This, EFI_MANAGED_NETWORK_CONFIG_DATA *Config,
                                 EFI_SIMPLE_NETWORK_MODE *Snp) {
  auto *C = Self<MnpChild>(This);
  // An unconfigured child leaves the caller's Config untouched, so the returned status has to be
  // read before the data.
  if (Config != nullptr && C->Configured) *Config = C->Config;
  if (Snp != nullptr) C->Owner->FillSnpMode(Snp);
  // When MnpModeStatus is set it replaces the normal result, but only after the outputs are filled
  // in, so a caller can receive data together with an error status.
  if (C->Owner->MnpModeStatus) return *C->Owner->MnpModeStatus;
  return C->Configured ? EFI_SUCCESS : EFI_NOT_STARTED;
}

EFI_STATUS EFIAPI MnpConfigure(EFI_MANAGED_NETWORK_PROTOCOL *This, EFI_MANAGED_NETWORK_CONFIG_DATA *Config) {
  auto *C = Self<MnpChild>(This);
  // A null Config resets the child. The old C->Config stays stored, but MnpGetModeData no longer
  // copies it out because it looks at Configured first.
  if (Config == nullptr) {
    C->Configured = false;
    return EFI_SUCCESS;
  }
  C->Config = *Config;
  C->Configured = true;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MnpMcastIpToMac(EFI_MANAGED_NETWORK_PROTOCOL *, BOOLEAN, EFI_IP_ADDRESS *, EFI_MAC_ADDRESS *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI MnpGroups(EFI_MANAGED_NETWORK_PROTOCOL *, BOOLEAN, EFI_MAC_ADDRESS *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI MnpTransmit(EFI_MANAGED_NETWORK_PROTOCOL *, EFI_MANAGED_NETWORK_COMPLETION_TOKEN *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI MnpReceive(EFI_MANAGED_NETWORK_PROTOCOL *, EFI_MANAGED_NETWORK_COMPLETION_TOKEN *) {
  return EFI_UNSUPPORTED;
}
// Transmit and Receive refuse their tokens, so no token is ever queued on this child and there is
// nothing to find.
EFI_STATUS EFIAPI MnpCancel(EFI_MANAGED_NETWORK_PROTOCOL *, EFI_MANAGED_NETWORK_COMPLETION_TOKEN *) {
  return EFI_NOT_FOUND;
}
EFI_STATUS EFIAPI MnpPoll(EFI_MANAGED_NETWORK_PROTOCOL *This) {
  auto *C = Self<MnpChild>(This);
  if (!C->Configured) return EFI_NOT_STARTED;
  // Stall takes microseconds while the cost is kept in nanoseconds: 50000 ns becomes Stall(50).
  // The charge makes a polling loop use up time; unlike Ip4Poll, this does not add to PollCount.
  C->Owner->Bs()->Stall(C->Owner->PollCostNs / 1000);
  return EFI_SUCCESS;
}

// The child is built completely before its table is published, because the table can be called as
// soon as it is in the handle database. If the install fails, the unique_ptr frees the child and
// the NIC's list is unchanged.
EFI_STATUS EFIAPI MnpCreateChild(ServiceBindingTable *This, EFI_HANDLE *ChildHandle) {
  Nic *N = Self<SbInstance>(This)->Owner;
  if (ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  auto C = std::make_unique<MnpChild>();
  C->Owner = N;
  // The initialiser is positional, so the functions must stay in the order of the protocol's
  // members.
  C->Proto = {MnpGetModeData, MnpConfigure, MnpMcastIpToMac, MnpGroups, MnpTransmit, MnpReceive, MnpCancel, MnpPoll};
  EFI_STATUS Status = N->Bs()->InstallProtocolInterface(ChildHandle, &gEfiManagedNetworkProtocolGuid,
                                                        EFI_NATIVE_INTERFACE, &C->Proto);
  if (EFI_ERROR(Status)) return Status;
  // The handle is read back after the install, since a null *ChildHandle on entry asks the boot
  // service to create one. MnpDestroyChild finds the child by this value.
  C->Handle = *ChildHandle;
  N->MnpChildren.push_back(std::move(C));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI MnpDestroyChild(ServiceBindingTable *This, EFI_HANDLE ChildHandle) {
  Nic *N = Self<SbInstance>(This)->Owner;
  MnpChild *C = FindChild(N->MnpChildren, ChildHandle);
  if (C == nullptr) return EFI_INVALID_PARAMETER;
  // The interface leaves the handle database before the child is freed. If the uninstall is
  // refused, the child stays in the list, still usable, and the caller can try again.
  EFI_STATUS Status = N->Bs()->UninstallProtocolInterface(ChildHandle, &gEfiManagedNetworkProtocolGuid, &C->Proto);
  if (EFI_ERROR(Status)) return Status;
  N->MnpChildren.erase(std::find_if(N->MnpChildren.begin(), N->MnpChildren.end(),
                                    [C](const auto &P) { return P.get() == C; }));
  return EFI_SUCCESS;
}

//
// IPv4 child.
//
void CompleteToken(Nic *N, EFI_IP4_COMPLETION_TOKEN *Token, EFI_STATUS Status) {
  Token->Status = Status;
  N->Bs()->SignalEvent(Token->Event);
}

// Aborts each queued token of the child. Both lists are copied and emptied before the first
// signal, so a notification that queues a new token cannot upset the loops, and a late send
// callback from Ip4Transmit finds its token gone and returns without completing it twice.
void CancelAll(Ip4Child *C) {
  Nic *N = C->Owner;
  auto Rx = C->RxTokens;
  C->RxTokens.clear();
  auto Tx = C->TxPending;
  C->TxPending.clear();
  // A null token covers the child's sends as a group, where Ip4Cancel passes the one token it
  // wants withdrawn. It comes before the signals so that the sends are withdrawn by the time the
  // owners hear of it.
  N->CancelPending(C, nullptr);
  for (auto *T : Rx) CompleteToken(N, T, EFI_ABORTED);
  for (auto *T : Tx) CompleteToken(N, T, EFI_ABORTED);
}

EFI_STATUS EFIAPI Ip4GetModeData(const EFI_IP4_PROTOCOL *This, EFI_IP4_MODE_DATA *Mode,
                                 EFI_MANAGED_NETWORK_CONFIG_DATA *Mnp, EFI_SIMPLE_NETWORK_MODE *Snp) {
  auto *C = Self<Ip4Child>(This);
  if (Mode != nullptr) {
    std::memset(Mode, 0, sizeof(*Mode));
    // A child waiting for its address counts as started but not configured: IsStarted is true
    // while IsConfigured keeps the zero from the memset.
    Mode->IsStarted = C->Current != Ip4Child::State::Unconfigured;
    Mode->MaxPacketSize = 1480;
    Mode->ConfigData = C->Config;
    if (C->Current == Ip4Child::State::Configured) {
      Mode->IsConfigured = TRUE;
      // The stored Config may hold no usable address when UseDefaultAddress was set, so the
      // address and mask actually in use are written over the copy.
      std::memcpy(Mode->ConfigData.StationAddress.Addr, C->Station.data(), 4);
      std::memcpy(Mode->ConfigData.SubnetMask.Addr, C->Mask.data(), 4);
      // RouteTable points into the child's own copy of the routes, not into the NIC's list. The
      // next call on this child while it is configured assigns ModeRoutes again, which can move or
      // change the table handed out before.
      C->ModeRoutes = C->Owner->Routes();
      Mode->RouteCount = static_cast<UINT32>(C->ModeRoutes.size());
      Mode->RouteTable = C->ModeRoutes.empty() ? nullptr : C->ModeRoutes.data();
    }
  }
  if (Mnp != nullptr) std::memset(Mnp, 0, sizeof(*Mnp));
  if (Snp != nullptr) C->Owner->FillSnpMode(Snp);
  return EFI_SUCCESS;
}

// Moves the child between its three states. Null goes to Unconfigured and aborts queued tokens; a
// given address goes straight to Configured; the default address leads to Configured or, if the
// interface has none yet, to WaitingForAddress. Config is stored before that decision, so it is
// already in place while the child waits.
EFI_STATUS EFIAPI Ip4Configure(EFI_IP4_PROTOCOL *This, EFI_IP4_CONFIG_DATA *Config) {
  auto *C = Self<Ip4Child>(This);
  Nic *N = C->Owner;
  if (Config == nullptr) {
    CancelAll(C);
    C->Current = Ip4Child::State::Unconfigured;
    return EFI_SUCCESS;
  }
  C->Config = *Config;
  if (!Config->UseDefaultAddress) {
    std::memcpy(C->Station.data(), Config->StationAddress.Addr, 4);
    std::memcpy(C->Mask.data(), Config->SubnetMask.Addr, 4);
    C->Current = Ip4Child::State::Configured;
    return EFI_SUCCESS;
  }
  if (!N->HasAddress()) {
    // Configured once the interface has its default address.
    C->Current = Ip4Child::State::WaitingForAddress;
    // EFI_NO_MAPPING tells the caller that the settings were accepted but the address is missing;
    // NotConfiguredStatus gives the same answer to Transmit, Receive and Cancel until the state
    // changes.
    return EFI_NO_MAPPING;
  }
  C->Station = N->StationAddress();
  C->Mask = N->SubnetMask();
  C->Current = Ip4Child::State::Configured;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Ip4Groups(EFI_IP4_PROTOCOL *, BOOLEAN, EFI_IPv4_ADDRESS *) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI Ip4Routes(EFI_IP4_PROTOCOL *, BOOLEAN, EFI_IPv4_ADDRESS *, EFI_IPv4_ADDRESS *, EFI_IPv4_ADDRESS *) {
  return EFI_UNSUPPORTED;
}

// Meant for a child that is not Configured: it separates one that merely lacks its address, where
// trying again later can succeed, from one that needs an Ip4Configure call first.
EFI_STATUS NotConfiguredStatus(const Ip4Child *C) {
  return C->Current == Ip4Child::State::WaitingForAddress ? EFI_NO_MAPPING : EFI_NOT_STARTED;
}

// Looks in both lists, so a token can be pending once per child, either as a receive or as a send.
// Ip4Cancel relies on this when it stops at the first match.
bool Queued(const Ip4Child *C, const EFI_IP4_COMPLETION_TOKEN *Token) {
  return std::find(C->RxTokens.begin(), C->RxTokens.end(), Token) != C->RxTokens.end() ||
         std::find(C->TxPending.begin(), C->TxPending.end(), Token) != C->TxPending.end();
}

// Gathers the fragments into one payload, records the token as pending and passes the packet to
// the NIC. On success the token is finished later by the callback; on an error the returned status
// is the answer and the token is dropped from the list here without being signalled.
EFI_STATUS EFIAPI Ip4Transmit(EFI_IP4_PROTOCOL *This, EFI_IP4_COMPLETION_TOKEN *Token) {
  auto *C = Self<Ip4Child>(This);
  Nic *N = C->Owner;
  if (Token == nullptr || Token->Event == nullptr || Token->Packet.TxData == nullptr) return EFI_INVALID_PARAMETER;
  if (C->Current != Ip4Child::State::Configured) return NotConfiguredStatus(C);
  if (Queued(C, Token)) return EFI_ACCESS_DENIED;
  EFI_IP4_TRANSMIT_DATA *Tx = Token->Packet.TxData;
  if (Tx->FragmentCount == 0 || Tx->TotalDataLength == 0) return EFI_INVALID_PARAMETER;
  Bytes Payload;
  for (UINT32 I = 0; I < Tx->FragmentCount; I++) {
    const auto &F = Tx->FragmentTable[I];
    if (F.FragmentBuffer == nullptr || F.FragmentLength == 0) return EFI_INVALID_PARAMETER;
    auto *P = static_cast<const uint8_t *>(F.FragmentBuffer);
    Payload.insert(Payload.end(), P, P + F.FragmentLength);
  }
  // The fragments must add up to the stated total: fragments of 8 and 100 bytes need
  // TotalDataLength 108, and anything else is refused before the token is queued.
  if (Payload.size() != Tx->TotalDataLength) return EFI_BAD_BUFFER_SIZE;
  Ipv4 Source = C->Station;
  if (Tx->OverrideData != nullptr) std::memcpy(Source.data(), Tx->OverrideData->SourceAddress.Addr, 4);
  Ipv4 Destination;
  std::memcpy(Destination.data(), Tx->DestinationAddress.Addr, 4);
  // The token is listed before the send because the callback completes only tokens it finds in
  // TxPending. Listed afterwards, a callback that ran inside SendIpv4 would miss it and the token
  // would stay pending.
  C->TxPending.push_back(Token);
  EFI_STATUS Status = N->SendIpv4(
      Source, Destination, C->Config.DefaultProtocol, Payload, C->Config.TimeToLive, C->Config.TypeOfService,
      [C, Token](EFI_STATUS Result) {
        auto It = std::find(C->TxPending.begin(), C->TxPending.end(), Token);
        // A missing token was already cancelled or aborted and has had its one completion, so the
        // callback does nothing.
        if (It == C->TxPending.end()) return;
        C->TxPending.erase(It);
        CompleteToken(C->Owner, Token, Result);
      },
      C, Token);
  if (EFI_ERROR(Status)) {
    auto It = std::find(C->TxPending.begin(), C->TxPending.end(), Token);
    // The callback may already have taken the token out, so the erase depends on finding it.
    if (It != C->TxPending.end()) C->TxPending.erase(It);
  }
  return Status;
}

// Only queues the token and returns; EFI_SUCCESS means accepted, not received. Tokens join at the
// back, which keeps them in the order the caller gave them.
EFI_STATUS EFIAPI Ip4Receive(EFI_IP4_PROTOCOL *This, EFI_IP4_COMPLETION_TOKEN *Token) {
  auto *C = Self<Ip4Child>(This);
  if (Token == nullptr || Token->Event == nullptr) return EFI_INVALID_PARAMETER;
  if (C->Current != Ip4Child::State::Configured) return NotConfiguredStatus(C);
  if (Queued(C, Token)) return EFI_ACCESS_DENIED;
  C->RxTokens.push_back(Token);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Ip4Cancel(EFI_IP4_PROTOCOL *This, EFI_IP4_COMPLETION_TOKEN *Token) {
  auto *C = Self<Ip4Child>(This);
  if (C->Current != Ip4Child::State::Configured) return NotConfiguredStatus(C);
  // A null token cancels everything and succeeds even if both lists are empty, whereas a named
  // token that is not queued gives EFI_NOT_FOUND.
  if (Token == nullptr) {
    CancelAll(C);
    return EFI_SUCCESS;
  }
  auto Rx = std::find(C->RxTokens.begin(), C->RxTokens.end(), Token);
  if (Rx != C->RxTokens.end()) {
    C->RxTokens.erase(Rx);
    CompleteToken(C->Owner, Token, EFI_ABORTED);
    return EFI_SUCCESS;
  }
  auto Tx = std::find(C->TxPending.begin(), C->TxPending.end(), Token);
  if (Tx != C->TxPending.end()) {
    // The token leaves the list before the NIC is told and before the event fires, so neither a
    // late send callback nor a notification that reuses the token meets a stale entry.
    C->TxPending.erase(Tx);
    C->Owner->CancelPending(C, Token);
    CompleteToken(C->Owner, Token, EFI_ABORTED);
    return EFI_SUCCESS;
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI Ip4Poll(EFI_IP4_PROTOCOL *This) {
  auto *C = Self<Ip4Child>(This);
  // Polling is accepted while the child waits for its address, since only Unconfigured is turned
  // away. A caller can therefore keep polling until the address arrives.
  if (C->Current == Ip4Child::State::Unconfigured) return EFI_NOT_STARTED;
  C->Owner->PollCount++;
  C->Owner->Bs()->Stall(C->Owner->PollCostNs / 1000);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Ip4CreateChild(ServiceBindingTable *This, EFI_HANDLE *ChildHandle) {
  Nic *N = Self<SbInstance>(This)->Owner;
  if (ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  auto C = std::make_unique<Ip4Child>();
  C->Owner = N;
  C->Proto = {Ip4GetModeData, Ip4Configure, Ip4Groups, Ip4Routes, Ip4Transmit, Ip4Receive, Ip4Cancel, Ip4Poll};
  EFI_STATUS Status =
      N->Bs()->InstallProtocolInterface(ChildHandle, &gEfiIp4ProtocolGuid, EFI_NATIVE_INTERFACE, &C->Proto);
  if (EFI_ERROR(Status)) return Status;
  C->Handle = *ChildHandle;
  N->Ip4Children.push_back(std::move(C));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Ip4DestroyChild(ServiceBindingTable *This, EFI_HANDLE ChildHandle) {
  Nic *N = Self<SbInstance>(This)->Owner;
  Ip4Child *C = FindChild(N->Ip4Children, ChildHandle);
  if (C == nullptr) return EFI_INVALID_PARAMETER;
  // The uninstall comes before CancelAll so that a refused uninstall leaves the child and its
  // queued tokens as they were. After it succeeds the tokens are aborted while the child still
  // exists, and then the child is freed.
  EFI_STATUS Status = N->Bs()->UninstallProtocolInterface(ChildHandle, &gEfiIp4ProtocolGuid, &C->Proto);
  if (EFI_ERROR(Status)) return Status;
  CancelAll(C);
  N->Ip4Children.erase(std::find_if(N->Ip4Children.begin(), N->Ip4Children.end(),
                                    [C](const auto &P) { return P.get() == C; }));
  return EFI_SUCCESS;
}

//
// IPv4 Config2.
//
EFI_STATUS Sized(UINTN *DataSize, VOID *Data, UINTN Needed) {
  if (*DataSize < Needed || Data == nullptr) {
    *DataSize = Needed;
    return EFI_BUFFER_TOO_SMALL;
  }
  *DataSize = Needed;
  return EFI_SUCCESS;
}

// Policy is the one setting that can be written. A null Data with a size of zero passes the first
// check and, for the policy type, ends as EFI_BAD_BUFFER_SIZE.
EFI_STATUS EFIAPI Config2SetData(EFI_IP4_CONFIG2_PROTOCOL *This, EFI_IP4_CONFIG2_DATA_TYPE Type, UINTN Size,
                                 VOID *Data) {
  Nic *N = Self<Config2Instance>(This)->Owner;
  if (Data == nullptr && Size != 0) return EFI_INVALID_PARAMETER;
  if (Type != Ip4Config2DataTypePolicy) return EFI_UNSUPPORTED;
  if (Size != sizeof(UINT32) || Data == nullptr) return EFI_BAD_BUFFER_SIZE;
  UINT32 Policy;
  // Copied bytewise because the caller's buffer need not be aligned for a UINT32.
  std::memcpy(&Policy, Data, sizeof(Policy));
  if (Policy >= Ip4Config2PolicyMax) return EFI_INVALID_PARAMETER;
  // The policy the interface has already: nothing changes, DHCP runs on.
  if (Policy == N->Policy()) return EFI_SUCCESS;
  N->SetPolicyFromConfig2(Policy);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Config2GetData(EFI_IP4_CONFIG2_PROTOCOL *This, EFI_IP4_CONFIG2_DATA_TYPE Type, UINTN *Size,
                                 VOID *Data) {
  Nic *N = Self<Config2Instance>(This)->Owner;
  if (Size == nullptr) return EFI_INVALID_PARAMETER;
  switch (Type) {
    case Ip4Config2DataTypeInterfaceInfo: {
      const auto &Routes = N->Routes();
      // One buffer carries the fixed record followed directly by the routes, so with two routes
      // the size is the record plus two table entries. RouteTable is then pointed at Info + 1
      // inside the same buffer, and the caller has one block to free.
      UINTN Needed = sizeof(EFI_IP4_CONFIG2_INTERFACE_INFO) + Routes.size() * sizeof(EFI_IP4_ROUTE_TABLE);
      EFI_STATUS Status = Sized(Size, Data, Needed);
      if (EFI_ERROR(Status)) return Status;
      auto *Info = static_cast<EFI_IP4_CONFIG2_INTERFACE_INFO *>(Data);
      // Clears the whole block first, so the rest of Name and the unused bytes of HwAddress read
      // as zero after the short copies below.
      std::memset(Info, 0, Needed);
      const char16_t Name[] = u"eth0";
      std::memcpy(Info->Name, Name, sizeof(Name));
      Info->IfType = NET_IFTYPE_ETHERNET;
      Info->HwAddressSize = 6;
      Mac M = N->Address();
      std::memcpy(Info->HwAddress.Addr, M.data(), 6);
      Ipv4 Ip = N->StationAddress(), Mask = N->SubnetMask();
      std::memcpy(Info->StationAddress.Addr, Ip.data(), 4);
      std::memcpy(Info->SubnetMask.Addr, Mask.data(), 4);
      Info->RouteTableSize = static_cast<UINT32>(Routes.size());
      Info->RouteTable = reinterpret_cast<EFI_IP4_ROUTE_TABLE *>(Info + 1);
      if (!Routes.empty()) std::memcpy(Info->RouteTable, Routes.data(), Routes.size() * sizeof(EFI_IP4_ROUTE_TABLE));
      return EFI_SUCCESS;
    }
    case Ip4Config2DataTypePolicy: {
      EFI_STATUS Status = Sized(Size, Data, sizeof(UINT32));
      if (EFI_ERROR(Status)) return Status;
      UINT32 Policy = N->Policy();
      std::memcpy(Data, &Policy, sizeof(Policy));
      return EFI_SUCCESS;
    }
    case Ip4Config2DataTypeDnsServer: {
      const auto &Dns = N->DnsServers();
      // An empty list is reported as EFI_NOT_FOUND before the size check, so the caller gets no
      // size of zero to allocate. Otherwise each server takes 4 bytes: two servers need 8, the
      // second starting at offset 4.
      if (Dns.empty()) return EFI_NOT_FOUND;
      EFI_STATUS Status = Sized(Size, Data, Dns.size() * 4);
      if (EFI_ERROR(Status)) return Status;
      for (size_t I = 0; I < Dns.size(); I++) std::memcpy(static_cast<uint8_t *>(Data) + 4 * I, Dns[I].data(), 4);
      return EFI_SUCCESS;
    }
    case Ip4Config2DataTypeManualAddress:
    case Ip4Config2DataTypeGateway:
      return EFI_NOT_FOUND;
    default:
      return EFI_INVALID_PARAMETER;
  }
}

// Serves both the register and the unregister slot of the Config2 table. With no notifications
// available, a caller has to ask GetData again to see a change.
EFI_STATUS EFIAPI Config2RegisterNotify(EFI_IP4_CONFIG2_PROTOCOL *, EFI_IP4_CONFIG2_DATA_TYPE, EFI_EVENT) {
  return EFI_UNSUPPORTED;
}

//
// The older IPv4 Config protocol.
//
EFI_STATUS EFIAPI OlderStart(EFI_IP4_CONFIG_PROTOCOL *, EFI_EVENT, EFI_EVENT) { return EFI_ALREADY_STARTED; }
EFI_STATUS EFIAPI OlderStop(EFI_IP4_CONFIG_PROTOCOL *) { return EFI_SUCCESS; }
EFI_STATUS EFIAPI OlderGetData(EFI_IP4_CONFIG_PROTOCOL *This, UINTN *Size, EFI_IP4_IPCONFIG_DATA *Data) {
  Nic *N = Self<OlderConfigInstance>(This)->Owner;
  if (Size == nullptr) return EFI_INVALID_PARAMETER;
  // Until the interface has an address there is nothing to report, so this comes before the size
  // check and leaves *Size untouched.
  if (!N->HasAddress()) return EFI_NOT_STARTED;
  const auto &Routes = N->Routes();
  UINTN Needed = sizeof(EFI_IP4_IPCONFIG_DATA) + Routes.size() * sizeof(EFI_IP4_ROUTE_TABLE);
  EFI_STATUS Status = Sized(Size, Data, Needed);
  if (EFI_ERROR(Status)) return Status;
  Ipv4 Ip = N->StationAddress(), Mask = N->SubnetMask();
  std::memcpy(Data->StationAddress.Addr, Ip.data(), 4);
  std::memcpy(Data->SubnetMask.Addr, Mask.data(), 4);
  Data->RouteTableSize = static_cast<UINT32>(Routes.size());
  // Same layout as the Config2 interface information: the routes sit right behind the fixed
  // record, in the caller's single buffer.
  Data->RouteTable = reinterpret_cast<EFI_IP4_ROUTE_TABLE *>(Data + 1);
  if (!Routes.empty()) std::memcpy(Data->RouteTable, Routes.data(), Routes.size() * sizeof(EFI_IP4_ROUTE_TABLE));
  return EFI_SUCCESS;
}

//
// DHCPv4 child.
//
void BuildReplyPacket(Dhcp4Child *C) {
  const Bytes &Ack = C->Exchange.Ack;
  size_t Total = 8 + Ack.size();
  C->ReplyPacket.assign((Total + 7) / 8, 0);
  auto *P = C->Reply();
  P->Size = static_cast<UINT32>(C->ReplyPacket.size() * 8);
  P->Length = static_cast<UINT32>(Ack.size());
  std::memcpy(&P->Dhcp4, Ack.data(), Ack.size());
}

EFI_STATUS EFIAPI Dhcp4GetModeData(EFI_DHCP4_PROTOCOL *This, EFI_DHCP4_MODE_DATA *Mode) {
  auto *C = Self<Dhcp4Child>(This);
  if (Mode == nullptr) return EFI_INVALID_PARAMETER;
  std::memset(Mode, 0, sizeof(*Mode));
  Mode->State = C->State;
  Mac M = C->Owner->Address();
  std::memcpy(Mode->ClientMacAddress.Addr, M.data(), 6);
  // Lease details exist only once the exchange has ended in an ACK; in the other states these
  // fields stay zero from the memset.
  if (C->State == Dhcp4Bound && C->Exchange.AckMessage) {
    const DhcpMessage &Ack = *C->Exchange.AckMessage;
    std::memcpy(Mode->ClientAddress.Addr, Ack.YourAddress.data(), 4);
    std::memcpy(Mode->ServerAddress.Addr, C->Exchange.ServerId.data(), 4);
    // DHCP option 3 is the router and option 1 the subnet mask. If the server left one out, its
    // field remains zero.
    if (auto R = Ack.AddressOption(3)) std::memcpy(Mode->RouterAddress.Addr, R->data(), 4);
    if (auto S = Ack.AddressOption(1)) std::memcpy(Mode->SubnetMask.Addr, S->data(), 4);
    Mode->LeaseTime = 86400;
    // Points at the child's own buffer, which BuildReplyPacket refills at the next bind.
    Mode->ReplyPacket = C->Reply();
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Dhcp4Configure(EFI_DHCP4_PROTOCOL *This, EFI_DHCP4_CONFIG_DATA *Config) {
  auto *C = Self<Dhcp4Child>(This);
  Nic *N = C->Owner;
  // The time is recorded before any check, so refused calls are listed too.
  N->Dhcp4ConfigureTimesNs.push_back(N->Net().Sched().Now());
  // A countdown of forced refusals: with the value 2, the first two Configure calls fail and the
  // third is handled normally. A reset with null Config uses one up as well.
  if (N->Dhcp4AccessDenied > 0) {
    N->Dhcp4AccessDenied--;
    return EFI_ACCESS_DENIED;
  }
  if (Config == nullptr) {
    N->ForgetExchange(&C->Exchange);
    C->Configured = false;
    C->State = Dhcp4Stopped;
    return EFI_SUCCESS;
  }
  if (C->State != Dhcp4Stopped && C->State != Dhcp4Init && C->State != Dhcp4Bound) return EFI_ACCESS_DENIED;
  if (Config->OptionCount > 0 && Config->OptionList == nullptr) return EFI_INVALID_PARAMETER;
  C->Options.clear();
  for (UINT32 I = 0; I < Config->OptionCount; I++) {
    const EFI_DHCP4_PACKET_OPTION *O = Config->OptionList[I];
    if (O == nullptr) return EFI_INVALID_PARAMETER;
    // Code and data are copied, so the caller may free its option list once this returns.
    C->Options.emplace_back(O->OpCode, Bytes(O->Data, O->Data + O->Length));
  }
  C->Configured = true;
  C->State = Dhcp4Init;
  return EFI_SUCCESS;
}

// Runs the exchange in one of two ways. With an event it starts it once and returns, and the event
// announces the bind. Without one it blocks for up to 4 tries of 400 steps of 10 ms, 16 s in all,
// and returns EFI_TIMEOUT if no bind came.
EFI_STATUS EFIAPI Dhcp4Start(EFI_DHCP4_PROTOCOL *This, EFI_EVENT CompletionEvent) {
  auto *C = Self<Dhcp4Child>(This);
  Nic *N = C->Owner;
  if (!C->Configured) return EFI_NOT_STARTED;
  if (C->State != Dhcp4Init) return EFI_ALREADY_STARTED;
  if (!N->MediaPresent()) return EFI_NO_MEDIA;
  C->Exchange.RequestOptions = C->Options;
  // The reply is built before State becomes Dhcp4Bound, because Dhcp4GetModeData hands out Reply()
  // from then on, and the signal comes last so that a notification sees both. The callback holds a
  // bare pointer to the child, so the exchange has to be forgotten before the child is freed.
  C->Exchange.OnBound = [C, CompletionEvent] {
    BuildReplyPacket(C);
    C->State = Dhcp4Bound;
    if (CompletionEvent != nullptr) C->Owner->Bs()->SignalEvent(CompletionEvent);
  };
  // Set before the exchange starts; set afterwards, it could overwrite a Dhcp4Bound reached during
  // StartExchange.
  C->State = Dhcp4Selecting;
  N->StartExchange(C->Exchange);
  if (CompletionEvent != nullptr) return EFI_SUCCESS;
  // Synchronous: four tries, 4 s apart, as a real client's back-off would.
  for (int Try = 0; Try < 4; Try++) {
    // The first try uses the exchange started above, so only the later three start it again.
    if (Try > 0) N->StartExchange(C->Exchange);
    // The state can change only through OnBound while Stall runs, and short steps let the loop end
    // within 10 ms of the bind.
    for (int Step = 0; Step < 400 && C->State != Dhcp4Bound; Step++) N->Bs()->Stall(10000);
    if (C->State == Dhcp4Bound) return EFI_SUCCESS;
  }
  // The exchange is given up before the state goes back to Dhcp4Init, from where the caller can
  // call Start again without a new Configure.
  N->ForgetExchange(&C->Exchange);
  C->State = Dhcp4Init;
  return EFI_TIMEOUT;
}

EFI_STATUS EFIAPI Dhcp4RenewRebind(EFI_DHCP4_PROTOCOL *, BOOLEAN, EFI_EVENT) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI Dhcp4Release(EFI_DHCP4_PROTOCOL *) { return EFI_UNSUPPORTED; }
// Configured stays set, but Start accepts only Dhcp4Init, so the child needs another Configure
// before it can run again.
EFI_STATUS EFIAPI Dhcp4Stop(EFI_DHCP4_PROTOCOL *This) {
  auto *C = Self<Dhcp4Child>(This);
  C->Owner->ForgetExchange(&C->Exchange);
  C->State = Dhcp4Stopped;
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI Dhcp4Build(EFI_DHCP4_PROTOCOL *, EFI_DHCP4_PACKET *, UINT32, UINT8 *, UINT32,
                             EFI_DHCP4_PACKET_OPTION **, EFI_DHCP4_PACKET **) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI Dhcp4TransmitReceive(EFI_DHCP4_PROTOCOL *, EFI_DHCP4_TRANSMIT_RECEIVE_TOKEN *) {
  return EFI_UNSUPPORTED;
}

// Lists the options of a DHCP packet in two passes: the options are first walked and checked, and
// the caller's array is written only if it is large enough. With a null List or too small a count,
// the needed count is returned instead. The entries point into Packet itself, so they last only as
// long as it does.
EFI_STATUS EFIAPI Dhcp4Parse(EFI_DHCP4_PROTOCOL *, EFI_DHCP4_PACKET *Packet, UINT32 *OptionCount,
                             EFI_DHCP4_PACKET_OPTION **List) {
  if (Packet == nullptr || OptionCount == nullptr) return EFI_INVALID_PARAMETER;
  // 240 is the 236 bytes of fixed header plus the 4 magic bytes checked below, and the 8 are the
  // Size and Length fields in front of them.
  if (Packet->Length < 240 || Packet->Size < Packet->Length + 8) return EFI_INVALID_PARAMETER;
  const uint8_t *Base = reinterpret_cast<const uint8_t *>(&Packet->Dhcp4);
  const uint8_t Magic[4] = {0x63, 0x82, 0x53, 0x63};
  if (std::memcmp(Base + 236, Magic, 4) != 0) return EFI_INVALID_PARAMETER;
  std::vector<EFI_DHCP4_PACKET_OPTION *> Found;
  size_t I = 240;
  while (I < Packet->Length) {
    uint8_t Code = Base[I];
    // Code 0 is padding, a single byte without a length, so it must be skipped before the length
    // byte is read.
    if (Code == 0) {
      I++;
      continue;
    }
    if (Code == 255) break;
    // The first half makes sure the length byte is inside the packet before the second half reads
    // it. With Length 250, an option at 248 with one data byte would end at 251 and is refused.
    if (I + 2 > Packet->Length || I + 2 + Base[I + 1] > Packet->Length) return EFI_INVALID_PARAMETER;
    Found.push_back(reinterpret_cast<EFI_DHCP4_PACKET_OPTION *>(const_cast<uint8_t *>(Base + I)));
    // Steps over code, length and data: an option at 240 with one data byte is followed by the
    // next at 243.
    I += 2u + Base[I + 1];
  }
  if (List == nullptr || *OptionCount < Found.size()) {
    *OptionCount = static_cast<UINT32>(Found.size());
    return EFI_BUFFER_TOO_SMALL;
  }
  for (size_t K = 0; K < Found.size(); K++) List[K] = Found[K];
  *OptionCount = static_cast<UINT32>(Found.size());
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Dhcp4CreateChild(ServiceBindingTable *This, EFI_HANDLE *ChildHandle) {
  Nic *N = Self<SbInstance>(This)->Owner;
  if (ChildHandle == nullptr) return EFI_INVALID_PARAMETER;
  auto C = std::make_unique<Dhcp4Child>();
  C->Owner = N;
  C->Proto = {Dhcp4GetModeData, Dhcp4Configure, Dhcp4Start, Dhcp4RenewRebind,    Dhcp4Release,
              Dhcp4Stop,        Dhcp4Build,     Dhcp4TransmitReceive, Dhcp4Parse};
  EFI_STATUS Status =
      N->Bs()->InstallProtocolInterface(ChildHandle, &gEfiDhcp4ProtocolGuid, EFI_NATIVE_INTERFACE, &C->Proto);
  if (EFI_ERROR(Status)) return Status;
  C->Handle = *ChildHandle;
  N->Dhcp4Children.push_back(std::move(C));
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Dhcp4DestroyChild(ServiceBindingTable *This, EFI_HANDLE ChildHandle) {
  Nic *N = Self<SbInstance>(This)->Owner;
  Dhcp4Child *C = FindChild(N->Dhcp4Children, ChildHandle);
  if (C == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS Status = N->Bs()->UninstallProtocolInterface(ChildHandle, &gEfiDhcp4ProtocolGuid, &C->Proto);
  if (EFI_ERROR(Status)) return Status;
  // The exchange is a member of the child and its OnBound points back at the child, so the NIC
  // must let go of it before the erase frees both.
  N->ForgetExchange(&C->Exchange);
  N->Dhcp4Children.erase(std::find_if(N->Dhcp4Children.begin(), N->Dhcp4Children.end(),
                                      [C](const auto &P) { return P.get() == C; }));
  return EFI_SUCCESS;
}

}  // namespace

// Config2SetData calls this only for a policy that differs from the current one. Moving to DHCP
// starts the stack's own exchange; any other policy drops that exchange and then clears the
// address.
void Nic::SetPolicyFromConfig2(uint32_t Policy) {
  Policy_ = Policy;
  if (Policy == Ip4Config2PolicyDhcp) {
    StartDhcp();
  } else {
    ForgetExchange(&StackDhcp_);
    ClearAddress();
  }
}

// Publishes the NIC's identity and, unless StackOnConnect is set, the services too; otherwise they
// wait for StackStart. All installs go through Handle_, so they share one handle. The database
// keeps the addresses of NiiBlock_ and DevicePath_ data, so neither may be resized while
// installed.
void Nic::InstallProtocols() {
  Tables_ = std::make_unique<Tables>();
  EFI_BOOT_SERVICES *B = Bs();
  // Network Interface Identifier 3.1: a UNDI-type record (revision 3.1).
  NiiBlock_.assign(64, 0);
  UINT64 Revision = 0x00030001;
  std::memcpy(NiiBlock_.data(), &Revision, sizeof(Revision));
  NiiBlock_[36] = 1;  // Type: UNDI
  Check(B->InstallProtocolInterface(&Handle_, &kNii31Guid, EFI_NATIVE_INTERFACE, NiiBlock_.data()), "NII install");
  if (Config_.DevicePath) {
    Check(B->InstallProtocolInterface(&Handle_, &gEfiDevicePathProtocolGuid, EFI_NATIVE_INTERFACE, DevicePath_.data()),
          "device path install");
  }
  if (!Config_.StackOnConnect) InstallServices();
}

EFI_STATUS Nic::InstallServices() {
  if (ServicesInstalled_) return EFI_ALREADY_STARTED;
  // Raised before the installs, so that if one of the checks throws, the destructor still tries to
  // remove whatever was already installed.
  ServicesInstalled_ = true;
  EFI_BOOT_SERVICES *B = Bs();
  Tables_->Mnp = {{MnpCreateChild, MnpDestroyChild}, this};
  Tables_->Ip4 = {{Ip4CreateChild, Ip4DestroyChild}, this};
  Tables_->Dhcp4 = {{Dhcp4CreateChild, Dhcp4DestroyChild}, this};
  Check(B->InstallProtocolInterface(&Handle_, &gEfiManagedNetworkServiceBindingProtocolGuid, EFI_NATIVE_INTERFACE,
                                    &Tables_->Mnp),
        "MNP service binding install");
  Check(B->InstallProtocolInterface(&Handle_, &gEfiIp4ServiceBindingProtocolGuid, EFI_NATIVE_INTERFACE, &Tables_->Ip4),
        "IPv4 service binding install");
  Check(B->InstallProtocolInterface(&Handle_, &gEfiDhcp4ServiceBindingProtocolGuid, EFI_NATIVE_INTERFACE,
                                    &Tables_->Dhcp4),
        "DHCPv4 service binding install");
  // The destructor tests the same two settings to decide what to uninstall, so they must not
  // change after this point.
  if (Config_.Config2) {
    Tables_->Config2 = {{Config2SetData, Config2GetData, Config2RegisterNotify, Config2RegisterNotify}, this};
    Check(B->InstallProtocolInterface(&Handle_, &gEfiIp4Config2ProtocolGuid, EFI_NATIVE_INTERFACE, &Tables_->Config2),
          "IPv4 Config2 install");
  }
  if (Config_.OlderConfig) {
    Tables_->Older = {{OlderStart, OlderStop, OlderGetData}, this};
    Check(B->InstallProtocolInterface(&Handle_, &gEfiIp4ConfigProtocolGuid, EFI_NATIVE_INTERFACE, &Tables_->Older),
          "IPv4 Config install");
  }
  return EFI_SUCCESS;
}

//
// The firmware's network stack as a driver: it starts on an emulated NIC's
// Network Interface Identifier handle when that handle is connected.
//
namespace {

struct StackDriver {
  EFI_DRIVER_BINDING_PROTOCOL Binding;  // first
  Network *Net;
};

// Matches by handle among this network's NICs; nullptr marks a controller that is not one of them.
Nic *NicOf(Network *Net, EFI_HANDLE Controller) {
  for (const auto &N : Net->Nics()) {
    if (N->Handle() == Controller) return N.get();
  }
  return nullptr;
}

// Declines a NIC whose services are present, so connecting the handle again does not offer a
// second start.
EFI_STATUS EFIAPI StackSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL *) {
  Nic *N = NicOf(reinterpret_cast<StackDriver *>(This)->Net, Controller);
  return (N != nullptr && !N->ServicesInstalled()) ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI StackStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL *) {
  Nic *N = NicOf(reinterpret_cast<StackDriver *>(This)->Net, Controller);
  return N == nullptr ? EFI_UNSUPPORTED : N->InstallServices();
}

// The services cannot be taken off through the driver; they stay until the NIC is destroyed.
EFI_STATUS EFIAPI StackStop(EFI_DRIVER_BINDING_PROTOCOL *, EFI_HANDLE, UINTN, EFI_HANDLE *) { return EFI_UNSUPPORTED; }

}  // namespace

// A second call returns at once, so there is one binding per network. The shared_ptr<void> carries
// its own deleter because StackDriver is known only in this source file, and a plain void pointer
// could not be deleted correctly.
void Network::InstallStackDriver() {
  if (StackDriver_) return;
  auto *D = new StackDriver{{StackSupported, StackStart, StackStop, 0x10, nullptr, nullptr}, this};
  StackDriver_ = std::shared_ptr<void>(D, [](void *P) { delete static_cast<StackDriver *>(P); });
  Check(Bs()->InstallProtocolInterface(&StackDriverHandle_, &gEfiDriverBindingProtocolGuid, EFI_NATIVE_INTERFACE,
                                       &D->Binding),
        "network stack driver binding install");
  // The handle is created by the install, so these two fields can be filled in only now.
  D->Binding.ImageHandle = StackDriverHandle_;
  D->Binding.DriverBindingHandle = StackDriverHandle_;
}

//
// A NIC that goes away takes its protocols with it: the children's tables
// (on the handles CreateChild made), the service bindings and
// configuration tables, the device path and NII on the NIC's handle all
// leave the handle database before their memory is freed, so nothing can
// find them afterwards.  Children's tokens still queued are dropped without
// being signalled (their owners may be gone too).  Should the handle
// database refuse an uninstall (EFI_ACCESS_DENIED: an opener that cannot
// be stopped), the tables stay allocated rather than freed under that
// opener; a table the database no longer holds (a reset emulator) is freed.
//
Nic::~Nic() {
  Seg_.Detach(this);
  EFI_BOOT_SERVICES *B = Bs();
  bool Kept = false;
  auto Drop = [B, &Kept](EFI_HANDLE Handle, EFI_GUID *Guid, VOID *Interface) {
    if (Handle != nullptr && B->UninstallProtocolInterface(Handle, Guid, Interface) == EFI_ACCESS_DENIED) Kept = true;
  };
  for (auto &C : Ip4Children) {
    Drop(C->Handle, &gEfiIp4ProtocolGuid, &C->Proto);
    C->RxTokens.clear();
    C->TxPending.clear();
  }
  for (auto &C : MnpChildren) Drop(C->Handle, &gEfiManagedNetworkProtocolGuid, &C->Proto);
  for (auto &C : Dhcp4Children) {
    Drop(C->Handle, &gEfiDhcp4ProtocolGuid, &C->Proto);
    // Done for every child while it still exists, as the exchange and the OnBound callback live
    // inside it.
    ForgetExchange(&C->Exchange);
  }
  ForgetExchange(&StackDhcp_);
  // With StackOnConnect set and the handle never connected, the services were not installed and
  // there is nothing to remove.
  if (ServicesInstalled_) {
    Drop(Handle_, &gEfiManagedNetworkServiceBindingProtocolGuid, &Tables_->Mnp);
    Drop(Handle_, &gEfiIp4ServiceBindingProtocolGuid, &Tables_->Ip4);
    Drop(Handle_, &gEfiDhcp4ServiceBindingProtocolGuid, &Tables_->Dhcp4);
    if (Config_.Config2) Drop(Handle_, &gEfiIp4Config2ProtocolGuid, &Tables_->Config2);
    if (Config_.OlderConfig) Drop(Handle_, &gEfiIp4ConfigProtocolGuid, &Tables_->Older);
  }
  if (Config_.DevicePath) Drop(Handle_, &gEfiDevicePathProtocolGuid, DevicePath_.data());
  Drop(Handle_, &kNii31Guid, NiiBlock_.data());
  PendingTx_.clear();
  // One refusal keeps everything, not just the refused table. Moving a vector into a new one hands
  // over its buffer, so the data addresses held by the database stay valid.
  if (Kept) {
    // Still reachable through the handle database: left allocated.
    for (auto &C : Ip4Children) (void)C.release();
    for (auto &C : MnpChildren) (void)C.release();
    for (auto &C : Dhcp4Children) (void)C.release();
    (void)Tables_.release();
    (void)new Bytes(std::move(DevicePath_));
    (void)new std::vector<uint8_t>(std::move(NiiBlock_));
  }
}

}  // namespace EmuNet
