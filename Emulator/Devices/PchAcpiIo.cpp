/** @file
  ACPI I/O block, TCO status, port 0x61 and the 8254 of the PCH.
**/
#include <Devices/PchAcpiIo.h>

namespace emu {

namespace {

// Emulates the chipset's port I/O for power management, TCO, software SMI, port 0x61 and the
// timer. Attach maps the fixed ports and hooks configuration writes of the power-management
// function, so that Follow can move the three ACPI windows whenever their base changes. Those
// windows share AcpiRead, AcpiWrite and the SMI registers, and the APM port consults the same SMI
// enables before it records an SMI. Narrow writes go through Merge for plain registers and
// WriteMask for write-1-to-clear ones, which keeps bytes outside the access intact.
uint64_t Merge (uint64_t Old, uint64_t Offset, unsigned Width, uint64_t Value, unsigned RegWidth)
{
  // Places a Width-byte write at byte Offset of a RegWidth-byte register.
  uint64_t  Mask = ((Width >= 8) ? ~0ULL : ((1ULL << (Width * 8)) - 1)) << (Offset * 8);
  uint64_t  Reg  = (RegWidth >= 8) ? ~0ULL : ((1ULL << (RegWidth * 8)) - 1);
  return ((Old & ~Mask) | ((Value << (Offset * 8)) & Mask)) & Reg;
}

// Selects the bits a write covers: Offset 2 with Width 1 gives 0xFF0000. The width of 8 is special
// because shifting a 64-bit value by 64 is undefined.
uint64_t WriteMask (uint64_t Offset, unsigned Width)
{
  return ((Width >= 8) ? ~0ULL : ((1ULL << (Width * 8)) - 1)) << (Offset * 8);
}

}  // namespace

void
PchAcpiIo::Attach (Machine &M)
{
  Device::Attach (M);
  mPmc = M.FindPciFunction (0, 31, 2);
  if (mPmc != nullptr) {
    mPmc->SetRwMask (0xA4, 2, 0xBFF9);     // bit 0 and the rest read-write ...
    mPmc->SetW1cMask (0xA4, 2, 0x4002);    // ... bits 1 and 14 write 1 to clear
    // Any hook already installed is kept and runs first, since assigning the new one would
    // otherwise drop it.
    auto  Previous = mPmc->OnConfigWrite;
    mPmc->OnConfigWrite = [this, Previous] (uint32_t Offset, unsigned Width, uint32_t Value) {
      if (Previous) {
        Previous (Offset, Width, Value);
      }

      Follow ();
    };
    // The base may already be programmed, in which case no later configuration write would
    // announce it.
    Follow ();
  }

  M.MapIo (kTcoBase, 0x20, "tco-status",
    [this] (uint64_t Offset, unsigned Width) -> uint64_t {
      uint64_t  Value = 0;
      // The store holds 16-bit words, so the value is gathered bytewise: a 4-byte read at 4
      // returns word 2 in the low half and word 3 in the high half.
      for (unsigned i = 0; i < Width; i++) {
        uint32_t  Byte = (uint32_t)Offset + i;
        Value |= (uint64_t)((mTco[Byte / 2] >> ((Byte & 1) * 8)) & 0xFF) << (8 * i);
      }
      return Value;
    },
    [this] (uint64_t Offset, unsigned Width, uint64_t Value) {
      for (unsigned i = 0; i < Width; i++) {
        uint32_t  Byte  = (uint32_t)Offset + i;
        uint16_t  Bits  = (uint16_t)(((Value >> (8 * i)) & 0xFF) << ((Byte & 1) * 8));
        uint16_t  Lane  = (uint16_t)(0xFF << ((Byte & 1) * 8));
        uint16_t  &Reg  = mTco[Byte / 2];
        // Words 2 and 3 are byte offsets 4 to 7. Bits holds a single byte lane, so the other half
        // of the register is not cleared.
        if (Byte / 2 == 2 || Byte / 2 == 3) {
          Reg &= (uint16_t)~Bits;                   // TCO1/TCO2 status: write 1 to clear
        } else {
          Reg = (uint16_t)((Reg & ~Lane) | Bits);
        }
      }
    });

  M.MapIo (0xB2, 1, "apm-control",
    [] (uint64_t, unsigned) -> uint64_t { return 0; },
    [this] (uint64_t, unsigned, uint64_t Value) {
      constexpr uint32_t  kGlobalSmi = 1u << 0, kEndOfSmi = 1u << 1, kApm = 1u << 5;
      // Both the global and the APM enable must be set, otherwise the write leaves no status
      // behind.
      if ((mSmiEnable & (kGlobalSmi | kApm)) != (kGlobalSmi | kApm)) {
        return;
      }
      mSmiStatus |= kApm;
      // Delivery consumes the end-of-SMI bit. Until the guest sets it again, further commands
      // still latch status but are counted as blocked instead of being recorded.
      if ((mSmiEnable & kEndOfSmi) == 0) {
        BlockedSmis++;
        return;
      }
      mSmiEnable &= ~kEndOfSmi;
      Smis.push_back ((uint8_t)Value);
      mMachine->Note ("smi: apm " + std::to_string ((unsigned)(uint8_t)Value));
    });

  M.MapIo (0x61, 1, "nmi-status",
    [this] (uint64_t, unsigned) -> uint64_t {
      // Bit 4 flips on every read, so a guest that waits for it to change makes progress without
      // any real time passing.
      mRefreshToggle = !mRefreshToggle;
      return (uint64_t)(mPort61 & 0x0F) | (mRefreshToggle ? 0x10 : 0);
    },
    [this] (uint64_t, unsigned, uint64_t Value) { mPort61 = (uint8_t)(Value & 0x0F); });

  M.MapIo (0x40, 4, "8254",
    [] (uint64_t, unsigned) -> uint64_t { return 0; },
    [this] (uint64_t Offset, unsigned, uint64_t Value) {
      if (Offset == 3) {
        // A select value of 3 names no counter, and access mode 0 is a latch command; neither may
        // disturb a programmed counter. Any other control byte restarts the counter with an empty
        // reload and a write count of zero.
        unsigned  Counter = (unsigned)(Value >> 6) & 3;
        if (Counter < 3 && ((Value >> 4) & 3) != 0) {
          mPit[Counter] = PitCounter{ (uint8_t)Value, 0, 0 };
        }
        return;
      }
      PitCounter  &C      = mPit[Offset];
      unsigned    Access = (C.Control >> 4) & 3;   // 1 low byte, 2 high byte, 3 low then high
      if (Access == 1) {
        C.Reload = (uint16_t)((C.Reload & 0xFF00) | (Value & 0xFF));
      } else if (Access == 2) {
        C.Reload = (uint16_t)((C.Reload & 0x00FF) | ((Value & 0xFF) << 8));
      } else {
        // The parity of the write count picks the half: after a mode 3 control byte, writing 0x34
        // and then 0x12 yields 0x1234.
        C.Reload = (C.Writes % 2 == 0) ? (uint16_t)((C.Reload & 0xFF00) | (Value & 0xFF))
                                       : (uint16_t)((C.Reload & 0x00FF) | ((Value & 0xFF) << 8));
      }
      C.Writes++;
    });
}

void
PchAcpiIo::Follow ()
{
  // Decoding needs bit 7 of 0x44; without it the base counts as 0, which means unmapped. The low
  // two bits are dropped, so 0x1801 becomes 0x1800.
  uint32_t  Base = ((mPmc->Get8 (0x44) & 0x80) != 0) ? (mPmc->Get16 (0x40) & 0xFFFC) : 0;
  if (Base == mAcpiBase) {
    return;
  }

  // The three windows are mapped and unmapped together, so one id stands for all. They must go
  // before the new base is mapped.
  if (mPm1Id != 0) {
    mMachine->Unmap (mPm1Id);
    mMachine->Unmap (mGpeId);
    mMachine->Unmap (mSmiId);
    mPm1Id = mGpeId = mSmiId = 0;
  }

  mAcpiBase = Base;
  if (Base != 0) {
    mPm1Id = mMachine->MapIo (Base, 8, "acpi-pm1",
                              [this] (uint64_t O, unsigned W) { return AcpiRead (O, W); },
                              [this] (uint64_t O, unsigned W, uint64_t V) { AcpiWrite (O, W, V); });
    // Handlers receive offsets within their window, so 0x80 is added back to give the block offset
    // that AcpiRead and AcpiWrite expect.
    mGpeId = mMachine->MapIo (Base + 0x80, 0x20, "acpi-gpe0",
                              [this] (uint64_t O, unsigned W) { return AcpiRead (O + 0x80, W); },
                              [this] (uint64_t O, unsigned W, uint64_t V) { AcpiWrite (O + 0x80, W, V); });
    mSmiId = mMachine->MapIo (Base + 0x30, 8, "acpi-smi",
                              [this] (uint64_t O, unsigned W) {
                                // Enable forms the low dword and status the high one, which lets
                                // one shift serve any offset and an 8-byte read.
                                uint64_t  Image = mSmiEnable | ((uint64_t)mSmiStatus << 32);
                                uint64_t  Value = Image >> (O * 8);
                                return (W >= 8) ? Value : (Value & ((1ULL << (W * 8)) - 1));
                              },
                              [this] (uint64_t O, unsigned W, uint64_t V) {
                                if (O < 4) {
                                  mSmiEnable = (uint32_t)Merge (mSmiEnable, O, W, V, 4);
                                } else {
                                  mSmiStatus &= ~(uint32_t)((V << ((O - 4) * 8)) & WriteMask (O - 4, W));
                                }
                              });
  }
}

uint64_t
PchAcpiIo::AcpiRead (uint64_t Offset, unsigned Width)
{
  uint64_t  Image;
  uint64_t  Start;
  if (Offset < 4) {
    Image = mPm1Status | ((uint64_t)mPm1Enable << 16);
    Start = 0;
  } else if (Offset < 8) {
    // The sleep trigger, bit 13, reads as zero.
    Image = mPm1Control & ~(1u << 13);
    Start = 4;
  } else {
    // Dwords 0 to 3 are status and the next ones enable: offset 0x94 is dword 5, hence
    // mGpe0Enable[1].
    unsigned  Dword = (unsigned)(Offset - 0x80) / 4;
    Image = (Dword < 4) ? mGpe0Status[Dword] : mGpe0Enable[Dword - 4];
    Start = 0x80 + Dword * 4;
  }
  uint64_t  Value = Image >> ((Offset - Start) * 8);
  return (Width >= 8) ? Value : (Value & ((1ULL << (Width * 8)) - 1));
}

void
PchAcpiIo::AcpiWrite (uint64_t Offset, unsigned Width, uint64_t Value)
{
  if (Offset < 4) {
    uint64_t  Mask  = WriteMask (Offset, Width);
    uint64_t  Bits  = (Value << (Offset * 8)) & Mask;
    // Status sits in the low half, so a 2-byte write at offset 2 has no bits here and clears
    // nothing.
    mPm1Status &= (uint16_t)~(Bits & 0xFFFF);
    if (Mask & 0xFFFF0000ULL) {
      mPm1Enable = (uint16_t)(Merge ((uint64_t)mPm1Enable << 16, Offset, Width, Value, 4) >> 16);
    }
    return;
  }
  if (Offset < 8) {
    // Merging first lets a byte write trigger sleep: 0x3C at offset 5 becomes 0x3C00, which sets
    // bit 13 with sleep type 7. The trigger is acted on but not stored.
    uint32_t  New = (uint32_t)Merge (mPm1Control, Offset - 4, Width, Value, 4);
    mPm1Control = New & ~(1u << 13);
    if (New & (1u << 13)) {
      SleepRequests.push_back ((New >> 10) & 7);
      if (((New >> 10) & 7) == kSleepS5) {
        mMachine->Note ("acpi: soft off");
        mMachine->Reset (ResetKind::Shutdown, "sleep", New);
      }
    }
    return;
  }
  unsigned  Dword = (unsigned)(Offset - 0x80) / 4;
  uint64_t  Local = Offset - (0x80 + Dword * 4);
  if (Dword < 4) {
    mGpe0Status[Dword] &= ~(uint32_t)((Value << (Local * 8)) & WriteMask (Local, Width));
  } else {
    mGpe0Enable[Dword - 4] = (uint32_t)Merge (mGpe0Enable[Dword - 4], Local, Width, Value, 4);
  }
}

uint16_t
PchAcpiIo::Tco16 (uint32_t Offset) const
{
  // Offset is in bytes and two of them share a word; at() throws when it lies past the array.
  return mTco.at (Offset / 2);
}

void
PchAcpiIo::RaiseTcoStatus (uint32_t Offset, uint16_t Bits)
{
  mTco.at (Offset / 2) |= Bits;
}

void
PchAcpiIo::SetPowerFailure (bool Failed)
{
  if (mPmc != nullptr) {
    mPmc->Set8 (0xA4, (uint8_t)((mPmc->Get8 (0xA4) & ~0x02) | (Failed ? 0x02 : 0)));
  }
}

void
PchAcpiIo::Reset (ResetKind Kind)
{
  if (Kind == ResetKind::CpuOnly) {
    return;
  }

  mPm1Enable  = 0;
  mGpe0Enable = {};
  mSmiEnable  = 0;
  mSmiStatus  = 0;
  mPort61     = 0;
  mPit        = {};
  mTco[4]     = 0;                         // TCO1 control: the timer runs again
  // Status and the other TCO words survive a reset that is not cold, so the guest can still read
  // what happened before it.
  if (Kind == ResetKind::Cold) {
    mPm1Status  = 0;
    mPm1Control = 0;
    mGpe0Status = {};
    mTco        = {};
  } else {
    mPm1Control &= 0x1C00;                 // the sleep type lives in the resume well
  }
}

}  // namespace emu
