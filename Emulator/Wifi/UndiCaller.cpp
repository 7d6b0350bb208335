/*
 * Sends command blocks to a software UNDI by calling the entry point named in its !PXE structure.
 * The typed commands build their parameter block on the stack, the general Issue wraps it in a
 * zeroed CDB, and the last step makes the call and hands back the CDB with the status in it.
 */
#include "UndiCaller.h"

#include <cstring>

namespace fwemu {

UndiCaller::UndiCaller (const EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL *Nii)
  : IfNum (Nii->IfNum), Structure (reinterpret_cast<const PXE_SW_UNDI *>((uintptr_t)Nii->Id))
{
}

PXE_CDB
UndiCaller::Issue (PXE_CDB Cdb) const
{
  typedef VOID (EFIAPI *UNDI_ENTRY)(UINT64);
  UNDI_ENTRY  Entry = reinterpret_cast<UNDI_ENTRY>((uintptr_t)Structure->EntryPoint);
  // The UNDI writes its status into this by-value copy, so the caller's own CDB stays unchanged.
  Entry ((UINT64)(uintptr_t)&Cdb);
  return Cdb;
}

PXE_CDB
UndiCaller::Issue (uint16_t OpCode, uint16_t OpFlags, void *Cpb, uint16_t CpbSize, void *Db, uint16_t DbSize) const
{
  PXE_CDB  Cdb;
  std::memset (&Cdb, 0, sizeof (Cdb));
  Cdb.OpCode  = OpCode;
  Cdb.OpFlags = OpFlags;
  Cdb.CPBsize = CpbSize;
  Cdb.CPBaddr = (UINT64)(uintptr_t)Cpb;
  Cdb.DBsize  = DbSize;
  Cdb.DBaddr  = (UINT64)(uintptr_t)Db;
  Cdb.IFnum   = IfNum;
  return Issue (Cdb);
}

PXE_CDB
UndiCaller::Start () const
{
  PXE_CPB_START_31  Cpb;
  std::memset (&Cpb, 0, sizeof (Cpb));
  Cpb.Mem_IO    = 0x1234;
  Cpb.Unique_ID = 0x5678;
  return Issue (PXE_OPCODE_START, 0, &Cpb, sizeof (Cpb));
}

PXE_CDB
UndiCaller::Initialize (uint32_t MemoryLength)
{
  // Held in a member because the UNDI is given its address and may use it after this call returns.
  HostMemory.assign (MemoryLength, 0);
  PXE_CPB_INITIALIZE  Cpb;
  std::memset (&Cpb, 0, sizeof (Cpb));
  Cpb.MemoryAddr   = (UINT64)(uintptr_t)HostMemory.data ();
  Cpb.MemoryLength = MemoryLength;
  return Issue (PXE_OPCODE_INITIALIZE, 0, &Cpb, 0x1A);
}

uint16_t
UndiCaller::State () const
{
  PXE_CDB  Cdb = Issue (PXE_OPCODE_GET_STATE);
  return Cdb.StatFlags & PXE_STATFLAGS_GET_STATE_MASK;
}

}  // namespace fwemu
