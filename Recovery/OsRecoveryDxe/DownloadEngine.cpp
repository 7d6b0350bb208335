/** @file
  Download engine: downloads to a file or to memory with the user's cancel
  and a full disk told apart from network trouble; on network trouble the
  link is checked, a lost link is waited for up to five minutes, and the
  download is retried for up to five minutes while the link is up.  Time is
  read from the real-time clock only.  Also the SHA-256 check of a file.
**/
#include "OsRecoveryDxeImpl.h"
#include <StdLib/stdio.h>

#define STATUS_URL_LIMIT          92
//
// Both five-minute windows end once 300 whole seconds have passed.
//
#define RETRY_WINDOW_SECONDS      300
#define LINK_WAIT_SECONDS         300
#define DIGEST_CHUNK_SIZE         1024
#define ONE_SECOND                1000000
#define CALENDAR_EPOCH_YEAR       1900

EFI_STATUS
LocateRecoveryUi (
  VOID
  )
{
  if (mRecoveryUi != NULL) {
    return EFI_SUCCESS;
  }
  return gBS->LocateProtocol (&gRecoveryUiProtocolGuid, NULL, (VOID **)&mRecoveryUi);
}

STATIC
VOID
ShowMessage (
  IN CONST CHAR8  *Text
  )
{
  UINT32  Answer;

  //
  // Every dialog here ends the run: like the run's other closing messages it
  // stays on the screen for two seconds before the run returns.
  //
  Answer = 0;
  mRecoveryUi->ShowDialog (RECOVERY_UI_DIALOG_MESSAGE, Text, &Answer);
  gBS->Stall (2 * ONE_SECOND);
}

//
// Seconds since 1900-01-01 00:00:00 (the first year a UEFI clock can give) by
// the civil calendar, leap years included, so that month and year ends count
// exactly one second.  Only differences between readings are used, so the
// epoch must lie before every date a clock can show: a clock that lost power
// and reads 1999 or earlier still counts its seconds.  FALSE for a date that
// does not exist.
//
BOOLEAN
CalendarSeconds (
  IN  CONST EFI_TIME  *Time,
  OUT UINT64          *Seconds
  )
{
  STATIC CONST UINT16  DaysBeforeMonth[12] = { 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334 };
  UINT64               Year;
  UINT64               Days;
  UINT64               YearsBefore;
  BOOLEAN              Leap;

  if ((Time->Year < CALENDAR_EPOCH_YEAR) || (Time->Month < 1) || (Time->Month > 12) || (Time->Day < 1) ||
      (Time->Day > 31) || (Time->Hour > 23) || (Time->Minute > 59) || (Time->Second > 59)) {
    return FALSE;
  }

  Year        = Time->Year;
  YearsBefore = Year - CALENDAR_EPOCH_YEAR;
  // Leap days in the years 1900 .. Year - 1 (1900 itself is not one; 2000 is).
  Days  = YearsBefore * 365;
  Days += (Year - 1) / 4 - (Year - 1) / 100 + (Year - 1) / 400;
  Days -= (CALENDAR_EPOCH_YEAR - 1) / 4 - (CALENDAR_EPOCH_YEAR - 1) / 100 + (CALENDAR_EPOCH_YEAR - 1) / 400;
  Leap  = (((Year % 4) == 0) && (((Year % 100) != 0) || ((Year % 400) == 0))) ? TRUE : FALSE;
  Days += DaysBeforeMonth[Time->Month - 1];
  if (Leap && (Time->Month > 2)) {
    Days += 1;
  }
  Days += Time->Day - 1;

  *Seconds = ((Days * 24 + Time->Hour) * 60 + Time->Minute) * 60 + Time->Second;
  return TRUE;
}

