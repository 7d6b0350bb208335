// The emulated Intel Wi-Fi chip: BAR 0 decode to the blocks, work the
// blocks schedule in virtual time, and the DMA port.
#include <IntelWifi/IwlChip.h>

#include <Uefi.h>
#include <IndustryStandard/IwlPcie.h>
#include <Protocol/IwlOpMode.h>

namespace fwemu {

// The firmware images are built once here and Reset does not rebuild them, so they last as long as
// the chip object. Reset runs before the chip joins the clock, so the clock first meets it with no
// work queued.
IwlChip::IwlChip ()
{
  Images = BuildIwl8265Firmware ().Images;
  Reset ();
  fw::VirtualClock::Instance ().AddListener (this);
}

IwlChip::~IwlChip ()
{
  // The clock was given a bare pointer to this object, so it has to be taken back before the
  // members go away.
  fw::VirtualClock::Instance ().RemoveListener (this);
}

void IwlChip::Reset ()
{
  // Queued work captures this and acts on the blocks, so it is dropped before they reset;
  // otherwise a delivery scheduled earlier would run against the fresh state.
  mWork.clear ();
  Control.Reset ();
  Periphery.Reset ();
  Loader.Reset ();
  Scheduler.Reset ();
  Receive.Reset ();
  Firmware.Reset ();
  Radio.Reset ();
}

uint64_t IwlChip::Now () const
{
  return fw::VirtualClock::Instance ().NowNs ();
}

uint32_t IwlChip::Read32 (uint32_t Offset)
{
  if (Offset < IWL_CSR_CLOCKED_BASE) {
    return Control.Read (Offset);
  }
  // Registers below the clocked base answer regardless of the clock. From there up, an access
  // without a ready clock or outside reach gets a fixed value and no other block sees it.
  if (!Control.ClockReady () || !Control.Reachable (Offset)) {
    return IWL_CSR_UNCLOCKED_VALUE;
  }
  if (Offset < IWL_CSR_TX_WRITE_POINTER) {
    return Periphery.Read (Offset);
  }
  // The loader and receive registers are picked out one by one, and whatever is not listed falls
  // to the scheduler. Write32 repeats these lists; a register added to only one of them would be
  // written in one block and read from another.
  switch (Offset) {
    case IWL_FH_SERVICE_HOST_LOW: case IWL_FH_SERVICE_LENGTH: case IWL_FH_SERVICE_DEVICE_ADDR:
    case IWL_FH_SERVICE_CONFIG: case IWL_FH_SERVICE_BUFFER_STATUS: case IWL_CSR_LOAD_STATUS:
      return Loader.Read (Offset);
    case IWL_FH_RX_STATUS_BASE: case IWL_FH_RX_RING_BASE: case IWL_FH_RX_WRITE_POINTER: case IWL_FH_RX_RING_SIZE_REG:
    case IWL_FH_RX_CONFIG: case IWL_FH_RX_RB_WPTR_REG: case IWL_FH_RX_RB_RPTR_REG: case IWL_FH_RX_STATUS:
      return Receive.Read (Offset);
    default:
      return Scheduler.Read (Offset);
  }
}

void IwlChip::Write32 (uint32_t Offset, uint32_t Value)
{
  if (Offset < IWL_CSR_CLOCKED_BASE) {
    Control.Write (Offset, Value);
    return;
  }
  if (!Control.ClockReady () || !Control.Reachable (Offset)) {
    return;      // lost
  }
  if (Offset < IWL_CSR_TX_WRITE_POINTER) {
    Periphery.Write (Offset, Value);
    return;
  }
  switch (Offset) {
    case IWL_FH_SERVICE_HOST_LOW: case IWL_FH_SERVICE_LENGTH: case IWL_FH_SERVICE_DEVICE_ADDR:
    case IWL_FH_SERVICE_CONFIG: case IWL_FH_SERVICE_BUFFER_STATUS: case IWL_CSR_LOAD_STATUS:
      Loader.Write (Offset, Value);
      return;
    case IWL_FH_RX_STATUS_BASE: case IWL_FH_RX_RING_BASE: case IWL_FH_RX_WRITE_POINTER: case IWL_FH_RX_RING_SIZE_REG:
    case IWL_FH_RX_CONFIG: case IWL_FH_RX_RB_WPTR_REG: case IWL_FH_RX_RB_RPTR_REG: case IWL_FH_RX_STATUS:
      Receive.Write (Offset, Value);
      return;
    default:
      Scheduler.Write (Offset, Value);
      return;
  }
}

void IwlChip::Write8 (uint32_t Offset, uint8_t Value)
{
  // A byte write becomes a 32-bit read and a 32-bit write of the same register. For offset 0xA1
  // and value 0x5C, Aligned is 0xA0 and Shift is 8, so bits 8-15 become 0x5C and the other three
  // bytes are written back as read.
  uint32_t  Aligned = Offset & ~3u;
  uint32_t  Shift   = (Offset & 3u) * 8;
  uint32_t  Old     = Read32 (Aligned);
  Write32 (Aligned, (Old & ~(0xFFu << Shift)) | (static_cast<uint32_t>(Value) << Shift));
}

uint64_t IwlChip::Read (uint64_t Offset, unsigned Width)
{
  uint32_t  Value = Read32 (static_cast<uint32_t>(Offset) & ~3u);
  if (Width >= 4) {
    return Value;
  }
  Value >>= (Offset & 3) * 8;
  return (Width == 1) ? (Value & 0xFF) : (Value & 0xFFFF);
}

void IwlChip::Write (uint64_t Offset, unsigned Width, uint64_t Value)
{
  if (Width == 1) {
    Write8 (static_cast<uint32_t>(Offset), static_cast<uint8_t>(Value));
  } else {
    Write32 (static_cast<uint32_t>(Offset), static_cast<uint32_t>(Value));
  }
}

void IwlChip::SetRadioSwitch (bool On)
{
  // Only a change of position raises the interrupt, in either direction, and the new state is
  // stored first so that it is already visible when the interrupt is raised.
  if (Control.RadioOn != On) {
    Control.RadioOn = On;
    Control.RaiseInterrupt (IWL_INT_RF_KILL);
  }
}

void IwlChip::RaiseHardwareError ()
{
  Control.RaiseInterrupt (IWL_INT_HW_ERROR);
}

void IwlChip::InjectNotification (uint8_t Id, const std::vector<uint8_t> &Payload)
{
  QueuePacket (Id, 0, IWL_RX_PACKET_NOT_AN_ANSWER_BIT, Payload);
}

void IwlChip::InjectRawPage (const std::vector<uint8_t> &Page)
{
  Receive.RawPages.push_back (Page);
  Later (DoorbellLatencyNs, [this] { Receive.Deliver (); });
}

void IwlChip::QueuePacket (uint8_t Id, uint8_t Flags, uint16_t Sequence, const std::vector<uint8_t> &Payload)
{
  std::vector<uint8_t>  Packet (8 + Payload.size ());
  // The length leaves out the first 4 header bytes but counts the other 4. A 300-byte payload
  // gives a 308-byte packet with length 304 (0x130), stored low byte first as 0x30, 0x01.
  uint32_t              Length = static_cast<uint32_t>(4 + Payload.size ());
  Packet[0] = static_cast<uint8_t>(Length);
  Packet[1] = static_cast<uint8_t>(Length >> 8);
  Packet[4] = Id;
  Packet[5] = Flags;
  Packet[6] = static_cast<uint8_t>(Sequence);
  Packet[7] = static_cast<uint8_t>(Sequence >> 8);
  std::copy (Payload.begin (), Payload.end (), Packet.begin () + 8);
  Receive.Pending.push_back (std::move (Packet));
  // Delivery is queued even for a short delay, so it never runs inside the call that queued the
  // packet.
  Later (DoorbellLatencyNs, [this] { Receive.Deliver (); });
}

bool IwlChip::Idle () const
{
  return mWork.empty () && Receive.Pending.empty () && ((Receive.Config & BIT31) == 0);
}

void IwlChip::Later (uint64_t DelayNs, std::function<void ()> Work)
{
  mWork.emplace (Now () + DelayNs, std::move (Work));
}

uint64_t IwlChip::NextDueNs ()
{
  // The largest value stands for nothing scheduled.
  return mWork.empty () ? UINT64_MAX : mWork.begin ()->first;
}

void IwlChip::RunDue (uint64_t NowNs)
{
  while (!mWork.empty () && (mWork.begin ()->first <= NowNs)) {
    // The work is moved out and erased before it runs, because it may call Later or Reset and
    // change the queue. The loop then looks at the front again, so newly added work that is
    // already due runs in the same pass.
    auto  Work = std::move (mWork.begin ()->second);
    mWork.erase (mWork.begin ());
    Work ();
  }
}

bool IwlChip::DmaRead (uint64_t BusAddress, void *Buffer, size_t Size)
{
  // A missing DMA port counts as a refusal: it is recorded and the caller gets false.
  if ((Dma == nullptr) || !Dma->DmaRead (BusAddress, Buffer, Size)) {
    Violation ("DMA read refused at bus address " + std::to_string (BusAddress));
    return false;
  }
  return true;
}

bool IwlChip::DmaWrite (uint64_t BusAddress, const void *Buffer, size_t Size)
{
  if ((Dma == nullptr) || !Dma->DmaWrite (BusAddress, Buffer, Size)) {
    Violation ("DMA write refused at bus address " + std::to_string (BusAddress));
    return false;
  }
  return true;
}

void IwlChip::Violation (const std::string &What)
{
  mViolations.push_back (What);
}

}  // namespace fwemu
