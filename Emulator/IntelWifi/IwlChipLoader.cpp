// Loader block of the emulated Intel chip: service DMA channel 9 copies
// firmware chunks from host memory into device memory, and a released
// processor boots the image that arrived, if any arrived intact.
#include <IntelWifi/IwlChip.h>

#include <Uefi.h>
#include <IndustryStandard/IwlPcie.h>

#include <cstdio>

namespace fwemu {

namespace {

std::string ToHex (uint32_t Value)
{
  char  Text[16];
  std::snprintf (Text, sizeof (Text), "%X", Value);
  return Text;
}

}  // namespace

void IwlChipLoader::Reset ()
{
  Registers.clear ();
  LoadStatus = 0;
  LoadBits   = {};
  Booted.clear ();
}

// Family 16: after each section of a processor's run the host marks it in
// the load status (bits 0-15 for the first processor, 16-31 for the
// second), one bit more each time; 0xFFFF and 0xFFFFFFFF end a run.  A bit
// for a section whose last chunk has not arrived yet is a violation
// (whether it arrived intact is the boot's to find out).
void IwlChipLoader::SectionMarked (uint32_t Value)
{
  int       Cpu  = ((Value >> 16) != 0) ? 1 : 0;
  uint32_t  Mask = (Cpu == 1) ? (Value >> 16) : (Value & 0xFFFF);
  if ((Mask & (Mask + 1)) != 0) {
    Chip.Violation ("load status 0x" + ToHex (Value) + " marks sections out of order");
  }
  uint32_t  Last = 0;
  while ((Last < 15) && ((Mask >> (Last + 1)) != 0)) {
    Last++;
  }
  bool  Known   = false;     // only an image the chip knows tells where its sections lie
  bool  Arrived = false;
  for (const auto &Image : Chip.Images) {
    auto  Run = Image.Run (Cpu);
    if ((Last >= Run.size ()) || Run[Last]->Bytes.empty ()) {
      continue;
    }
    Known = true;
    uint32_t  End = Run[Last]->Offset + static_cast<uint32_t>(Run[Last]->Bytes.size ()) - 1;
    for (const auto &Done : Chunks) {
      if ((End >= Done.DeviceAddress) && (End - Done.DeviceAddress < Done.Length)) {
        Arrived = true;
      }
    }
    if (Arrived) {
      break;
    }
  }
  if (Known && !Arrived) {
    Chip.Violation ("load status marks section " + std::to_string (Last) + " of processor " + std::to_string (Cpu + 1) +
                    " before it arrived");
  }
  LoadBits[Cpu] = Mask;
}

uint32_t IwlChipLoader::Read (uint32_t Offset)
{
  if (Offset == IWL_CSR_LOAD_STATUS) {
    return LoadStatus;
  }
  return Registers.count (Offset) ? Registers[Offset] : 0;
}

void IwlChipLoader::Write (uint32_t Offset, uint32_t Value)
{
  if (Offset == IWL_CSR_LOAD_STATUS) {
    LoadStatus = Value;
    if ((Chip.Family == 16) && (Value != 0) && (Value != 0xFFFF) && (Value != 0xFFFFFFFF)) {
      SectionMarked (Value);
    }
    uint32_t  Power = Chip.Periphery.Registers[IWL_PRPH_POWER_CONTROL & IWL_PERIPHERY_ADDRESS_MASK];
    if ((Chip.Family == 16) && (Value == 0xFFFFFFFF) && ((Power & IWL_POWER_RELEASE_CPU) != 0)) {
      ProcessorReleased ();
    }
    return;
  }
  Registers[Offset] = Value;
  if ((Offset == IWL_FH_SERVICE_CONFIG) && (Value == IWL_SERVICE_CONFIG_ENABLE)) {
    Chip.Later (Chip.DoorbellLatencyNs, [this] { RunChunk (); });
  }
}

void IwlChipLoader::RunChunk ()
{
  uint32_t  LengthReg = Registers[IWL_FH_SERVICE_LENGTH];
  uint64_t  Host      = Registers[IWL_FH_SERVICE_HOST_LOW] | (static_cast<uint64_t>(LengthReg >> 28) << 32);
  uint32_t  Length    = LengthReg & 0x0FFFFFFF;
  uint32_t  Device    = Registers[IWL_FH_SERVICE_DEVICE_ADDR];

  if ((Length == 0) || (Length > IWL_FIRMWARE_CHUNK_SIZE)) {
    Chip.Violation ("service DMA chunk of " + std::to_string (Length) + " bytes");
    return;
  }
  if (Registers[IWL_FH_SERVICE_BUFFER_STATUS] != 0x101003) {
    Chip.Violation ("service DMA started without a valid buffer status");
  }
  std::vector<uint8_t>  Bytes (Length);
  if (!Chip.DmaRead (Host, Bytes.data (), Length)) {
    return;
  }
  Chip.Periphery.WriteMemory (Device, Bytes.data (), Length);
  Chunks.push_back ({ Device, Length, Chip.Periphery.Registers[IWL_PRPH_SECURE_STATUS] });
  Chip.Control.DmaStatus |= BIT0 | BIT1;
  Chip.Control.RaiseInterrupt (IWL_INT_FH_TX);
}

void IwlChipLoader::ProcessorReleased ()
{
  Chip.Later (Chip.BootLatencyNs, [this] { Boot (); });
}

void IwlChipLoader::Boot ()
{
  BootAttempts++;
  for (const auto &Image : Chip.Images) {
    bool  Intact = true;
    for (int Cpu = 0; Intact && (Cpu < (Image.DualCpus ? 2 : 1)); Cpu++) {
      for (const auto *Section : Image.Run (Cpu)) {
        if (!Chip.Periphery.MemoryEquals (Section->Offset, Section->Bytes)) {
          Intact = false;
          break;
        }
      }
    }
    // Family 16 boots an image only when the host marked every section of
    // each processor's run in the load status.
    for (int Cpu = 0; Intact && (Chip.Family == 16) && (Cpu < (Image.DualCpus ? 2 : 1)); Cpu++) {
      uint32_t  Wanted = static_cast<uint32_t>((1ull << Image.Run (Cpu).size ()) - 1);
      if (LoadBits[Cpu] != Wanted) {
        Chip.Violation ("image " + Image.Name + " released with load bits 0x" + ToHex (LoadBits[Cpu]) + " of processor " +
                        std::to_string (Cpu + 1) + ", expected 0x" + ToHex (Wanted));
        Intact = false;
      }
    }
    if (Intact && Image.Secure) {
      uint32_t  Status = Chip.Periphery.Registers[IWL_PRPH_SECURE_STATUS];
      uint32_t  Wanted = Image.DualCpus ? 0x70007u : 0x7u;
      Intact           = (Status & Wanted) == Wanted;
    }
    if (Intact) {
      Booted = Image.Name;
      if (Image.Secure) {
        Chip.Periphery.Registers[IWL_PRPH_SECURE_DONE] = 3;
      }
      Chip.Firmware.Alive ();
      return;
    }
  }
  // No image arrived intact: the processor runs nothing and says nothing.
}

}  // namespace fwemu
