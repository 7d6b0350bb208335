/** @file
  A module that uses what the compiler emits on its own (block copies and
  fills, 64-bit division on IA32, a virtual table with a pure virtual
  function) and the Base libraries, and reports through DebugLib.  Its image
  must link with nothing but Base/ and the platform layer.
**/
#include <Base.h>
#include <Library/BaseLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/DebugLib.h>
#include <Library/PrintLib.h>

namespace {

struct Record {
  UINT8   Bytes[200];
  UINT64  Total;
};

class Shape {
public:
  virtual UINT64 Area () = 0;
};

class Square : public Shape {
public:
  explicit Square (UINT64 Side) : mSide (Side) {}
  UINT64 Area () override { return mSide * mSide; }

private:
  UINT64  mSide;
};

volatile UINT64  mDividend = 0x123456789ABCDEF0ULL;
volatile UINT64  mDivisor  = 0x12345ULL;

UINT64
Measure (Shape &Object)
{
  return Object.Area ();
}

}  // namespace

extern "C" RETURN_STATUS EFIAPI
GoodModuleEntry (VOID *Handle, VOID *Services)
{
  Record  First = {};            // memset
  Record  Second;
  CHAR8   Text[96];
  Square  Shape (12);

  for (UINTN Index = 0; Index < sizeof (First.Bytes); Index++) {
    First.Bytes[Index] = (UINT8)Index;
  }
  First.Total = CalculateCrc32 (First.Bytes, sizeof (First.Bytes));
  Second      = First;           // memcpy
  if (CompareMem (&First, &Second, sizeof (Record)) != 0) {
    return RETURN_DEVICE_ERROR;
  }

  AsciiSPrint (Text, sizeof (Text), "q=%lx r=%lx area=%ld crc=%08x",
               mDividend / mDivisor, mDividend % mDivisor, Measure (Shape), (UINT32)Second.Total);
  DEBUG ((DEBUG_INFO, "GoodModule: %a\n", Text));
  return RETURN_SUCCESS;
}
