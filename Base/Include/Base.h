/** @file
  Processor binding and the basic types, macros and status codes shared by
  every module, for IA32 and X64.

  Module code is freestanding: this header includes only the compiler's own
  stddef.h and stdarg.h.
**/
#ifndef BASE_H_
#define BASE_H_

#include <stddef.h>
#include <stdarg.h>

//
// Processor binding.
//
#if defined (MDE_CPU_X64)
typedef unsigned long long  UINT64;
typedef long long           INT64;
typedef unsigned long long  UINTN;
typedef long long           INTN;
// Top bit of the native word. MAX_INTN, MAX_UINTN and ENCODE_ERROR are built from it, so its width
// must stay that of UINTN.
#define MAX_BIT      0x8000000000000000ULL
#define MAX_ADDRESS  0xFFFFFFFFFFFFFFFFULL
// UEFI interfaces on X64 use the Microsoft calling convention. A function reached through a
// service table but declared without this attribute would look for its arguments in the System V
// registers and read garbage.
#define EFIAPI       __attribute__((ms_abi))
#elif defined (MDE_CPU_IA32)
//
// UEFI IA32 code lays out 64-bit fields on 8-byte boundaries, which the
// i386 System V ABI does not do by itself.
//
typedef unsigned long long  UINT64 __attribute__((aligned (8)));
typedef long long           INT64 __attribute__((aligned (8)));
typedef unsigned int        UINTN;
typedef int                 INTN;
#define MAX_BIT      0x80000000U
#define MAX_ADDRESS  0xFFFFFFFFU
#define EFIAPI
#else
  #error "MDE_CPU_X64 or MDE_CPU_IA32 must be defined"
#endif

typedef unsigned int    UINT32;
typedef int             INT32;
typedef unsigned short  UINT16;
typedef short           INT16;
typedef unsigned char   UINT8;
typedef signed char     INT8;
// One unsigned byte, so a wider value is truncated when stored: (Flags & BIT8) becomes 0 even when
// the bit is set. Compare with != 0 first.
typedef unsigned char   BOOLEAN;
typedef char            CHAR8;
#ifdef __cplusplus
// In C++ char16_t is a type of its own, so u"..." literals match CHAR16 parameters and overloads
// can tell CHAR16 from UINT16.
typedef char16_t        CHAR16;
#else
typedef unsigned short  CHAR16;
#endif
typedef void            VOID;

#define MAX_INTN    ((INTN)(MAX_BIT - 1))
// The doubling wraps to 0 in unsigned arithmetic and the subtraction then gives all ones: on IA32,
// 0x80000000U * 2 is 0, and 0 - 1 is 0xFFFFFFFF.
#define MAX_UINTN   ((UINTN)(MAX_BIT * 2 - 1))
#define MAX_UINT8   ((UINT8)0xFF)
#define MAX_UINT16  ((UINT16)0xFFFF)
#define MAX_UINT32  ((UINT32)0xFFFFFFFF)
#define MAX_UINT64  ((UINT64)0xFFFFFFFFFFFFFFFFULL)
#define MAX_INT32   ((INT32)0x7FFFFFFF)
#define MAX_INT64   ((INT64)0x7FFFFFFFFFFFFFFFLL)

#define IN
#define OUT
#define OPTIONAL
#define CONST     const
#define STATIC    static
#define TRUE      ((BOOLEAN)(1 == 1))
#define FALSE     ((BOOLEAN)(0 == 1))
#ifndef NULL
// A fallback for when stddef.h has not defined NULL. A VOID pointer does not convert implicitly to
// other pointer types in C++.
#define NULL      ((VOID *) 0)
#endif
#define PACKED    __attribute__((packed))
#define GLOBAL_REMOVE_IF_UNREFERENCED

#ifdef __cplusplus
#define EXTERN_C       extern "C"
#define EXTERN_C_BEGIN extern "C" {
#define EXTERN_C_END   }
#else
#define EXTERN_C       extern
#define EXTERN_C_BEGIN
#define EXTERN_C_END
#endif

//
// Variable argument lists.  On X64 EFIAPI functions use the Microsoft
// convention, so their variadic arguments are read with the ms_abi va_list.
//
#if defined (MDE_CPU_X64)
typedef __builtin_ms_va_list VA_LIST;
#define VA_START(Marker, Parameter)  __builtin_ms_va_start (Marker, Parameter)
// Arguments narrower than a native word still fill a whole slot, so they are fetched as UINTN and
// then cut down to TYPE. One branch runs, so the marker advances once: a UINT16 on X64 consumes 8
// bytes and keeps the low 16 bits.
#define VA_ARG(Marker, TYPE)         ((sizeof (TYPE) < sizeof (UINTN)) ? (TYPE)(__builtin_va_arg (Marker, UINTN)) : (TYPE)(__builtin_va_arg (Marker, TYPE)))
#define VA_END(Marker)               __builtin_ms_va_end (Marker)
#define VA_COPY(Dest, Start)         __builtin_ms_va_copy (Dest, Start)
#else
typedef va_list VA_LIST;
#define VA_START(Marker, Parameter)  va_start (Marker, Parameter)
#define VA_ARG(Marker, TYPE)         ((sizeof (TYPE) < sizeof (UINTN)) ? (TYPE)(va_arg (Marker, UINTN)) : (TYPE)(va_arg (Marker, TYPE)))
#define VA_END(Marker)               va_end (Marker)
#define VA_COPY(Dest, Start)         va_copy (Dest, Start)
#endif