STATIC
BOOLEAN
ReadRtcSeconds (
  OUT UINT64  *Seconds
  )
{
  EFI_TIME  Time;

  ZeroMem (&Time, sizeof (Time));
  if (EFI_ERROR (gRT->GetTime (&Time, NULL))) {
    return FALSE;
  }
  return CalendarSeconds (&Time, Seconds);
}

VOID
StartRetryWindow (
  OUT RETRY_WINDOW  *Window
  )
{
  Window->Valid   = ReadRtcSeconds (&Window->Last);
  Window->Elapsed = 0;
}

/**
  Seconds counted in a window so far.  Each reading adds the step since the
  previous one; a clock that steps backwards adds nothing.  A reading that
  fails counts as one second, so that a broken clock cannot hold a wait open
  for ever.
**/
UINT64
RetryWindowElapsed (
  IN OUT RETRY_WINDOW  *Window
  )
{
  UINT64  Now;

  if (!ReadRtcSeconds (&Now)) {
    Window->Elapsed += 1;
    return Window->Elapsed;
  }
  if (Window->Valid && (Now > Window->Last)) {
    Window->Elapsed += Now - Window->Last;
  }
  Window->Last  = Now;
  Window->Valid = TRUE;
  return Window->Elapsed;
}

/**
  Polls CheckLink until the link is up or 300 seconds have passed.
**/
EFI_STATUS
WaitForLink (
  VOID
  )
{
  NETWORK_CONNECT_PROTOCOL  *NetworkConnect;
  RETRY_WINDOW              Window;
  EFI_STATUS                Status;

  Status = gBS->LocateProtocol (&gNetworkConnectProtocolGuid, NULL, (VOID **)&NetworkConnect);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  StartRetryWindow (&Window);
  for ( ; ; ) {
    Status = NetworkConnect->CheckLink ();
    if (!EFI_ERROR (Status)) {
      return Status;
    }
    if (RetryWindowElapsed (&Window) >= LINK_WAIT_SECONDS) {
      return Status;
    }
  }
}

//
// One download, to a file or to memory.
//
typedef struct {
  CONST CHAR8      *Url;
  CONST CHAR8      *TargetPath;
  UINT32           Flag;
  DOWNLOAD_RESULT  *Result;     // NULL for a download to a file
} DOWNLOAD_REQUEST;

STATIC
EFI_STATUS
DownloadOnce (
  IN DOWNLOAD_REQUEST  *Request
  )
{
  HTTP_DOWNLOAD_PROTOCOL  *Http;

  if (EFI_ERROR (gBS->LocateProtocol (&gHttpDownloadProtocolGuid, NULL, (VOID **)&Http))) {
    return EFI_NOT_FOUND;
  }
  if (Request->Result != NULL) {
    return Http->DownloadToMemory (Request->Url, Request->Result);
  }
  return Http->DownloadToFile (Request->Url, Request->TargetPath, Request->Flag);
}

