// Loader block of the emulated Intel chip: service DMA channel 9 copies
// firmware chunks from host memory into device memory, and a released
// processor boots the image that arrived, if any arrived intact.
#include <IntelWifi/IwlChip.h>

#include <Uefi.h>
#include <IndustryStandard/IwlPcie.h>

namespace fwemu {

void IwlChipLoader::Reset ()
{
  Registers.clear ();
  LoadStatus = 0;
  Booted.clear ();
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
  Chunks.push_back ({ Device, Length });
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
