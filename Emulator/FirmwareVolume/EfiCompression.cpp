/** @file
  The standard compression of compression sections: LZ77 over an 8 KB
  window, blocks of symbols with canonical Huffman codes.

  A block starts with its symbol count (16 bits), then three code tables:
  the "T" code (19 symbols) whose lengths are written as small numbers,
  the "C" code (510 symbols: 256 literals, then match lengths 3 to 256)
  whose lengths are written in T symbols (0: one zero, 1: 3 to 18 zeros,
  2: 20 to 531 zeros, n: length n - 2), and the "P" code (14 symbols: the
  bit length of a match's distance minus one, its lower bits following).
  A code of one symbol is written as a count of 0 and the symbol, and its
  symbol takes no bits.
**/
#include <EfiCompression.h>

#include <algorithm>
#include <cstring>
#include <queue>

namespace fw::fv {

namespace {

// Packs and unpacks data behind an 8-byte header that holds the compressed and the original size.
// EfiCompress finds matches through hash chains and gathers literals and matches into blocks;
// WriteBlock counts the symbols, writes the three code tables and then the symbols through
// BitWriter. EfiDecompress runs the other way: for each block it reads the tables with
// ReadPtLengths and ReadCLengths, then decodes symbols from BitReader until the original size is
// reached. Both sides must derive the same canonical codes from the lengths, and the T table must
// be read before the C table that is written in it.
constexpr unsigned  kWindowBits = 13;
constexpr size_t    kWindow     = size_t (1) << kWindowBits;
constexpr unsigned  kMaxMatch   = 256;
constexpr unsigned  kThreshold  = 3;
constexpr unsigned  kCodeBits   = 16;                                  // the longest code
// 255 + 256 + 2 - 3 = 510, so the highest symbol, 509, is a match of 256 bytes.
constexpr unsigned  kNc         = 0xFF + kMaxMatch + 2 - kThreshold;   // literals and lengths
constexpr unsigned  kCBits      = 9;
constexpr unsigned  kNp         = kWindowBits + 1;                     // distance classes
constexpr unsigned  kPBits      = 4;
constexpr unsigned  kNt         = kCodeBits + 3;                       // the lengths' code
constexpr unsigned  kTBits      = 5;
constexpr int       kTSpecial   = 3;                                   // a zero count follows the third T length
constexpr size_t    kHeader     = 8;

// ---------------------------------------------------------------------------
// Reading.
// ---------------------------------------------------------------------------

// Bits from the most significant end of each byte; zeros past the end.
class BitReader {
public:
  BitReader (const uint8_t *Data, size_t Size) : mData (Data), mSize (Size) { Refill (); }

  // A shift by 64 would be undefined, hence the separate case for 0. Count may be at most 32, the
  // width of the result.
  uint32_t Peek (unsigned Count) const { return Count == 0 ? 0 : (uint32_t)(mBits >> (64 - Count)); }
  void     Skip (unsigned Count)
  {
    mBits <<= Count;
    mCount -= Count;
    Refill ();
  }
  uint32_t Get (unsigned Count)
  {
    uint32_t  Value = Peek (Count);
    Skip (Count);
    return Value;
  }

private:
  // Tops mBits up to 57 or more valid bits, which is why a caller can peek 16 bits without a
  // check. The next byte goes just below the valid ones. Past the end zeros are counted as valid
  // bits too, so a short input is not reported here and the code that reads must bound its own
  // loops.
  void Refill ()
  {
    while (mCount <= 56) {
      uint64_t  Byte = mAt < mSize ? mData[mAt] : 0;
      mAt++;
      mBits |= Byte << (56 - mCount);
      mCount += 8;
    }
  }

  const uint8_t  *mData;
  size_t          mSize;
  size_t          mAt = 0;
  uint64_t        mBits = 0;
  unsigned        mCount = 0;
};

// A canonical code: shorter codes first, and within a length the smaller
// symbol first.
struct DecodeTable {
  // It is -1 while the arrays below are in use. Tables are reused from block to block, so Build
  // has to reset it.
  int                    Single = -1;          // the symbol of a code without bits
  uint32_t               Base[kCodeBits + 1]{};     // first code of each length, left-justified to 16 bits
  uint32_t               Limit[kCodeBits + 1]{};    // end of the codes up to each length
  uint32_t               Offset[kCodeBits + 1]{};   // index of the first symbol of each length
  std::vector<uint16_t>  Symbols;

