/** @file
  The pre-memory bed with the host bridge's devices: its windows and
  DEVEN, the integrated graphics, the PEG ports, the PCH root ports over
  their controllers and a PCI topology builder; the policy blocks the
  system-agent step reads, with the policy module's defaults, for the test
  to change before Boot.
**/
#pragma once

#include "../SystemAgent.h"
#include "PreMemTestBed.h"

#include <Devices/DmiLink.h>
#include <Devices/HostBridgeWindows.h>
#include <Devices/Igd.h>
#include <Devices/PchPcieControllers.h>
#include <Devices/PchRootPort.h>
#include <Devices/PciTopology.h>
#include <Devices/PegMarginSampler.h>
#include <Devices/PegPorts.h>
#include <Guid/HostBridgeHobs.h>
#include <Guid/PreMemPolicyBlocks.h>
#include <Library/PeiServicesTablePointerLib.h>

#include <cstring>
#include <functional>
#include <vector>

namespace PreMemTest {

/// Processor classes by host-bridge device id (the signature stays the bed's).
constexpr uint16_t  kUClassLaptop  = 0x5904;
constexpr uint16_t  kYClassLaptop  = 0x590C;
constexpr uint16_t  kOtherLaptop   = 0x5910;      // not in the SKU table: class 4, not desktop or halo

struct SaBedOptions {
  bool      Desktop = false;
  uint16_t  HostBridgeDeviceId = 0;               // 0: the machine's own
  uint32_t  Deven = 0;                            // 0: the machine's own
  std::vector<uint8_t>  PchStraps;
};

inline BedOptions MakeBedOptions (const SaBedOptions &O)
{
  BedOptions  B;
  B.Desktop = O.Desktop;
  if (!O.PchStraps.empty ()) {
    B.Layout.PchStraps = O.PchStraps;
  }
  return B;
}

class SaBed {
public:
  explicit SaBed (const SaBedOptions &Options = SaBedOptions ())
    : B (MakeBedOptions (Options)),
      Host (B.Machine.Add<emu::HostBridgeWindows> ()),
      Dmi (B.Machine.Add<emu::DmiLink> (Host)),
      Gfx (B.Machine.Add<emu::Igd> ()),
      Peg (B.Machine.Add<emu::PegPorts> ()),
      Sampler (B.Machine.Add<emu::PegMarginSampler> (Peg)),
      Pcie (B.Machine.Add<emu::PchPcieControllers> ()),
      RootPorts (B.Machine.Add<emu::PchRootPorts> (Pcie, Options.Desktop ? 24 : 12, Options.Desktop ? 0xA290 : 0x9D10)),
      Topology (B.Machine)
  {
    emu::PciFunction  *HostBridge = B.Machine.FindPciFunction (0, 0, 0);
    if (Options.HostBridgeDeviceId != 0) {
      HostBridge->Set16 (0x02, Options.HostBridgeDeviceId);
    }
    if (Options.Deven != 0) {
      HostBridge->Set32 (0x54, Options.Deven);
      emu::ApplyDevenPresence (B.Machine);
    }

    SaMisc.MchBar            = 0xFED10000;
    SaMisc.DmiBar            = 0xFED18000;
    SaMisc.EpBar             = 0xFED19000;
    SaMisc.SmbusBase         = 0x580;
    SaMisc.GdxcBar           = 0xFED84000;
    SaMisc.Reserved38        = 0x1000000;
    SaMisc.EdramBar          = 0xFED80000;
    SaMisc.Reserved48        = 300;
    SaMisc.Reserved4A        = 100;
    SaMisc.Reserved50        = 1;
    SaMisc.MmioBase          = 0x80000000;
    SaMisc.MmioLimit         = 0xC0000000;
    Graphics.Options         = 0x6033;
    Graphics.GttMmAddress    = 0xDF000000;
    Graphics.Reserved24      = 3;
    Graphics.GmAddress       = 0xC0000000;
    Cpu.PrmrrSize            = 0x100000;
    Cpu.Reserved20           = 0x1C00;
    Cpu.Options              = 0x9;
    SetPegDefaults (PciePeg);
  }

  /// The policy module's defaults of PCIE_PEG_EARLY_BLOCK.
  static void SetPegDefaults (PCIE_PEG_EARLY_BLOCK &Block)
  {
    uint8_t  *P = reinterpret_cast<uint8_t *> (&Block);
    auto     Put16 = [P] (size_t Offset, uint16_t Value) { std::memcpy (P + Offset, &Value, 2); };
    auto     Put32 = [P] (size_t Offset, uint32_t Value) { std::memcpy (P + Offset, &Value, 4); };

    std::memset (P + sizeof (POLICY_BLOCK_HEADER), 0, sizeof (Block) - sizeof (POLICY_BLOCK_HEADER));
    Put32 (0x1C, 0xAA22);
    Put32 (0x20, 0x4802AE00);
    Put32 (0x24, 0x2);
    std::memset (P + 0x28, 4, 4);
    std::memset (P + 0x2C, 7, 4);
    std::memset (P + 0x30, 2, 4);
    Put16 (0x34, 0x0303);
    std::memset (P + 0x36, 7, 0x20);
    std::memset (P + 0x56, 2, 0x10);
    Put16 (0x6E, 3000);
    Put16 (0x74, 2);
    Put16 (0x76, 10000);
    Put16 (0x78, 2);
    P[0x7D] = 1;
    Put32 (0x80, 0x01050016);
    P[0x8C] = 1;
  }

