/** @file
  Runtime services other than variables: time from the virtual clock, the
  monotonic counter and a recorded ResetSystem.  Services the boot phase of
  this platform has no use for answer EFI_UNSUPPORTED.
**/
#include "DxeCore.h"

namespace fw::dxe {

namespace {

// 2047 lies outside the -1440 to 1440 minute range, so ValidTime has to accept it as a separate
// case.
constexpr int16_t  kUnspecifiedTimezone = 0x07FF;
// 2026-01-01 00:00:00, the calendar time at virtual time 0 after a reset.
constexpr int64_t  kDefaultWallSeconds = 1767225600;

// Counts days from 1970-01-01, negative before it, on years that start on 1 March so that the leap
// day falls at the end of a year. For 2026-01-01 the year becomes 2025, giving Era 5, Yoe 25, Doy
// 306 and Doe 9437; 5 * 146097 + 9437 - 719468 = 20454 days, which times 86400 is
// kDefaultWallSeconds.
int64_t DaysFromCivil (int64_t Year, unsigned Month, unsigned Day)
{
  Year -= Month <= 2;
  // Division truncates toward zero, so negative years are shifted by 399 first to round down; this
  // keeps Yoe within 0 to 399.
  int64_t   Era = (Year >= 0 ? Year : Year - 399) / 400;
  unsigned  Yoe = (unsigned)(Year - Era * 400);
  // The -3 wraps in unsigned arithmetic and the sum wraps back: March gives 0, January 10 and
  // February 11.
  unsigned  Doy = (153 * (Month + (Month > 2 ? -3 : 9)) + 2) / 5 + Day - 1;
  unsigned  Doe = Yoe * 365 + Yoe / 4 - Yoe / 100 + Doy;
  return Era * 146097 + (int64_t)Doe - 719468;
}

// Inverse of DaysFromCivil, using the same 400-year eras and years starting in March.
void CivilFromDays (int64_t Days, int64_t *Year, unsigned *Month, unsigned *Day)
{
  Days += 719468;
  int64_t   Era = (Days >= 0 ? Days : Days - 146096) / 146097;
  unsigned  Doe = (unsigned)(Days - Era * 146097);
  // The corrections take out the leap days before dividing by 365. On the last day of an era, Doe
  // 146096, they give (146096 - 100 + 4 - 1) / 365 = 399; a plain division would give 400.
  unsigned  Yoe = (Doe - Doe / 1460 + Doe / 36524 - Doe / 146096) / 365;
  unsigned  Doy = Doe - (365 * Yoe + Yoe / 4 - Yoe / 100);
  unsigned  Mp  = (5 * Doy + 2) / 153;
  *Day   = Doy - (153 * Mp + 2) / 5 + 1;
  *Month = Mp < 10 ? Mp + 3 : Mp - 9;
  *Year  = (int64_t)Yoe + Era * 400 + (*Month <= 2);
}

// Month must be 1 to 12, because it indexes the table unchecked.
unsigned DaysInMonth (unsigned Year, unsigned Month)
{
  static const unsigned  Days[] = { 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
  bool  Leap = (Year % 4 == 0 && Year % 100 != 0) || (Year % 400 == 0);
  return (Month == 2 && Leap) ? 29 : Days[Month - 1];
}

bool ValidTime (const EFI_TIME *Time)
{
  // The month range is tested before DaysInMonth is called, and the short circuit keeps a bad
  // month from indexing its table.
  return (Time->Year >= 1900) && (Time->Year <= 9999) && (Time->Month >= 1) && (Time->Month <= 12) &&
         (Time->Day >= 1) && (Time->Day <= DaysInMonth (Time->Year, Time->Month)) && (Time->Hour <= 23) &&
         (Time->Minute <= 59) && (Time->Second <= 59) && (Time->Nanosecond <= 999999999) &&
         ((Time->TimeZone == kUnspecifiedTimezone) || ((Time->TimeZone >= -1440) && (Time->TimeZone <= 1440))) &&
         ((Time->Daylight & ~3) == 0);
}

// TimeZone, Daylight and Nanosecond play no part: the result is local calendar time in whole
// seconds, and the zone is stored beside it.
int64_t SecondsOf (const EFI_TIME &Time)
{
  return DaysFromCivil (Time.Year, Time.Month, Time.Day) * 86400 + Time.Hour * 3600 + Time.Minute * 60 + Time.Second;
}

EFI_STATUS EFIAPI GetTime (OUT EFI_TIME *Time, OUT EFI_TIME_CAPABILITIES *Capabilities OPTIONAL)
{
  DXE_CALLER ();
  Core  &Cr = C ();

  if (Time == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  //
  // Reading the clock is a time-source read: time moves a little, so code
  // that polls the real-time clock sees it advance.
  //
  uint64_t  Now     = VirtualClock::Instance ().Read ();
  // WallBaseSeconds is the calendar time at virtual time 0, so the elapsed virtual seconds are
  // added on each read.
  int64_t   Seconds = Cr.WallBaseSeconds + (int64_t)(Now / kNsPerS);
  int64_t   Days    = Seconds / 86400;
  int64_t   Rest    = Seconds % 86400;
  // Dates before 1970 give a negative remainder. For Seconds = -1, Days 0 and Rest -1 become Days
  // -1 and Rest 86399, which is 1969-12-31 23:59:59.
  if (Rest < 0) {
    Rest += 86400;
    Days--;
  }
  int64_t   Year;
  unsigned  Month, Day;
  CivilFromDays (Days, &Year, &Month, &Day);
  std::memset (Time, 0, sizeof (*Time));
  Time->Year       = (UINT16)Year;
  Time->Month      = (UINT8)Month;
  Time->Day        = (UINT8)Day;
  Time->Hour       = (UINT8)(Rest / 3600);
  Time->Minute     = (UINT8)((Rest / 60) % 60);
  Time->Second     = (UINT8)(Rest % 60);
  // The base holds whole seconds only, so the fraction comes from the virtual clock alone.
  Time->Nanosecond = (UINT32)(Now % kNsPerS);
  Time->TimeZone   = Cr.TimeZone;
  Time->Daylight   = Cr.Daylight;
  if (Capabilities != nullptr) {
    Capabilities->Resolution = 1;
    Capabilities->Accuracy   = 50000000;
    Capabilities->SetsToZero = FALSE;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI SetTime (IN EFI_TIME *Time)
{
  DXE_CALLER ();
  Core  &Cr = C ();

  if ((Time == nullptr) || !ValidTime (Time)) {
    return EFI_INVALID_PARAMETER;
  }
  // The elapsed virtual seconds are taken off because GetTime adds them again. Setting T at
  // virtual second 100 stores T - 100, and a read at second 105 gives T + 5.
  Cr.WallBaseSeconds = SecondsOf (*Time) - (int64_t)(VirtualClock::Instance ().NowNs () / kNsPerS);
  Cr.TimeZone        = Time->TimeZone;
  Cr.Daylight        = Time->Daylight;
  TraceAdd ("SetTime", std::to_string (Time->Year) + "-" + std::to_string (Time->Month) + "-" +
                       std::to_string (Time->Day), EFI_SUCCESS);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI GetWakeupTime (OUT BOOLEAN *Enabled, OUT BOOLEAN *Pending, OUT EFI_TIME *Time)
{
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI SetWakeupTime (IN BOOLEAN Enable, IN EFI_TIME *Time OPTIONAL)
{
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI SetVirtualAddressMap (IN UINTN MemoryMapSize, IN UINTN DescriptorSize, IN UINT32 DescriptorVersion,
                                        IN EFI_MEMORY_DESCRIPTOR *VirtualMap)
{
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI ConvertPointer (IN UINTN DebugDisposition, IN OUT VOID **Address)
{
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI GetNextHighMonotonicCount (OUT UINT32 *HighCount)
{
  DXE_CALLER ();
  Core  &Cr = C ();

  if (HighCount == nullptr) {
    return EFI_INVALID_PARAMETER;
  }
  // Raises the high half by one and clears the low half: 0x0000000100000005 becomes
  // 0x0000000200000000.
  Cr.MonotonicCount = ((Cr.MonotonicCount >> 32) + 1) << 32;
  *HighCount        = (UINT32)(Cr.MonotonicCount >> 32);
  return EFI_SUCCESS;
}

// Records the request and returns to the caller unless the hook does otherwise; nothing here
// resets the emulator's state.
VOID EFIAPI ResetSystem (IN EFI_RESET_TYPE ResetType, IN EFI_STATUS ResetStatus, IN UINTN DataSize,
                         IN VOID *ResetData OPTIONAL)
{
  DXE_CALLER ();
  Core            &Cr = C ();
  DxeResetRecord  Record{ VirtualClock::Instance ().NowNs (), ResetType, ResetStatus, {} };

  // Reset data longer than 64 KiB is left out whole, not cut short; the reset itself is still
  // recorded.
  if ((ResetData != nullptr) && (DataSize != 0) && (DataSize <= 0x10000)) {
    Record.Data.assign ((const uint8_t *)ResetData, (const uint8_t *)ResetData + DataSize);
  }
  static const char *const  Types[] = { "cold", "warm", "shutdown", "platform specific" };
  TraceAdd ("ResetSystem", (ResetType >= EfiResetCold && ResetType <= EfiResetPlatformSpecific) ?
                           Types[ResetType] : "type " + std::to_string (ResetType), ResetStatus);
  // Stored before the hook runs, so the hook already finds this reset in Resets () and the record
  // stays even if the hook does not return normally.
  Cr.Resets.push_back (Record);
  if (Cr.ResetHook) {
    Cr.ResetHook (Record);
  }
}

EFI_STATUS EFIAPI UpdateCapsule (IN EFI_CAPSULE_HEADER **CapsuleHeaderArray, IN UINTN CapsuleCount,
                                 IN EFI_PHYSICAL_ADDRESS ScatterGatherList OPTIONAL)
{
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI QueryCapsuleCapabilities (IN EFI_CAPSULE_HEADER **CapsuleHeaderArray, IN UINTN CapsuleCount,
                                            OUT UINT64 *MaximumCapsuleSize, OUT EFI_RESET_TYPE *ResetType)
{
  return EFI_UNSUPPORTED;
}

}  // namespace

void InstallRuntimeServices (EFI_RUNTIME_SERVICES &Rt)
{
  Rt.GetTime                   = GetTime;
  Rt.SetTime                   = SetTime;
  Rt.GetWakeupTime             = GetWakeupTime;
  Rt.SetWakeupTime             = SetWakeupTime;
  Rt.SetVirtualAddressMap      = SetVirtualAddressMap;
  Rt.ConvertPointer            = ConvertPointer;
  Rt.GetNextHighMonotonicCount = GetNextHighMonotonicCount;
  Rt.ResetSystem               = ResetSystem;
  Rt.UpdateCapsule             = UpdateCapsule;
  Rt.QueryCapsuleCapabilities  = QueryCapsuleCapabilities;
  InstallVariableServices (Rt);
}

// Drops the variables and their locks as well as the clock settings and reset records. ResetHook
// is not touched, so an installed hook stays in force.
void ResetRuntime ()
{
  Core  &Cr = C ();

  Cr.Variables.clear ();
  Cr.LockedVariables.clear ();
  Cr.WallBaseSeconds = kDefaultWallSeconds;
  Cr.TimeZone        = kUnspecifiedTimezone;
  Cr.Daylight        = 0;
  Cr.MonotonicCount  = 0;
  Cr.Resets.clear ();
}

}  // namespace fw::dxe

// Unlike SetTime, this takes Time as the calendar time at virtual time 0: with the clock at 100 s,
// GetTime reads 100 s later than Time. ValidTime is not applied, so the caller must pass a real
// date.
void fw::DxeEmulator::SetWallClock (const EFI_TIME &Time)
{
  auto  &Cr = dxe::C ();
  Cr.WallBaseSeconds = dxe::SecondsOf (Time);
  Cr.TimeZone        = Time.TimeZone;
  Cr.Daylight        = Time.Daylight;
}

// The reference is to the live list: later resets appear in it, and ResetRuntime empties it.
const std::vector<fw::DxeResetRecord> &fw::DxeEmulator::Resets () const
{
  return dxe::C ().Resets;
}

// Replaces the earlier hook; an empty function turns it off, since ResetSystem tests it before the
// call.
void fw::DxeEmulator::SetResetHook (std::function<void (const DxeResetRecord &)> Hook)
{
  dxe::C ().ResetHook = std::move (Hook);
}
