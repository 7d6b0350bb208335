// The firmware's network stack over a software UNDI (see EmuNet/UndiStack.h).
#include "EmuNet/UndiStack.h"

#include <algorithm>
#include <cstring>

#include <Protocol/NetworkInterfaceIdentifier.h>

#include "UndiCaller.h"

namespace EmuNet {

namespace {

// Binds to controllers that carry an UNDI interface and runs an emulated NIC on top as their
// network stack. Start opens the interface identifier protocol, brings the UNDI up and puts the
// NIC on a private segment whose other port is an UndiPort. From then on a periodic timer drives
// Poll, which updates the link, hands queued frames to the UNDI and puts received ones on the
// segment. Bound_ owns the state of each controller, so Stop has to silence the timer before it
// erases an entry.
constexpr size_t kMaxFrame = 1600;
// Frames taken from one interface in one poll at most (the rest wait for
// the next poll, as a stack with a bounded receive budget leaves them).
constexpr unsigned kReceiveBudget = 64;
// Upper bound on InFlight. With 32 frames held by the UNDI, Poll leaves the rest queued until
// GET_STATUS hands buffers back.
constexpr size_t kTxRingSlots = 32;

}  // namespace

// The binding callbacks receive just the protocol pointer, and Of casts it back to this struct to
// reach Self. That holds only while Protocol sits at offset zero.
struct UndiStack::Binding {
  EFI_DRIVER_BINDING_PROTOCOL Protocol;  // first
  UndiStack *Self;
};

// The interface's side of the emulated segment its stack sends on: every
// frame the stack puts there goes to the UNDI, every frame the UNDI
// receives is put there.
class UndiPort : public Port {
 public:
  UndiPort(Mac Address) : Address_(Address) {}
  Mac Address() const override { return Address_; }
  bool Promiscuous() const override { return true; }
  // Queues the frame and returns; the UNDI sees it when Poll next drains the queue.
  void ReceiveFrame(const Bytes &Frame) override { Outgoing.push_back(Frame); }
  std::deque<Bytes> Outgoing;

