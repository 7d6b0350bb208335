/*
 * A tiny x86-64 EFI application that stands in for the recovery image's boot
 * loader.  It prints one line through ConOut with the two RAM-disk variables
 * it reads and returns.  Freestanding: its own types (from the UEFI table
 * layouts), its own memcpy and memset; the message table holds absolute
 * pointers, so the image needs its base relocations to run anywhere.
 */
typedef unsigned long long UINT64;
typedef unsigned int       UINT32;
typedef unsigned short     UINT16;
typedef unsigned char      UINT8;
/* Pointer-sized on x86-64; the sizes passed to GetVariable and the status values returned both
   depend on this being 8 bytes. */
typedef unsigned long long UINTN;
typedef UINT16             CHAR16;
typedef UINTN              EFI_STATUS;
typedef void               *EFI_HANDLE;

/* UEFI on x86-64 uses the Microsoft calling convention. Without the attribute, a compiler that
   defaults to System V would pass arguments in the wrong registers. */
#define EFIAPI __attribute__ ((ms_abi))
#define EFI_SUCCESS 0

typedef struct {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8  Data4[8];
} EFI_GUID;

typedef struct {
  UINT64 Signature;
  UINT32 Revision;
  UINT32 HeaderSize;
  UINT32 Crc32;
  UINT32 Reserved;
} EFI_TABLE_HEADER;

typedef struct SIMPLE_TEXT_OUTPUT SIMPLE_TEXT_OUTPUT;
struct SIMPLE_TEXT_OUTPUT {
  void *Reset;
  EFI_STATUS (EFIAPI *OutputString) (SIMPLE_TEXT_OUTPUT *This, const CHAR16 *Text);
};

/* The six untyped pointers only hold their slots: after the 24-byte header they put GetVariable at
   offset 72, where the firmware's table has it. */
typedef struct {
  EFI_TABLE_HEADER Hdr;
  void             *GetTime;
  void             *SetTime;
  void             *GetWakeupTime;
  void             *SetWakeupTime;
  void             *SetVirtualAddressMap;
  void             *ConvertPointer;
  EFI_STATUS (EFIAPI *GetVariable) (const CHAR16 *Name, const EFI_GUID *Vendor, UINT32 *Attributes, UINTN *Size, void *Data);
} RUNTIME_SERVICES;

typedef struct {
  EFI_TABLE_HEADER   Hdr;
  CHAR16             *FirmwareVendor;
  UINT32             FirmwareRevision;
  EFI_HANDLE         ConsoleInHandle;
  void               *ConIn;
  EFI_HANDLE         ConsoleOutHandle;
  SIMPLE_TEXT_OUTPUT *ConOut;
  EFI_HANDLE         StandardErrorHandle;
  SIMPLE_TEXT_OUTPUT *StdErr;
  RUNTIME_SERVICES   *RuntimeServices;
  void               *BootServices;
} SYSTEM_TABLE;

/* Compilers may emit calls to memcpy and memset even in freestanding code, so both must exist
   under these names. The copy runs forward and expects areas that do not overlap. */
void *memcpy (void *Dest, const void *Src, UINTN Size)
{
  UINT8       *D = Dest;
  const UINT8 *S = Src;
  while (Size-- != 0) {
    *D++ = *S++;
  }
  return Dest;
}

void *memset (void *Dest, int Value, UINTN Size)
{
  UINT8 *D = Dest;
  while (Size-- != 0) {
    *D++ = (UINT8)Value;
  }
  return Dest;
}

static const EFI_GUID RamDiskVendor = { 0x7E843A7D, 0x77E1, 0x4851, { 0xB8, 0x15, 0x7A, 0xD6, 0x53, 0x49, 0x1C, 0x9E } };

/* Absolute pointers: these need base relocations. */
static const CHAR16 *const Names[] = { u"UEFIRAMDSIKSIZE", u"UEFIRAMDSIKPHYADDR" };
/* Index 0 opens the line, 1 and 2 label the variables in the order of Names, 3 replaces a value
   that cannot be read, and 4 ends the line. */
static const CHAR16 *const Texts[] = { u"Test boot loader running:", u" UEFIRAMDSIKSIZE=", u" UEFIRAMDSIKPHYADDR=", u"missing", u"\r\n" };

static CHAR16 Line[160];
static UINTN  Used;

static void Append (const CHAR16 *Text)
{
  /* One element stays reserved for the terminator, so at most 159 characters are kept and longer
     text is cut off. */
  while ((*Text != 0) && (Used + 1 < sizeof (Line) / sizeof (Line[0]))) {
    Line[Used++] = *Text++;
  }
  Line[Used] = 0;
}

static void AppendHex (UINT64 Value)
{
  /* Room for "0x", sixteen digits and the terminator. Digits are filled from the end: 0x1A puts
     'A' at 17 and '1' at 16, then the prefix at 15 and 14. */
  CHAR16 Digits[19];
  int    At = 18;
  Digits[At] = 0;
  /* The body runs at least once, so zero prints as "0x0". */
  do {
    UINT8 Nibble = (UINT8)(Value & 0xF);
    Digits[--At] = (CHAR16)(Nibble < 10 ? u'0' + Nibble : u'A' + Nibble - 10);
    Value >>= 4;
  } while (Value != 0);
  Digits[--At] = u'x';
  Digits[--At] = u'0';
  Append (&Digits[At]);
}

EFI_STATUS EFIAPI efi_main (EFI_HANDLE ImageHandle, SYSTEM_TABLE *SystemTable)
{
  UINTN  Index;
  UINT64 Value;
  UINTN  Size;
  UINT32 Attributes;

  (void)ImageHandle;
  Used = 0;
  Append (Texts[0]);
  for (Index = 0; Index < 2; Index++) {
    Append (Texts[1 + Index]);
    /* A variable shorter than 8 bytes fills only the low bytes, so the rest must already be zero. */
    Value = 0;
    /* GetVariable overwrites Size with the variable's length, so the buffer size is set again for
       each name. */
    Size  = sizeof (Value);
    if (SystemTable->RuntimeServices->GetVariable (Names[Index], &RamDiskVendor, &Attributes, &Size, &Value) == EFI_SUCCESS) {
      AppendHex (Size == 4 ? (Value & 0xFFFFFFFFull) : Value);
    } else {
      Append (Texts[3]);
    }
  }
  Append (Texts[4]);
  SystemTable->ConOut->OutputString (SystemTable->ConOut, Line);
  return EFI_SUCCESS;
}
