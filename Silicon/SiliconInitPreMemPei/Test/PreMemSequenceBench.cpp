/** @file
  Benchmark of the pre-memory sequence on the H desktop (run by hand
  through bench/pre-memory-bench.sh; not a test): the settings store, the
  platform policy module and the silicon module through the dispatcher,
  with an x16 Gen3 card in the first PEG slot whose port asks for the Gen3
  preset search over the 9-preset list with the receiver voltage check
  (always searched, so every boot searches).

  Environment: FW_MODULE_SettingsStorePei, FW_MODULE_PlatformPolicyPreMemPei,
  FW_MODULE_SiliconInitPreMemPei (the images), PREMEM_BENCH_BOOTS (boots,
  each on a fresh machine; default 10).

  Prints, per line prefixed "premem-bench: ", the wall time of the boots,
  the virtual time one boot takes, the presets PEG_LINK_HOB holds for the
  card's lanes and the peak resident memory of the process.
**/
#include "SequenceTestBed.h"

#include <Guid/HostBridgeHobs.h>
#include <Guid/PreMemPolicyBlocks.h>
#include <Ppi/PreMemoryPolicy.h>
#include <VirtualClock.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

/// Before the silicon module's notification: the PEG ports automatic (the
/// policy module disables them without setup variables), the first one
/// searching (phase-3 method 2) over nine presets, always, with the
/// voltage check.
EFI_STATUS EFIAPI AskForTheSearch (EFI_PEI_SERVICES **, EFI_PEI_NOTIFY_DESCRIPTOR *, VOID *Ppi)
{
  auto     *Table = static_cast<POLICY_BLOCK_TABLE *> (Ppi);
  uint8_t  *Block = nullptr;
  size_t   Offset = POLICY_BLOCK_TABLE_HEADER_SIZE;
  for (UINT32 Index = 0; Index < Table->BlockCount && Block == nullptr; Index++) {
    auto  *Header = reinterpret_cast<POLICY_BLOCK_HEADER *> (reinterpret_cast<uint8_t *> (Table) + Offset);
    if (std::memcmp (&Header->Guid, &gPciePegEarlyBlockGuid, sizeof (EFI_GUID)) == 0) {
      Block = reinterpret_cast<uint8_t *> (Header);
    }
    Offset += Header->Length;
  }
  if (Block == nullptr) {
    return EFI_NOT_FOUND;
  }
  uint32_t  Ports, Options, Search;
  std::memcpy (&Ports, Block + 0x1C, 4);
  std::memcpy (&Options, Block + 0x20, 4);
  std::memcpy (&Search, Block + 0x24, 4);
  Options = (Options & ~((7u << 18) | (7u << 29))) | (2u << 18) | (1u << 28) | (1u << 29);
  Search  = (Search & ~3u) | 1u;
  Ports   = (Ports & ~0xFC00u) | 0xA800u;
  std::memcpy (Block + 0x1C, &Ports, 4);
  std::memcpy (Block + 0x20, &Options, 4);
  std::memcpy (Block + 0x24, &Search, 4);
  return EFI_SUCCESS;
}

long PeakRssKb ()
{
  struct rusage  Usage {};
  getrusage (RUSAGE_SELF, &Usage);
  return Usage.ru_maxrss;
}

}  // namespace

int main ()
{
  const char  *BootsText = std::getenv ("PREMEM_BENCH_BOOTS");
  unsigned    Boots      = BootsText != nullptr ? (unsigned)std::strtoul (BootsText, nullptr, 10) : 10;
  if (Boots == 0) {
    Boots = 1;
  }

  std::string  Presets;
  uint64_t     VirtualNs = 0;
  double       WallSeconds = 0;
  for (unsigned Boot = 0; Boot < Boots; Boot++) {
    SequenceTest::SequenceBed   T ({ "desktop", true, false });
    EFI_PEI_NOTIFY_DESCRIPTOR   Probe = { EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                          &gPreMemoryPolicyPpiGuid, AskForTheSearch };
    T.P.Core.NotifyPpi (&Probe);

    auto      Start   = std::chrono::steady_clock::now ();
    uint64_t  StartNs = fw::VirtualClock::Instance ().NowNs ();
    auto      Results = T.BootBehindPolicy ();
    WallSeconds += std::chrono::duration<double> (std::chrono::steady_clock::now () - Start).count ();
    VirtualNs    = fw::VirtualClock::Instance ().NowNs () - StartNs;

    for (const auto &R : Results) {
      if (R.Escaped) {
        std::printf ("premem-bench: boot %u left through %s\n", Boot, R.Reason.c_str ());
        return 1;
      }
    }
    auto  Hob = T.P.Core.GuidHobs (gPegLinkHobGuid);
    if (Hob.size () != 1 || !T.Peg.LinkUp (0)) {
      std::printf ("premem-bench: boot %u: %s\n", Boot, Hob.size () != 1 ? "no PEG_LINK_HOB" : "the PEG link is down");
      return 1;
    }
    const auto  *Data = static_cast<const uint8_t *> (Hob[0].first);
    Presets.clear ();
    for (unsigned Lane = 0; Lane < 16; Lane++) {
      Presets += (Lane != 0 ? " " : "") + std::to_string (Data[0x24 - 0x18 + Lane]);
    }
  }

  std::printf ("premem-bench: boots:                %u (H desktop, x16 Gen3 card, 9-preset search with voltage check)\n", Boots);
  std::printf ("premem-bench: wall time per boot:   %.3f s (%.3f s in all)\n", WallSeconds / Boots, WallSeconds);
  std::printf ("premem-bench: virtual time of boot: %.1f ms\n", VirtualNs / 1e6);
  std::printf ("premem-bench: lane presets:         %s\n", Presets.c_str ());
  std::printf ("premem-bench: peak resident memory: %ld KB\n", PeakRssKb ());
  return 0;
}
