/** @file
  CPU Architectural protocol of the PI DXE phase.
**/
#ifndef PROTOCOL_CPU_H_
#define PROTOCOL_CPU_H_

#include <Uefi.h>

/* Abstracts the processor for the DXE phase: cache flushing, interrupt control, exception
   handlers, timers and memory attributes. Callers find the single table by GUID and pass it as
   This, and two data fields at its end describe the timers and DMA alignment. */
#define EFI_CPU_ARCH_PROTOCOL_GUID \
  { 0x26baccb1, 0x6f42, 0x11d4, { 0xbc, 0xe7, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81 } }
inline EFI_GUID gEfiCpuArchProtocolGuid = EFI_CPU_ARCH_PROTOCOL_GUID;

typedef struct _EFI_CPU_ARCH_PROTOCOL EFI_CPU_ARCH_PROTOCOL;

typedef enum {
  EfiCpuFlushTypeWriteBackInvalidate,
  EfiCpuFlushTypeWriteBack,
  /* Invalidating without write-back discards modified cache lines, so data not yet in memory is
     lost. */
  EfiCpuFlushTypeInvalidate,
  /* An upper bound for range checks, not a flush type. */
  EfiCpuMaxFlushType
} EFI_CPU_FLUSH_TYPE;

typedef enum {
  EfiCpuInit,
  EfiCpuMaxInitType
} EFI_CPU_INIT_TYPE;

typedef INTN  EFI_EXCEPTION_TYPE;
typedef VOID (EFIAPI *EFI_CPU_INTERRUPT_HANDLER)(IN EFI_EXCEPTION_TYPE InterruptType, IN VOID *SystemContext);

typedef EFI_STATUS (EFIAPI *EFI_CPU_FLUSH_DATA_CACHE)(IN EFI_CPU_ARCH_PROTOCOL *This, IN EFI_PHYSICAL_ADDRESS Start, IN UINT64 Length, IN EFI_CPU_FLUSH_TYPE FlushType);
typedef EFI_STATUS (EFIAPI *EFI_CPU_ENABLE_INTERRUPT)(IN EFI_CPU_ARCH_PROTOCOL *This);
typedef EFI_STATUS (EFIAPI *EFI_CPU_DISABLE_INTERRUPT)(IN EFI_CPU_ARCH_PROTOCOL *This);
/* Lets a caller save the state before disabling interrupts and enable them again only if they were
   on, so nested critical sections work. */
typedef EFI_STATUS (EFIAPI *EFI_CPU_GET_INTERRUPT_STATE)(IN EFI_CPU_ARCH_PROTOCOL *This, OUT BOOLEAN *State);
typedef EFI_STATUS (EFIAPI *EFI_CPU_INIT)(IN EFI_CPU_ARCH_PROTOCOL *This, IN EFI_CPU_INIT_TYPE InitType);
/* A NULL InterruptHandler removes the handler registered for that type. */
typedef EFI_STATUS (EFIAPI *EFI_CPU_REGISTER_INTERRUPT_HANDLER)(IN EFI_CPU_ARCH_PROTOCOL *This, IN EFI_EXCEPTION_TYPE InterruptType, IN EFI_CPU_INTERRUPT_HANDLER InterruptHandler);
/* TimerIndex counts from zero and must be below NumberOfTimers. */
typedef EFI_STATUS (EFIAPI *EFI_CPU_GET_TIMER_VALUE)(IN EFI_CPU_ARCH_PROTOCOL *This, IN UINT32 TimerIndex, OUT UINT64 *TimerValue, OUT UINT64 *TimerPeriod OPTIONAL);
typedef EFI_STATUS (EFIAPI *EFI_CPU_SET_MEMORY_ATTRIBUTES)(IN EFI_CPU_ARCH_PROTOCOL *This, IN EFI_PHYSICAL_ADDRESS BaseAddress, IN UINT64 Length, IN UINT64 Attributes);

struct _EFI_CPU_ARCH_PROTOCOL {
  EFI_CPU_FLUSH_DATA_CACHE            FlushDataCache;
  EFI_CPU_ENABLE_INTERRUPT            EnableInterrupt;
  EFI_CPU_DISABLE_INTERRUPT           DisableInterrupt;
  EFI_CPU_GET_INTERRUPT_STATE         GetInterruptState;
  EFI_CPU_INIT                        Init;
  EFI_CPU_REGISTER_INTERRUPT_HANDLER  RegisterInterruptHandler;
  EFI_CPU_GET_TIMER_VALUE             GetTimerValue;
  EFI_CPU_SET_MEMORY_ATTRIBUTES       SetMemoryAttributes;
  UINT32                              NumberOfTimers;
  UINT32                              DmaBufferAlignment;
};

#if defined (MDE_CPU_X64)
STATIC_ASSERT (OFFSET_OF (EFI_CPU_ARCH_PROTOCOL, GetTimerValue) == 0x30, "");
/* Eight 8-byte pointers fill 0x00 to 0x3F; the two 4-byte fields then bring the size to 0x48. */
STATIC_ASSERT (OFFSET_OF (EFI_CPU_ARCH_PROTOCOL, NumberOfTimers) == 0x40, "");
STATIC_ASSERT (sizeof (EFI_CPU_ARCH_PROTOCOL) == 0x48, "");
#endif

#endif
