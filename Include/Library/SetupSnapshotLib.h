/** @file
  Setup snapshots shared by the pre- and post-memory policy modules: the
  PCH and system-agent choices of "Setup" gathered into fixed records, each
  first filled with defaults and then, when "Setup" can be read, overwritten
  from it.  Every updater builds its own zeroed copy.

    BuildPchSetupSnapshot  zeroes the 0x759-byte PCH_SETUP_SNAPSHOT, reads
                           "Setup" and runs the PCH snapshot hooks
                           (CopySetupToPchSnapshot, CopyPchSetupToPchSnapshot);
    BuildSaSetupSnapshot   writes the signature "NBSD" into SA_SETUP_SNAPSHOT,
                           reads "Setup" and runs the system-agent hooks
                           (CopySetupToSaSnapshot, SetSaSnapshotMemoryDownTables,
                           SetSaSnapshotDerivedFields).

  Fields that carry decisions in the policy updaters have names; the other
  bytes are straight copies of "Setup" bytes whose consumers are the
  policy updaters of the post-memory module.  Address fields are UINT32:
  both policy modules are 32-bit.
**/
#ifndef SETUP_SNAPSHOT_LIB_H_
#define SETUP_SNAPSHOT_LIB_H_

#include <PiPei.h>

// Size in bytes of the whole packed record, 0x759 = 1881. The assertion further down checks the
// struct against the literal rather than this macro, so a size change has to be made in the macro,
// the struct and the assertion together.
#define PCH_SETUP_SNAPSHOT_SIZE      0x759
// 0x2A7 = 679 bytes, an odd size: in an array of these records every second one would start at an
// odd address.
#define SA_SETUP_SNAPSHOT_SIZE       0x2A7
// SIGNATURE_32 puts its first character in the lowest byte, so the value is 0x4453424E and a
// little-endian memory dump shows the letters in reading order.
#define SA_SETUP_SNAPSHOT_SIGNATURE  SIGNATURE_32 ('N', 'B', 'S', 'D')

/// Root ports, SATA and USB3 ports the snapshot has room for.
#define PCH_SNAPSHOT_MAX_ROOT_PORTS  24
// Also the stride of the per-port SATA arrays: 48 option bytes are 6 arrays of 8. The struct
// spells its array lengths as literals, so changing a count here does not resize the record.
#define PCH_SNAPSHOT_MAX_SATA_PORTS  8
// Bounds the index into Usb3PortEnable, whose last element, port 9, sits at +0x40.
#define PCH_SNAPSHOT_MAX_USB3_PORTS  10

#pragma pack(push, 1)