  /// PCIE_PEG_EARLY_BLOCK field at Offset (from the block's start).
  template <typename T>
  T PegField (size_t Offset) const
  {
    T  Value;
    std::memcpy (&Value, reinterpret_cast<const uint8_t *> (&PciePeg) + Offset, sizeof (T));
    return Value;
  }
  /// PCIE_PEG_EARLY_BLOCK +Offset (UINT32) of the installed table.
  uint32_t PegFieldOfInstalled (size_t Offset)
  {
    uint32_t  Value;
    std::memcpy (&Value, reinterpret_cast<const uint8_t *> (B.PolicyBlock<PCIE_PEG_EARLY_BLOCK> (gPciePegEarlyBlockGuid)) + Offset, 4);
    return Value;
  }
  template <typename T>
  void SetPegField (size_t Offset, T Value)
  {
    std::memcpy (reinterpret_cast<uint8_t *> (&PciePeg) + Offset, &Value, sizeof (T));
  }

  /// The root port of PCH port Index (for attaching devices behind it).
  emu::PciFunction &RootPort (unsigned Index) { return *RootPorts.Function (Index); }

  /// The module's entry and its policy notification with the blocks above.
  bool Boot ()
  {
    if (B.RunEntry ().Escaped) {
      return false;
    }
    B.AddPolicyBlock (gSaMiscEarlyBlockGuid, SaMisc);
    B.AddPolicyBlock (gGraphicsEarlyBlockGuid, Graphics);
    B.AddPolicyBlock (gMemoryBlockGuid, Memory);
    B.AddPolicyBlock (gPciePegEarlyBlockGuid, PciePeg);
    B.AddPolicyBlock (gSwitchableGraphicsEarlyBlockGuid, Switchable);
    B.AddPolicyBlock (gSaOverclockingEarlyBlockGuid, Overclocking);
    B.AddPolicyBlock (gCpuEarlyBlockGuid, Cpu);
    B.AddPolicyBlock (gCpuTxtEarlyBlockGuid, CpuTxt);
    B.Machine.ClearLog ();
    mFirstCode = B.Machine.PostCodes ().size ();
    if (BeforePolicy) {
      BeforePolicy ();
    }
    B.InstallPreMemPolicy ();
    return !B.Bed.Core.LastHostRun.Escaped;
  }

  /// The module's entry only, then Code run as module code (the module's
  /// routines called directly).
  emu::RunResult Run (const std::function<void ()> &Code)
  {
    if (!mEntered) {
      mEntered = true;
      B.RunEntry ();
    }
    SetPeiServicesTablePointer (B.Bed.Core.Services ());
    return B.Bed.Core.RunHost (Code);
  }

  /// Progress codes the policy notification wrote from the system-agent
  /// step's first code (0x00) on.
  std::vector<uint32_t> SaPostCodes () const
  {
    const auto             &All = B.Machine.PostCodes ();
    std::vector<uint32_t>  Out;
    size_t                 Start = All.size ();
    for (size_t i = mFirstCode; i < All.size (); i++) {
      if (All[i].Value == 0x00) {
        Start = i;
      }
    }
    for (size_t i = Start; i < All.size (); i++) {
      Out.push_back (All[i].Value);
    }
    return Out;
  }

  /// Every HOB in list order.
  std::vector<EFI_HOB_GENERIC_HEADER *> AllHobs () const
  {
    std::vector<EFI_HOB_GENERIC_HEADER *>  Out;
    auto  *H = B.Bed.Core.Hobs (EFI_HOB_TYPE_HANDOFF).at (0);
    for (; H->HobType != EFI_HOB_TYPE_END_OF_HOB_LIST;
         H = reinterpret_cast<EFI_HOB_GENERIC_HEADER *> (reinterpret_cast<uint8_t *> (H) + H->HobLength)) {
      Out.push_back (H);
    }
    return Out;
  }

  template <typename T>
  T *Hob (const EFI_GUID &Guid)
  {
    for (auto *H : B.Bed.Core.Hobs (EFI_HOB_TYPE_GUID_EXTENSION)) {
      if (std::memcmp (&reinterpret_cast<EFI_HOB_GUID_TYPE *> (H)->Name, &Guid, sizeof (Guid)) == 0) {
        return reinterpret_cast<T *> (H);
      }
    }
    return nullptr;
  }

  /// The policy block of the installed table (what memory initialisation sees).
  SA_MISC_EARLY_BLOCK *InstalledSaMisc () { return B.PolicyBlock<SA_MISC_EARLY_BLOCK> (gSaMiscEarlyBlockGuid); }
  GRAPHICS_EARLY_BLOCK *InstalledGraphics () { return B.PolicyBlock<GRAPHICS_EARLY_BLOCK> (gGraphicsEarlyBlockGuid); }

  emu::PciFunction *HostBridge () { return B.Machine.FindPciFunction (0, 0, 0); }

  PreMemBed                        B;
  emu::HostBridgeWindows           &Host;
  emu::DmiLink                     &Dmi;
  emu::Igd                         &Gfx;
  emu::PegPorts                    &Peg;
  emu::PegMarginSampler            &Sampler;
  emu::PchPcieControllers          &Pcie;
  emu::PchRootPorts                &RootPorts;
  emu::PciTopology                 Topology;

  SA_MISC_EARLY_BLOCK              SaMisc{};
  GRAPHICS_EARLY_BLOCK             Graphics{};
  MEMORY_BLOCK                     Memory{};
  PCIE_PEG_EARLY_BLOCK             PciePeg{};
  SWITCHABLE_GRAPHICS_EARLY_BLOCK  Switchable{};
  SA_OVERCLOCKING_EARLY_BLOCK      Overclocking{};
  CPU_EARLY_BLOCK                  Cpu{};
  CPU_TXT_EARLY_BLOCK              CpuTxt{};
  /// Runs just before the policy is installed (to arm a fault).
  std::function<void ()>           BeforePolicy;

private:
  size_t  mFirstCode = 0;
  bool    mEntered = false;
};

}  // namespace PreMemTest
