/** @file
  Fuzz target of the memory code's SPD decoding (i686, as the module runs):
  the images a DIMM's EEPROM or the board hands over, through task 0xDD20
  (every slot's decoders, the population, the profile timings and the
  board checks) on a host call table.

  Input: byte 0 picks what the rest is (bit 0); byte 1 the slots' states,
  two bits a slot (0 use, 1 present but not used, else absent); byte 2 the
  policy: bits 0-1 the memory profile, bit 2 single rank, bit 3 DDR4 only,
  bit 4 half ratio, bits 5-6 the processor family.
    mode 0  the rest is the four slots' images, 512 bytes each (short
            input: zeros after it);
    mode 1  byte 3 picks a catalogue module per slot (two bits a slot:
            DDR4 one rank, DDR4 two ranks, DDR3L, LPDDR3), the rest is a
            list of damages: 16-bit word (bits 9-10 the slot, 0-8 the
            offset), then the byte to XOR in.
  Promises checked (no configuration from an image the checks refuse): a
  slot whose DIMM was not taken gives the channel none of its ranks; a DIMM
  taken for use has a geometry and type the checks allow (a known DRAM
  type that the image names, an accepted module type, a 64-bit bus, one or
  two ranks, x4 to x32 devices, 1 to 32 GB, the row and column counts of
  the accepted codes); a successful decoding configures at least one
  populated channel with a clock period for its profile, and a channel is
  populated only with such a DIMM; one undamaged catalogue module a
  channel, on the default policy, is configured.
**/
#include "../../MemoryInit.h"
#include <cstdint>

#include "../HostCallTable.h"

#include <Devices/SpdImageGenerator.h>
#include <Library/PeiServicesTablePointerLib.h>
#include <PeiCore.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <FuzzPromise.h>

namespace {

constexpr uint32_t  kMchBar     = 0xFED10000;
constexpr uint32_t  kPciExpress = 0xE0000000;
constexpr uint32_t  kFamilies[4] = { 0x806E0, 0x906E0, 0x506E0, 0x406E0 };

UINT32 EFIAPI HostRead32 (UINT32) { return 0; }
VOID   EFIAPI HostWrite32 (UINT32, UINT32) {}
UINT32 EFIAPI HostPciOffset (UINT32 Bus, UINT32 Device, UINT32 Function, UINT32 Register)
{
  return ((UINT32)Bus << 20) | ((UINT32)Device << 15) | ((UINT32)Function << 12) | Register;
}

/// The images of the catalogue modules a mode-1 input starts from.
const std::vector<uint8_t> &Catalogue (unsigned Index)
{
  static const std::vector<uint8_t>  Images[4] = {
    emu::BuildSpdImage (emu::SpdCatalogue::Ddr4_2400_x8 (1)),
    emu::BuildSpdImage (emu::SpdCatalogue::Ddr4_2400_x8 (2)),
    emu::BuildSpdImage (emu::SpdCatalogue::Ddr3l_1600 ()),
    emu::BuildSpdImage (emu::SpdCatalogue::Lpddr3_1866 ()),
  };
  return Images[Index & 3];
}

/// The DRAM type an image's type byte names (DRAM_TYPE_NONE: none the controller drives).
UINT32 TypeOfImage (const UINT8 *Spd)
{
  switch (Spd[2]) {
    case 0x0B: return DRAM_TYPE_DDR3;
    case 0x0C: return DRAM_TYPE_DDR4;
    case 0x0F:
    case 0xF1: return DRAM_TYPE_LPDDR3;
    default:   return DRAM_TYPE_NONE;
  }
}

/// A DIMM taken for use has what the checks let through.
void CheckTakenDimm (const DIMM_INPUT &In, const DIMM_OUTPUT &Out)
{
  Require (In.State == DIMM_INPUT_USE);
  Require (Out.DramType != DRAM_TYPE_NONE);
  Require (Out.DramType == TypeOfImage (In.Spd));
  UINT32  Module = In.Spd[3] & 0x0F;
  Require ((Module == 2) || (Module == 3) || ((Module == 7 || Module == 0x0E) && Out.DramType == DRAM_TYPE_LPDDR3) ||
           (Module == 8 && Out.DramType == DRAM_TYPE_DDR3) || (Module == 9 && Out.DramType == DRAM_TYPE_DDR4));
  Require (Out.PrimaryBusWidth == 64);
  Require ((Out.RankCount == 1) || (Out.RankCount == 2));
  Require ((Out.DeviceWidth == 4) || (Out.DeviceWidth == 8) || (Out.DeviceWidth == 16) || (Out.DeviceWidth == 32));
  Require ((Out.SizeMb >= 1024) && (Out.SizeMb <= 32768));
  Require ((Out.RowCount >= (1u << 12)) && (Out.RowCount <= (1u << 17)) && ((Out.RowCount & (Out.RowCount - 1)) == 0));
  Require ((Out.ColumnCount == 1024) || (Out.ColumnCount == 2048) || (Out.ColumnCount == 4096));
}

struct Rig {
  emu::PeiCore                             Core;
  std::unique_ptr<MEMORY_INIT_DATA>        Record = std::make_unique<MEMORY_INIT_DATA> ();
  std::unique_ptr<MEMORY_INIT_STATUS>      Status = std::make_unique<MEMORY_INIT_STATUS> ();
  std::unique_ptr<MEMORY_INIT_CALL_TABLE>  Calls  = std::make_unique<MEMORY_INIT_CALL_TABLE> ();

