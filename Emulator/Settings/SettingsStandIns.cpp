/** @file
  Stand-ins for what other firmware gives the settings store: the CMOS
  state and exclusion HOBs, the board-record consumer PPI and a status-code
  sink; and CMOS checksum helpers for tests.
**/
#include <Settings/SettingsFixtures.h>

#include <Machine/Machine.h>
#include <PeiCore.h>
#include <Ppi/BoardHooks.h>
#include <Ppi/ProgressCode.h>

#include <cstring>
#include <memory>
#include <stdexcept>

namespace emu::settings {

namespace {

// Plays the firmware around the settings store by building GUID HOBs and installing PPIs on a
// PeiCore, and checks or repairs CMOS checksums. BuildHob makes a zeroed HOB and returns the data
// behind its header, which the two public HOB builders fill in. An Install call points a
// file-level pointer at its object and hands the core a descriptor with static storage; the
// callbacks then record what they receive through that pointer. The object must therefore outlive
// any call through its PPI, and the most recently installed one of its kind receives the calls.
void *BuildHob (PeiCore &Core, const EFI_GUID &Guid, size_t DataSize)
{
  VOID  *Hob = nullptr;
  // HOB lengths are multiples of 8: the 24-byte GUID header with 4 data bytes makes 28, which
  // rounds up to 32.
  auto  Length = (UINT16)((sizeof (EFI_HOB_GUID_TYPE) + DataSize + 7) & ~7u);
  if (EFI_ERROR (Core.Table ()->CreateHob (Core.Services (), EFI_HOB_TYPE_GUID_EXTENSION, Length, &Hob))) {
    throw std::runtime_error ("no HOB space");
  }
  auto  *Guided = static_cast<EFI_HOB_GUID_TYPE *> (Hob);
  Guided->Name  = Guid;
  // Clears the padding as well as the data, so that fields a builder does not set read as zero.
  std::memset (Guided + 1, 0, Length - sizeof (EFI_HOB_GUID_TYPE));
  return Guided + 1;
}

// The callbacks get no pointer to the object that installed them, so they find it here. Both are
// null until Install has run.
BoardRecordConsumer  *gConsumer;
StatusCodeSink       *gSink;

EFI_STATUS EFIAPI AcceptRecord (BOARD_RECORD *Record)
{
  gConsumer->Calls++;
  // Keeps the address, not a copy, so it is good only while the caller's record lives.
  gConsumer->Record = Record;
  return gConsumer->Answer;
}

EFI_STATUS EFIAPI RecordCode (CONST EFI_PEI_SERVICES **, EFI_STATUS_CODE_TYPE Type, EFI_STATUS_CODE_VALUE Value,
                              UINT32 Instance, CONST EFI_GUID *CallerId, CONST EFI_STATUS_CODE_DATA *Data)
{
  // Just the presence of caller id and data is noted; no pointer is held after the call returns.
  gSink->Codes.push_back ({ Type, Value, Instance, CallerId != nullptr, Data != nullptr });
  return EFI_SUCCESS;
}

struct Installed {
  BOARD_RECORD_CONSUMER_PPI   Consumer{};
  EFI_PEI_PROGRESS_CODE_PPI   Sink{};
  EFI_PEI_PPI_DESCRIPTOR      ConsumerDescriptor{};
  EFI_PEI_PPI_DESCRIPTOR      SinkDescriptor{};
};
// One set per process; PPIs stay valid while the core uses them.
Installed  gInstalled;

}  // namespace

SETTINGS_CMOS_STATE_HOB_DATA *BuildCmosStateHob (PeiCore &Core, uint32_t State, const SETTINGS_CMOS_BANK *Layout)
{
  auto  *Data      = static_cast<SETTINGS_CMOS_STATE_HOB_DATA *> (BuildHob (Core, gSettingsCmosStateHobGuid, sizeof (SETTINGS_CMOS_STATE_HOB_DATA)));
  // The address is cut to 32 bits, so Layout has to lie below 4 GiB to be found through the HOB;
  // the exclusion list below has the same limit.
  Data->CmosLayout = (UINT32)(uintptr_t)Layout;
  Data->CmosState  = State;
  return Data;
}

void BuildCmosExclusionHob (PeiCore &Core, const uint8_t *List)
{
  auto  *Data         = static_cast<SETTINGS_CMOS_EXCLUSION_HOB_DATA *> (BuildHob (Core, gSettingsCmosExclusionHobGuid, sizeof (SETTINGS_CMOS_EXCLUSION_HOB_DATA)));
  Data->ExclusionList = (UINT32)(uintptr_t)List;
}

void BoardRecordConsumer::Install (PeiCore &Core)
{
  gConsumer                                = this;
  gInstalled.Consumer.Accept               = AcceptRecord;
  // The terminate flag marks this single descriptor as the whole list, so the core does not read
  // on into the next member.
  gInstalled.ConsumerDescriptor.Flags      = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  gInstalled.ConsumerDescriptor.Guid       = &gBoardRecordConsumerPpiGuid;
  gInstalled.ConsumerDescriptor.Ppi        = &gInstalled.Consumer;
  Core.InstallPpi (&gInstalled.ConsumerDescriptor);
}

void StatusCodeSink::Install (PeiCore &Core)
{
  gSink                               = this;
  gInstalled.Sink.ReportStatusCode    = RecordCode;
  gInstalled.SinkDescriptor.Flags     = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  gInstalled.SinkDescriptor.Guid      = &gEfiPeiStatusCodePpiGuid;
  gInstalled.SinkDescriptor.Ppi       = &gInstalled.Sink;
  Core.InstallPpi (&gInstalled.SinkDescriptor);
}

bool CmosRangeValid (Machine &M, uint8_t First, uint8_t Last, uint8_t High, uint8_t Low)
{
  uint16_t  Sum = 0;
  // An unsigned counter lets Last be 0xFF without wrapping round. Bytes 0x80 and 0x90 add up to
  // 0x0110, which matches 0x01 at High and 0x10 at Low.
  for (unsigned Offset = First; Offset <= Last; Offset++) {
    Sum = (uint16_t)(Sum + M.CmosByte (Offset));
  }
  return Sum == (uint16_t)((M.CmosByte (High) << 8) | M.CmosByte (Low));
}

void CmosFixRange (Machine &M, uint8_t First, uint8_t Last, uint8_t High, uint8_t Low)
{
  uint16_t  Sum = 0;
  for (unsigned Offset = First; Offset <= Last; Offset++) {
    Sum = (uint16_t)(Sum + M.CmosByte (Offset));
  }
  // High and Low must lie outside First..Last, otherwise these writes would change the sum they
  // store.
  M.SetCmosByte (High, (uint8_t)(Sum >> 8));
  M.SetCmosByte (Low, (uint8_t)Sum);
}

}  // namespace emu::settings
