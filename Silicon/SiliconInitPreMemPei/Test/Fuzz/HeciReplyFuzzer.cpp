/** @file
  Fuzz target of what the management engine puts in HECI function 0's ME
  circular buffer, read by the module's HECI transport and by the ME steps
  that take a value from a reply (i686, as the module runs).

  Input:
    byte 0  the reader (modulo 6): 0 a non-blocking receive, 1 a blocking
            receive, 2 an exchange (a short request, then the reply), all
            through ME_MESSAGE_PPI with a buffer of byte 1 bytes; 3 the HSIO
            version query, 4 the reset-required query, 5 the memory-ready
            message (each with its own two-dword buffer);
    byte 1  the reply room of readers 0-2, in bytes;
    byte 2  bit 0 ME ready clear, bit 1 host ready clear, bit 2 ME reset
            set, bit 3 the ME write pointer moved byte 3 dwords past the
            read pointer after the buffer was filled;
    byte 3  see bit 3 of byte 2;
    the rest  dwords the ME wrote into its buffer (as many as fit).
  Promises checked: no byte is stored past the caller's room, a reported
  length never exceeds it, and a value a query reports on success comes
  from a complete one-fragment reply long enough to hold it.
**/
#include <Devices/HeciFunctions.h>
#include <Machine/Machine.h>
#include <PeiCore.h>
#include <VirtualClock.h>

#include <Library/PeiServicesTablePointerLib.h>

#include "Heci.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include <FuzzPromise.h>

namespace {

constexpr uint32_t  kBar   = 0xFED1A000;
constexpr size_t    kGuard = 16;

struct Platform {
  std::unique_ptr<emu::Machine>  Machine = MakeMachine ();
  emu::HeciFunctions             &Heci   = Machine->Add<emu::HeciFunctions> (true, 128, 128);

  static std::unique_ptr<emu::Machine> MakeMachine ()
  {
    auto  M = emu::BuildMachine ();
    emu::MachineInstallHostOps (*M);
    return M;
  }

