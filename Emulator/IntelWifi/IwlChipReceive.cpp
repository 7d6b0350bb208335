// Receive block of the emulated Intel chip: fills the receive buffers the
// host posted, up to the write pointer it told, with packets at 64-byte
// steps and the end mark, and counts closed buffers in the status page.
#include <IntelWifi/IwlChip.h>

#include <Uefi.h>
#include <IndustryStandard/IwlPcie.h>
#include <Protocol/IwlOpMode.h>

#include <cstring>

namespace fwemu {

void IwlChipReceive::Reset ()
{
  Config = RingBase = StatusBase = WritePointer = NextBuffer = ClosedCount = 0;
  Pending.clear ();
  RawPages.clear ();
}

uint32_t IwlChipReceive::Read (uint32_t Offset)
{
  switch (Offset) {
    case IWL_FH_RX_CONFIG:        return Config;
    case IWL_FH_RX_RING_BASE:     return RingBase;
    case IWL_FH_RX_STATUS_BASE:   return StatusBase;
    case IWL_FH_RX_WRITE_POINTER: return WritePointer;
    case IWL_FH_RX_STATUS:        return ((Config & BIT31) == 0) ? IWL_RX_STATUS_IDLE : 0;
    default:                      return 0;
  }
}

void IwlChipReceive::Write (uint32_t Offset, uint32_t Value)
{
  switch (Offset) {
    case IWL_FH_RX_CONFIG:
      Config = Value;
      break;
    case IWL_FH_RX_RING_BASE:
      RingBase    = Value;
      NextBuffer  = 0;
      ClosedCount = 0;
      break;
    case IWL_FH_RX_STATUS_BASE:
      StatusBase = Value;
      break;
    case IWL_FH_RX_WRITE_POINTER:
      if ((Value & 7) != 0) {
        Chip.Violation ("receive write pointer not a multiple of 8");
      }
      WritePointer = Value & 0xFF;
      break;
    default:
      return;
  }
  if (!Pending.empty () || !RawPages.empty ()) {
    Chip.Later (Chip.DoorbellLatencyNs, [this] { Deliver (); });
  }
}

void IwlChipReceive::Deliver ()
{
  if ((Config & BIT31) == 0) {
    return;
  }
  while (!Pending.empty () || !RawPages.empty ()) {
    if (NextBuffer == WritePointer) {
      HeldPasses++;       // no free buffer: hold until the host posts more
      return;
    }
    uint32_t  Descriptor = 0;
    if (!Chip.DmaRead ((static_cast<uint64_t>(RingBase) << 8) + NextBuffer * 4, &Descriptor, 4)) {
      return;
    }
    uint64_t              Page = static_cast<uint64_t>(Descriptor) << 8;
    std::vector<uint8_t>  Bytes;
    if (!RawPages.empty ()) {
      Bytes = RawPages.front ();
      RawPages.pop_front ();
    } else {
      size_t  Offset = 0;
      // Packets are packed while they fit, MPDUs too (a host that keeps
      // the page of one MPDU must still take the later ones); a test may
      // ask for one MPDU per page.
      bool  HasMpdu = false;
      while (!Pending.empty () && (Offset + Pending.front ().size () <= 4096)) {
        bool  Mpdu = Pending.front ()[4] == IWL_NOTIF_RX_MPDU;
        if (Mpdu && HasMpdu && !Chip.PackMpdus) {
          break;
        }
        HasMpdu = HasMpdu || Mpdu;
        Bytes.resize (Offset);
        Bytes.insert (Bytes.end (), Pending.front ().begin (), Pending.front ().end ());
        Offset = (Bytes.size () + 63) & ~static_cast<size_t>(63);
        Pending.pop_front ();
      }
      if (Offset + 4 <= 4096) {
        uint32_t  End = IWL_RX_PACKET_END_OF_PAGE;
        Bytes.resize (Offset + 4);
        std::memcpy (Bytes.data () + Offset, &End, 4);
      }
    }
    if (!Chip.DmaWrite (Page, Bytes.data (), Bytes.size ())) {
      return;
    }
    NextBuffer  = (NextBuffer + 1) & 0xFF;
    ClosedCount = (ClosedCount + 1) & 0xFFF;
    uint16_t  Closed = static_cast<uint16_t>(ClosedCount);
    if (!Chip.DmaWrite (static_cast<uint64_t>(StatusBase) << 4, &Closed, 2)) {
      return;
    }
    PagesFilled++;
    Chip.Control.RaiseInterrupt (IWL_INT_FH_RX);
  }
}

}  // namespace fwemu