 private:
  Mac Address_;
};

// State of one bound controller. The timer's context points at it, so it must stay at one heap
// address until the event is closed. Stack is a plain pointer to a NIC made by AddNic and is taken
// down with RemoveNic, not deleted here.
struct UndiStack::Interface {
  UndiStack *Owner = nullptr;
  EFI_HANDLE Controller = nullptr;
  std::unique_ptr<fwemu::UndiCaller> Undi;
  std::unique_ptr<Segment> Wire;
  std::unique_ptr<UndiPort> Bridge;
  Nic *Stack = nullptr;
  EFI_EVENT PollEvent = nullptr;
  // Transmit buffers the UNDI holds, by address.
  std::map<uint64_t, Bytes> InFlight;
};

namespace {

UndiStack *Of(EFI_DRIVER_BINDING_PROTOCOL *This) { return reinterpret_cast<UndiStack::Binding *>(This)->Self; }

EFI_STATUS EFIAPI BindingSupported(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller,
                                   EFI_DEVICE_PATH_PROTOCOL *) {
  return Of(This)->Supported(Controller);
}

EFI_STATUS EFIAPI BindingStart(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, EFI_DEVICE_PATH_PROTOCOL *) {
  return Of(This)->Start(Controller);
}

EFI_STATUS EFIAPI BindingStop(EFI_DRIVER_BINDING_PROTOCOL *This, EFI_HANDLE Controller, UINTN, EFI_HANDLE *) {
  return Of(This)->Stop(Controller);
}

VOID EFIAPI OnPoll(EFI_EVENT, VOID *Context) {
  auto *If = static_cast<UndiStack::Interface *>(Context);
  If->Owner->Poll(*If);
}

}  // namespace

UndiStack::UndiStack(Network &Net) : Net_(Net), Bs_(Net.Bs()), Binding_(std::make_unique<Binding>()) {
  std::memset(&Binding_->Protocol, 0, sizeof(Binding_->Protocol));
  Binding_->Protocol.Supported = BindingSupported;
  Binding_->Protocol.Start = BindingStart;
  Binding_->Protocol.Stop = BindingStop;
  Binding_->Protocol.Version = 0x10;
  Binding_->Self = this;
}

UndiStack::~UndiStack() {
  while (!Bound_.empty()) {
    // Copied out because Stop erases the map entry that holds the key. The erase after it then
    // finds nothing to remove.
    EFI_HANDLE Controller = Bound_.begin()->first;
    Stop(Controller);
    Bound_.erase(Controller);
  }
  // EFI_ACCESS_DENIED means the table is still in the handle database, so it is left allocated
  // rather than freed under its users.
  if (Handle_ != nullptr &&
      Bs_->UninstallProtocolInterface(Handle_, &gEfiDriverBindingProtocolGuid, &Binding_->Protocol) == EFI_ACCESS_DENIED) {
    (void)Binding_.release();
  }
}

EFI_STATUS UndiStack::Install() {
  EFI_STATUS Status =
      Bs_->InstallProtocolInterface(&Handle_, &gEfiDriverBindingProtocolGuid, EFI_NATIVE_INTERFACE, &Binding_->Protocol);
  // The handle is known only after the install has filled Handle_, which is why the constructor
  // leaves both fields zero.
  Binding_->Protocol.ImageHandle = Handle_;
  Binding_->Protocol.DriverBindingHandle = Handle_;
  return Status;
}

Nic *UndiStack::StackOn(EFI_HANDLE Controller) const {
  auto Found = Bound_.find(Controller);
  return Found == Bound_.end() ? nullptr : Found->second->Stack;
}

// Gives the entry the map puts first, which need not be the interface that was started first. Null
// when nothing is bound.
Nic *UndiStack::First() const { return Bound_.empty() ? nullptr : Bound_.begin()->second->Stack; }

EFI_STATUS UndiStack::Supported(EFI_HANDLE Controller) {
  EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL *Nii = nullptr;
  // Opening BY_DRIVER makes the probe fail on a controller that a driver already holds, this one
  // included, so a bound interface is not offered to Start twice.
  EFI_STATUS Status = Bs_->OpenProtocol(Controller, &gEfiNetworkInterfaceIdentifierProtocolGuid_31, (VOID **)&Nii,
                                        Handle_, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) return Status;
  bool Undi = (std::memcmp(Nii->StringId, "UNDI", 4) == 0) && (Nii->Id != 0) &&
              (Nii->Type == EfiNetworkInterfaceUndi);
  // Closed whatever the verdict, since Start opens the protocol BY_DRIVER again and would be
  // refused while this open stands.
  Bs_->CloseProtocol(Controller, &gEfiNetworkInterfaceIdentifierProtocolGuid_31, Handle_, Controller);
  return Undi ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS UndiStack::Start(EFI_HANDLE Controller) {
  EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL *Nii = nullptr;
  EFI_STATUS Status = Bs_->OpenProtocol(Controller, &gEfiNetworkInterfaceIdentifierProtocolGuid_31, (VOID **)&Nii,
                                        Handle_, Controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
  if (EFI_ERROR(Status)) return Status;

  auto If = std::make_unique<Interface>();
  If->Owner = this;
  If->Controller = Controller;
  If->Undi = std::make_unique<fwemu::UndiCaller>(Nii);
  // Returns true on failure and records the operation with its status code, for example
  // "INITIALIZE=" followed by the number.
  auto Failed = [this](const char *Op, const PXE_CDB &Cdb) {
    if (Cdb.StatCode == PXE_STATCODE_SUCCESS) return false;
    Failures.push_back(std::string(Op) + "=" + std::to_string(Cdb.StatCode));
    return true;
  };
  PXE_DB_GET_INIT_INFO Info;
  std::memset(&Info, 0, sizeof(Info));
  PXE_DB_STATION_ADDRESS Station;
  std::memset(&Station, 0, sizeof(Station));
  // The order matters: INITIALIZE needs the memory size GET_INIT_INFO reports, and the later
  // commands need an initialized UNDI. The || chain stops at the first failure, so no further
  // command is issued and one entry lands in Failures.
  bool Down = Failed("START", If->Undi->Start()) ||
              Failed("GET_INIT_INFO", If->Undi->Issue(PXE_OPCODE_GET_INIT_INFO, 0, nullptr, 0, &Info, sizeof(Info))) ||
              Failed("INITIALIZE", If->Undi->Initialize(Info.MemoryRequired)) ||
              Failed("STATION_ADDRESS", If->Undi->Issue(PXE_OPCODE_STATION_ADDRESS, 0, nullptr, 0, &Station,
                                                        sizeof(Station))) ||
              Failed("RECEIVE_FILTERS",
                     If->Undi->Issue(PXE_OPCODE_RECEIVE_FILTERS, PXE_OPFLAGS_RECEIVE_FILTER_ENABLE |
                                                                     PXE_OPFLAGS_RECEIVE_FILTER_UNICAST |
                                                                     PXE_OPFLAGS_RECEIVE_FILTER_BROADCAST));
  if (Down) {
    If->Undi->Stop();
    // Gives the BY_DRIVER open back, so the controller can be tried again. Nothing has been added
    // to Bound_ or Starts at this point.
    Bs_->CloseProtocol(Controller, &gEfiNetworkInterfaceIdentifierProtocolGuid_31, Handle_, Controller);
    return EFI_DEVICE_ERROR;
  }

  NicConfig Config;
  // The NIC takes the station address the UNDI reported, so frames addressed to the hardware are
  // also addressed to the emulated stack.
  std::copy(Station.StationAddr, Station.StationAddr + 6, Config.Address.begin());
  Config.PciDevice = 0x1C;
  Config.PciFunction = 0;
  // The NIC begins without a link; the first Poll sets the state the UNDI really reports.
  Config.MediaPresent = false;
  If->Wire = std::make_unique<Segment>(Net_.Sched());
  If->Bridge = std::make_unique<UndiPort>(Config.Address);
  If->Wire->Attach(If->Bridge.get());
  If->Stack = &Net_.AddNic(*If->Wire, Config);

  Status = Bs_->CreateEvent(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OnPoll, If.get(), &If->PollEvent);
  // SetTimer counts in units of 100 ns. Adding 99 rounds up, so a period of 250 ns becomes 3 units
  // and a short period does not become 0.
  if (!EFI_ERROR(Status)) Status = Bs_->SetTimer(If->PollEvent, TimerPeriodic, (PollPeriodNs + 99) / 100);
  Starts++;
  // Taken before the move empties If. The object itself does not move, so this pointer and the
  // event's context stay valid.
  Interface *Raw = If.get();
  Bound_[Controller] = std::move(If);
  // Polls at once, so the link state is known when Start returns instead of one timer period
  // later.
  Poll(*Raw);
  return Status;
}

EFI_STATUS UndiStack::Stop(EFI_HANDLE Controller) {
  auto Found = Bound_.find(Controller);
  if (Found == Bound_.end()) return EFI_NOT_STARTED;
  Interface &If = *Found->second;
  // Closed first: a later OnPoll would reach a null Stack or a freed Interface.
  if (If.PollEvent != nullptr) Bs_->CloseEvent(If.PollEvent);
  If.PollEvent = nullptr;
  Net_.RemoveNic(If.Stack);
  If.Stack = nullptr;
  // The UNDI is shut down while InFlight still exists, because it may hold the addresses of those
  // buffers until then.
  If.Undi->Shutdown();
  If.Undi->Stop();
  // Bridge is declared after Wire and so is destroyed before it; detaching keeps the segment from
  // holding a pointer to a dead port.
  If.Wire->Detach(If.Bridge.get());
  Stops++;
  Bound_.erase(Found);
  return Bs_->CloseProtocol(Controller, &gEfiNetworkInterfaceIdentifierProtocolGuid_31, Handle_, Controller);
}

void UndiStack::Poll(Interface &If) {
  // The link, and the transmit buffers the UNDI is done with.
  struct {
    PXE_DB_GET_STATUS Db;
  } Status;
  // Cleared because a zero address ends the list of finished buffers in the loop below.
  std::memset(&Status, 0, sizeof(Status));
  PXE_CDB Cdb = If.Undi->Issue(PXE_OPCODE_GET_STATUS,
                               PXE_OPFLAGS_GET_TRANSMITTED_BUFFERS | PXE_OPFLAGS_GET_MEDIA_STATUS, nullptr, 0,
                               &Status.Db, sizeof(Status.Db));
  // A failed GET_STATUS counts as no link and releases no buffers.
  bool Link = false;
  if (Cdb.StatCode == PXE_STATCODE_SUCCESS) {
    Link = (Cdb.StatFlags & PXE_STATFLAGS_GET_STATUS_NO_MEDIA) == 0;
    // The length of the TxBuffer array, worked out from the structure: the bytes from TxBuffer to
    // its end, divided by 8. It bounds the loop when no zero entry ends the list.
    size_t Slots = (sizeof(Status.Db) - OFFSET_OF(PXE_DB_GET_STATUS, TxBuffer)) / sizeof(UINT64);
    for (size_t Index = 0; Index < Slots && Status.Db.TxBuffer[Index] != 0; Index++) {
      If.InFlight.erase(Status.Db.TxBuffer[Index]);
    }
  }
  If.Stack->SetMediaPresent(Link);

  // What the stack sent since the last poll.  Without a link the frames
  // are lost, as on a wire without carrier.
  while (!If.Bridge->Outgoing.empty()) {
    // Two cases leave the loop here. Without a link the queue is emptied; with a full ring the
    // frames stay queued, in order, for a later poll.
    if (!Link || If.InFlight.size() >= kTxRingSlots) {
      if (!Link) If.Bridge->Outgoing.clear();
      break;
    }
    Bytes Frame = std::move(If.Bridge->Outgoing.front());
    If.Bridge->Outgoing.pop_front();
    PXE_CPB_TRANSMIT Cpb;
    std::memset(&Cpb, 0, sizeof(Cpb));
    Cpb.FrameAddr = (UINT64)(uintptr_t)Frame.data();
    Cpb.DataLen = (UINT32)Frame.size();
    // The address is both what the UNDI is given and the key it reports back. Moving the frame
    // into InFlight must leave its data where it is, and the entry keeps it alive until GET_STATUS
    // lists it.
    uint64_t Address = Cpb.FrameAddr;
    If.InFlight[Address] = std::move(Frame);
    PXE_CDB Tx = If.Undi->Issue(PXE_OPCODE_TRANSMIT, PXE_OPFLAGS_TRANSMIT_WHOLE, &Cpb, sizeof(Cpb));
    if (Tx.StatCode != PXE_STATCODE_SUCCESS) {
      // A refused frame is dropped, not queued again, and the loop goes on with the next one.
      If.InFlight.erase(Address);
      Failures.push_back("TRANSMIT=" + std::to_string(Tx.StatCode));
      continue;
    }
    FramesOut++;
  }

  // What the interface received.
  for (unsigned Count = 0; Count < kReceiveBudget; Count++) {
    uint8_t Buffer[kMaxFrame];
    PXE_CPB_RECEIVE Cpb;
    PXE_DB_RECEIVE Db;
    std::memset(&Cpb, 0, sizeof(Cpb));
    std::memset(&Db, 0, sizeof(Db));
    Cpb.BufferAddr = (UINT64)(uintptr_t)Buffer;
    Cpb.BufferLen = sizeof(Buffer);
    PXE_CDB Rx = If.Undi->Issue(PXE_OPCODE_RECEIVE, 0, &Cpb, sizeof(Cpb), &Db, sizeof(Db));
    // Any status but success ends the round, including the one for an empty receive queue.
    if (Rx.StatCode != PXE_STATCODE_SUCCESS) break;
    // The reported length may exceed the buffer: 2000 is cut to 1600, so the copy below stays
    // inside it.
    size_t Length = std::min<size_t>(Db.FrameLen, sizeof(Buffer));
    // Shorter than an Ethernet header (6 + 6 + 2 bytes). The frame is skipped and not counted in
    // FramesIn, but uses up one unit of the budget.
    if (Length < 14) continue;
    FramesIn++;
    If.Wire->Send(If.Bridge.get(), Bytes(Buffer, Buffer + Length));
  }
}

}  // namespace EmuNet
