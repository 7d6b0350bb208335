/** @file
  Fuzz target of the memory code's saved training data (i686, as the module
  runs): the "MemoryConfig" record a later boot phase kept in flash and
  the policy hands back, through the checks a boot runs on it before it
  restores anything (the record whole and intact, the processor, version
  and policy it was trained with, the host bridge and the DIMMs) and, when
  they pass, the restore of the results and of the controller's registers,
  on a host call table.

  Input: byte 0 says what the rest is and what the board holds now.
    bits 0-1  0: the rest is the record (an exact-size copy, zeros after a
              short input); 1: a record a cold boot of this board saved,
              the rest a list of damages (16-bit offset, byte to XOR in);
              2, 3: the same, then the record's CRC-32 made good again (a
              record written by someone who knows the format);
    bit 2     channel 0's DIMM is another one (another serial number);
    bit 3     the memory policy changed since the record was saved;
    bit 4     the processor is another stepping;
    bit 5     the host bridge reports other capabilities;
    bit 6     the boot is an S3 resume (the policy is not compared).
  Promises checked (no restore from a record whose checks fail): the
  record is taken only when its size is right and its CRC-32 matches; a
  taken record counts as unchanged only when its version, processor and
  (but on S3) policy CRC are this boot's; a fast boot is allowed only when
  the host bridge reports what the record kept and every DIMM the record
  trained is in its slot with the identity the record kept; a record
  refused at any check restores nothing; the record the board saved, the
  board unchanged, is restored.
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
constexpr uint32_t  kMchSize    = 0x8000;
constexpr uint32_t  kPciExpress = 0xE0000000;
constexpr uint32_t  kCapabilityA = 0xE4, kCapabilityB = 0xE8;

uint32_t  gRegisters[kMchSize / 4];
uint32_t  gCapability[2];

UINT32 EFIAPI HostRead32 (UINT32 Address)
{
  if ((Address >= kMchBar) && (Address - kMchBar < kMchSize)) {
    return gRegisters[(Address - kMchBar) / 4];
  }
  if (Address == kPciExpress + kCapabilityA) {
    return gCapability[0];
  }
  if (Address == kPciExpress + kCapabilityB) {
    return gCapability[1];
  }
  return 0;
}

VOID EFIAPI HostWrite32 (UINT32 Address, UINT32 Value)
{
  if ((Address >= kMchBar) && (Address - kMchBar < kMchSize)) {
    gRegisters[(Address - kMchBar) / 4] = Value;
  }
}

UINT32 EFIAPI HostPciOffset (UINT32 Bus, UINT32 Device, UINT32 Function, UINT32 Register)
{
  return ((UINT32)Bus << 20) | ((UINT32)Device << 15) | ((UINT32)Function << 12) | Register;
}

UINT64 EFIAPI HostRead64 (UINT32 Address) { return HostRead32 (Address) | ((UINT64)HostRead32 (Address + 4) << 32); }
VOID   EFIAPI HostWrite64 (UINT32 Address, UINT64 Value)
{
  HostWrite32 (Address, (UINT32)Value);
  HostWrite32 (Address + 4, (UINT32)(Value >> 32));
}
UINT8  EFIAPI HostRead8 (UINT32) { return 0; }
UINT16 EFIAPI HostRead16 (UINT32) { return 0; }
VOID   EFIAPI HostWrite8 (UINT32, UINT8) {}
VOID   EFIAPI HostWrite16 (UINT32, UINT16) {}
UINT8  EFIAPI HostIoRead8 (UINT32) { return 0; }
UINT16 EFIAPI HostIoRead16 (UINT32) { return 0; }
UINT32 EFIAPI HostIoRead32 (UINT32) { return 0; }
UINT8  EFIAPI HostIoWrite8 (UINT32, UINT8 Value) { return Value; }
UINT16 EFIAPI HostIoWrite16 (UINT32, UINT16 Value) { return Value; }
UINT32 EFIAPI HostIoWrite32 (UINT32, UINT32 Value) { return Value; }
/// Time moves on a millisecond each time it is read: a wait for a bit the
/// controller never sets ends.
UINT64 EFIAPI HostTimeMs (VOID *)
{
  static UINT64  Now;
  return ++Now;
}
VOID   EFIAPI HostIoDelay (VOID) {}
VOID   EFIAPI HostCheckpoint (VOID *, UINT16) {}
UINT32 EFIAPI HostStepHook (VOID *, UINT32, UINT32) { return 0; }

/// CRC-32 (IEEE 802.3, reflected), written here so that the check does not
/// lean on the module's own routine.
uint32_t Crc32 (const uint8_t *Bytes, size_t Length)
{
  uint32_t  Crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < Length; i++) {
    Crc ^= Bytes[i];
    for (unsigned Bit = 0; Bit < 8; Bit++) {
      Crc = (Crc >> 1) ^ (0xEDB88320u & (0u - (Crc & 1)));
    }
  }
  return ~Crc;
}

/// The identity bytes of a slot's image (the DDR3 or DDR4 positions).
uint16_t IdentityCrc (const UINT8 *Spd)
{
  bool  Ddr3Layout = (Spd[2] == 0x0B) || (Spd[2] == 0xF1);
  return emu::SpdCrc16 (Spd + (Ddr3Layout ? SPD_DDR3_IDENTITY_OFFSET : SPD_DDR4_IDENTITY_OFFSET),
                        Ddr3Layout ? SPD_DDR3_IDENTITY_LENGTH : SPD_DDR4_IDENTITY_LENGTH);
}

struct Rig {
  emu::PeiCore                             Core;
  std::unique_ptr<MEMORY_INIT_DATA>        Record = std::make_unique<MEMORY_INIT_DATA> ();
  std::unique_ptr<MEMORY_INIT_STATUS>      Status = std::make_unique<MEMORY_INIT_STATUS> ();
  std::unique_ptr<MEMORY_INIT_CALL_TABLE>  Calls  = std::make_unique<MEMORY_INIT_CALL_TABLE> ();
  MEMORY_CONFIG                            Policy{};
  std::vector<uint8_t>                     Dimm[2], Other;
  std::vector<uint8_t>                     Saved;     ///< what a cold boot of the board saved

  Rig ()
  {
    SetPeiServicesTablePointer (Core.Services ());
    auto  Part = emu::SpdCatalogue::Ddr4_2400_x8 (1);
    Dimm[0] = emu::BuildSpdImage (Part);
    Part.Serial += 1;
    Dimm[1] = emu::BuildSpdImage (Part);
    Part.Serial += 0x100;
    Other = emu::BuildSpdImage (Part);
    for (size_t i = 0; i < sizeof (Policy); i++) {
      reinterpret_cast<uint8_t *> (&Policy)[i] = (uint8_t)(i * 7 + 1);
    }

    // A cold boot: the DIMMs decoded, registers trained, the record saved.
    MEMORY_INIT_DATA  *Data = Fresh (false, false);
    for (uint32_t i = 0; i < kMchSize / 4; i++) {
      gRegisters[i] = i * 0x9E3779B1u;
    }
    ProcessSpdData (Data);
    SaveTrainingData (Data);
    Saved.assign ((const uint8_t *)&Data->Saved, (const uint8_t *)&Data->Saved + SAVED_TRAINING_DATA_SIZE);
  }

  /// A record as the main leaves it before the saved data are looked at:
  /// the board's DIMMs (channel 0's another one) and policy.
  MEMORY_INIT_DATA *Fresh (bool OtherDimm, bool OtherStepping)
  {
    MEMORY_INIT_DATA  *Data = Record.get ();
    memtest::InitHostRecord (Data, Status.get (), Calls.get (), kMchBar);
    auto  &P = Calls->Platform;
    P.IoRead8 = HostIoRead8;       P.IoRead16 = HostIoRead16;     P.IoRead32 = HostIoRead32;
    P.IoWrite8 = HostIoWrite8;     P.IoWrite16 = HostIoWrite16;   P.IoWrite32 = HostIoWrite32;
    P.MmioRead8 = HostRead8;       P.MmioRead16 = HostRead16;     P.MmioRead32 = HostRead32;   P.MmioRead64 = HostRead64;
    P.MmioWrite8 = HostWrite8;     P.MmioWrite16 = HostWrite16;   P.MmioWrite32 = HostWrite32; P.MmioWrite64 = HostWrite64;
    P.GetPciExpressOffset = HostPciOffset;
    P.GetTimeMs           = HostTimeMs;
    P.IoDelay             = HostIoDelay;
    P.ReportCheckpoint    = HostCheckpoint;
    P.CheckpointHook      = HostStepHook;
    gCapability[0] = 0x12345678;
    gCapability[1] = 0x00C0FFEE;
    Data->Inputs.PciExpressBase      = kPciExpress;
    Data->Inputs.CpuFamily           = 0x806E0;
    Data->Inputs.SteppingCode        = OtherStepping ? 10 : 9;
    Data->Inputs.CpuType             = 1;
    Data->Inputs.Config.RefClockHz   = 100000000;
    Data->Inputs.MemoryBlock         = (UINT32)(uintptr_t)&Policy;
    Data->Inputs.MemoryBlockSize     = sizeof (Policy);
    for (unsigned Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      CHANNEL_INPUT  &In = Data->Inputs.Channel[Channel];
      const auto     &Image = (OtherDimm && (Channel == 0)) ? Other : Dimm[Channel];
      In.Dimm[0].State = DIMM_INPUT_USE;
      In.Dimm[1].State = DIMM_INPUT_ABSENT;
      std::memcpy (In.Dimm[0].Spd, Image.data (), std::min<size_t> (Image.size (), SPD_IMAGE_SIZE));
    }
    return Data;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t *Bytes, size_t Size)
{
  static Rig  R;
  if (Size < 1) {
    return 0;
  }

  const uint8_t  Mode = Bytes[0];
  // The record, in a buffer of its exact size (a read past it is caught).
  std::unique_ptr<uint8_t[]>  Image (new uint8_t[SAVED_TRAINING_DATA_SIZE]);
  if ((Mode & 3) == 0) {
    std::memset (Image.get (), 0, SAVED_TRAINING_DATA_SIZE);
    std::memcpy (Image.get (), Bytes + 1, std::min<size_t> (Size - 1, SAVED_TRAINING_DATA_SIZE));
  } else {
    std::memcpy (Image.get (), R.Saved.data (), SAVED_TRAINING_DATA_SIZE);
    for (size_t At = 1; At + 3 <= Size; At += 3) {
      unsigned  Offset = (Bytes[At] | (Bytes[At + 1] << 8)) % SAVED_TRAINING_DATA_SIZE;
      Image[Offset] ^= Bytes[At + 2];
    }
    if ((Mode & 2) != 0) {
      uint32_t  Crc = Crc32 (Image.get () + SAVED_TRAINING_DATA_CRC_OFFSET, SAVED_TRAINING_DATA_CRC_LENGTH);
      std::memcpy (Image.get () + 4, &Crc, sizeof (Crc));
    }
  }

  MEMORY_INIT_DATA  *Data = R.Fresh ((Mode & 4) != 0, (Mode & 0x10) != 0);
  MEMORY_CONFIG     Policy = R.Policy;
  if ((Mode & 8) != 0) {
    Policy.Flags ^= 0x100;
  }
  Data->Inputs.MemoryBlock = (UINT32)(uintptr_t)&Policy;
  if ((Mode & 0x20) != 0) {
    gCapability[1] ^= 0x10;
  }
  const UINT32  BootType = ((Mode & 0x40) != 0) ? MEMORY_BOOT_S3 : MEMORY_BOOT_COLD;
  // Channel 0's decoding of this boot, as the fast path has it before the check.
  ProcessSpdData (Data);

  const SAVED_TRAINING_DATA  *Record = reinterpret_cast<const SAVED_TRAINING_DATA *> (Image.get ());
  const bool  Whole = (Record->Size == SAVED_TRAINING_DATA_SIZE) &&
                      (Crc32 (Image.get () + SAVED_TRAINING_DATA_CRC_OFFSET, SAVED_TRAINING_DATA_CRC_LENGTH) == Record->Crc);

  BOOLEAN  Took = TakeSavedTrainingData (Data, Image.get (), SAVED_TRAINING_DATA_SIZE);
  if (fw::fuzz::BreakModule () && !Took) {
    // A damaged record taken as intact.
    std::memcpy (&Data->Saved, Image.get (), SAVED_TRAINING_DATA_SIZE);
    Took = TRUE;
  }
  Require ((Took != FALSE) == Whole);
  if (!Took) {
    // Nothing of the record reached the memory code.
    const uint8_t  *Kept = reinterpret_cast<const uint8_t *> (&Data->Saved);
    for (size_t i = 0; i < SAVED_TRAINING_DATA_SIZE; i++) {
      Require (Kept[i] == 0);
    }
    return 0;
  }
  Require (std::memcmp (&Data->Saved, Image.get (), SAVED_TRAINING_DATA_SIZE) == 0);

  // Trained on this processor, by this code, with this policy.
  UINT8  Version[4];
  GetMemoryInitVersion (Data, Version);
  const bool  Same = (std::memcmp (Record->Version, Version, sizeof (Version)) == 0) &&
                     (Record->CpuFamily == Data->Inputs.CpuFamily) && (Record->SteppingCode == Data->Inputs.SteppingCode) &&
                     ((BootType == MEMORY_BOOT_S3) || (Record->ConfigCrc == Crc32 ((const uint8_t *)&Policy, sizeof (Policy))));
  const BOOLEAN  Changed = IsMemoryConfigChanged (Data, &Policy, BootType);
  Require ((Changed == FALSE) == Same);
  if (Changed) {
    return 0;
  }

  // The host bridge and every DIMM the record trained are the ones in the board now.
  const bool  Allowed = CheckFastBootAllowed (Data) == MRC_SUCCESS;
  if (Allowed) {
    Require (Record->CapabilityA == gCapability[0]);
    Require (Record->CapabilityB == gCapability[1]);
    for (unsigned Channel = 0; Channel < MAX_CHANNEL; Channel++) {
      for (unsigned Dimm = 0; Dimm < MAX_DIMM; Dimm++) {
        const DIMM_OUTPUT  &Trained = Record->Channel[Channel].Dimm[Dimm];
        const DIMM_INPUT   &Now     = Data->Inputs.Channel[Channel].Dimm[Dimm];
        if (Trained.Status == DIMM_STATUS_PRESENT) {
          Require (Now.State == DIMM_INPUT_USE);
          Require (IdentityCrc (Now.Spd) == Trained.IdentityCrc);
        }
      }
    }
  }
  if (Size == 1 && Mode == 1) {
    // The record this board saved, the board unchanged: the fast boot takes it.
    Require (Allowed);
  }
  if (!Allowed) {
    return 0;
  }

  // The restore: results back into the record, registers back into the controller.
  RestoreSavedTrainingData (Data);
  RestoreTrainingRegisters (Data);
  Require (Data->Outputs.DramType == Record->DramType);
  return 0;
}
