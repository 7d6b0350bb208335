// Firmware side of the emulated Intel chip: the alive notification, answers
// to host commands as scripted, transmit responses for frames.
#include <IntelWifi/IwlChip.h>

#include <Uefi.h>
#include <IndustryStandard/IwlPcie.h>
#include <Protocol/IwlOpMode.h>

namespace fwemu {

void IwlChipFirmware::Reset ()
{
  // Scripts and records are the test's: they survive a chip reset.
}

void IwlChipFirmware::Alive ()
{
  Chip.CountAlive ();
  Chip.Control.RaiseInterrupt (IWL_INT_ALIVE);
  std::vector<uint8_t>  Payload (16, 0);
  Payload[0] = 0xCA;      // status "ok"
  Payload[1] = 0xFE;
  Chip.QueuePacket (0x01, 0, IWL_RX_PACKET_NOT_AN_ANSWER_BIT, Payload);
}

void IwlChipFirmware::Command (uint8_t Id, uint16_t Sequence, const std::vector<uint8_t> &Payload)
{
  Commands.push_back ({ Id, Sequence, Payload });
  if (Chip.Loader.Booted.empty ()) {
    return;     // no firmware runs: nobody answers
  }
  Script  What = Scripts.count (Id) ? Scripts[Id] : Script {};
  switch (What.Kind) {
    case Answer::Ok:
      Chip.QueuePacket (Id, 0, Sequence, What.Payload);
      break;
    case Answer::Late:
      Chip.Later (What.DelayNs, [this, Id, Sequence, What] { Chip.QueuePacket (Id, 0, Sequence, What.Payload); });
      break;
    case Answer::Never:
      break;
    case Answer::HardwareError:
      Chip.RaiseHardwareError ();
      break;
  }
}

void IwlChipFirmware::Frame (uint32_t Queue, uint32_t Index, const std::vector<uint8_t> &Bytes)
{
  Frames.push_back (Bytes);
  if (Chip.Loader.Booted.empty ()) {
    return;
  }
  // Transmit response: one frame, status 1 (sent), the next sequence to reclaim up to.
  std::vector<uint8_t>  Response (44, 0);
  Response[0]  = 1;
  Response[36] = 1;
  uint16_t  Next = static_cast<uint16_t>((Index + 1) & 0xFF);
  Response[40] = static_cast<uint8_t>(Next);
  Response[41] = static_cast<uint8_t>(Next >> 8);
  Chip.QueuePacket (0x1C, 0, static_cast<uint16_t>((Queue << 8) | Index), Response);
}

}  // namespace fwemu