// Every member is a UINT8, so packing changes nothing here and the layout depends only on the
// array lengths. The distance between a Setup offset and its snapshot offset is not constant:
// 0x8E0 for the selector at +0x22, 0x8DF for the SATA arrays, 0x8DB for the root port arrays and
// 0x8C3 for the root port tuning bytes. One block copy therefore cannot fill the record; each
// range needs its own base.
typedef struct {
  UINT8   Reserved000[0xC];
  // True for any nonzero source byte, so it is wider than the next option, which accepts only 1 or
  // 2 from the same byte. With 0x12BF = 3 this one is set and BoardOption0F is clear.
  UINT8   BoardOption0C;                    ///< +0xC Setup 0x12BF != 0
  UINT8   Reserved00D[0x2];
  // Both conditions must hold. With 0x11F6 = 5 and 0x12BF = 2 it is set; with 0x11F6 = 6 it stays
  // clear whatever 0x12BF holds.
  UINT8   BoardOption0F;                    ///< +0xF Setup 0x11F6 is 4 or 5 and 0x12BF is 1 or 2
  UINT8   Reserved010[0x2];
  // Shares its source byte with BoardOption0F but accepts a different pair: 4 satisfies both
  // tests, 5 only the other one and 6 only this one.
  UINT8   BoardOption12;                    ///< +0x12 Setup 0x11F6 is 4 or 6
  UINT8   Reserved013[0xF];
  // Because 0xFF means no table, the 0 left by zeroing the record is a real selector value. Code
  // that wants no table has to store 0xFF explicitly.
  UINT8   HsioPcieTableSelector;            ///< +0x22 Setup 0x902, 0xFF: none
  UINT8   WatchdogKeepRunning;              ///< +0x23 Setup 0x903, 1
  UINT8   Reserved024[0x13];
  // Port i is at +0x37 + i. Port 9, for example, comes from Setup 0x920 and lands at +0x40. Port 0
  // is the exception: its value is a board decision, so a plain copy of all ten Setup bytes would
  // give the wrong answer for it.
  UINT8   Usb3PortEnable[10];               ///< +0x37 Setup 0x917 + i; port 0 from the board
  UINT8   Reserved041[0x5];
  // A yes/no view of Setup 0x926, where 0xFF means no value. The next byte carries the value
  // itself, so check this one first.
  UINT8   BoardOption46;                    ///< +0x46 Setup 0x926 != 0xFF
  // Filled from the same Setup byte as BoardOption46, but only on PCH-LP. On PCH-H a 0 here says
  // nothing about what Setup holds.
  UINT8   BoardOption47;                    ///< +0x47 Setup 0x926 on PCH-LP
  // Six arrays of eight ports, grouped by option and not by port: option k of port i is element 8k
  // + i. For k = 2 and i = 3 that is element 19, at +0x5B, from Setup 0x93A. The last element, 47,
  // comes from Setup 0x956, directly before the tuning selectors.
  UINT8   SataPortOptions[48];              ///< +0x48 arrays of 8 from Setup 0x927 + 8k + i
  // Continues the SATA run in Setup without a gap: port 7 is at +0x7F and comes from Setup 0x95E.
  UINT8   SataTuningSelector[8];            ///< +0x78 Setup 0x957 + i
  UINT8   Reserved080[0x48];
  // Two sources apply in order, Setup first and the board second, so the board has the last word.
  // Swapping them would let a Setup value bring back a port that the board had switched off.
  UINT8   RootPortEnable[24];               ///< +0xC8 Setup 0x9A3 + i, then the board
  // Seventeen arrays of 24 ports, again grouped by option. Option k of port i is element 24k + i:
  // k = 2 and i = 5 give element 53, at +0x115, from Setup 0x9F0. The stride stays 24 even on a
  // chipset with fewer ports; a smaller stride would read another option's bytes.
  UINT8   RootPortOptions[408];             ///< +0xE0 arrays of 24 from Setup 0x9BB + 24k + i
  // Takes 0x90 bytes, while the matching stretch of Setup, from 0xB53 up to 0xBCB, is only 0x78
  // long. This is where the offset distance changes, so the root port copy cannot simply run on
  // into the tuning selectors.
  UINT8   Reserved278[0x90];
  // One byte per root port: port 23 is at +0x31F and comes from Setup 0xBE2.
  UINT8   RootPortTuningSelector[24];       ///< +0x308 Setup 0xBCB + i
  // Reserved here means unnamed, not free: such ranges can hold copied Setup bytes. To name a
  // byte, split the range so that the total stays the same. Naming the first byte of this one
  // would leave an array of 0x438 starting at +0x321.
  UINT8   Reserved320[0x439];
} PCH_SETUP_SNAPSHOT;

