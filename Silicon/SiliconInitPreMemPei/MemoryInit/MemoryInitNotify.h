/** @file
  MEMORY_INIT_NOTIFY_RECORD: the 24-byte record whose bytes 0x04-0x0F are
  the notify descriptor that runs memory initialisation once.
**/
#ifndef MEMORY_INIT_NOTIFY_H_
#define MEMORY_INIT_NOTIFY_H_

#include "../SiliconInitPreMemPeiImpl.h"

#define MEMORY_INIT_NOTIFY_SIGNATURE  SIGNATURE_32 ('M', 'R', 'C', 'I')

typedef struct {
  UINT32                     Signature;   ///< "MRCI"
  EFI_PEI_NOTIFY_DESCRIPTOR  Notify;      ///< flags 0x80000020, GUID, OnMemoryInitTrigger
  UINT32                     Context;     ///< first argument of the memory-init main, 0
  UINT8                      RanOnce;     ///< 1 once memory initialisation has run
} MEMORY_INIT_NOTIFY_RECORD;

#define MEMORY_INIT_NOTIFY_RECORD_FROM_NOTIFY(a)  BASE_CR (a, MEMORY_INIT_NOTIFY_RECORD, Notify)

#if defined (MDE_CPU_IA32)
STATIC_ASSERT (sizeof (MEMORY_INIT_NOTIFY_RECORD) == 24, "MEMORY_INIT_NOTIFY_RECORD size");
STATIC_ASSERT (OFFSET_OF (MEMORY_INIT_NOTIFY_RECORD, Notify) == 0x04, "MEMORY_INIT_NOTIFY_RECORD.Notify");
STATIC_ASSERT (OFFSET_OF (MEMORY_INIT_NOTIFY_RECORD, Context) == 0x10, "MEMORY_INIT_NOTIFY_RECORD.Context");
STATIC_ASSERT (OFFSET_OF (MEMORY_INIT_NOTIFY_RECORD, RanOnce) == 0x14, "MEMORY_INIT_NOTIFY_RECORD.RanOnce");
#endif

EXTERN_C_BEGIN
EFI_STATUS EFIAPI OnMemoryInitTrigger (IN EFI_PEI_SERVICES **PeiServices, IN EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor,
                                       IN VOID *Ppi);
EXTERN_C_END

#endif
