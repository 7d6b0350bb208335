/** @file
  The memory type a processor uses for a physical address, worked out from
  its MTRRs the way the processor does: MTRRs off (IA32_MTRR_DEF_TYPE bit
  11 clear) means uncached; below 1 MB the fixed ranges decide while they
  are enabled (bit 10); otherwise every valid variable MTRR whose
  base/mask matches the address takes part (uncached wins, write-through
  wins over write-back) and the default type applies where none matches.
**/
#ifndef EMU_MACHINE_MEMORY_TYPE_ORACLE_H_
#define EMU_MACHINE_MEMORY_TYPE_ORACLE_H_

#include <Machine/Machine.h>

namespace emu {

enum class MemoryType : uint8_t {
  Uncached = 0, WriteCombining = 1, WriteThrough = 4, WriteProtected = 5, WriteBack = 6,
  Undefined = 0xFF   ///< overlapping variable MTRRs with no rule between them
};

MemoryType EffectiveMemoryType (const Machine &M, uint64_t Address, unsigned Cpu = 0);
const char *MemoryTypeName (MemoryType Type);

}  // namespace emu

#endif
