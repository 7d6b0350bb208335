/** @file
  Fuzz target of the hand-off file reader that both runners use.  A file
  the reader accepts holds only HOBs whose length takes their type's whole
  structure, ranges of whole pages inside the address space, allocations
  inside described memory; its listing reads nothing past a HOB; and the
  same list written again reads back to the same listing.

  Input: the hand-off file.
**/
#include <HandOffFile.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <FuzzPromise.h>

namespace {

// The structure sizes, stated here again rather than taken from the reader.
size_t Needed (uint16_t Type)
{
  switch (Type) {
    case EFI_HOB_TYPE_HANDOFF:              return 56;
    case EFI_HOB_TYPE_MEMORY_ALLOCATION:    return 48;
    case EFI_HOB_TYPE_RESOURCE_DESCRIPTOR:  return 48;
    case EFI_HOB_TYPE_GUID_EXTENSION:       return 24;
    case EFI_HOB_TYPE_FV:                   return 24;
    case EFI_HOB_TYPE_FV2:                  return 56;
    case EFI_HOB_TYPE_CPU:                  return 16;
    default:                                return 8;
  }
}

void CheckAccepted (const runner::HandOffList &List)
{
  const std::vector<uint8_t>  &Bytes = List.Bytes;
  size_t                      At     = 0;
  bool                        Ended  = false;
  unsigned                    Count  = 0;
  unsigned                    Bits   = 52;      // the CPU HOB's width, else the widest there is
  while (!Ended) {
    Require (Bytes.size () - At >= 8);
    uint16_t  Type, Length;
    std::memcpy (&Type, &Bytes[At], 2);
    std::memcpy (&Length, &Bytes[At + 2], 2);
    Require (Length >= Needed (Type) && Length <= Bytes.size () - At);
    if (Type == EFI_HOB_TYPE_CPU) {
      Bits = Bytes[At + 8];
      Require ((Bits >= 32) && (Bits <= 64));
    }
    Ended = (Type == EFI_HOB_TYPE_END_OF_HOB_LIST);
    At += Length;
    Count++;
  }
  Require (At == Bytes.size ());
  Require (Count == List.HobCount);
  uint64_t  Top = (Bits == 64) ? UINT64_MAX : (1ull << Bits) - 1;       // the highest address
  for (const runner::HandOffRange &R : List.Resources) {
    Require (((R.Base | R.Length) & 0xFFF) == 0);
    Require ((R.Base <= Top) && ((R.Length == 0) || (R.Length - 1 <= Top - R.Base)));
  }
  for (const runner::HandOffRange &A : List.Allocations) {
    bool  Inside = false;
    for (const runner::HandOffRange &R : List.Resources) {
      Inside = Inside || ((A.Base >= R.Base) && (A.Base + A.Length <= R.Base + R.Length));
    }
    Require (Inside);
  }
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput (const uint8_t *Data, size_t Size)
{
  std::vector<uint8_t>  File (Data, Data + Size);
  runner::HandOffList   List;
  std::string           Error;
  bool                  Accepted = runner::ParseHandOffFile (File, &List, &Error);
  if (!Accepted) {
    Require (!Error.empty ());
    if (!fw::fuzz::BreakModule () || (Size < 16)) {
      return 0;
    }
    // The fault shown by the promise test: a refused list taken as read.
    List       = runner::HandOffList ();
    List.Bytes.assign (Data + 16, Data + Size);
    List.HobCount = 1;
  }
  CheckAccepted (List);
  std::string  Listing = runner::DescribeHobList (List);
  Require (!Listing.empty ());

  // Written again, the list reads back to the same listing.
  std::vector<uint8_t>  Again (Data, Data + 12);
  uint32_t              Length = (uint32_t)List.Bytes.size ();
  for (int Shift = 0; Shift < 32; Shift += 8) {
    Again.push_back ((uint8_t)(Length >> Shift));
  }
  Again.insert (Again.end (), List.Bytes.begin (), List.Bytes.end ());
  runner::HandOffList  Read;
  Require (runner::ParseHandOffFile (Again, &Read, &Error));
  Require (runner::DescribeHobList (Read) == Listing);
  return 0;
}
