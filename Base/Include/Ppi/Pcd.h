/** @file
  PCD_PPI: dynamic platform configuration database entries by token number
  (and by token space GUID for the Ex forms).  The slot order is the
  standard one; pre-EFI modules call it through the table only.
**/
#ifndef PPI_PCD_H_
#define PPI_PCD_H_

#include <PiPei.h>

/* These function types and the table below give pre-EFI modules run-time access to configuration
   entries whose width is fixed by the function chosen, not by an argument. Plain forms name an
   entry by token number alone, while the Ex forms add a token space GUID, since the same number
   can occur in several spaces. Getters return the value itself and so have no status to report a
   failure with; setters return EFI_STATUS. */
typedef VOID    (EFIAPI *PCD_PPI_SET_SKU)(IN UINTN SkuId);
typedef UINT8   (EFIAPI *PCD_PPI_GET8)(IN UINTN TokenNumber);
typedef UINT16  (EFIAPI *PCD_PPI_GET16)(IN UINTN TokenNumber);
typedef UINT32  (EFIAPI *PCD_PPI_GET32)(IN UINTN TokenNumber);
typedef UINT64  (EFIAPI *PCD_PPI_GET64)(IN UINTN TokenNumber);
/* Only the address comes back, so a caller that needs the length of the data asks GetSize with the
   same token number. */
typedef VOID   *(EFIAPI *PCD_PPI_GET_POINTER)(IN UINTN TokenNumber);
typedef BOOLEAN (EFIAPI *PCD_PPI_GET_BOOLEAN)(IN UINTN TokenNumber);
typedef UINTN   (EFIAPI *PCD_PPI_GET_SIZE)(IN UINTN TokenNumber);
typedef UINT8   (EFIAPI *PCD_PPI_GET_EX_8)(IN CONST EFI_GUID *Guid, IN UINTN TokenNumber);
typedef UINT16  (EFIAPI *PCD_PPI_GET_EX_16)(IN CONST EFI_GUID *Guid, IN UINTN TokenNumber);
typedef UINT32  (EFIAPI *PCD_PPI_GET_EX_32)(IN CONST EFI_GUID *Guid, IN UINTN TokenNumber);
typedef UINT64  (EFIAPI *PCD_PPI_GET_EX_64)(IN CONST EFI_GUID *Guid, IN UINTN TokenNumber);
typedef VOID   *(EFIAPI *PCD_PPI_GET_EX_POINTER)(IN CONST EFI_GUID *Guid, IN UINTN TokenNumber);
typedef BOOLEAN (EFIAPI *PCD_PPI_GET_EX_BOOLEAN)(IN CONST EFI_GUID *Guid, IN UINTN TokenNumber);
typedef UINTN   (EFIAPI *PCD_PPI_GET_EX_SIZE)(IN CONST EFI_GUID *Guid, IN UINTN TokenNumber);
typedef EFI_STATUS (EFIAPI *PCD_PPI_SET8)(IN UINTN TokenNumber, IN UINT8 Value);
typedef EFI_STATUS (EFIAPI *PCD_PPI_SET16)(IN UINTN TokenNumber, IN UINT16 Value);
typedef EFI_STATUS (EFIAPI *PCD_PPI_SET32)(IN UINTN TokenNumber, IN UINT32 Value);
typedef EFI_STATUS (EFIAPI *PCD_PPI_SET64)(IN UINTN TokenNumber, IN UINT64 Value);
/* SizeOfValue is passed by pointer because it works both ways: it gives the length of Buffer on
   entry and can carry a size back. The fixed-width setters need no such argument. */
typedef EFI_STATUS (EFIAPI *PCD_PPI_SET_POINTER)(IN UINTN TokenNumber, IN OUT UINTN *SizeOfValue, IN VOID *Buffer);
typedef EFI_STATUS (EFIAPI *PCD_PPI_SET_BOOLEAN)(IN UINTN TokenNumber, IN BOOLEAN Value);
typedef EFI_STATUS (EFIAPI *PCD_PPI_SET_EX_8)(IN CONST EFI_GUID *Guid, IN UINTN TokenNumber, IN UINT8 Value);
typedef EFI_STATUS (EFIAPI *PCD_PPI_SET_EX_16)(IN CONST EFI_GUID *Guid, IN UINTN TokenNumber, IN UINT16 Value);
typedef EFI_STATUS (EFIAPI *PCD_PPI_SET_EX_32)(IN CONST EFI_GUID *Guid, IN UINTN TokenNumber, IN UINT32 Value);
typedef EFI_STATUS (EFIAPI *PCD_PPI_SET_EX_64)(IN CONST EFI_GUID *Guid, IN UINTN TokenNumber, IN UINT64 Value);
typedef EFI_STATUS (EFIAPI *PCD_PPI_SET_EX_POINTER)(IN CONST EFI_GUID *Guid, IN UINTN TokenNumber, IN OUT UINTN *SizeOfValue, IN VOID *Buffer);
typedef EFI_STATUS (EFIAPI *PCD_PPI_SET_EX_BOOLEAN)(IN CONST EFI_GUID *Guid, IN UINTN TokenNumber, IN BOOLEAN Value);
/* One function can serve several entries: the GUID and token tell it which entry was set, and
   TokenData with TokenDataSize describe the value. The GUID is optional because plain tokens have
   none. */