  Rig () { SetPeiServicesTablePointer (Core.Services ()); }

  MEMORY_INIT_DATA *Fresh (uint8_t Policy)
  {
    MEMORY_INIT_DATA  *Data = Record.get ();
    memtest::InitHostRecord (Data, Status.get (), Calls.get (), kMchBar);
    auto  &P = Calls->Platform;
    P.MmioRead32          = HostRead32;
    P.MmioWrite32         = HostWrite32;
    P.GetPciExpressOffset = HostPciOffset;
    Data->Inputs.PciExpressBase     = kPciExpress;
    Data->Inputs.CpuFamily          = kFamilies[(Policy >> 5) & 3];
    Data->Inputs.CpuType            = 1;
    Data->Inputs.Config.RefClockHz  = 100000000;
    Data->Inputs.Config.MemoryProfile = Policy & 3;
    // Bit 31: one rank a DIMM.
    Data->Inputs.Config.Flags       = ((Policy & 4) != 0 ? BIT31 : 0) | ((Policy & 0x10) != 0 ? MEMORY_FLAG_HALF_RATIO : 0);
    Data->Inputs.Config.Ddr4Only    = (Policy >> 3) & 1;
    static const uint8_t  Dq[12] = { 0x0F, 0xF0, 0x00, 0xF0, 0x0F, 0xF0, 0x0F, 0x00, 0xFF, 0x00, 0xFF, 0x00 };
    static const uint8_t  Dqs[8] = { 3, 2, 0, 1, 7, 6, 5, 4 };
    for (auto &Channel : Data->Inputs.Channel) {
      std::memcpy (Channel.DqByteMap, Dq, sizeof (Dq));
      std::memcpy (Channel.DqsMap, Dqs, sizeof (Dqs));
    }
    return Data;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t *Bytes, size_t Size)
{
  static Rig  R;
  if (Size < 3) {
    return 0;
  }

  MEMORY_INIT_DATA  *Data  = R.Fresh (Bytes[2]);
  const uint8_t     States = Bytes[1];
  for (unsigned Slot = 0; Slot < 4; Slot++) {
    unsigned  State = (States >> (2 * Slot)) & 3;
    Data->Inputs.Channel[Slot / 2].Dimm[Slot % 2].State = (State == 0) ? DIMM_INPUT_USE : (State == 1) ? DIMM_INPUT_NOT_USED : DIMM_INPUT_ABSENT;
  }

  if ((Bytes[0] & 1) == 0) {
    size_t  At = 3;
    for (unsigned Slot = 0; Slot < 4 && At < Size; Slot++) {
      size_t  Take = (Size - At < SPD_IMAGE_SIZE) ? Size - At : SPD_IMAGE_SIZE;
      std::memcpy (Data->Inputs.Channel[Slot / 2].Dimm[Slot % 2].Spd, Bytes + At, Take);
      At += Take;
    }
  } else {
    if (Size < 4) {
      return 0;
    }
    for (unsigned Slot = 0; Slot < 4; Slot++) {
      const std::vector<uint8_t>  &Image = Catalogue (Bytes[3] >> (2 * Slot));
      std::memcpy (Data->Inputs.Channel[Slot / 2].Dimm[Slot % 2].Spd, Image.data (), std::min<size_t> (Image.size (), SPD_IMAGE_SIZE));
    }
    for (size_t At = 4; At + 3 <= Size; At += 3) {
      unsigned  Word = Bytes[At] | (Bytes[At + 1] << 8);
      unsigned  Slot = (Word >> 9) & 3;
      Data->Inputs.Channel[Slot / 2].Dimm[Slot % 2].Spd[Word & 0x1FF] ^= Bytes[At + 2];
    }
  }

  UINT32  Result = ProcessSpdData (Data);
  if ((Size == 4) && (Bytes[0] == 1) && (Bytes[1] == 0x88) && (Bytes[2] == 0) && ((Bytes[3] & 0x33) == ((Bytes[3] & 3) * 0x11))) {
    // One catalogue module a channel, undamaged, the default policy: configured.
    Require (Result == MRC_SUCCESS);
  }

  CONTROLLER_OUTPUT  &Controller = Data->Outputs.Controller;
  if (fw::fuzz::BreakModule ()) {
    // A refused DIMM taken as good: the first slot the decoding left out.
    for (unsigned Slot = 0; Slot < 4; Slot++) {
      DIMM_OUTPUT  &Out = Controller.Channel[Slot / 2].Dimm[Slot % 2];
      if (Out.Status != DIMM_STATUS_PRESENT) {
        Out.Status = DIMM_STATUS_PRESENT;
        Controller.Channel[Slot / 2].RankMask |= (UINT8)(1u << (2 * (Slot % 2)));
        break;
      }
    }
  }

  unsigned  Taken = 0;
  for (unsigned Channel = 0; Channel < MAX_CHANNEL; Channel++) {
    CHANNEL_OUTPUT  &Out = Controller.Channel[Channel];
    for (unsigned Dimm = 0; Dimm < MAX_DIMM; Dimm++) {
      const DIMM_INPUT   &In    = Data->Inputs.Channel[Channel].Dimm[Dimm];
      const DIMM_OUTPUT  &D     = Out.Dimm[Dimm];
      UINT8              Ranks  = (UINT8)((Out.RankMask >> (2 * Dimm)) & 3);
      if (D.Status != DIMM_STATUS_PRESENT) {
        // Refused, left out by the policy, or absent: none of its ranks.
        Require (Ranks == 0);
        continue;
      }

      CheckTakenDimm (In, D);
      Taken++;
      if (Result == MRC_SUCCESS) {
        Require (Ranks == ((D.RankCount == 2) ? 3 : 1));
      }
    }

    if (Out.Status == CHANNEL_STATUS_POPULATED) {
      Require (Out.RankMask != 0);
      Require ((Out.Dimm[0].Status == DIMM_STATUS_PRESENT) || (Out.Dimm[1].Status == DIMM_STATUS_PRESENT));
    }
  }

  if (Result == MRC_SUCCESS) {
    Require (Taken != 0);
    Require (Controller.Status == CONTROLLER_STATUS_POPULATED);
    Require (Data->Outputs.DramType != DRAM_TYPE_NONE);
    UINT8  Profile = Data->Inputs.Config.MemoryProfile;
    Require (Profile < MAX_PROFILE);
    for (unsigned Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      const CHANNEL_OUTPUT  &Out = Controller.Channel[Channel];
      if (Out.Status == CHANNEL_STATUS_POPULATED) {
        Require (Out.Timing[Profile].tCK != 0);
      }
    }
  }

  return 0;
}