STATIC
EFI_STATUS
RetryDownload (
  IN  DOWNLOAD_REQUEST  *Request,
  OUT BOOLEAN           *Final
  )
{
  NETWORK_CONNECT_PROTOCOL  *NetworkConnect;
  RETRY_WINDOW              Window;
  EFI_STATUS                Status;
  EFI_STATUS                LinkStatus;

  Status = gBS->LocateProtocol (&gNetworkConnectProtocolGuid, NULL, (VOID **)&NetworkConnect);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  LinkStatus = NetworkConnect->CheckLink ();
  if (EFI_ERROR (LinkStatus)) {
    if (LinkStatus != EFI_NO_MEDIA) {
      return LinkStatus;
    }
    mRecoveryUi->ShowStatus ("Lost connection with media. Trying again.");
    LinkStatus = WaitForLink ();
    if (LinkStatus == EFI_NO_MEDIA) {
      mRecoveryUi->ShowStatus ("No media. Connectivity timed out.");
      gBS->Stall (2 * ONE_SECOND);
      return EFI_NO_MEDIA;
    }
    if (EFI_ERROR (LinkStatus)) {
      return LinkStatus;
    }
  }

  StartRetryWindow (&Window);
  for ( ; ; ) {
    mRecoveryUi->ShowStatus ("Trying download again");
    Status = DownloadOnce (Request);
    if (!EFI_ERROR (Status) || (Status == EFI_ABORTED)) {
      return Status;
    }
    //
    // A file the server does not have and a full disk do not get better by
    // trying again: they end the retry as they would end the first attempt.
    //
    if ((Status == EFI_NOT_FOUND) || (Status == EFI_VOLUME_FULL)) {
      *Final = TRUE;
      return Status;
    }

    LinkStatus = NetworkConnect->CheckLink ();
    if (LinkStatus == EFI_NO_MEDIA) {
      if (Request->Result == NULL) {
        mRecoveryUi->ShowStatus ("Lost connection with media. Trying again.");
      }
      LinkStatus = WaitForLink ();
      if (EFI_ERROR (LinkStatus)) {
        mRecoveryUi->ShowStatus ("No media. Connectivity timed out.");
        return LinkStatus;
      }
      StartRetryWindow (&Window);
    }

    if (RetryWindowElapsed (&Window) >= RETRY_WINDOW_SECONDS) {
      return EFI_NOT_FOUND;
    }
  }
}

STATIC
EFI_STATUS
DownloadWithRetry (
  IN DOWNLOAD_REQUEST  *Request
  )
{
  CHAR8       Shown[STATUS_URL_LIMIT + 1];
  BOOLEAN     Final;
  EFI_STATUS  Status;

  Status = LocateRecoveryUi ();
  if (EFI_ERROR (Status)) {
    return Status;
  }

  ZeroMem (Shown, sizeof (Shown));
  CopyMem (Shown, Request->Url, AsciiStrnLenS (Request->Url, STATUS_URL_LIMIT));
  mRecoveryUi->ShowStatus ("Downloading %a", Shown);

  Status = DownloadOnce (Request);
  if (Status == EFI_ABORTED) {
    ShowMessage ("Download cancelled by user");
    return EFI_ABORTED;
  }
  if (Status == EFI_VOLUME_FULL) {
    ShowMessage ("Insufficient memory. Could not download data.");
    return Status;
  }
  if (!EFI_ERROR (Status) || (Status == EFI_NOT_FOUND)) {
    return Status;
  }

  Final  = FALSE;
  Status = RetryDownload (Request, &Final);
  if (!EFI_ERROR (Status)) {
    return Status;
  }
  if (Final) {
    if (Status == EFI_VOLUME_FULL) {
      ShowMessage ("Insufficient memory. Could not download data.");
    }
    return Status;
  }
  if (Status == EFI_ABORTED) {
    ShowMessage ("Download cancelled by user");
  } else if (Status == EFI_NO_MEDIA) {
    ShowMessage ("No media connectivity.");
  } else {
    ShowMessage ("Server not responding");
  }
  return Status;
}

EFI_STATUS
DownloadFileWithRetry (
  IN CONST CHAR8  *Url,
  IN CONST CHAR8  *FileName,
  IN CONST CHAR8  *TargetPath,
  IN UINT32       Flag
  )
{
  DOWNLOAD_REQUEST  Request;

  if ((Url == NULL) || (FileName == NULL) || (TargetPath == NULL)) {
    return EFI_INVALID_PARAMETER;
  }
  Request.Url        = Url;
  Request.TargetPath = TargetPath;
  Request.Flag       = Flag;
  Request.Result     = NULL;
  return DownloadWithRetry (&Request);
}

EFI_STATUS
DownloadToMemoryWithRetry (
  IN CONST CHAR8       *Url,
  OUT DOWNLOAD_RESULT  *Result
  )
{
  DOWNLOAD_REQUEST  Request;

  if ((Url == NULL) || (Result == NULL)) {
    return EFI_INVALID_PARAMETER;
  }
  Request.Url        = Url;
  Request.TargetPath = NULL;
  Request.Flag       = 0;
  Request.Result     = Result;
  return DownloadWithRetry (&Request);
}

