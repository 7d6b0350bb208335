/** @file
  The download engine against the loopback recovery service's fault
  switches, in virtual time; file digests against sha256sum and the NIST
  vectors; the clock arithmetic of the retry windows.
**/
#include "RecoveryFixture.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

namespace RecoveryTest {
namespace {

// Runs the download engine against a local service whose failures are set by JSON switches, then
// checks file digests and RSA signatures against values from outside tools. SetUp attaches a disk,
// places a file for the service and starts it; a test then sets its faults, link outage or clock
// before calling Download. Results are read from the returned status, the dialogs and status
// lines, the service's request log and the virtual time. The timing tests centre on a 300-second
// window, for retries as well as for a lost link.
class DownloadEngineTest : public RecoveryFixture {
protected:
  void SetUp () override
  {
    RecoveryFixture::SetUp ();
    Disk = 3;
    AddDisk (Disk, 64 << 20, "ZELKDLDDISK");
    // The tests rely on this size: 100000 bytes fit the 64 MiB disk but not the 50000-byte disks
    // added later.
    Emulator::WriteFileText (SharedPki::Dir () + "/drv.zip", std::string (100000, 'z'));
    StartService ("{\"status\":\"200\"}");
    Url = ServiceUrl ("/files/drv.zip");
  }

  EFI_STATUS Download ()
  {
    return DownloadFileWithRetry (Url.c_str (), "drv.zip", "3://drv.zip", 0);
  }

  // Log lines end in a status, so a suffix selects them. The leading space matters: " 200" does
  // not match a line ending in " -200", which marks a dropped reply.
  size_t Count (const std::string &Suffix) const
  {
    size_t N = 0;
    for (auto &R : Requests ()) {
      // The length is tested first because the unsigned subtraction would wrap for a shorter line.
      // The comparison adds 0 or 1.
      N += (R.size () >= Suffix.size ()) && (R.compare (R.size () - Suffix.size (), Suffix.size (), Suffix) == 0);
    }
    return N;
  }

