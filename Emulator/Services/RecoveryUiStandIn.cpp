/** @file
  Recovery screen stand-in: transcript, scripted answers, terminal renderer.
**/
#include <RecoveryUiStandIn.h>

#include <Protocol/NetworkConnect.h>

#include <cstring>

namespace fw::services {

namespace {

// Plays the firmware's recovery screen: each operation adds a line to a transcript and, when a
// stream is set, also draws it there. The protocol passes no instance, so the static operations
// find the object through gUi, which the constructor sets and the destructor clears. Continue and
// ShowDialog take their results from two separate answer queues. ShowStatus and ShowProgress first
// expand their variable arguments through Format, so transcript and terminal show the same text.
RecoveryUiStandIn *gUi;

std::string Text (const CHAR8 *Value)
{
  return Value == nullptr ? std::string ("(null)") : std::string (Value);
}

// Stops after Max characters, so an address field filled to its last byte without a terminator is
// not read beyond its end.
std::string Bounded (const CHAR8 *Value, size_t Max)
{
  size_t Length = 0;
  while (Length < Max && Value[Length] != 0) {
    Length++;
  }

  return std::string (Value, Length);
}

std::string ProgressBar (unsigned Percent)
{
  constexpr unsigned Width = 30;
  // Values above 100 are capped, which keeps Width - Done from wrapping below zero. Division
  // rounds down: 40 gives 12 marks, 99 gives 29, and only 100 fills the bar.
  unsigned           Done  = (Percent > 100 ? 100 : Percent) * Width / 100;
  return "[" + std::string (Done, '#') + std::string (Width - Done, '-') + "]";
}

}  // namespace

RecoveryUiStandIn::RecoveryUiStandIn (EFI_BOOT_SERVICES *BootServices)
  : Bs_ (BootServices)
{
  std::memset (&Protocol_, 0, sizeof (Protocol_));
  Protocol_.SetTitle     = SetTitle;
  Protocol_.Continue     = Continue;
  Protocol_.ReportStage  = ReportStage;
  Protocol_.ShowDialog   = ShowDialog;
  Protocol_.ShowStatus   = ShowStatus;
  Protocol_.ShowError    = ShowError;
  Protocol_.ShowProgress = ShowProgress;
  gUi = this;
}

RecoveryUiStandIn::~RecoveryUiStandIn ()
{
  Uninstall ();
  // If a newer object has replaced this one, its pointer must survive this destructor.
  if (gUi == this) {
    gUi = nullptr;
  }
}

EFI_STATUS RecoveryUiStandIn::Install ()
{
  if (Handle_ != nullptr) {
    return EFI_ALREADY_STARTED;
  }

  return Bs_->InstallProtocolInterface (&Handle_, &gRecoveryUiProtocolGuid, EFI_NATIVE_INTERFACE, &Protocol_);
}

EFI_STATUS RecoveryUiStandIn::Uninstall ()
{
  if (Handle_ == nullptr) {
    return EFI_NOT_STARTED;
  }

  EFI_STATUS Status = Bs_->UninstallProtocolInterface (Handle_, &gRecoveryUiProtocolGuid, &Protocol_);
  // Resetting the handle is what allows Install to run again on the same object.
  Handle_ = nullptr;
  return Status;
}

std::vector<std::string> RecoveryUiStandIn::Lines (const std::string &Prefix) const
{
  std::vector<std::string> Out;
  for (const std::string &Line : Transcript_) {
    // A line shorter than Prefix compares unequal, and an empty Prefix matches every line.
    if (Line.compare (0, Prefix.size (), Prefix) == 0) {
      Out.push_back (Line);
    }
  }

  return Out;
}

void RecoveryUiStandIn::Add (const std::string &Line)
{
  Transcript_.push_back (Line);
}

// Walks the format once, copying plain characters and turning each % sequence into a Piece that is
// padded and appended. Arguments are fetched strictly in order, so their types must match the
// conversions. A null format gives an empty string.
std::string RecoveryUiStandIn::Format (const CHAR8 *Format, VA_LIST Args)
{
  std::string Out;
  if (Format == nullptr) {
    return Out;
  }

  for (const CHAR8 *Cursor = Format; *Cursor != 0; Cursor++) {
    if (*Cursor != '%') {
      Out.push_back (*Cursor);
      continue;
    }

    bool     Left = false, Zero = false, Long = false;
    unsigned Width = 0;
    // Zeros are taken as flags here, so the width read next starts at a nonzero digit: %05d gives
    // Zero and a width of 5.
    for (Cursor++; *Cursor == '-' || *Cursor == '0'; Cursor++) {
      Left = Left || *Cursor == '-';
      Zero = Zero || *Cursor == '0';
    }

    for ( ; *Cursor >= '0' && *Cursor <= '9'; Cursor++) {
      Width = Width * 10 + static_cast<unsigned> (*Cursor - '0');
    }

    for ( ; *Cursor == 'l' || *Cursor == 'L'; Cursor++) {
      Long = true;
    }

    std::string Piece;
    char        Buffer[32];
    switch (*Cursor) {
      case 'a':
        Piece = Text (VA_ARG (Args, CHAR8 *));
        break;
      case 's': {
        const CHAR16 *Wide = VA_ARG (Args, CHAR16 *);
        if (Wide == nullptr) {
          Piece = "(null)";
        } else {
          for ( ; *Wide != 0; Wide++) {
            // Characters outside ASCII become a question mark, which keeps the output one byte per
            // character.
            Piece.push_back (*Wide < 0x80 ? static_cast<char> (*Wide) : '?');
          }
        }

        break;
      }
      case 'c':
        Piece.push_back (static_cast<char> (VA_ARG (Args, UINTN)));
        break;
      case 'd':
      case 'i': {
        // Numbers are fetched as a full UINTN whether or not 'l' is given, so callers must pass
        // that size. Without 'l' only the low 32 bits count and are sign-extended: 0xFFFFFFFF
        // prints as -1.
        UINTN Raw   = VA_ARG (Args, UINTN);
        INT64 Value = Long ? static_cast<INT64> (Raw) : static_cast<INT32> (Raw);
        std::snprintf (Buffer, sizeof (Buffer), "%lld", static_cast<long long> (Value));
        Piece = Buffer;
        break;
      }
      case 'u':
      case 'x':
      case 'X': {
        UINTN  Raw   = VA_ARG (Args, UINTN);
        // The same cut to 32 bits applies, but without a sign: 0xFFFFFFFF prints as 4294967295
        // with %u.
        UINT64 Value = Long ? static_cast<UINT64> (Raw) : static_cast<UINT32> (Raw);
        std::snprintf (Buffer, sizeof (Buffer), *Cursor == 'u' ? "%llu" : (*Cursor == 'x' ? "%llx" : "%llX"),
                       static_cast<unsigned long long> (Value));
        Piece = Buffer;
        break;
      }
      case '%':
        Piece = "%";
        break;
      // The format ended inside a % sequence. Returning here matters because the loop's increment
      // would otherwise step over the terminator and read on.
      case 0:
        return Out;
      default:
        // An unknown conversion is echoed with its percent sign and takes no argument, so later
        // conversions still see theirs.
        Piece = std::string ("%") + *Cursor;
        break;
    }

    if (Piece.size () < Width) {
      std::string Fill (Width - Piece.size (), (Zero && !Left) ? '0' : ' ');
      // Zero fill goes between the sign and the digits: -42 with %05d becomes -0042. Left
      // alignment overrides the zero flag and pads with spaces on the right, so %-3d turns 7 into
      // "7  ". Text longer than the width is kept whole.
      Piece = Left ? Piece + Fill : ((Zero && !Piece.empty () && Piece[0] == '-') ? "-" + Fill + Piece.substr (1) : Fill + Piece);
    }

    Out += Piece;
  }

  return Out;
}

EFI_STATUS EFIAPI RecoveryUiStandIn::SetTitle (IN CONST CHAR8 *Title)
{
  if (gUi == nullptr) {
    return EFI_NOT_READY;
  }

  gUi->Add ("SetTitle(" + Text (Title) + ")");
  if (gUi->Render_ != nullptr) {
    std::fprintf (gUi->Render_, "\n==== %s ====\n", Text (Title).c_str ());
  }

  return EFI_SUCCESS;
}

INTN EFIAPI RecoveryUiStandIn::Continue (VOID)
{
  if (gUi == nullptr) {
    return 0;
  }

  // Zero stands when the queue is empty; otherwise each call uses up one answer.
  INTN Value = 0;
  if (!gUi->ContinueAnswers_.empty ()) {
    Value = gUi->ContinueAnswers_.front ();
    gUi->ContinueAnswers_.pop_front ();
  }

  gUi->Add ("Continue -> " + std::to_string (static_cast<long long> (Value)));
  if (gUi->Render_ != nullptr) {
    std::fprintf (gUi->Render_, "  [ Continue ] -> %s\n", Value == RECOVERY_UI_CONTINUE_ABORTED ? "aborted by the user" : "go on");
  }

  return Value;
}

EFI_STATUS EFIAPI RecoveryUiStandIn::ReportStage (IN UINT8 ConnectionType, IN UINT8 Stage, IN BOOLEAN Succeeded, IN VOID *Data)
{
  if (gUi == nullptr) {
    return EFI_NOT_READY;
  }

  std::string Line = "ReportStage(" + std::to_string (ConnectionType) + ", " + std::to_string (Stage) + ", " +
                     (Succeeded ? "TRUE" : "FALSE");
  std::string Addresses;
  // Data is read as IP_ADDRESS_STRINGS whatever the stage or outcome, so a caller must pass that
  // structure or null. Null leaves the address part out of the line.
  if (Data != nullptr) {
    const auto *Strings = static_cast<const IP_ADDRESS_STRINGS *> (Data);
    Addresses = Bounded (Strings->StationAddress, IP_ADDRESS_STRING_SIZE) + "|" +
                Bounded (Strings->SubnetMask, IP_ADDRESS_STRING_SIZE) + "|" +
                Bounded (Strings->Gateway, IP_ADDRESS_STRING_SIZE) + "|" +
                Bounded (Strings->DnsServer1, IP_ADDRESS_STRING_SIZE);
    Line += ", " + Addresses;
  }

  gUi->Add (Line + ")");
  if (gUi->Render_ != nullptr) {
    static const char *Types[] = { "", "wired", "wireless" };
    // The table has entries for 0 to 2 only, so the range check must come before the lookup;
    // larger types print as a question mark.
    std::fprintf (gUi->Render_, "  stage %u%s%s: %s%s%s\n", Stage, ConnectionType <= 2 && ConnectionType != 0 ? " " : "",
                  ConnectionType <= 2 ? Types[ConnectionType] : "?", Succeeded ? "done" : "pending",
                  Addresses.empty () ? "" : "  ", Addresses.c_str ());
  }

  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RecoveryUiStandIn::ShowDialog (IN UINT32 Kind, IN CONST CHAR8 *Message, OUT UINT32 *Answer)
{
  if (gUi == nullptr) {
    return EFI_NOT_READY;
  }

  UINT32 Value = 1;
  // An answer is taken from the queue even if the caller passes a null Answer, so the script stays
  // in step with the dialogs shown.
  if (!gUi->DialogAnswers_.empty ()) {
    Value = gUi->DialogAnswers_.front ();
    gUi->DialogAnswers_.pop_front ();
  }

  if (Answer != nullptr) {
    *Answer = Value;
  }

  gUi->Add ("ShowDialog(" + std::to_string (Kind) + ", " + Text (Message) + ") -> " + std::to_string (Value));
  if (gUi->Render_ != nullptr) {
    if (Kind == RECOVERY_UI_DIALOG_YES_NO) {
      std::fprintf (gUi->Render_, "  +--[ Question ]\n  | %s\n  +-- [Yes] [No] -> %s\n", Text (Message).c_str (),
                    Value == RECOVERY_UI_ANSWER_NO ? "No" : "Yes");
    } else {
      std::fprintf (gUi->Render_, "  +--[ Message ]\n  | %s\n  +-- [OK]\n", Text (Message).c_str ());
    }
  }

  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RecoveryUiStandIn::ShowStatus (IN CONST CHAR8 *FormatText, ...)
{
  if (gUi == nullptr) {
    return EFI_NOT_READY;
  }

  VA_LIST Args;
  // The list is expanded to a string before VA_END, since Args cannot be used afterwards.
  VA_START (Args, FormatText);
  std::string Line = Format (FormatText, Args);
  VA_END (Args);
  gUi->Add ("ShowStatus(" + Line + ")");
  if (gUi->Render_ != nullptr) {
    std::fprintf (gUi->Render_, "  %s\n", Line.c_str ());
  }

  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RecoveryUiStandIn::ShowError (IN UINT32 Code, IN CONST CHAR8 *Message)
{
  if (gUi == nullptr) {
    return EFI_NOT_READY;
  }

  gUi->Add ("ShowError(" + std::to_string (Code) + ", " + Text (Message) + ")");
  if (gUi->Render_ != nullptr) {
    std::fprintf (gUi->Render_, "  ERROR: %s\n", Text (Message).c_str ());
  }

  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI RecoveryUiStandIn::ShowProgress (IN UINT8 Percent, IN CONST CHAR8 *FormatText, ...)
{
  if (gUi == nullptr) {
    return EFI_NOT_READY;
  }

  VA_LIST Args;
  VA_START (Args, FormatText);
  std::string Line = Format (FormatText, Args);
  VA_END (Args);
  gUi->Add ("ShowProgress(" + std::to_string (Percent) + ", " + Line + ")");
  if (gUi->Render_ != nullptr) {
    // The bar caps its length at 100 percent, but the number beside it and the transcript show
    // Percent as it was passed.
    std::fprintf (gUi->Render_, "  %s %3u%%  %s\n", ProgressBar (Percent).c_str (), Percent, Line.c_str ());
  }

  return EFI_SUCCESS;
}

}  // namespace fw::services