// Mixes 1-, 2- and 4-byte members at arbitrary offsets, so the layout relies on the byte packing
// around it. With natural alignment SpdPieces would move from +0x4A to +0x4C and everything after
// it would shift. Use member access rather than a plain UINT16 or UINT32 pointer to a field,
// because the compiler then knows that the field may be unaligned.
typedef struct {
  // Written by BuildSaSetupSnapshot before it runs the hooks, so a match shows that a build was
  // started, not that Setup could be read.
  UINT32  Signature;                        ///< +0x0 "NBSD"
  UINT8   Reserved004[0x3D];
  UINT8   MemoryDown;                       ///< +0x41 1: memory down
  UINT16  SpdPieceLength0;                  ///< +0x42
  UINT16  SpdPieceCount0;                   ///< +0x44
  UINT16  SpdPieceLength1;                  ///< +0x46
  UINT16  SpdPieceCount1;                   ///< +0x48
  // Four 32-bit addresses, 16 bytes in all, ending right before DqByteMap. The record holds only
  // the addresses, so copying it does not copy the SPD data, and that data must stay in place for
  // as long as a consumer may read it.
  UINT32  SpdPieces[4];                     ///< +0x4A the board SPD pieces
  // The address of the map and not the map itself; the 0x18 bytes are the size of the data it
  // refers to. The same holds for DqsMap and its 0x10 bytes.
  UINT32  DqByteMap;                        ///< +0x5A 0x18 bytes
  UINT32  DqsMap;                           ///< +0x5E 0x10 bytes
  // Read it together with SlotModes: a zeroed record has 0 in all four mode bytes, which alone
  // cannot be told from a stored mode of 0.
  UINT8   SlotModesValid;                   ///< +0x62
  UINT8   SlotModes[4];                     ///< +0x63
  UINT8   Option67;                         ///< +0x67
  UINT8   Option68;                         ///< +0x68
  UINT8   Reserved069[0x1A];
  // The first 16-bit field at an odd offset. Natural alignment would push it to +0x84.
  UINT16  Option83;                         ///< +0x83
  UINT8   Option85;                         ///< +0x85
  UINT8   Option86;                         ///< +0x86
  UINT8   Option87;                         ///< +0x87
  UINT16  Option88;                         ///< +0x88
  UINT8   Option8A;                         ///< +0x8A
  UINT16  Option8B;                         ///< +0x8B
  UINT16  Option8D;                         ///< +0x8D
  UINT8   Option8F;                         ///< +0x8F
  UINT8   Option90;                         ///< +0x90
  UINT16  Option91;                         ///< +0x91
  UINT8   Option93;                         ///< +0x93
  UINT16  Option94;                         ///< +0x94
  UINT16  Option96;                         ///< +0x96
  UINT8   Reserved098[0x12];
  UINT8   OptionAA;                         ///< +0xAA
  UINT8   OptionAB;                         ///< +0xAB
  UINT8   Reserved0AC[0xA];
  // Twelve bytes that end at +0xC1, directly before PegLaneOptions. An index of 12 or more would
  // silently land in the lane bytes.
  UINT8   PegOptionsB6[12];                 ///< +0xB6 +0xB6..+0xC1
  // Element i is at +0xC2 + i, so element 5 is at +0xC7 and the last one, element 11, at +0xCD.
  UINT8   PegLaneOptions[12];               ///< +0xC2 per-lane bytes of the PEG block
  UINT8   Reserved0CE[0x26];
  UINT8   OptionF4;                         ///< +0xF4
  UINT8   Reserved0F5[0x42];
  UINT8   Option137;                        ///< +0x137
  UINT8   Option138;                        ///< +0x138
  UINT8   Option139;                        ///< +0x139
  UINT8   Reserved13A[0x18];
  UINT8   Option152;                        ///< +0x152
  UINT8   Reserved153[0x9];
  UINT8   Option15C;                        ///< +0x15C
  UINT8   Reserved15D[0x7];
  UINT8   Option164;                        ///< +0x164
  UINT8   Reserved165[0x10];
  UINT8   Option175;                        ///< +0x175
  UINT8   Reserved176[0x1];
  UINT8   Option177;                        ///< +0x177
  UINT8   Option178;                        ///< +0x178
  UINT8   Reserved179[0x1];
  UINT16  Option17A;                        ///< +0x17A
  UINT16  Option17C;                        ///< +0x17C
  UINT8   Reserved17E[0x2];
  UINT8   Option180;                        ///< +0x180
  UINT8   Reserved181[0x1];
  UINT8   Option182;                        ///< +0x182
  UINT8   Reserved183[0x5];
  UINT8   Option188;                        ///< +0x188
  UINT8   Option189;                        ///< +0x189
  UINT8   Reserved18A[0x1D];
  UINT8   MmioSizeCode;                     ///< +0x1A7
  UINT8   Option1A8;                        ///< +0x1A8
  UINT16  Option1A9;                        ///< +0x1A9
  UINT8   Reserved1AB[0x5];
  UINT8   Option1B0;                        ///< +0x1B0
  UINT8   Option1B1;                        ///< +0x1B1
  UINT8   Option1B2;                        ///< +0x1B2
  UINT8   Option1B3;                        ///< +0x1B3
  UINT8   Reserved1B4[0x2];
  UINT8   CustomTimings;                    ///< +0x1B6
  UINT8   Reserved1B7[0x2];
  UINT16  Option1B9;                        ///< +0x1B9
  UINT8   Option1BB;                        ///< +0x1BB
  UINT8   Option1BC;                        ///< +0x1BC
  UINT8   Reserved1BD[0x1];
  UINT8   Option1BE;                        ///< +0x1BE
  UINT8   Reserved1BF[0x7];
  // The last element, 15, is at +0x1D5. One unnamed byte separates it from Option1D7, so the array
  // cannot be extended to reach that field.
  UINT8   Options1C6[16];                   ///< +0x1C6 +0x1C6..+0x1D5
  UINT8   Reserved1D6[0x1];
  UINT8   Option1D7;                        ///< +0x1D7
  UINT8   Option1D8;                        ///< +0x1D8
  UINT8   Reserved1D9[0x19];
  UINT8   Option1F2;                        ///< +0x1F2
  UINT8   Reserved1F3[0x3A];
  // Thirty-six bytes: index 35 is 0x23, which gives the last offset, +0x250.
  UINT8   Options22D[36];                   ///< +0x22D +0x22D..+0x250
  UINT8   Reserved251[0x9];
  UINT8   Option25A;                        ///< +0x25A
  UINT8   Reserved25B[0x2];
  UINT8   Option25D;                        ///< +0x25D
  // Starts a run of twelve timing fields that fills +0x25E to +0x26D without gaps. Their widths
  // differ, 1 or 2 bytes, so the run cannot be handled as an array, and two of the 16-bit ones
  // start at the odd offsets +0x265 and +0x267.
  UINT8   Timing25E;                        ///< +0x25E
  UINT8   Timing25F;                        ///< +0x25F
  UINT16  Timing260;                        ///< +0x260
  UINT16  Timing262;                        ///< +0x262
  UINT8   Timing264;                        ///< +0x264
  UINT16  Timing265;                        ///< +0x265
  UINT16  Timing267;                        ///< +0x267
  UINT8   Timing269;                        ///< +0x269
  UINT8   Timing26A;                        ///< +0x26A
  UINT8   Timing26B;                        ///< +0x26B
  UINT8   Timing26C;                        ///< +0x26C
  UINT8   Timing26D;                        ///< +0x26D
  // Test bit 0 rather than the whole word: a value of 0x0002 is nonzero, yet overclocking is off.
  UINT16  SaOverclocking;                   ///< +0x26E bit 0: system-agent overclocking
  UINT8   Reserved270[0x36];
  UINT8   Option2A6;                        ///< +0x2A6
} SA_SETUP_SNAPSHOT;
#pragma pack(pop)

