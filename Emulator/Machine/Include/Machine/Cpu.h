/** @file
  Logical processors: CPUID tables, MSR files with write masks and lock
  bits, control registers and the local APIC page.

  MSR rules (a violation is a #GP: the test fails naming the MSR):
    - reading or writing an MSR nobody defined;
    - writing a bit outside the MSR's writable mask with a value that
      differs from the current one (reserved or read-only bits);
    - writing an MSR while its lock bit (LockBit of itself, or of another
      MSR named by LockMsr) is set.
  Package- and core-scoped MSRs are shared by the processors of the
  package / core: define them once with the scope and every sibling sees
  the same storage.
**/
#ifndef EMU_MACHINE_CPU_H_
#define EMU_MACHINE_CPU_H_

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace emu {

enum class MsrScope { Thread, Core, Package };

struct MsrDefinition {
  uint32_t  Index = 0;
  uint64_t  Value = 0;           // power-on value
  uint64_t  WritableMask = ~0ULL;
  MsrScope  Scope = MsrScope::Thread;
  int       LockBit = -1;        // bit of LockMsr that, once set, locks this MSR
  uint32_t  LockMsr = 0;         // 0: the MSR itself
  // Write side effect (after the value is stored): gets the processor
  // number and the new value.
  std::function<void (unsigned Cpu, uint64_t Value)> OnWrite;
  // Read override (e.g. a counter): gets the processor number.
  std::function<uint64_t (unsigned Cpu)> OnRead;
};

struct CpuidRegs {
  uint32_t  Eax = 0, Ebx = 0, Ecx = 0, Edx = 0;
};

struct ApicIpi {
  unsigned  FromCpu;
  uint32_t  IcrLow;
  uint32_t  IcrHigh;
};

class LogicalProcessor {
public:
  LogicalProcessor (unsigned Number, uint32_t ApicId, unsigned Core, unsigned Thread);

  unsigned Number () const { return mNumber; }
  uint32_t ApicId () const { return mApicId; }
  unsigned Core () const { return mCore; }
  unsigned Thread () const { return mThread; }

  // CPUID: an exact (leaf, subleaf) entry wins; else the leaf's entry for
  // any subleaf; else the highest basic leaf's answer of zeros.
  void SetCpuid (uint32_t Leaf, CpuidRegs Regs) { mCpuidAny[Leaf] = Regs; }
  void SetCpuid (uint32_t Leaf, uint32_t SubLeaf, CpuidRegs Regs) { mCpuidSub[{ Leaf, SubLeaf }] = Regs; }
  CpuidRegs Cpuid (uint32_t Leaf, uint32_t SubLeaf) const;

  uint64_t Cr (unsigned Number) const;
  void     SetCr (unsigned Number, uint64_t Value) { mCr[Number & 7] = Value; }

  // The local APIC page (xAPIC MMIO registers, 4 KB).
  std::array<uint32_t, 1024>  Apic{};
  // Until this time the interrupt command register shows delivery pending
  // (bit 12) after a write.
  uint64_t  IcrBusyUntilNs = 0;
  // Segment selectors (CS, DS, ES, FS, GS, SS) and the descriptor-table
  // registers as the 32-bit flat PEI environment leaves them.
  std::array<uint16_t, 6>  Segments{ 0x10, 0x18, 0x18, 0x18, 0x18, 0x18 };
  struct DescriptorTable {
    uint16_t  Limit = 0;
    uint64_t  Base = 0;
    bool operator== (const DescriptorTable &) const = default;
  };
  DescriptorTable  Gdtr{ 0x3F, 0xFFFFFF80 };
  DescriptorTable  Idtr{ 0x1FF, 0x000FF000 };
  // Wait-for-SIPI: an application processor from power-on and after an
  // INIT, until a start-up IPI or any code run on it.
  bool      WaitingForSipi = false;

private:
  unsigned                                         mNumber;
  uint32_t                                         mApicId;
  unsigned                                         mCore, mThread;
  std::map<uint32_t, CpuidRegs>                    mCpuidAny;
  std::map<std::pair<uint32_t, uint32_t>, CpuidRegs> mCpuidSub;
  std::array<uint64_t, 8>                          mCr{};
};

}  // namespace emu

#endif