STATIC
INTN
HexDigitValue (
  IN CHAR8  Char
  )
{
  if ((Char >= '0') && (Char <= '9')) {
    return Char - '0';
  }
  if ((Char >= 'a') && (Char <= 'f')) {
    return Char - 'a' + 10;
  }
  if ((Char >= 'A') && (Char <= 'F')) {
    return Char - 'A' + 10;
  }
  return -1;
}

/**
  Reads a SHA-256 digest written as 64 hexadecimal digits (either case) into
  Digest.  FALSE when the text is not that (it may be shorter: reading stops
  at the first character that is not a digit).
**/
BOOLEAN
ReadSha256Hex (
  IN  CONST CHAR8  *HexDigest,
  OUT UINT8        *Digest
  )
{
  UINTN  Index;
  INTN   High;
  INTN   Low;

  for (Index = 0; Index < SHA256_DIGEST_SIZE; Index++) {
    High = HexDigitValue (HexDigest[2 * Index]);
    Low  = (High < 0) ? -1 : HexDigitValue (HexDigest[2 * Index + 1]);
    if ((High < 0) || (Low < 0)) {
      return FALSE;
    }
    Digest[Index] = (UINT8)((High << 4) | Low);
  }
  return TRUE;
}

/**
  Checks a file's SHA-256 digest against 64 hexadecimal digits (either case).

  @retval EFI_SUCCESS            The digests are equal.
  @retval EFI_NOT_FOUND          The file cannot be opened or read, or the
                                 digests differ (also for a text that is not
                                 64 hexadecimal digits).
  @retval EFI_INVALID_PARAMETER  A null argument.
  @retval EFI_BUFFER_TOO_SMALL   No read buffer could be had.
**/
EFI_STATUS
VerifyFileSha256 (
  IN CONST CHAR8  *Path,
  IN CONST CHAR8  *HexDigest
  )
{
  VOID                  *Sha;
  FILE                  *File;
  UINT8                 *Chunk;
  UINTN                 Size;
  UINT8                 Digest[SHA256_DIGEST_SIZE];
  UINT8                 Expected[SHA256_DIGEST_SIZE];
  EFI_STATUS            Status;

  if ((Path == NULL) || (HexDigest == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  if (!ReadSha256Hex (HexDigest, Expected)) {
    return EFI_NOT_FOUND;
  }

  Sha = Sha256Start ();
  if (Sha == NULL) {
    return EFI_NOT_FOUND;
  }

  File = fopen (Path, "rb");
  if (File == NULL) {
    Sha256Free (Sha);
    return EFI_NOT_FOUND;
  }

  Chunk = (UINT8 *)AllocatePool (DIGEST_CHUNK_SIZE);
  if (Chunk == NULL) {
    fclose (File);
    Sha256Free (Sha);
    return EFI_BUFFER_TOO_SMALL;
  }

  Status = EFI_SUCCESS;
  for ( ; ; ) {
    Size = fread (Chunk, 1, DIGEST_CHUNK_SIZE, File);
    if (Size == 0) {
      if (ferror (File) != 0) {
        Status = EFI_NOT_FOUND;
      }
      break;
    }
    if (!Sha256Add (Sha, Chunk, Size)) {
      Status = EFI_NOT_FOUND;
      break;
    }
  }

  FreePool (Chunk);
  fclose (File);

  if (EFI_ERROR (Status) || !Sha256Finish (Sha, Digest)) {
    Sha256Free (Sha);
    return EFI_NOT_FOUND;
  }
  Sha256Free (Sha);

  return (CompareMem (Digest, Expected, SHA256_DIGEST_SIZE) == 0) ? EFI_SUCCESS : EFI_NOT_FOUND;
}