  UINT8       Disk;
  std::string Url;
};

TEST_F (DownloadEngineTest, FirstAttemptSucceeds)
{
  ASSERT_EQ (Download (), EFI_SUCCESS);
  std::string Data;
  ASSERT_TRUE (ReadDiskFile (Disk, "drv.zip", &Data));
  EXPECT_EQ (Data, std::string (100000, 'z'));
  // The status line shows at most 92 characters of the URL; substr returns a shorter URL whole.
  EXPECT_EQ (FirstStatus (), "Downloading " + Url.substr (0, 92));
  EXPECT_TRUE (Dialogs ().empty ());
}

TEST_F (DownloadEngineTest, ServerErrorsAreRetriedUntilTheServiceAnswers)
{
  SetControl ("{\"fail_first\": 3}");
  ASSERT_EQ (Download (), EFI_SUCCESS);
  // Three failures and one success make four requests, which shows that the engine stops at the
  // first good answer.
  EXPECT_EQ (Count (" 503"), 3u);
  EXPECT_EQ (Count (" 200"), 1u);
  EXPECT_TRUE (HasStatus ("Trying download again"));
  EXPECT_TRUE (Dialogs ().empty ());
}

TEST_F (DownloadEngineTest, DroppedBodyIsRetried)
{
  SetControl ("{\"drop_first\": 1}");
  ASSERT_EQ (Download (), EFI_SUCCESS);
  EXPECT_EQ (Count (" -200"), 1u);
  std::string Data;
  ASSERT_TRUE (ReadDiskFile (Disk, "drv.zip", &Data));
  // Exactly one body's length shows that the second attempt replaced the partial file and did not
  // append to it.
  EXPECT_EQ (Data.size (), 100000u);
}

TEST_F (DownloadEngineTest, ServerThatNeverAnswersEndsAfterTheWindow)
{
  // A count this high is never used up, so only the window can end the run.
  SetControl ("{\"fail_first\": 1000000, \"fail_status\": 500}");
  uint64_t Start = NowUs ();
  EXPECT_EQ (Download (), EFI_NOT_FOUND);
  EXPECT_TRUE (HasDialog ("Server not responding"));
  uint64_t Elapsed = NowUs () - Start;
  // The bounds allow one second below the 300-second window and 30 above it for the last attempt.
  EXPECT_GT (Elapsed, 299 * kSecond);
  EXPECT_LT (Elapsed, 330 * kSecond);
  // Fewer than 60 requests in over 299 seconds means an average gap of more than five seconds, so
  // the engine pauses between attempts.
  EXPECT_LT (Requests ().size (), 60u);   // a few dozen real requests
}

TEST_F (DownloadEngineTest, NotFoundIsNeitherRetriedNorShown)
{
  SetControl ("{\"not_found\": true}");
  EXPECT_EQ (Download (), EFI_NOT_FOUND);
  // A single request shows that a missing file is taken as a final answer, unlike the 5xx errors
  // above.
  EXPECT_EQ (Requests ().size (), 1u);
  EXPECT_TRUE (Dialogs ().empty ());
}

TEST_F (DownloadEngineTest, FullDiskIsReportedWithoutRetry)
{
  // The body is twice the size of this disk, so the write fails however often it is tried.
  AddDisk (4, 50000);
  EXPECT_EQ (DownloadFileWithRetry (Url.c_str (), "drv.zip", "4://drv.zip", 0), EFI_VOLUME_FULL);
  EXPECT_EQ (Requests ().size (), 1u);
  EXPECT_TRUE (HasDialog ("Insufficient memory. Could not download data."));
}

TEST_F (DownloadEngineTest, FullDiskDuringTheRetryEndsItAtOnce)
{
  // The first attempt meets a server error; the second fills the disk: no
  // more attempts, the full disk is what the user is told.
  AddDisk (4, 50000);
  SetControl ("{\"fail_first\": 1}");
  uint64_t Start = NowUs ();
  EXPECT_EQ (DownloadFileWithRetry (Url.c_str (), "drv.zip", "4://drv.zip", 0), EFI_VOLUME_FULL);
  EXPECT_EQ (Requests ().size (), 2u);
  // Comparing the whole list also proves that no server error was shown for the first attempt.
  EXPECT_EQ (Dialogs (), std::vector<std::string> ({ "Insufficient memory. Could not download data." }));
  EXPECT_LT (NowUs () - Start, 30 * kSecond);
}

// The virtual time of the last dialog shown.
bool                  gDialogShown;
// In nanoseconds, unlike NowUs, which counts microseconds.
uint64_t              gDialogNs;
RECOVERY_UI_SHOW_DIALOG gShowDialog;

// A protocol entry is a plain function pointer and cannot capture the test, hence the globals. The
// time is taken before forwarding, so it marks the moment the dialog was asked for.
EFI_STATUS EFIAPI TimedShowDialog (UINT32 Kind, CONST CHAR8 *Text, UINT32 *Answer)
{
  gDialogShown = true;
  gDialogNs    = fw::Dxe ().NowNs ();
  return gShowDialog (Kind, Text, Answer);
}

// Each dialog that ends a download stays two seconds before the engine
// returns, like the run's other closing messages.
TEST_F (DownloadEngineTest, ClosingDialogsStayTwoSeconds)
{
  struct {
    const char *Control;
    bool        SmallDisk;
    EFI_STATUS  Status;
  } Cases[] = {
    { "{}", true, EFI_VOLUME_FULL },
    { "{\"fail_first\": 1000000}", false, EFI_NOT_FOUND },
  };
  AddDisk (4, 50000);
  // The original must be saved before it is replaced, since TimedShowDialog forwards to it.
  gShowDialog = Ui->Protocol ()->ShowDialog;
  Ui->Protocol ()->ShowDialog = TimedShowDialog;
  for (auto &C : Cases) {
    SetControl (C.Control);
    // Cleared for each case, or the dialog of the case before would satisfy the check.
    gDialogShown = false;
    EXPECT_EQ (DownloadFileWithRetry (Url.c_str (), "drv.zip", C.SmallDisk ? "4://drv.zip" : "3://drv.zip", 0), C.Status);
    EXPECT_TRUE (gDialogShown) << C.Control;
    // A later dialog overwrites the time, so this measures from the last one shown to the engine's
    // return.
    EXPECT_GE (fw::Dxe ().NowNs () - gDialogNs, 2 * fw::kNsPerS) << C.Control;
  }
  Ui->Protocol ()->ShowDialog = gShowDialog;
}

TEST_F (DownloadEngineTest, LinkLostAndBackWithinTheWait)
{
  // The first attempt fails on a server error, and the link is gone for
  // 120 s at that moment.
  SetControl ("{\"fail_first\": 1}");
  // The link returns at 130 s, well inside the 300-second wait, so the download must resume
  // without a dialog.
  LinkDownBetween (9 * kSecond, 130 * kSecond);
  ASSERT_EQ (Download (), EFI_SUCCESS);
  EXPECT_TRUE (HasStatus ("Lost connection with media. Trying again."));
  EXPECT_FALSE (HasStatus ("No media. Connectivity timed out."));
  EXPECT_GE (NowUs (), 130 * kSecond);
  EXPECT_TRUE (Dialogs ().empty ());
}

TEST_F (DownloadEngineTest, LinkDownLongerThanTheWaitEndsWithNoMedia)
{
  // The outage is far longer than the wait, so the link cannot come back before the engine gives
  // up.
  LinkDownBetween (0, 1000 * kSecond);
  EXPECT_EQ (Download (), EFI_NO_MEDIA);
  EXPECT_TRUE (HasStatus ("No media. Connectivity timed out."));
  EXPECT_TRUE (HasDialog ("No media connectivity."));
  EXPECT_GE (NowUs (), 300 * kSecond);
  EXPECT_LT (NowUs (), 320 * kSecond);
  // Whether the first attempt still reaches the service is left open; more than one request would
  // mean retrying without a link.
  EXPECT_TRUE (Requests ().empty () || (Requests ().size () == 1));
}

TEST_F (DownloadEngineTest, LinkLostDuringTheRetrySuspendsTheWindow)
{
  // Errors for 200 s, the link away for 250 s, then errors again: the
  // window restarts when the link is back, so the run ends only about 300 s
  // after that.
  SetControl ("{\"fail_first\": 1000000}");
  LinkDownBetween (200 * kSecond, 450 * kSecond);
  EXPECT_EQ (Download (), EFI_NOT_FOUND);
  EXPECT_TRUE (HasDialog ("Server not responding"));
  // The link is back at 450 s and a full window follows: 450 + 300 = 750. A window that merely
  // resumed with its remaining 100 s would end near 550 s.
  EXPECT_GT (NowUs (), 750 * kSecond);
  EXPECT_LT (NowUs (), 800 * kSecond);
}

TEST_F (DownloadEngineTest, CancelDuringTheRetryIsNotRetried)
{
  SetControl ("{\"fail_first\": 1000000}");
  // The user cancels once 50 s have passed; ending before 80 s shows that the engine noticed it
  // long before its window closed.
  Cancel = [this] { return NowUs () > 50 * kSecond; };
  EXPECT_EQ (Download (), EFI_ABORTED);
  EXPECT_TRUE (HasDialog ("Download cancelled by user"));
  EXPECT_LT (NowUs (), 80 * kSecond);
}

TEST_F (DownloadEngineTest, CancelAtTheFirstAttempt)
{
  Cancel = [] { return true; };
  EXPECT_EQ (Download (), EFI_ABORTED);
  // The exact list shows that the message appears once and that no other dialog follows.
  EXPECT_EQ (Dialogs (), std::vector<std::string> ({ "Download cancelled by user" }));
}

TEST_F (DownloadEngineTest, MemoryDownloadRetriesToo)
{
  SetControl ("{\"fail_first\": 2}");
  DOWNLOAD_RESULT Reply {};
  std::string ReplyUrl = ServiceUrl ("/v2/osri/fmoinfo/ABC");
  ASSERT_EQ (DownloadToMemoryWithRetry (ReplyUrl.c_str (), &Reply), EFI_SUCCESS);
  EXPECT_EQ (std::string (Reply.Body, Reply.BodyLength), "{\"status\":\"200\"}");
  // A null URL is refused as a bad parameter and does not enter the retry loop.
  EXPECT_EQ (DownloadToMemoryWithRetry (nullptr, &Reply), EFI_INVALID_PARAMETER);
}

TEST_F (DownloadEngineTest, RetryWindowSurvivesAClockSetBackwards)
{
  // A clock that steps back a day in the middle of the window adds nothing
  // to the count; the window still ends after 300 counted seconds.
  SetControl ("{\"fail_first\": 1000000}");
  // The cancel callback serves as a hook that runs during the download. It returns false
  // throughout, so it changes the clock without cancelling.
  Cancel = [this] {
    // Static, so that the clock is set back on one call and not on each call after 100 s.
    static bool Stepped;
    if (!Stepped && (NowUs () > 100 * kSecond)) {
      Stepped = true;
      EFI_TIME Wall {};
      Wall.Year  = 2026;
      Wall.Month = 5;
      Wall.Day   = 31;
      Wall.Hour  = 12;
      fw::Dxe ().SetWallClock (Wall);   // the clock at virtual time 0 a day earlier
    }
    return false;
  };
  EXPECT_EQ (Download (), EFI_NOT_FOUND);
  // Counting the step as negative would stretch the window by 86400 s, and an unsigned wrap would
  // end it near 100 s. Both fall outside these bounds.
  EXPECT_GT (NowUs (), 299 * kSecond);
  EXPECT_LT (NowUs (), 340 * kSecond);
}

TEST_F (DownloadEngineTest, RetryWindowAcrossTheEndOfAMonth)
{
  SetControl ("{\"fail_first\": 1000000}");
  EFI_TIME Wall {};
  Wall.Year   = 2028;
  Wall.Month  = 2;
  Wall.Day    = 29;
  Wall.Hour   = 23;
  Wall.Minute = 58;
  // Of the 300 seconds, 120 fall in February and 180 in March, so a wrong month length would show
  // in the elapsed time.
  fw::Dxe ().SetWallClock (Wall);   // leap day, two minutes to March
  EXPECT_EQ (Download (), EFI_NOT_FOUND);
  EXPECT_GT (NowUs (), 299 * kSecond);
  EXPECT_LT (NowUs (), 330 * kSecond);
}

TEST_F (DownloadEngineTest, LinkWaitEndsWhenTheClockCannotBeRead)
{
  // Every failed reading counts as a second: the wait ends after 300 polls.
  EFI_GET_TIME GetTime = RT ()->GetTime;
  // A lambda without captures converts to the plain function pointer that the table needs.
  RT ()->GetTime = [] (EFI_TIME *, EFI_TIME_CAPABILITIES *) EFIAPI -> EFI_STATUS { return EFI_DEVICE_ERROR; };
  LinkDownBetween (0, 1000000 * kSecond);
  EFI_STATUS Status = Download ();
  // Put back before the checks, so that nothing after the download runs on the failing clock.
  RT ()->GetTime = GetTime;
  EXPECT_EQ (Status, EFI_NO_MEDIA);
  EXPECT_TRUE (HasDialog ("No media connectivity."));
}

TEST_F (DownloadEngineTest, WindowsCountOnAClockThatReadsTheLastCentury)
{
  // A clock that lost power reads 1999: the server that never answers still
  // gets a 300-second window, across the turn of the year 2000 too, and a
  // link that stays down is waited for 300 seconds.
  EFI_TIME Wall {};
  Wall.Year   = 1999;
  Wall.Month  = 12;
  Wall.Day    = 31;
  Wall.Hour   = 23;
  Wall.Minute = 59;
  Wall.Second = 50;
  // Ten seconds remain of 1999, so the other 290 seconds of the window are counted in 2000.
  fw::Dxe ().SetWallClock (Wall);
  SetControl ("{\"fail_first\": 1000000}");
  EXPECT_EQ (Download (), EFI_NOT_FOUND);
  EXPECT_GT (NowUs (), 299 * kSecond);
  EXPECT_LT (NowUs (), 330 * kSecond);
  EXPECT_LT (Requests ().size (), 60u);

  // Only the year changes: the clock reads ten seconds before the end of 1980 and crosses into
  // 1981 during the wait.
  Wall.Year = 1980;
  fw::Dxe ().SetWallClock (Wall);
  // The first half has used up about 300 s, so the outage and the bounds are taken from here and
  // not from zero.
  uint64_t Start = NowUs ();
  LinkDownBetween (Start, Start + 1000 * kSecond);
  EXPECT_EQ (Download (), EFI_NO_MEDIA);
  EXPECT_GE (NowUs () - Start, 300 * kSecond);
  EXPECT_LT (NowUs () - Start, 330 * kSecond);
}

TEST (RecoveryClockTest, CalendarSecondsCountEverySecondOnce)
{
  // Each pair is one second apart across a month or year end. The century years test the Gregorian
  // rule: 2000 has a 29 February, being divisible by 400, while 1900 and 2100 do not.
  struct Case {
    EFI_TIME  Before;
    EFI_TIME  After;
  } Cases[] = {
    { { 2019, 1, 31, 23, 59, 59 }, { 2019, 2, 1, 0, 0, 0 } },
    { { 2019, 2, 28, 23, 59, 59 }, { 2019, 3, 1, 0, 0, 0 } },
    { { 2020, 2, 29, 23, 59, 59 }, { 2020, 3, 1, 0, 0, 0 } },
    { { 2019, 12, 31, 23, 59, 59 }, { 2020, 1, 1, 0, 0, 0 } },
    { { 1999, 12, 31, 23, 59, 59 }, { 2000, 1, 1, 0, 0, 0 } },
    { { 2000, 2, 29, 23, 59, 59 }, { 2000, 3, 1, 0, 0, 0 } },
    { { 1900, 2, 28, 23, 59, 59 }, { 1900, 3, 1, 0, 0, 0 } },
    { { 2100, 2, 28, 23, 59, 59 }, { 2100, 3, 1, 0, 0, 0 } },
  };
  for (auto &C : Cases) {
    UINT64 Before = 0;
    UINT64 After  = 0;
    ASSERT_TRUE (CalendarSeconds (&C.Before, &Before));
    ASSERT_TRUE (CalendarSeconds (&C.After, &After));
    // Month is a byte and would print as a character without the cast.
    EXPECT_EQ (After - Before, 1u) << C.Before.Year << "-" << unsigned (C.Before.Month);
  }
  // Starts at 1 so that the expected 0 must have been written by the call.
  UINT64   Seconds = 1;
  EFI_TIME Epoch   = { 1900, 1, 1, 0, 0, 0 };
  EXPECT_TRUE (CalendarSeconds (&Epoch, &Seconds));
  EXPECT_EQ (Seconds, 0u);
  EFI_TIME Known = { 2026, 12, 17, 1, 30, 0 };
  ASSERT_TRUE (CalendarSeconds (&Known, &Seconds));
  // By hand: 126 years of 365 days plus 31 leap days are 46021 days, and 350 more lead to 17
  // December. 46371 * 86400 + 5400 for 01:30 = 4006459800.
  EXPECT_EQ (Seconds, 4006459800ull);   // seconds from 1900-01-01, by the host calendar
  // One field is out of range in each: a year before 1900, month 13, day 0 and hour 24.
  EFI_TIME Bad[] = { { 1899, 12, 31, 0, 0, 0 }, { 2020, 13, 1, 0, 0, 0 }, { 2020, 1, 0, 0, 0, 0 }, { 2020, 1, 1, 24, 0, 0 } };
  for (auto &B : Bad) {
    EXPECT_FALSE (CalendarSeconds (&B, &Seconds));
  }
}

//
// File digests.
//
class FileDigestTest : public RecoveryFixture {
protected:
  void SetUp () override
  {
    RecoveryFixture::SetUp ();
    // The paths in these tests name this disk as "5:".
    AddDisk (5, 64 << 20);
  }