// These checks run at compile time and cost nothing in the image. The size check alone is not
// enough: making Reserved00D one byte longer and Reserved010 one byte shorter keeps 0x759 but
// moves BoardOption0F to +0x10, which only the offset checks catch.
STATIC_ASSERT (sizeof (PCH_SETUP_SNAPSHOT) == 0x759, "PCH_SETUP_SNAPSHOT size");
STATIC_ASSERT (OFFSET_OF (PCH_SETUP_SNAPSHOT, BoardOption0C) == 0xC, "PCH_SETUP_SNAPSHOT.BoardOption0C");
STATIC_ASSERT (OFFSET_OF (PCH_SETUP_SNAPSHOT, BoardOption0F) == 0xF, "PCH_SETUP_SNAPSHOT.BoardOption0F");
STATIC_ASSERT (OFFSET_OF (PCH_SETUP_SNAPSHOT, BoardOption12) == 0x12, "PCH_SETUP_SNAPSHOT.BoardOption12");
STATIC_ASSERT (OFFSET_OF (PCH_SETUP_SNAPSHOT, HsioPcieTableSelector) == 0x22, "PCH_SETUP_SNAPSHOT.HsioPcieTableSelector");
STATIC_ASSERT (OFFSET_OF (PCH_SETUP_SNAPSHOT, WatchdogKeepRunning) == 0x23, "PCH_SETUP_SNAPSHOT.WatchdogKeepRunning");
STATIC_ASSERT (OFFSET_OF (PCH_SETUP_SNAPSHOT, Usb3PortEnable) == 0x37, "PCH_SETUP_SNAPSHOT.Usb3PortEnable");
STATIC_ASSERT (OFFSET_OF (PCH_SETUP_SNAPSHOT, BoardOption46) == 0x46, "PCH_SETUP_SNAPSHOT.BoardOption46");
STATIC_ASSERT (OFFSET_OF (PCH_SETUP_SNAPSHOT, BoardOption47) == 0x47, "PCH_SETUP_SNAPSHOT.BoardOption47");
STATIC_ASSERT (OFFSET_OF (PCH_SETUP_SNAPSHOT, SataPortOptions) == 0x48, "PCH_SETUP_SNAPSHOT.SataPortOptions");
STATIC_ASSERT (OFFSET_OF (PCH_SETUP_SNAPSHOT, SataTuningSelector) == 0x78, "PCH_SETUP_SNAPSHOT.SataTuningSelector");
STATIC_ASSERT (OFFSET_OF (PCH_SETUP_SNAPSHOT, RootPortEnable) == 0xC8, "PCH_SETUP_SNAPSHOT.RootPortEnable");
STATIC_ASSERT (OFFSET_OF (PCH_SETUP_SNAPSHOT, RootPortOptions) == 0xE0, "PCH_SETUP_SNAPSHOT.RootPortOptions");
// Guards the end of the long root port stretch; an error in the length of RootPortOptions or of
// the range behind it shows up here.
STATIC_ASSERT (OFFSET_OF (PCH_SETUP_SNAPSHOT, RootPortTuningSelector) == 0x308, "PCH_SETUP_SNAPSHOT.RootPortTuningSelector");
// Fails as well when the byte packing is lost, since padding would make the record larger than
// 0x2A7.
STATIC_ASSERT (sizeof (SA_SETUP_SNAPSHOT) == 0x2A7, "SA_SETUP_SNAPSHOT size");
STATIC_ASSERT (OFFSET_OF (SA_SETUP_SNAPSHOT, Signature) == 0x0, "SA_SETUP_SNAPSHOT.Signature");
STATIC_ASSERT (OFFSET_OF (SA_SETUP_SNAPSHOT, MemoryDown) == 0x41, "SA_SETUP_SNAPSHOT.MemoryDown");
STATIC_ASSERT (OFFSET_OF (SA_SETUP_SNAPSHOT, SpdPieceLength0) == 0x42, "SA_SETUP_SNAPSHOT.SpdPieceLength0");
STATIC_ASSERT (OFFSET_OF (SA_SETUP_SNAPSHOT, SpdPieceCount0) == 0x44, "SA_SETUP_SNAPSHOT.SpdPieceCount0");
STATIC_ASSERT (OFFSET_OF (SA_SETUP_SNAPSHOT, SpdPieceLength1) == 0x46, "SA_SETUP_SNAPSHOT.SpdPieceLength1");
STATIC_ASSERT (OFFSET_OF (SA_SETUP_SNAPSHOT, SpdPieceCount1) == 0x48, "SA_SETUP_SNAPSHOT.SpdPieceCount1");
// The first field that would move without packing, since 0x4A is not a multiple of 4.
STATIC_ASSERT (OFFSET_OF (SA_SETUP_SNAPSHOT, SpdPieces) == 0x4A, "SA_SETUP_SNAPSHOT.SpdPieces");
STATIC_ASSERT (OFFSET_OF (SA_SETUP_SNAPSHOT, DqByteMap) == 0x5A, "SA_SETUP_SNAPSHOT.DqByteMap");
STATIC_ASSERT (OFFSET_OF (SA_SETUP_SNAPSHOT, DqsMap) == 0x5E, "SA_SETUP_SNAPSHOT.DqsMap");
STATIC_ASSERT (OFFSET_OF (SA_SETUP_SNAPSHOT, SlotModesValid) == 0x62, "SA_SETUP_SNAPSHOT.SlotModesValid");
STATIC_ASSERT (OFFSET_OF (SA_SETUP_SNAPSHOT, SlotModes) == 0x63, "SA_SETUP_SNAPSHOT.SlotModes");
STATIC_ASSERT (OFFSET_OF (SA_SETUP_SNAPSHOT, Option67) == 0x67, "SA_SETUP_SNAPSHOT.Option67");
STATIC_ASSERT (OFFSET_OF (SA_SETUP_SNAPSHOT, Option68) == 0x68, "SA_SETUP_SNAPSHOT.Option68");
STATIC_ASSERT (OFFSET_OF (SA_SETUP_SNAPSHOT, Option83) == 0x83, "SA_SETUP_SNAPSHOT.Option83");
STATIC_ASSERT (OFFSET_OF (SA_SETUP_SNAPSHOT, Option85) == 0x85, "SA_SETUP_SNAPSHOT.Option85");
STATIC_ASSERT (OFFSET_OF (SA_SETUP_SNAPSHOT, Option86) == 0x86, "SA_SETUP_SNAPSHOT.Option86");
STATIC_ASSERT (OFFSET_OF (SA_SETUP_SNAPSHOT, Option87) == 0x87, "SA_SETUP_SNAPSHOT.Option87");
STATIC_ASSERT (OFFSET_OF (SA_SETUP_SNAPSHOT, Option88) == 0x88, "SA_SETUP_SNAPSHOT.Option88");
STATIC_ASSERT (OFFSET_OF (SA_SETUP_SNAPSHOT, Option8A) == 0x8A, "SA_SETUP_SNAPSHOT.Option8A");
STATIC_ASSERT (OFFSET_OF (SA_SETUP_SNAPSHOT, Option8B) == 0x8B, "SA_SETUP_SNAPSHOT.Option8B");
STATIC_ASSERT (OFFSET_OF (SA_SETUP_SNAPSHOT, Option8D) == 0x8D, "SA_SETUP_SNAPSHOT.Option8D");
STATIC_ASSERT (OFFSET_OF (SA_SETUP_SNAPSHOT, Option8F) == 0x8F, "SA_SETUP_SNAPSHOT.Option8F");
STATIC_ASSERT (OFFSET_OF (SA_SETUP_SNAPSHOT, Option90) == 0x90, "SA_SETUP_SNAPSHOT.Option90");
STATIC_ASSERT (OFFSET_OF (SA_SETUP_SNAPSHOT, Option91) == 0x91, "SA_SETUP_SNAPSHOT.Option91");
STATIC_ASSERT (OFFSET_OF (SA_SETUP_SNAPSHOT, Option93) == 0x93, "SA_SETUP_SNAPSHOT.Option93");
STATIC_ASSERT (OFFSET_OF (SA_SETUP_SNAPSHOT, Option94) == 0x94, "SA_SETUP_SNAPSHOT.Option94");
STATIC_ASSERT (OFFSET_OF (SA_SETUP_SNAPSHOT, Option96) == 0x96, "SA_SETUP_SNAPSHOT.Option96");
STATIC_ASSERT (OFFSET_OF (SA_SETUP_SNAPSHOT, OptionAA) == 0xAA, "SA_SETUP_SNAPSHOT.OptionAA");
STATIC_ASSERT (OFFSET_OF (SA_SETUP_SNAPSHOT, OptionAB) == 0xAB, "SA_SETUP_SNAPSHOT.OptionAB");
STATIC_ASSERT (OFFSET_OF (SA_SETUP_SNAPSHOT, PegOptionsB6) == 0xB6, "SA_SETUP_SNAPSHOT.PegOptionsB6");
// Also confirms that PegOptionsB6 is exactly 12 bytes long, because the two arrays adjoin.
STATIC_ASSERT (OFFSET_OF (SA_SETUP_SNAPSHOT, PegLaneOptions) == 0xC2, "SA_SETUP_SNAPSHOT.PegLaneOptions");
STATIC_ASSERT (OFFSET_OF (SA_SETUP_SNAPSHOT, OptionF4) == 0xF4, "SA_SETUP_SNAPSHOT.OptionF4");
STATIC_ASSERT (OFFSET_OF (SA_SETUP_SNAPSHOT, Option137) == 0x137, "SA_SETUP_SNAPSHOT.Option137");
STATIC_ASSERT (OFFSET_OF (SA_SETUP_SNAPSHOT, Option138) == 0x138, "SA_SETUP_SNAPSHOT.Option138");
STATIC_ASSERT (OFFSET_OF (SA_SETUP_SNAPSHOT, Option139) == 0x139, "SA_SETUP_SNAPSHOT.Option139");
STATIC_ASSERT (OFFSET_OF (SA_SETUP_SNAPSHOT, Option152) == 0x152, "SA_SETUP_SNAPSHOT.Option152");
STATIC_ASSERT (OFFSET_OF (SA_SETUP_SNAPSHOT, Option15C) == 0x15C, "SA_SETUP_SNAPSHOT.Option15C");
STATIC_ASSERT (OFFSET_OF (SA_SETUP_SNAPSHOT, Option164) == 0x164, "SA_SETUP_SNAPSHOT.Option164");
STATIC_ASSERT (OFFSET_OF (SA_SETUP_SNAPSHOT, Option175) == 0x175, "SA_SETUP_SNAPSHOT.Option175");
STATIC_ASSERT (OFFSET_OF (SA_SETUP_SNAPSHOT, Option177) == 0x177, "SA_SETUP_SNAPSHOT.Option177");
STATIC_ASSERT (OFFSET_OF (SA_SETUP_SNAPSHOT, Option178) == 0x178, "SA_SETUP_SNAPSHOT.Option178");
STATIC_ASSERT (OFFSET_OF (SA_SETUP_SNAPSHOT, Option17A) == 0x17A, "SA_SETUP_SNAPSHOT.Option17A");
STATIC_ASSERT (OFFSET_OF (SA_SETUP_SNAPSHOT, Option17C) == 0x17C, "SA_SETUP_SNAPSHOT.Option17C");
STATIC_ASSERT (OFFSET_OF (SA_SETUP_SNAPSHOT, Option180) == 0x180, "SA_SETUP_SNAPSHOT.Option180");
STATIC_ASSERT (OFFSET_OF (SA_SETUP_SNAPSHOT, Option182) == 0x182, "SA_SETUP_SNAPSHOT.Option182");
STATIC_ASSERT (OFFSET_OF (SA_SETUP_SNAPSHOT, Option188) == 0x188, "SA_SETUP_SNAPSHOT.Option188");
STATIC_ASSERT (OFFSET_OF (SA_SETUP_SNAPSHOT, Option189) == 0x189, "SA_SETUP_SNAPSHOT.Option189");
STATIC_ASSERT (OFFSET_OF (SA_SETUP_SNAPSHOT, MmioSizeCode) == 0x1A7, "SA_SETUP_SNAPSHOT.MmioSizeCode");
STATIC_ASSERT (OFFSET_OF (SA_SETUP_SNAPSHOT, Option1A8) == 0x1A8, "SA_SETUP_SNAPSHOT.Option1A8");
STATIC_ASSERT (OFFSET_OF (SA_SETUP_SNAPSHOT, Option1A9) == 0x1A9, "SA_SETUP_SNAPSHOT.Option1A9");
STATIC_ASSERT (OFFSET_OF (SA_SETUP_SNAPSHOT, Option1B0) == 0x1B0, "SA_SETUP_SNAPSHOT.Option1B0");
STATIC_ASSERT (OFFSET_OF (SA_SETUP_SNAPSHOT, Option1B1) == 0x1B1, "SA_SETUP_SNAPSHOT.Option1B1");
STATIC_ASSERT (OFFSET_OF (SA_SETUP_SNAPSHOT, Option1B2) == 0x1B2, "SA_SETUP_SNAPSHOT.Option1B2");
STATIC_ASSERT (OFFSET_OF (SA_SETUP_SNAPSHOT, Option1B3) == 0x1B3, "SA_SETUP_SNAPSHOT.Option1B3");
STATIC_ASSERT (OFFSET_OF (SA_SETUP_SNAPSHOT, CustomTimings) == 0x1B6, "SA_SETUP_SNAPSHOT.CustomTimings");
STATIC_ASSERT (OFFSET_OF (SA_SETUP_SNAPSHOT, Option1B9) == 0x1B9, "SA_SETUP_SNAPSHOT.Option1B9");
STATIC_ASSERT (OFFSET_OF (SA_SETUP_SNAPSHOT, Option1BB) == 0x1BB, "SA_SETUP_SNAPSHOT.Option1BB");
STATIC_ASSERT (OFFSET_OF (SA_SETUP_SNAPSHOT, Option1BC) == 0x1BC, "SA_SETUP_SNAPSHOT.Option1BC");
STATIC_ASSERT (OFFSET_OF (SA_SETUP_SNAPSHOT, Option1BE) == 0x1BE, "SA_SETUP_SNAPSHOT.Option1BE");
STATIC_ASSERT (OFFSET_OF (SA_SETUP_SNAPSHOT, Options1C6) == 0x1C6, "SA_SETUP_SNAPSHOT.Options1C6");
STATIC_ASSERT (OFFSET_OF (SA_SETUP_SNAPSHOT, Option1D7) == 0x1D7, "SA_SETUP_SNAPSHOT.Option1D7");
STATIC_ASSERT (OFFSET_OF (SA_SETUP_SNAPSHOT, Option1D8) == 0x1D8, "SA_SETUP_SNAPSHOT.Option1D8");
STATIC_ASSERT (OFFSET_OF (SA_SETUP_SNAPSHOT, Option1F2) == 0x1F2, "SA_SETUP_SNAPSHOT.Option1F2");
STATIC_ASSERT (OFFSET_OF (SA_SETUP_SNAPSHOT, Options22D) == 0x22D, "SA_SETUP_SNAPSHOT.Options22D");
STATIC_ASSERT (OFFSET_OF (SA_SETUP_SNAPSHOT, Option25A) == 0x25A, "SA_SETUP_SNAPSHOT.Option25A");
STATIC_ASSERT (OFFSET_OF (SA_SETUP_SNAPSHOT, Option25D) == 0x25D, "SA_SETUP_SNAPSHOT.Option25D");
STATIC_ASSERT (OFFSET_OF (SA_SETUP_SNAPSHOT, Timing25E) == 0x25E, "SA_SETUP_SNAPSHOT.Timing25E");
STATIC_ASSERT (OFFSET_OF (SA_SETUP_SNAPSHOT, Timing25F) == 0x25F, "SA_SETUP_SNAPSHOT.Timing25F");
STATIC_ASSERT (OFFSET_OF (SA_SETUP_SNAPSHOT, Timing260) == 0x260, "SA_SETUP_SNAPSHOT.Timing260");
STATIC_ASSERT (OFFSET_OF (SA_SETUP_SNAPSHOT, Timing262) == 0x262, "SA_SETUP_SNAPSHOT.Timing262");
STATIC_ASSERT (OFFSET_OF (SA_SETUP_SNAPSHOT, Timing264) == 0x264, "SA_SETUP_SNAPSHOT.Timing264");
STATIC_ASSERT (OFFSET_OF (SA_SETUP_SNAPSHOT, Timing265) == 0x265, "SA_SETUP_SNAPSHOT.Timing265");
STATIC_ASSERT (OFFSET_OF (SA_SETUP_SNAPSHOT, Timing267) == 0x267, "SA_SETUP_SNAPSHOT.Timing267");
STATIC_ASSERT (OFFSET_OF (SA_SETUP_SNAPSHOT, Timing269) == 0x269, "SA_SETUP_SNAPSHOT.Timing269");
STATIC_ASSERT (OFFSET_OF (SA_SETUP_SNAPSHOT, Timing26A) == 0x26A, "SA_SETUP_SNAPSHOT.Timing26A");
STATIC_ASSERT (OFFSET_OF (SA_SETUP_SNAPSHOT, Timing26B) == 0x26B, "SA_SETUP_SNAPSHOT.Timing26B");
STATIC_ASSERT (OFFSET_OF (SA_SETUP_SNAPSHOT, Timing26C) == 0x26C, "SA_SETUP_SNAPSHOT.Timing26C");
STATIC_ASSERT (OFFSET_OF (SA_SETUP_SNAPSHOT, Timing26D) == 0x26D, "SA_SETUP_SNAPSHOT.Timing26D");
// Holds only if all the mixed-width timing fields before it have the right sizes; widening one of
// them by a byte would move this field to +0x26F.
STATIC_ASSERT (OFFSET_OF (SA_SETUP_SNAPSHOT, SaOverclocking) == 0x26E, "SA_SETUP_SNAPSHOT.SaOverclocking");
// The last byte of the record: 0x2A6 + 1 gives the total size of 0x2A7.
STATIC_ASSERT (OFFSET_OF (SA_SETUP_SNAPSHOT, Option2A6) == 0x2A6, "SA_SETUP_SNAPSHOT.Option2A6");
// Gives the hook type and the functions C linkage, so that C and C++ modules link against the same
// symbol names.
EXTERN_C_BEGIN