  // Function 0 where the ME steps leave it: BAR assigned, decoding on.
  void Prepare ()
  {
    Heci.Reset (emu::ResetKind::Cold);
    auto  *F = Heci.Function (0);
    F->Set32 (0x10, kBar | 0x4);
    F->Set32 (0x14, 0);
    F->Set16 (0x04, 0x0006);
  }
};

Platform &
ThePlatform ()
{
  static Platform  P;
  return P;
}

emu::PeiCoreConfig
SmallCore ()
{
  emu::PeiCoreConfig  Config;
  Config.HobSpaceBytes = 64 * 1024;
  return Config;
}

ME_MESSAGE_PPI            gPpi = { HeciExchangeMessage, HeciReceiveMessage, HeciPostMessage, HeciResetInterface,
                                   HeciReadFirmwareStatus, HeciReadOperatingMode };
EFI_PEI_PPI_DESCRIPTOR    gPpiDescriptor = { EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                             &gMeMessagePpiGuid, &gPpi };

/// The second data dword of the reply when the buffer holds one complete
/// fragment of at least 8 bytes whose result byte is 0; false otherwise.
bool
OneFragmentValue (const std::vector<uint32_t> &Written, uint32_t *Value)
{
  if (Written.size () < 3) {
    return false;
  }
  uint32_t  Header = Written[0];
  uint32_t  Length = (Header >> 16) & 0x1FF;
  if (((Header & 0x80000000u) == 0) || (Length < 8) || (Written.size () < 1 + (Length + 3) / 4)) {
    return false;
  }
  *Value = Written[2];
  return (Written[1] >> 24) == 0;
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput (const uint8_t *Data, size_t Size)
{
  if (Size < 4) {
    return 0;
  }

  Platform      &P = ThePlatform ();
  P.Machine->RestartPollGuard ();        // the machine outlives each input
  emu::PeiCore  Core (P.Machine.get (), SmallCore ());
  // The interface reset polls the HPET without a delay for up to 15 s: at
  // 20 ms a read that is 750 reads, not the millions the emulator takes for
  // a firmware hang, and the 5 s transfer waits stay short.
  fw::VirtualClock::Instance ().SetReadStepNs (20000000);
  // Every input may take ten minutes of virtual time (the longest path,
  // three attempts with resets, takes under two); the clock runs on from
  // input to input.
  fw::VirtualClock::Instance ().SetLimitNs (fw::VirtualClock::Instance ().NowNs () + 600ULL * 1000000000ULL);
  SetPeiServicesTablePointer (Core.Services ());
  Core.InstallPpi (&gPpiDescriptor);
  P.Prepare ();

  unsigned  Reader = Data[0] % 6;
  uint32_t  Room   = Data[1];
  uint8_t   Flags  = Data[2];

  // Host ready as the interface initialisation leaves it, unless asked.
  if ((Flags & 2) == 0) {
    P.Machine->MmioWrite (kBar + 0x04, 4, 0x8);
  }
  std::vector<uint32_t>  Written;
  for (size_t At = 4; At + 4 <= Size; At += 4) {
    uint32_t  Dword;
    std::memcpy (&Dword, Data + At, 4);
    if (!P.Heci.MeWrite (0, Dword)) {
      break;
    }
    Written.push_back (Dword);
  }
  if ((Flags & 8) != 0) {
    P.Heci.SetMeWritePointerAhead (0, Data[3]);
    Written.clear ();            // what the host finds is no longer what was written
  }
  P.Heci.SetMeReady (0, (Flags & 1) == 0);
  P.Heci.SetMeResetBit (0, (Flags & 4) != 0);

  if (Reader <= 2) {
    std::vector<uint8_t>  Buffer (Room + kGuard, 0xA5);
    Buffer[0] = 0xF2;                      // a request the filter lets through (group 0xF2, command 1)
    Buffer[1] = 0x01;
    Buffer[2] = 0x00;
    Buffer[3] = 0x00;
    if (Room < 4) {
      std::memset (Buffer.data (), 0xA5, Buffer.size ());
    }
    UINT32      Length = Room;
    EFI_STATUS  Status;
    if (Reader == 2) {
      Status = (Room < 4) ? EFI_SUCCESS : gPpi.ExchangeMessage (0, reinterpret_cast<UINT32 *> (Buffer.data ()), 4, &Length, 0, 7);
      if (Room < 4) {
        Length = 0;
      }
    } else {
      Status = gPpi.ReceiveMessage (0, Reader, reinterpret_cast<UINT32 *> (Buffer.data ()), &Length);
    }
    if (fw::fuzz::BreakModule () && (Status == EFI_SUCCESS)) {
      // The fault shown by the promise test: a length counted past the room.
      Length += 4;
    }
    Require (Length <= Room);
    for (size_t I = Room; I < Buffer.size (); I++) {
      Require (Buffer[I] == 0xA5);
    }
    (void)Status;
    return 0;
  }

  uint32_t    Expected = 0;
  bool        Known    = OneFragmentValue (Written, &Expected) && ((Flags & 0xF) == 0);
  EFI_STATUS  Status;
  if (Reader == 3) {
    UINT16  Version = 0xBEEF;
    Status = QueryMeHsioVersion (&Version);
    if (Status == EFI_SUCCESS) {
      Require (!Written.empty () || (Flags & 8) != 0);
      if (Known) {
        Require (Version == (UINT16)Expected);
      }
    } else {
      Require (Version == 0xBEEF);
    }
  } else if (Reader == 4) {
    BOOLEAN  Required = FALSE;
    Status = QueryMeResetRequired (&Required);
    if (Known && (Status == EFI_SUCCESS)) {
      Require (Required == ((Expected & 1) != 0));
    }
    if (Status != EFI_SUCCESS) {
      Require (Required == FALSE);
    }
  } else {
    UINT8  Action = 0x5A;
    Status = SendMemoryReady (0x12345678, &Action);
    if (Status == EFI_SUCCESS) {
      Require (!Written.empty () || (Flags & 8) != 0);
      if (Known) {
        Require (Action == (UINT8)Expected);
      }
    } else {
      Require (Action == 0x5A);
    }
  }
  return 0;
}