  // Writes Data to the disk and to a host file; returns sha256sum's digest.
  std::string Put (const std::string &Name, const std::string &Data)
  {
    WriteDiskFile (5, Name, Data);
    std::string Host = SharedPki::Dir () + "/" + Name;
    Emulator::WriteFileText (Host, Data);
    return Sha256SumOf (Host);
  }
};

std::string Upper (std::string S)
{
  for (auto &C : S) {
    // The cast is needed because toupper is undefined for negative values other than EOF.
    C = (char)std::toupper ((unsigned char)C);
  }
  return S;
}

TEST_F (FileDigestTest, AgreesWithSha256sum)
{
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 Random (7);
  // 5243213 bytes, which is no multiple of SHA-256's 64-byte block: 13 bytes are left for the last
  // one.
  std::string Big (5 * 1024 * 1024 + 333, '\0');
  for (auto &C : Big) {
    C = (char)Random ();
  }
  struct Case {
    const char  *Name;
    std::string Data;
  } Cases[] = { { "empty.bin", "" }, { "one.bin", "x" }, { "big.bin", Big } };
  // Taken before the loop and compared after it, so a block left behind by either the matching or
  // the failing checks is noticed.
  size_t Pool = fw::Dxe ().PoolBlocksInUse ();
  for (auto &C : Cases) {
    SCOPED_TRACE (C.Name);
    std::string Digest = Put (C.Name, C.Data);
    std::string Path   = std::string ("5:\\") + C.Name;
    EXPECT_EQ (VerifyFileSha256 (Path.c_str (), Digest.c_str ()), EFI_SUCCESS);
    // Hex digits must match in either case.
    EXPECT_EQ (VerifyFileSha256 (Path.c_str (), Upper (Digest).c_str ()), EFI_SUCCESS);
    std::string Wrong = Digest;
    // Changes the last digit to a different one whatever it was, so a comparison that stops early
    // would wrongly pass.
    Wrong[63] = (Wrong[63] == '0') ? '1' : '0';
    EXPECT_EQ (VerifyFileSha256 (Path.c_str (), Wrong.c_str ()), EFI_NOT_FOUND);
  }
  EXPECT_EQ (fw::Dxe ().PoolBlocksInUse (), Pool);
}

TEST_F (FileDigestTest, BadInput)
{
  std::string Digest = Put ("f.bin", "abc");
  EXPECT_EQ (VerifyFileSha256 ("5:\\missing.bin", Digest.c_str ()), EFI_NOT_FOUND);
  EXPECT_EQ (VerifyFileSha256 ("5:\\f.bin", Digest.substr (0, 40).c_str ()), EFI_NOT_FOUND);
  // Two digits are replaced and not added, so the length stays 64 and only the non-hex characters
  // can cause the refusal.
  EXPECT_EQ (VerifyFileSha256 ("5:\\f.bin", ("zz" + Digest.substr (2)).c_str ()), EFI_NOT_FOUND);
  // A null argument has a status of its own, whereas a missing file and a malformed digest both
  // give EFI_NOT_FOUND.
  EXPECT_EQ (VerifyFileSha256 (nullptr, Digest.c_str ()), EFI_INVALID_PARAMETER);
  EXPECT_EQ (VerifyFileSha256 ("5:\\f.bin", nullptr), EFI_INVALID_PARAMETER);
  // Only the first 64 digits count.
  EXPECT_EQ (VerifyFileSha256 ("5:\\f.bin", (Digest + "ffff").c_str ()), EFI_SUCCESS);
}

std::string FromHex (const std::string &Hex)
{
  std::string Out;
  // Takes two digits at a time, so "616263" becomes "abc"; a single digit left at the end is
  // ignored.
  for (size_t I = 0; I + 1 < Hex.size (); I += 2) {
    Out += (char)std::stoi (Hex.substr (I, 2), nullptr, 16);
  }
  return Out;
}

TEST_F (FileDigestTest, NistVectors)
{
  const char    *Dir = std::getenv ("FW_VECTORS_DIR");
  // Must stop the test here, since building a std::string from a null pointer is undefined.
  ASSERT_NE (Dir, nullptr);
  std::ifstream In (std::string (Dir) + "/sha256_sha512.txt");
  ASSERT_TRUE (In.good ());
  std::map<std::string, std::string> Fields;
  std::string Line;
  int Checked = 0;
  // Checks the record collected so far and empties it. Records of other algorithms are dropped,
  // and an empty record does nothing because its "alg" reads as an empty string.
  auto Flush = [&] {
    if (Fields["alg"] == "sha256") {
      // A message is given either as hex or as one byte and a count: byte 61 with count 3 would
      // give "aaa". count() is used because indexing would create the key.
      std::string Message = Fields.count ("input_repeat_byte")
                              ? std::string (std::stoul (Fields["input_repeat_count"]), FromHex (Fields["input_repeat_byte"])[0])
                              : FromHex (Fields["input"]);
      WriteDiskFile (5, "vector.bin", Message);
      EXPECT_EQ (VerifyFileSha256 ("5:\\vector.bin", Fields["expect"].c_str ()), EFI_SUCCESS) << Fields["expect"];
      Checked++;
    }
    Fields.clear ();
  };
  while (std::getline (In, Line)) {
    // Comment lines are skipped before the blank-line test, so they may stand inside a record
    // without ending it.
    if (!Line.empty () && (Line[0] == '#')) {
      continue;
    }
    if (Line.empty ()) {
      Flush ();
      continue;
    }
    size_t Eq = Line.find ('=');
    // Cuts the spaces before the sign. For "alg = sha256" the sign is at 4, the last other
    // character before it at 2, so the name is the first 3 characters.
    std::string Name  = Line.substr (0, Line.find_last_not_of (' ', Eq - 1) + 1);
    std::string Value = (Eq + 1 < Line.size ()) ? Line.substr (Line.find_first_not_of (' ', Eq + 1)) : "";
    if (Value.find_first_not_of (' ') == std::string::npos) {
      Value.clear ();
    }
    Fields[Name] = Value;
  }
  // The last record may end with the file and not with a blank line. After a blank line this call
  // finds nothing to do.
  Flush ();
  // An exact count keeps a file that yields no records from passing unnoticed.
  EXPECT_EQ (Checked, 4);
}

//
// RSA checks on their own: texts of any length, both digests, bad input.
//
TEST_F (FileDigestTest, RsaSignatureCoversTheWholeText)
{
  auto &Pki = SharedPki::Pki ();
  std::string Pem = Pki.ReplyPublicPem ();
  std::string Text (30000, 'a');
  for (size_t I = 0; I < Text.size (); I++) {
    // The letters repeat every 26 characters, so the text is not one uniform run.
    Text[I] = (char)('a' + I % 26);
  }
  std::string Sig = Pki.SignRaw (Pki.ReplyKey (), Text);
  // 256 bytes is the signature length of a 2048-bit RSA key. The cases with one byte less and one
  // byte more build on it.
  ASSERT_EQ (Sig.size (), 256u);
  // Text, signature and key are passed with their lengths, so binary signature bytes may include
  // zeros.
  auto Verify = [&] (const std::string &T, const std::string &S, UINTN Kind = DIGEST_KIND_SHA256) {
    return VerifyRsaSignature (T.data (), T.size (), (const UINT8 *)S.data (), S.size (), Pem.data (), Pem.size (), Kind);
  };
  EXPECT_EQ (Verify (Text, Sig), EFI_SUCCESS);
  std::string Tail = Text;
  // Flips one bit far into the text; a check that covered only the beginning would still accept
  // it.
  Tail[25000] ^= 1;
  EXPECT_EQ (Verify (Tail, Sig), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Verify (Text.substr (0, 20000), Sig), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Verify (Text, Sig.substr (0, 255)), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Verify (Text, Sig + "x"), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Verify (Text, Sig, 3), EFI_INVALID_PARAMETER);
  // The signature is genuine but was made over SHA-256, so naming the other digest must make it
  // fail.
  EXPECT_EQ (Verify (Text, Sig, DIGEST_KIND_SHA512), EFI_INVALID_PARAMETER);

  std::string Path = SharedPki::Dir () + "/text512";
  Emulator::WriteFileText (Path, Text);
  // Signed by openssl with the same key and text, so only the digest differs from Sig. The output
  // is the raw signature, which is why error text is not merged into it.
  std::string Sig512 = Emulator::RunCommand ("openssl dgst -sha512 -sign '" + Pki.ReplyKey () + "' '" + Path + "'");
  EXPECT_EQ (Verify (Text, Sig512, DIGEST_KIND_SHA512), EFI_SUCCESS);

  EXPECT_EQ (VerifyRsaSignature (nullptr, 0, (const UINT8 *)Sig.data (), Sig.size (), Pem.data (), Pem.size (), 1),
             EFI_INVALID_PARAMETER);
  // The PEM frame is well formed but holds no usable key; the result is the same status as for a
  // bad signature.
  std::string Garbage = "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n";
  EXPECT_EQ (VerifyRsaSignature (Text.data (), Text.size (), (const UINT8 *)Sig.data (), Sig.size (), Garbage.data (),
                                 Garbage.size (), 1), EFI_INVALID_PARAMETER);
}

}  // namespace
}  // namespace RecoveryTest