/// A snapshot hook: (services, the record, "Setup" data or NULL, mode 1).
typedef VOID (EFIAPI *SETUP_SNAPSHOT_HOOK)(IN CONST EFI_PEI_SERVICES **PeiServices, IN OUT VOID *Snapshot,
                                           IN CONST UINT8 *Setup OPTIONAL, IN UINT8 Mode);

// Zeroes the caller's record first, so anything stored there earlier is lost and changes of one's
// own belong after the call. Nothing is returned: when Setup cannot be read, the caller gets the
// defaults with no sign of it.
VOID EFIAPI BuildPchSetupSnapshot (OUT PCH_SETUP_SNAPSHOT *Snapshot);
// Zeroing is described for the PCH record only, so pass in a zeroed record here; otherwise bytes
// that no hook writes would keep their old content.
VOID EFIAPI BuildSaSetupSnapshot (OUT SA_SETUP_SNAPSHOT *Snapshot);

// The hooks below share one signature so that they can be called through SETUP_SNAPSHOT_HOOK.
// Snapshot is a VOID pointer, so the compiler cannot catch a mismatched record: this hook needs a
// PCH_SETUP_SNAPSHOT, and the smaller SA_SETUP_SNAPSHOT would be overrun. With Setup NULL only the
// defaults apply.
VOID EFIAPI CopySetupToPchSnapshot (IN CONST EFI_PEI_SERVICES **PeiServices, IN OUT VOID *Snapshot, IN CONST UINT8 *Setup OPTIONAL, IN UINT8 Mode);
VOID EFIAPI CopyPchSetupToPchSnapshot (IN CONST EFI_PEI_SERVICES **PeiServices, IN OUT VOID *Snapshot, IN CONST UINT8 *Setup OPTIONAL, IN UINT8 Mode);
// Expects an SA_SETUP_SNAPSHOT and is the first of the three system-agent hooks, so its values are
// in place before the other two add theirs.
VOID EFIAPI CopySetupToSaSnapshot (IN CONST EFI_PEI_SERVICES **PeiServices, IN OUT VOID *Snapshot, IN CONST UINT8 *Setup OPTIONAL, IN UINT8 Mode);
VOID EFIAPI SetSaSnapshotMemoryDownTables (IN CONST EFI_PEI_SERVICES **PeiServices, IN OUT VOID *Snapshot, IN CONST UINT8 *Setup OPTIONAL, IN UINT8 Mode);
// Listed last, after the Setup copy and the memory-down tables. Keep that order, so that fields
// worked out from others see their final values.
VOID EFIAPI SetSaSnapshotDerivedFields (IN CONST EFI_PEI_SERVICES **PeiServices, IN OUT VOID *Snapshot, IN CONST UINT8 *Setup OPTIONAL, IN UINT8 Mode);

EXTERN_C_END

#endif
