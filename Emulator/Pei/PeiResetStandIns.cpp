/** @file
  Reset-family stand-ins: recording RESET_NOTIFY_PPI instances and an
  EFI_PEI_RESET2_PPI that resets the machine.
**/
#include <PeiStandIns.h>

#include <Machine/Machine.h>

#include <cstring>

namespace emu {

// Records reset notifications and requests, and carries the requests out on the emulated machine.
// A notify callback receives only the reset type, so each of the eight slots has its own template
// instance, which finds its record through gInstances. The reset PPI likewise works through
// globals set by Install, so the objects must outlive any call.
struct ResetNotifyRecorder::Instance {
  RESET_NOTIFY_PPI        Ppi;          // first, so the interface pointer finds the record
  EFI_PEI_PPI_DESCRIPTOR  Descriptor;
  ResetNotifyRecorder    *Owner;
  unsigned                Number;
};

namespace {

ResetNotifyRecorder::Instance  *gInstances[8];
unsigned                       gInstanceCount;
Reset2StandIn                  *gReset2;
PeiCore                        *gResetCore;

// Declared ahead because Install takes the addresses before the definition.
template <unsigned N>
EFI_STATUS EFIAPI RecordReset (UINT32 Type);

}  // namespace

ResetNotifyRecorder::~ResetNotifyRecorder ()
{
  for (Instance *I : mInstances) {
    delete I;
  }
  // The next recorder fills the slots from 0 again.
  gInstanceCount = 0;
}

void ResetNotifyRecorder::Install (PeiCore &Core, unsigned Count)
{
  static const RESET_NOTIFY_CALLBACK  Callbacks[] = {
    RecordReset<0>, RecordReset<1>, RecordReset<2>, RecordReset<3>,
    RecordReset<4>, RecordReset<5>, RecordReset<6>, RecordReset<7>,
  };

  // The eight slots are shared by all calls: after 6 instances, a request for 4 more installs 2
  // and reports nothing.
  for (unsigned n = 0; n < Count && gInstanceCount < 8; n++) {
    auto  *I = new Instance{ { Callbacks[gInstanceCount] },
                             { EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gResetNotifyPpiGuid, nullptr },
                             this, (unsigned)mInstances.size () };
    // The descriptor has to point at the PPI inside the heap record, whose address is known only
    // now.
    I->Descriptor.Ppi = &I->Ppi;
    gInstances[gInstanceCount++] = I;
    mInstances.push_back (I);
    Core.InstallPpi (&I->Descriptor);
  }
}

namespace {

template <unsigned N>
EFI_STATUS EFIAPI RecordReset (UINT32 Type)
{
  ResetNotifyRecorder::Instance  *I = gInstances[N];

  I->Owner->Calls.push_back ({ I->Number, Type });
  if (Machine *M = PeiCore::Current () ? PeiCore::Current ()->GetMachine () : nullptr) {
    M->Note ("reset-notify " + std::to_string (I->Number) + " type " + std::to_string (Type));
  }
  return EFI_SUCCESS;
}

VOID EFIAPI Reset2System (EFI_RESET_TYPE Type, EFI_STATUS, UINTN DataSize, VOID *Data)
{
  gReset2->Calls.push_back (Type);
  Machine  *M = gResetCore->GetMachine ();
  M->Note ("reset2 type " + std::to_string ((int)Type));
  // A PCH reset request (platform-specific, data "PCH_RESET"): the PMC's
  // global-reset bit goes with the reset.
  static const char16_t  PchReset[] = u"PCH_RESET";
  // The size includes the terminating null, so the caller must pass at least 10 characters of 2
  // bytes, 20 in all; extra data after them is accepted.
  if ((Type == EfiResetPlatformSpecific) && (Data != nullptr) && (DataSize >= sizeof (PchReset)) &&
      (std::memcmp (Data, PchReset, sizeof (PchReset)) == 0))
  {
    if (PciFunction *Pmc = M->FindPciFunction (0, 31, 2)) {
      // Must come before the port write below, which triggers the reset. Other bits are kept.
      Pmc->Set32 (0xAC, Pmc->Get32 (0xAC) | (1u << 20));
    }
  }
  // Types other than warm get 0x0E, which is 0x06 plus the full-reset bit 3.
  M->IoWrite (0xCF9, 1, Type == EfiResetWarm ? 0x06 : 0x0E);
}

EFI_PEI_RESET2_PPI      gReset2Ppi = { Reset2System };
EFI_PEI_PPI_DESCRIPTOR  gReset2Descriptor = {
  EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gEfiPeiReset2PpiGuid, &gReset2Ppi
};

}  // namespace

void Reset2StandIn::Install (PeiCore &Core)
{
  gReset2    = this;
  gResetCore = &Core;
  Core.InstallPpi (&gReset2Descriptor);
}

}  // namespace emu