typedef VOID    (EFIAPI *PCD_PPI_CALLBACK)(IN CONST EFI_GUID *CallBackGuid OPTIONAL, IN UINTN CallBackToken, IN OUT VOID *TokenData, IN UINTN TokenDataSize);
typedef EFI_STATUS (EFIAPI *PCD_PPI_CALLBACK_ONSET)(IN CONST EFI_GUID *Guid OPTIONAL, IN UINTN TokenNumber, IN PCD_PPI_CALLBACK CallBackFunction);
/* Cancelling takes the same three values as registering, so the caller must keep the function
   pointer it registered. */
typedef EFI_STATUS (EFIAPI *PCD_PPI_CANCEL_CALLBACK)(IN CONST EFI_GUID *Guid OPTIONAL, IN UINTN TokenNumber, IN PCD_PPI_CALLBACK CallBackFunction);
/* TokenNumber is a cursor: the current token goes in and the next one replaces it, so a walk feeds
   each result into the following call. */
typedef EFI_STATUS (EFIAPI *PCD_PPI_GET_NEXT_TOKEN)(IN CONST EFI_GUID *Guid OPTIONAL, IN OUT UINTN *TokenNumber);
typedef EFI_STATUS (EFIAPI *PCD_PPI_GET_NEXT_TOKENSPACE)(IN OUT CONST EFI_GUID **Guid);

/* The position of each member is the binary contract: callers built separately jump through a
   fixed offset, so members must not be moved, inserted or removed. */
typedef struct {
  PCD_PPI_SET_SKU              SetSku;
  PCD_PPI_GET8                 Get8;
  PCD_PPI_GET16                Get16;
  PCD_PPI_GET32                Get32;
  PCD_PPI_GET64                Get64;
  PCD_PPI_GET_POINTER          GetPtr;
  PCD_PPI_GET_BOOLEAN          GetBool;
  PCD_PPI_GET_SIZE             GetSize;
  PCD_PPI_GET_EX_8             Get8Ex;
  PCD_PPI_GET_EX_16            Get16Ex;
  PCD_PPI_GET_EX_32            Get32Ex;
  PCD_PPI_GET_EX_64            Get64Ex;
  PCD_PPI_GET_EX_POINTER       GetPtrEx;
  PCD_PPI_GET_EX_BOOLEAN       GetBoolEx;
  PCD_PPI_GET_EX_SIZE          GetSizeEx;
  PCD_PPI_SET8                 Set8;
  PCD_PPI_SET16                Set16;
  PCD_PPI_SET32                Set32;
  PCD_PPI_SET64                Set64;
  PCD_PPI_SET_POINTER          SetPtr;
  PCD_PPI_SET_BOOLEAN          SetBool;
  PCD_PPI_SET_EX_8             Set8Ex;
  PCD_PPI_SET_EX_16            Set16Ex;
  PCD_PPI_SET_EX_32            Set32Ex;
  PCD_PPI_SET_EX_64            Set64Ex;
  PCD_PPI_SET_EX_POINTER       SetPtrEx;
  PCD_PPI_SET_EX_BOOLEAN       SetBoolEx;
  /* This slot and CancelCallback have identical signatures, so the compiler would accept the two
     being swapped and callers would then cancel where they meant to register. */
  PCD_PPI_CALLBACK_ONSET       CallbackOnSet;
  PCD_PPI_CANCEL_CALLBACK      CancelCallback;
  PCD_PPI_GET_NEXT_TOKEN       GetNextToken;
  PCD_PPI_GET_NEXT_TOKENSPACE  GetNextTokenSpace;
} PCD_PPI;

#if defined (MDE_CPU_IA32)
/* On IA32 a slot's offset is its index times 4. SetSku is slot 0, so Get8 is at 0x04; Set8 is slot
   15, so 15 * 4 = 60 = 0x3C. */
STATIC_ASSERT (OFFSET_OF (PCD_PPI, Get8) == 0x04, "PCD PPI slot");
STATIC_ASSERT (OFFSET_OF (PCD_PPI, GetBool) == 0x18, "PCD PPI slot");
STATIC_ASSERT (OFFSET_OF (PCD_PPI, Set8) == 0x3C, "PCD PPI slot");
STATIC_ASSERT (OFFSET_OF (PCD_PPI, SetPtr) == 0x4C, "PCD PPI slot");
STATIC_ASSERT (OFFSET_OF (PCD_PPI, SetBool) == 0x50, "PCD PPI slot");
STATIC_ASSERT (sizeof (PCD_PPI) == 31 * 4, "PCD_PPI has 31 slots");
#endif

inline EFI_GUID gPcdPpiGuid =
  { 0x06e81c58, 0x4ad7, 0x44bc, { 0x83, 0x90, 0xf1, 0x02, 0x65, 0xf7, 0x24, 0x80 } };

#endif
