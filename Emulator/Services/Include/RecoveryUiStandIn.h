/** @file
  The firmware's recovery screen on the host: RECOVERY_UI_PROTOCOL with
  every operation in its slot, called without This.  It records a
  transcript that tests compare, answers Continue and ShowDialog from a
  script, and can render the screen on a terminal (title, status lines,
  dialogs, a progress bar).

  Transcript lines:
    SetTitle(<text>)
    ShowStatus(<formatted text>)
    ShowError(<code>, <text>)
    ShowDialog(<kind>, <text>) -> <answer>
    ShowProgress(<percent>, <formatted text>)
    ReportStage(<type>, <stage>, TRUE|FALSE[, <station>|<mask>|<gateway>|<dns>])
    Continue -> <value>
**/
#ifndef FW_RECOVERY_UI_STAND_IN_H_
#define FW_RECOVERY_UI_STAND_IN_H_

#include <Uefi.h>
#include <Protocol/RecoveryUi.h>

#include <cstdint>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

namespace fw::services {

class RecoveryUiStandIn {
public:
  explicit RecoveryUiStandIn (EFI_BOOT_SERVICES *BootServices);
  ~RecoveryUiStandIn ();

  EFI_STATUS Install ();
  EFI_STATUS Uninstall ();
  RECOVERY_UI_PROTOCOL *Protocol () { return &Protocol_; }

  // Scripted answers, used in order; when the script runs out Continue
  // returns 0 and ShowDialog answers 1 (Yes / OK).
  void AnswerContinue (INTN Value) { ContinueAnswers_.push_back (Value); }
  void AnswerDialog (UINT32 Answer) { DialogAnswers_.push_back (Answer); }

  const std::vector<std::string> &Transcript () const { return Transcript_; }
  void                             ClearTranscript () { Transcript_.clear (); }
  // Lines of the transcript that start with Prefix (e.g. "ReportStage").
  std::vector<std::string>         Lines (const std::string &Prefix) const;

  // Renders every call on Stream as it comes (nullptr: quiet).
  void SetRenderer (std::FILE *Stream) { Render_ = Stream; }

  // printf-style formatting of the UI's texts (%a %s %d %i %u %x %X %c %%,
  // flags '-' '0', width, 'l'/'L') from an EFIAPI va_list.
  static std::string Format (const CHAR8 *Format, VA_LIST Args);

private:
  static EFI_STATUS EFIAPI SetTitle (IN CONST CHAR8 *Text);
  static INTN       EFIAPI Continue (VOID);
  static EFI_STATUS EFIAPI ReportStage (IN UINT8 ConnectionType, IN UINT8 Stage, IN BOOLEAN Succeeded, IN VOID *Data);
  static EFI_STATUS EFIAPI ShowDialog (IN UINT32 Kind, IN CONST CHAR8 *Text, OUT UINT32 *Answer);
  static EFI_STATUS EFIAPI ShowStatus (IN CONST CHAR8 *Format, ...);
  static EFI_STATUS EFIAPI ShowError (IN UINT32 Code, IN CONST CHAR8 *Text);
  static EFI_STATUS EFIAPI ShowProgress (IN UINT8 Percent, IN CONST CHAR8 *Format, ...);

  void Add (const std::string &Line);

  EFI_BOOT_SERVICES         *Bs_;
  RECOVERY_UI_PROTOCOL      Protocol_;
  EFI_HANDLE                Handle_ = nullptr;
  std::deque<INTN>          ContinueAnswers_;
  std::deque<UINT32>        DialogAnswers_;
  std::vector<std::string>  Transcript_;
  std::FILE                 *Render_ = nullptr;
};

}  // namespace fw::services

#endif