  // False when the lengths do not make a complete code.
  bool Build (const uint8_t *Lengths, unsigned Count)
  {
    uint32_t  Counts[kCodeBits + 1]{};
    for (unsigned i = 0; i < Count; i++) {
      Counts[Lengths[i]]++;
    }
    uint32_t  Start = 0;
    uint32_t  Index = 0;
    for (unsigned Len = 1; Len <= kCodeBits; Len++) {
      Base[Len]   = Start;
      Offset[Len] = Index;
      // A code of length Len covers 2^(16 - Len) of the 16-bit values. Lengths 1, 2, 2 give length
      // 1 the range 0 to 0x7FFF and length 2 the range 0x8000 to 0xFFFF, with Start ending at
      // 0x10000.
      Start += Counts[Len] << (kCodeBits - Len);
      Index += Counts[Len];
      Limit[Len] = Start;
    }
    // Less would leave bit patterns without a symbol and more would make codes overlap; Decode
    // relies on neither happening.
    if (Start != (1u << kCodeBits)) {
      return false;
    }
    Single = -1;
    Symbols.clear ();
    for (unsigned Len = 1; Len <= kCodeBits; Len++) {
      for (unsigned i = 0; i < Count; i++) {
        if (Lengths[i] == Len) {
          Symbols.push_back ((uint16_t)i);
        }
      }
    }
    return true;
  }

