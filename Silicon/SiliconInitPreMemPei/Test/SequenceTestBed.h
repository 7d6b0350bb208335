/** @file
  The whole pre-memory stack on the LP laptop or the H desktop: the policy
  bed's machine (settings store volume, board PCDs, GPIO, PMC, SMBus and
  the host bridge) with every device the silicon module reaches before
  memory (SPI flash, fabric, HECI and a scripted ME, TXT space, TPM,
  processor mailboxes, DMI link, integrated graphics, PEG ports and their
  margin sampler, trace hub); on the desktop an x16 Gen3 card in the first
  PEG slot.  The
  silicon module runs behind a test module that installs the default
  policy, or behind the settings store and the platform policy module.
**/
#pragma once

#include "../PchHsio.h"
#include "MemoryInitRecordLookup.h"
#include "PolicyTestBed.h"

#include <Devices/CpuMailboxes.h>
#include <Devices/DmiLink.h>
#include <Devices/HeciFunctions.h>
#include <Devices/Igd.h>
#include <Devices/MePeer.h>
#include <Devices/PchFabric.h>
#include <Devices/PchHsio.h>
#include <Devices/PchSpiFlash.h>
#include <Devices/PchTraceHub.h>
#include <Devices/PegMarginSampler.h>
#include <Devices/PegPorts.h>
#include <Devices/SpiFlashImageGenerator.h>
#include <Devices/Tpm.h>
#include <Devices/TxtPublicSpace.h>
#include <Library/SiliconSupportLib.h>

#include <cstring>
#include <memory>
#include <vector>

namespace SequenceTest {

constexpr EFI_GUID  kSiliconFile  = { 0x3F1B5C2A, 0x77D0, 0x4E61, { 0x9A, 0x42, 0x15, 0x0C, 0x6B, 0x83, 0x20, 0x11 } };
constexpr EFI_GUID  kDefaultsFile = { 0x5B0E93D4, 0x1C7A, 0x4A2F, { 0x83, 0x6E, 0x2D, 0x91, 0x0F, 0x47, 0xB8, 0x3C } };
struct MachineCase {
  const char  *Name;
  bool        Desktop;
  bool        TraceHubTool;          // a debug tool holds the trace hub: it stays enabled
};

/// The flash image whose processor strap word is the one the default
/// policy asks for (bit 12 with power-management options bits 2-3), so
/// that a default boot needs no reset.
inline emu::FlashLayout DefaultPolicyLayout ()
{
  emu::FlashLayout  Layout = emu::FlashLayout::Default ();
  Layout.CpuStraps.at (1) |= 0x10;
  return Layout;
}

/// The policy bed's machine with every device the silicon module reaches
/// before memory; on the desktop an x16 Gen3 card in the first PEG slot.
class SequenceBed {
public:
  explicit SequenceBed (const MachineCase &C)
    : P (!C.Desktop),
      Spi (P.Machine.Add<emu::PchSpiFlash> (!C.Desktop, emu::BuildFlashImage (DefaultPolicyLayout ()),
                                            std::vector<emu::SpiFlashPart>{ emu::SpiFlashPart{} })),
      Fabric (P.Machine.Add<emu::PchFabric> (!C.Desktop)),
      Hsio (P.Machine.Add<emu::PchHsio> (!C.Desktop, C.Desktop)),
      Heci (P.Machine.Add<emu::HeciFunctions> (!C.Desktop, 128, 128)),
      Txt (P.Machine.Add<emu::TxtPublicSpace> ()),
      Tpm (P.Machine.Add<emu::Tpm> ()),
      Boxes (P.Machine.Add<emu::CpuMailboxes> (P.Host)),
      Dmi (P.Machine.Add<emu::DmiLink> (P.Host)),
      Gfx (P.Machine.Add<emu::Igd> ()),
      Peg (P.Machine.Add<emu::PegPorts> ()),
      Sampler (P.Machine.Add<emu::PegMarginSampler> (Peg)),
      TraceHub (P.Machine.Add<emu::PchTraceHub> ())
  {
    // The silicon module programs the SPI BAR itself.
    Spi.Function ()->Set32 (0x10, 0);
    Spi.Function ()->Set16 (0x04, 0);
    Peer = std::make_unique<emu::MePeer> (Heci);
    Peer->Answer (0xF0, 0x01, { 0, 0, 0, 0 });
    Peer->Answer (0xF1, 0x01, { 0, 0, 0, 0 });
    // The ME knows the HSIO table the module carries for this PCH.
    const HSIO_CHIPSET_TABLE  *Table = C.Desktop ? FindHsioChipsetTable (PCH_GENERATION_2, 0x40)
                                                 : FindHsioChipsetTable (PCH_GENERATION_1, 0x26);
    uint16_t                  Version = Table != nullptr ? Table->Version : 0;
    Peer->Answer (0xF2, 0x01, { (uint8_t)Version, (uint8_t)(Version >> 8), 0, 0 });
    TraceHub.SetToolAttached (C.TraceHubTool);
    // The power-management field the default policy asks for: 1 on a
    // desktop without EDRAM, 0 on the laptop.
    P.Pmc.Pwrm ().Set32 (0xEC, (P.Pmc.Pwrm ().Get32 (0xEC) & ~3u) | (C.Desktop ? 1u : 0u));
    if (C.Desktop) {
      emu::PegPorts::Endpoint  Card;
      Card.MaxWidth = 16;
      Card.MaxSpeed = 3;
      Peg.Plug (0, Card);
    }
  }