//
// Structure and arithmetic helpers.
//
#define OFFSET_OF(TYPE, Field)    ((UINTN) __builtin_offsetof (TYPE, Field))
#define STATIC_ASSERT             static_assert
// Needs a real array. An array parameter has decayed to a pointer, and the result would then be
// the pointer size divided by the element size.
#define ARRAY_SIZE(Array)         (sizeof (Array) / sizeof ((Array)[0]))
// Steps back from a member to the record that contains it. On X64 BackLink lies at offset 8, so
// BASE_CR (p, LIST_ENTRY, BackLink) yields p - 8. Nothing checks that Record really points at that
// member.
#define BASE_CR(Record, TYPE, Field)  ((TYPE *) ((CHAR8 *) (Record) - OFFSET_OF (TYPE, Field)))
// Rounds up to a power-of-two Alignment; other alignments give wrong results. For 0x1234 and
// 0x1000 the masked difference is 0xDCC and the sum 0x2000; an aligned value gains 0. Both
// arguments are expanded more than once, so they must have no side effects.
#define ALIGN_VALUE(Value, Alignment) ((Value) + (((Alignment) - (Value)) & ((Alignment) - 1U)))
#define ALIGN_POINTER(Pointer, Alignment) ((VOID *) (ALIGN_VALUE ((UINTN)(Pointer), (Alignment))))
// MAX, MIN and ABS evaluate the chosen argument twice, so never pass an expression such as i++ or
// a register read.
#define MAX(a, b)                 (((a) > (b)) ? (a) : (b))
#define MIN(a, b)                 (((a) < (b)) ? (a) : (b))
#define ABS(a)                    (((a) < 0) ? (-(a)) : (a))

// The first character goes into the lowest byte, so on these little-endian processors the text
// reads in order in memory: 'A', 'B' gives 0x4241.
#define SIGNATURE_16(A, B)        ((A) | (B << 8))
#define SIGNATURE_32(A, B, C, D)  (SIGNATURE_16 (A, B) | (SIGNATURE_16 (C, D) << 16))
// The upper half is widened to UINT64 before the shift, because shifting a 32-bit value by 32 is
// undefined.
#define SIGNATURE_64(A, B, C, D, E, F, G, H) \
    (SIGNATURE_32 (A, B, C, D) | ((UINT64) (SIGNATURE_32 (E, F, G, H)) << 32))

#define BIT0   0x00000001
#define BIT1   0x00000002
#define BIT2   0x00000004
#define BIT3   0x00000008
#define BIT4   0x00000010
#define BIT5   0x00000020
#define BIT6   0x00000040
#define BIT7   0x00000080
#define BIT8   0x00000100
#define BIT9   0x00000200
#define BIT10  0x00000400
#define BIT11  0x00000800
#define BIT12  0x00001000
#define BIT13  0x00002000
#define BIT14  0x00004000
#define BIT15  0x00008000
#define BIT16  0x00010000
#define BIT17  0x00020000
#define BIT18  0x00040000
#define BIT19  0x00080000
#define BIT20  0x00100000
#define BIT21  0x00200000
#define BIT22  0x00400000
#define BIT23  0x00800000
#define BIT24  0x01000000
#define BIT25  0x02000000
#define BIT26  0x04000000
#define BIT27  0x08000000
#define BIT28  0x10000000
#define BIT29  0x20000000
#define BIT30  0x40000000
// This constant does not fit in an int and is therefore unsigned, unlike BIT0 to BIT30. With a
// UINT64 operand, ~BIT31 zero-extends to 0x7FFFFFFF and clears bits 32 to 63 as well, so cast to
// UINT64 before inverting.
#define BIT31  0x80000000
#define BIT32  0x0000000100000000ULL
#define BIT63  0x8000000000000000ULL

#define SIZE_1KB    0x00000400
#define SIZE_4KB    0x00001000
#define SIZE_64KB   0x00010000
#define SIZE_1MB    0x00100000
#define SIZE_4MB    0x00400000
#define SIZE_16MB   0x01000000
#define SIZE_1GB    0x40000000
// Does not fit an IA32 UINTN, where it would be truncated to 0. Keep 4 GB limits in UINT64
// variables.
#define SIZE_4GB    0x0000000100000000ULL
#define BASE_1MB    0x00100000
#define BASE_4GB    0x0000000100000000ULL

//
// GUIDs.
//
typedef struct {
  // Data1 to Data3 are integers stored little-endian, while Data4 is a plain byte sequence. The 16
  // bytes have no padding.
  UINT32  Data1;
  UINT16  Data2;
  UINT16  Data3;
  UINT8   Data4[8];
} GUID;