  unsigned Decode (BitReader &In) const
  {
    if (Single >= 0) {
      return (unsigned)Single;
    }
    uint32_t  Bits = In.Peek (kCodeBits);
    for (unsigned Len = 1; Len <= kCodeBits; Len++) {
      // Limits never fall as Len grows, so the first one above Bits gives the length. With lengths
      // 1, 2, 2, Bits of 0xC000 fail 0x8000, pass 0x10000 at length 2 and pick Symbols[1 + (0x4000
      // >> 14)], the third symbol.
      if (Bits < Limit[Len]) {
        In.Skip (Len);
        return Symbols[Offset[Len] + ((Bits - Base[Len]) >> (kCodeBits - Len))];
      }
    }
    return 0;   // not reached: a complete code covers every 16-bit value
  }
};

bool Fail (std::string *Error, const char *Why)
{
  if (Error != nullptr) {
    *Error = Why;
  }
  return false;
}

// The T and P codes' lengths: 3 bits each, 7 and more as a run of ones
// closed by a zero.
bool ReadPtLengths (BitReader &In, unsigned Symbols, unsigned CountBits, int Special, DecodeTable &Table,
                    std::string *Error)
{
  uint8_t   Lengths[kNt]{};
  unsigned  Count = In.Get (CountBits);

  if (Count == 0) {
    unsigned  Symbol = In.Get (CountBits);
    if (Symbol >= Symbols) {
      return Fail (Error, "a one-symbol code names a symbol it does not have");
    }
    Table.Single = (int)Symbol;
    return true;
  }
  if (Count > Symbols) {
    return Fail (Error, "a code table lists more lengths than its code has symbols");
  }
  unsigned  i = 0;
  while (i < Count) {
    unsigned  Length = In.Peek (3);
    if (Length == 7) {
      uint32_t  Bits = In.Peek (16);
      // Bit 12 is the first one after the three already seen. For length 9 the bits are 111110:
      // two more ones raise 7 to 9, and Length - 3 = 6 bits are skipped, the closing zero
      // included.
      for (uint32_t Mask = 1u << 12; Mask != 0 && (Bits & Mask) != 0; Mask >>= 1) {
        Length++;
      }
      if (Length > kCodeBits) {
        return Fail (Error, "a code length above 16 bits");
      }
    }
    In.Skip (Length < 7 ? 3 : Length - 3);
    Lengths[i++] = (uint8_t)Length;
    if ((int)i == Special) {
      unsigned  Zeros = In.Get (2);
      // Checked against Symbols, not Count: the run may go past the listed lengths, which ends the
      // loop, but not past the code.
      if (i + Zeros > Symbols) {
        return Fail (Error, "a run of zero lengths runs past the code");
      }
      i += Zeros;
    }
  }
  if (!Table.Build (Lengths, Symbols)) {
    return Fail (Error, "the code lengths do not make a complete code");
  }
  return true;
}

// The C code's lengths, in T symbols.
bool ReadCLengths (BitReader &In, const DecodeTable &TTable, DecodeTable &Table, std::string *Error)
{
  uint8_t   Lengths[kNc]{};
  unsigned  Count = In.Get (kCBits);

  if (Count == 0) {
    unsigned  Symbol = In.Get (kCBits);
    if (Symbol >= kNc) {
      return Fail (Error, "a one-symbol code names a symbol it does not have");
    }
    Table.Single = (int)Symbol;
    return true;
  }
  if (Count > kNc) {
    return Fail (Error, "a code table lists more lengths than its code has symbols");
  }
  unsigned  i = 0;
  // Each pass moves i on by at least one, so the loop ends even when the T code has a single
  // symbol and takes no bits.
  while (i < Count) {
    unsigned  T = TTable.Decode (In);
    if (T <= 2) {
      unsigned  Zeros = (T == 0) ? 1 : (T == 1) ? In.Get (4) + 3 : In.Get (kCBits) + 20;
      if (i + Zeros > Count) {
        return Fail (Error, "a run of zero lengths runs past the code");
      }
      i += Zeros;
    } else {
      Lengths[i++] = (uint8_t)(T - 2);
    }
  }
  if (!Table.Build (Lengths, kNc)) {
    return Fail (Error, "the code lengths do not make a complete code");
  }
  return true;
}

uint32_t Le32 (const uint8_t *P)
{
  return (uint32_t)P[0] | ((uint32_t)P[1] << 8) | ((uint32_t)P[2] << 16) | ((uint32_t)P[3] << 24);
}

// ---------------------------------------------------------------------------
// Writing.
// ---------------------------------------------------------------------------

class BitWriter {
public:
  void Put (unsigned Count, uint32_t Value)
  {
    if (Count == 0) {
      return;
    }
    mBits = (mBits << Count) | (Value & (uint32_t)((1ull << Count) - 1));
    mCount += Count;
    while (mCount >= 8) {
      mOut.push_back ((uint8_t)(mBits >> (mCount - 8)));
      mCount -= 8;
    }
    mBits &= (1ull << mCount) - 1;
  }
  std::vector<uint8_t> Finish ()
  {
    if (mCount > 0) {
      mOut.push_back ((uint8_t)(mBits << (8 - mCount)));
      mCount = 0;
    }
    return std::move (mOut);
  }

private:
  std::vector<uint8_t>  mOut;
  uint64_t              mBits = 0;
  unsigned              mCount = 0;
};

// Huffman code lengths of at most 16 bits for two or more used symbols:
// where the tree grows deeper, the counts are halved (none to zero) and
// the tree built again.
std::vector<uint8_t> CodeLengths (const std::vector<uint32_t> &Counts)
{
  std::vector<uint64_t>  Weights (Counts.begin (), Counts.end ());
  std::vector<uint8_t>   Lengths (Counts.size (), 0);

  for (;;) {
    struct Node {
      int  Parent = -1;
    };
    std::vector<Node>  Nodes (Weights.size ());
    using Entry = std::pair<uint64_t, int>;
    // The smallest weight comes out first, and among equal weights the lower node index, so the
    // same counts always give the same lengths.
    std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>>  Queue;
    for (size_t i = 0; i < Weights.size (); i++) {
      if (Weights[i] != 0) {
        Queue.push ({ Weights[i], (int)i });
      }
    }
    while (Queue.size () > 1) {
      Entry  A = Queue.top ();
      Queue.pop ();
      Entry  B = Queue.top ();
      Queue.pop ();
      Nodes.push_back ({});
      int  Joined = (int)Nodes.size () - 1;
      Nodes[A.second].Parent = Joined;
      Nodes[B.second].Parent = Joined;
      Queue.push ({ A.first + B.first, Joined });
    }
    unsigned  Deepest = 0;
    for (size_t i = 0; i < Weights.size (); i++) {
      unsigned  Depth = 0;
      if (Weights[i] != 0) {
        for (int n = (int)i; Nodes[n].Parent >= 0; n = Nodes[n].Parent) {
          Depth++;
        }
      }
      Lengths[i] = (uint8_t)std::min (Depth, 255u);
      Deepest    = std::max (Deepest, Depth);
    }
    if (Deepest <= kCodeBits) {
      return Lengths;
    }
    for (uint64_t &W : Weights) {
      // Rounding up keeps a used symbol used: 5 becomes 3, 1 stays 1 and 0 stays 0. Repeating it
      // evens the weights out, and 510 equal weights need only 9 bits, so the outer loop ends.
      W = (W + 1) / 2;
    }
  }
}

std::vector<uint16_t> CanonicalCodes (const std::vector<uint8_t> &Lengths)
{
  uint32_t  Counts[kCodeBits + 1]{};
  uint32_t  Next[kCodeBits + 2]{};
  for (uint8_t L : Lengths) {
    Counts[L]++;
  }
  Counts[0] = 0;
  uint32_t  Code = 0;
  for (unsigned Len = 1; Len <= kCodeBits; Len++) {
    // Lengths 1, 2, 2 give first codes 0 and (0 + 1) << 1 = 2, hence 0, 10 and 11, the order
    // DecodeTable expects.
    Code      = (Code + Counts[Len - 1]) << 1;
    Next[Len] = Code;
  }
  std::vector<uint16_t>  Codes (Lengths.size (), 0);
  for (size_t i = 0; i < Lengths.size (); i++) {
    if (Lengths[i] != 0) {
      Codes[i] = (uint16_t)Next[Lengths[i]]++;
    }
  }
  return Codes;
}

// Last is left alone when nothing is used, so callers set it to 0 beforehand.
unsigned UsedSymbols (const std::vector<uint32_t> &Counts, unsigned *Last)
{
  unsigned  Used = 0;
  for (unsigned i = 0; i < Counts.size (); i++) {
    if (Counts[i] != 0) {
      Used++;
      *Last = i;
    }
  }
  return Used;
}

void WritePtLengths (BitWriter &Out, const std::vector<uint8_t> &Lengths, unsigned CountBits, int Special)
{
  unsigned  Count = (unsigned)Lengths.size ();
  while (Count > 0 && Lengths[Count - 1] == 0) {
    Count--;
  }
  Out.Put (CountBits, Count);
  unsigned  i = 0;
  while (i < Count) {
    unsigned  Length = Lengths[i++];
    if (Length <= 6) {
      Out.Put (3, Length);
    } else {
      // Length 9 writes 62 in 6 bits, 111110, the form ReadPtLengths takes apart.
      Out.Put (Length - 3, (1u << (Length - 3)) - 2);
    }
    if ((int)i == Special) {
      unsigned  Zeros = 0;
      while (Zeros < 3 && i < Count && Lengths[i] == 0) {
        Zeros++;
        i++;
      }
      Out.Put (2, Zeros);
    }
  }
}

struct Symbol {
  uint16_t  C;          // literal, or 253 + match length
  uint16_t  Position;   // distance - 1 (matches only)
};

unsigned PositionClass (unsigned Position)
{
  unsigned  Bits = 0;
  while (Position != 0) {
    Bits++;
    Position >>= 1;
  }
  return Bits;
}

void WriteBlock (BitWriter &Out, const std::vector<Symbol> &Block)
{
  std::vector<uint32_t>  CCounts (kNc, 0);
  std::vector<uint32_t>  PCounts (kNp, 0);
  for (const Symbol &S : Block) {
    CCounts[S.C]++;
    if (S.C >= 256) {
      PCounts[PositionClass (S.Position)]++;
    }
  }
  // Must not be 0, which the reader takes for 65536; EfiCompress passes only blocks with 1 to
  // 0x4000 symbols.
  Out.Put (16, (uint32_t)Block.size ());

  unsigned               LastC = 0;
  std::vector<uint8_t>   CLengths (kNc, 0);
  std::vector<uint16_t>  CCodes (kNc, 0);
  if (UsedSymbols (CCounts, &LastC) == 1) {
    // The T code is not needed for a one-symbol C code, but the reader expects it first, so a
    // count of 0 and symbol 0 fill its place.
    Out.Put (kTBits, 0);
    Out.Put (kTBits, 0);
    Out.Put (kCBits, 0);
    Out.Put (kCBits, LastC);
  } else {
    CLengths = CodeLengths (CCounts);
    CCodes   = CanonicalCodes (CLengths);
    //
    // The C lengths as T symbols (with their extra bits), then the T code.
    //
    struct TItem {
      unsigned  T;
      unsigned  ExtraBits;
      uint32_t  Extra;
    };
    std::vector<TItem>  Items;
    // Ends right after the last used symbol, so the final item is a length and not a run of zeros.
    unsigned            Count = LastC + 1;
    for (unsigned i = 0; i < Count;) {
      unsigned  Length = CLengths[i++];
      if (Length != 0) {
        Items.push_back ({ Length + 2, 0, 0 });
        continue;
      }
      unsigned  Zeros = 1;
      while (i < Count && CLengths[i] == 0) {
        i++;
        Zeros++;
      }
      if (Zeros <= 2) {
        for (unsigned z = 0; z < Zeros; z++) {
          Items.push_back ({ 0, 0, 0 });
        }
      } else if (Zeros <= 18) {
        Items.push_back ({ 1, 4, Zeros - 3 });
      } else if (Zeros == 19) {
        // 19 falls between the two run symbols, so it is split into one zero and a run of 15 + 3 =
        // 18.
        Items.push_back ({ 0, 0, 0 });
        Items.push_back ({ 1, 4, 15 });
      } else {
        Items.push_back ({ 2, kCBits, Zeros - 20 });
      }
    }
    std::vector<uint32_t>  TCounts (kNt, 0);
    for (const TItem &I : Items) {
      TCounts[I.T]++;
    }
    unsigned               LastT = 0;
    std::vector<uint8_t>   TLengths (kNt, 0);
    std::vector<uint16_t>  TCodes (kNt, 0);
    // Happens when all items use the same T symbol, as with literals 0 and 1 alone, both of length
    // 1. The zeros in TLengths then make the symbols take no bits.
    if (UsedSymbols (TCounts, &LastT) == 1) {
      Out.Put (kTBits, 0);
      Out.Put (kTBits, LastT);
    } else {
      TLengths = CodeLengths (TCounts);
      TCodes   = CanonicalCodes (TLengths);
      WritePtLengths (Out, TLengths, kTBits, kTSpecial);
    }
    Out.Put (kCBits, Count);
    for (const TItem &I : Items) {
      Out.Put (TLengths[I.T], TCodes[I.T]);
      Out.Put (I.ExtraBits, I.Extra);
    }
  }

  unsigned               LastP = 0;
  std::vector<uint8_t>   PLengths (kNp, 0);
  std::vector<uint16_t>  PCodes (kNp, 0);
  // Without matches LastP is still 0, so the table names class 0 and the reader does not use it.
  if (UsedSymbols (PCounts, &LastP) <= 1) {
    Out.Put (kPBits, 0);
    Out.Put (kPBits, LastP);
  } else {
    PLengths = CodeLengths (PCounts);
    PCodes   = CanonicalCodes (PLengths);
    WritePtLengths (Out, PLengths, kPBits, -1);
  }

  for (const Symbol &S : Block) {
    Out.Put (CLengths[S.C], CCodes[S.C]);
    if (S.C >= 256) {
      unsigned  P = PositionClass (S.Position);
      Out.Put (PLengths[P], PCodes[P]);
      if (P > 1) {
        // The class implies the top bit, so it is left out. Distance 6 is position 5, binary 101:
        // class 3, then 5 - 4 = 1 in two bits.
        Out.Put (P - 1, S.Position - (1u << (P - 1)));
      }
    }
  }
}

}  // namespace

// Empty input gives just the header with both sizes 0, which EfiDecompress turns back into empty
// data.
std::vector<uint8_t> EfiCompress (const uint8_t *Data, size_t Size)
{
  constexpr size_t    kBlockSymbols = 0x4000;
  constexpr unsigned  kHashBits     = 15;
  constexpr unsigned  kMaxChain     = 64;

  BitWriter             Out;
  std::vector<Symbol>   Block;
  // Head holds the latest position of each hash and Previous the one before it with the same hash;
  // -1 ends a chain.
  std::vector<int32_t>  Head (size_t (1) << kHashBits, -1);
  std::vector<int32_t>  Previous (Size, -1);
  auto  Hash = [Data] (size_t At) {
    return ((uint32_t)Data[At] * 0x10000u + (uint32_t)Data[At + 1] * 0x100u + Data[At + 2]) * 2654435761u >> (32 - kHashBits);
  };
  auto  Insert = [&] (size_t At) {
    if (At + kThreshold <= Size) {
      uint32_t  H  = Hash (At);
      Previous[At] = Head[H];
      Head[H]      = (int32_t)At;
    }
  };

  Block.reserve (kBlockSymbols);
  for (size_t At = 0; At < Size;) {
    size_t  Best = 0, BestDistance = 0;
    if (At + kThreshold <= Size) {
      size_t  Longest = std::min<size_t> (kMaxMatch, Size - At);
      int32_t Candidate = Head[Hash (At)];
      // Positions only get older along a chain, so the first one outside the window ends the
      // search. The limit of 64 candidates bounds the time spent on repetitive data.
      for (unsigned Chain = 0; Candidate >= 0 && At - (size_t)Candidate <= kWindow && Chain < kMaxChain; Chain++) {
        size_t  Length = 0;
        // A match may run on into the bytes it is to produce, which the decoder's copy by single
        // bytes allows.
        while (Length < Longest && Data[(size_t)Candidate + Length] == Data[At + Length]) {
          Length++;
        }
        if (Length > Best) {
          Best         = Length;
          BestDistance = At - (size_t)Candidate;
          if (Best == Longest) {
            break;
          }
        }
        Candidate = Previous[(size_t)Candidate];
      }
    }
    if (Best >= kThreshold) {
      Block.push_back ({ (uint16_t)(Best + 256 - kThreshold), (uint16_t)(BestDistance - 1) });
      for (size_t i = 0; i < Best; i++) {
        Insert (At + i);
      }
      At += Best;
    } else {
      Block.push_back ({ Data[At], 0 });
      Insert (At);
      At++;
    }
    if (Block.size () == kBlockSymbols) {
      WriteBlock (Out, Block);
      Block.clear ();
    }
  }
  if (!Block.empty ()) {
    WriteBlock (Out, Block);
  }

  std::vector<uint8_t>  Bits = Out.Finish ();
  std::vector<uint8_t>  Result (kHeader);
  for (unsigned i = 0; i < 4; i++) {
    Result[i]     = (uint8_t)(Bits.size () >> (8 * i));
    Result[4 + i] = (uint8_t)(Size >> (8 * i));
  }
  Result.insert (Result.end (), Bits.begin (), Bits.end ());
  return Result;
}

// Out is assigned only after everything has been decoded, so it keeps its content on failure.
bool EfiDecompress (const uint8_t *Data, size_t Size, std::vector<uint8_t> *Out, std::string *Error, size_t MaxSize)
{
  if (Data == nullptr || Size < kHeader) {
    return Fail (Error, "shorter than the compression header");
  }
  uint32_t  Compressed = Le32 (Data);
  uint32_t  Original   = Le32 (Data + 4);
  // Subtracting from Size cannot wrap after the check above, and bytes after the compressed data
  // are allowed.
  if (Compressed > Size - kHeader) {
    return Fail (Error, "the header's compressed size runs past the data");
  }
  if (Original > MaxSize) {
    return Fail (Error, "the original size is larger than allowed");
  }

  std::vector<uint8_t>  Result (Original);
  BitReader             In (Data + kHeader, Compressed);
  DecodeTable           T, C, P;
  uint32_t              BlockLeft = 0;
  size_t                At = 0;
  // The original size ends the loop, not the end of the bits, which read as zeros.
  while (At < Original) {
    if (BlockLeft == 0) {
      BlockLeft = In.Get (16);
      if (BlockLeft == 0) {
        BlockLeft = 0x10000;   // a count of 0 stands for 65536 symbols
      }
      if (!ReadPtLengths (In, kNt, kTBits, kTSpecial, T, Error) || !ReadCLengths (In, T, C, Error) ||
          !ReadPtLengths (In, kNp, kPBits, -1, P, Error)) {
        return false;
      }
    }
    BlockLeft--;
    unsigned  Sym = C.Decode (In);
    if (Sym < 256) {
      Result[At++] = (uint8_t)Sym;
      continue;
    }
    size_t    Length = Sym - (256 - kThreshold);
    unsigned  Class  = P.Decode (In);
    size_t    Distance = (Class <= 1 ? Class : (1u << (Class - 1)) + In.Get (Class - 1)) + 1;
    if (Distance > At) {
      return Fail (Error, "a match reaches back before the start of the data");
    }
    // The last match may be longer than what is left, and Result must not be overrun.
    Length = std::min (Length, (size_t)Original - At);
    for (size_t i = 0; i < Length; i++, At++) {
      // Source and target may overlap. With distance 1 each byte copied is the one just written,
      // so copying the range as one block would give wrong data.
      Result[At] = Result[At - Distance];
    }
  }
  *Out = std::move (Result);
  return true;
}

}  // namespace fw::fv