  /// The silicon module, then the test module with the default policy.
  std::vector<emu::RunResult> BootBehindDefaults ()
  {
    return P.Core.Dispatch ({ { PolicyTest::ModulePath ("SiliconInitPreMemPei"), kSiliconFile, {} },
                              { PolicyTest::ModulePath ("PolicyDefaultsPei"), kDefaultsFile, {} } });
  }

  /// The settings store, the platform policy module and the silicon module.
  std::vector<emu::RunResult> BootBehindPolicy ()
  {
    return P.Core.Dispatch ({ { PolicyTest::ModulePath ("SettingsStorePei"), PolicyTest::kSettingsFile, {} },
                              { PolicyTest::ModulePath ("PlatformPolicyPreMemPei"), PolicyTest::kPolicyFile,
                                { gSettingsTokenPpiGuid } },
                              { PolicyTest::ModulePath ("SiliconInitPreMemPei"), kSiliconFile, {} } });
  }

  /// Every one-byte progress code so far.
  std::vector<uint32_t> ByteCodes () const
  {
    std::vector<uint32_t>  Out;
    for (const auto &C : P.Machine.PostCodes ()) {
      if (C.Width == 1) {
        Out.push_back (C.Value);
      }
    }
    return Out;
  }

  bool HobWithGuid (const EFI_GUID &Guid) const { return !P.Core.GuidHobs (Guid).empty (); }

  bool ResourceHob (uint64_t Base, uint64_t Length) const
  {
    bool  Resource = false, Allocation = false;
    for (auto *H : P.Core.Hobs (EFI_HOB_TYPE_RESOURCE_DESCRIPTOR)) {
      auto  *R = reinterpret_cast<EFI_HOB_RESOURCE_DESCRIPTOR *> (H);
      Resource |= R->PhysicalStart == Base && R->ResourceLength == Length && R->ResourceType == EFI_RESOURCE_MEMORY_MAPPED_IO;
    }
    for (auto *H : P.Core.Hobs (EFI_HOB_TYPE_MEMORY_ALLOCATION)) {
      auto  *A = reinterpret_cast<EFI_HOB_MEMORY_ALLOCATION *> (H);
      Allocation |= A->AllocDescriptor.MemoryBaseAddress == Base && A->AllocDescriptor.MemoryLength == Length &&
                    A->AllocDescriptor.MemoryType == EfiMemoryMappedIO;
    }
    return Resource && Allocation;
  }

  /// The memory-init record (its notify descriptor sits 4 bytes into it), or null.
  const uint8_t *MemoryInitTrigger () const { return SiliconPreMemTest::FindMemoryInitRecord (P.Core); }

  PolicyTest::PolicyBed         P;
  emu::PchSpiFlash              &Spi;
  emu::PchFabric                &Fabric;
  emu::PchHsio                  &Hsio;
  emu::HeciFunctions            &Heci;
  emu::TxtPublicSpace           &Txt;
  emu::Tpm                      &Tpm;
  emu::CpuMailboxes             &Boxes;
  emu::DmiLink                  &Dmi;
  emu::Igd                      &Gfx;
  emu::PegPorts                 &Peg;
  emu::PegMarginSampler         &Sampler;
  emu::PchTraceHub              &TraceHub;
  std::unique_ptr<emu::MePeer>  Peer;
};

}  // namespace SequenceTest