// Stays 64 bits wide on IA32, where it is larger than a pointer; a cast through UINTN loses the
// part above 4 GB.
typedef UINT64  PHYSICAL_ADDRESS;

//
// Doubly linked lists.
//
typedef struct _LIST_ENTRY LIST_ENTRY;
// The links are embedded in the caller's records, and BASE_CR gets from a link back to its record.
// The list is circular through a separate head.
struct _LIST_ENTRY {
  LIST_ENTRY  *ForwardLink;
  LIST_ENTRY  *BackLink;
};
// An empty list is a head whose two links point at itself. A zero-filled head is not an empty
// list.
#define INITIALIZE_LIST_HEAD_VARIABLE(ListHead)  {&(ListHead), &(ListHead)}

//
// Status codes.  Errors have the top bit set; warnings do not.
//
typedef UINTN RETURN_STATUS;
// The value depends on the word size: RETURN_NOT_FOUND is 0x8000000E on IA32 and
// 0x800000000000000E on X64. Do not pass raw codes between 32-bit and 64-bit phases.
#define ENCODE_ERROR(StatusCode)    ((RETURN_STATUS)(MAX_BIT | (StatusCode)))
#define ENCODE_WARNING(StatusCode)  ((RETURN_STATUS)(StatusCode))
// The top bit is the sign bit of INTN, so errors test negative. Warnings count as no error, and a
// caller that cares must compare with RETURN_SUCCESS.
#define RETURN_ERROR(StatusCode)    (((INTN)(RETURN_STATUS)(StatusCode)) < 0)

#define RETURN_SUCCESS               ((RETURN_STATUS)0)
#define RETURN_LOAD_ERROR            ENCODE_ERROR (1)
#define RETURN_INVALID_PARAMETER     ENCODE_ERROR (2)
#define RETURN_UNSUPPORTED           ENCODE_ERROR (3)
#define RETURN_BAD_BUFFER_SIZE       ENCODE_ERROR (4)
#define RETURN_BUFFER_TOO_SMALL      ENCODE_ERROR (5)
#define RETURN_NOT_READY             ENCODE_ERROR (6)
#define RETURN_DEVICE_ERROR          ENCODE_ERROR (7)
#define RETURN_WRITE_PROTECTED       ENCODE_ERROR (8)
#define RETURN_OUT_OF_RESOURCES      ENCODE_ERROR (9)
#define RETURN_VOLUME_CORRUPTED      ENCODE_ERROR (10)
#define RETURN_VOLUME_FULL           ENCODE_ERROR (11)
#define RETURN_NO_MEDIA              ENCODE_ERROR (12)
#define RETURN_MEDIA_CHANGED         ENCODE_ERROR (13)
#define RETURN_NOT_FOUND             ENCODE_ERROR (14)
#define RETURN_ACCESS_DENIED         ENCODE_ERROR (15)
#define RETURN_NO_RESPONSE           ENCODE_ERROR (16)
#define RETURN_NO_MAPPING            ENCODE_ERROR (17)
#define RETURN_TIMEOUT               ENCODE_ERROR (18)
#define RETURN_NOT_STARTED           ENCODE_ERROR (19)
#define RETURN_ALREADY_STARTED       ENCODE_ERROR (20)
#define RETURN_ABORTED               ENCODE_ERROR (21)
#define RETURN_ICMP_ERROR            ENCODE_ERROR (22)
#define RETURN_TFTP_ERROR            ENCODE_ERROR (23)
#define RETURN_PROTOCOL_ERROR        ENCODE_ERROR (24)
#define RETURN_INCOMPATIBLE_VERSION  ENCODE_ERROR (25)
#define RETURN_SECURITY_VIOLATION    ENCODE_ERROR (26)
#define RETURN_CRC_ERROR             ENCODE_ERROR (27)
#define RETURN_END_OF_MEDIA          ENCODE_ERROR (28)
// The numbers are fixed by the UEFI specification, so the gaps after 28 and 33 must stay.
#define RETURN_END_OF_FILE           ENCODE_ERROR (31)
#define RETURN_INVALID_LANGUAGE      ENCODE_ERROR (32)
#define RETURN_COMPROMISED_DATA      ENCODE_ERROR (33)
#define RETURN_HTTP_ERROR            ENCODE_ERROR (35)
// Warnings reuse the small numbers of the errors: 1 is also the number in RETURN_LOAD_ERROR, and
// the top bit alone separates them.
#define RETURN_WARN_UNKNOWN_GLYPH    ENCODE_WARNING (1)
#define RETURN_WARN_DELETE_FAILURE   ENCODE_WARNING (2)
#define RETURN_WARN_WRITE_FAILURE    ENCODE_WARNING (3)
#define RETURN_WARN_BUFFER_TOO_SMALL ENCODE_WARNING (4)
#define RETURN_WARN_STALE_DATA       ENCODE_WARNING (5)

#endif
