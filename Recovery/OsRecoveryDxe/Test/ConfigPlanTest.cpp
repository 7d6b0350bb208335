/** @file
  The configuration package, its settings and the download plan, driven
  through BuildDownloadPlan on fixture packages served by the loopback
  recovery service and unpacked on a scratch disk; the archive service's
  containment of entry names.
**/
#include "ConfigTestSupport.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <numeric>
#include <optional>

extern CHAR8 mBootPathCopy[];   // the launcher path kept for the loader step

namespace RecoveryTest {
namespace {

using nlohmann::json;

// Sixty-four characters, the length of a SHA-256 in hex. The plan tests that use it point at
// cdn.example and check only that the text reaches the plan item, so it matches no real file.
const std::string kSha (64, 'a');
// These two settings form a version window that is accepted on its own. Cases that test something
// else include both, so that a refusal comes from the value under test.
const Setting kMin { "netvane.minversion", "1.12.0" };
const Setting kMax { "netvane.maxversion", "1.99.0" };

// Size is json because the cases pass it both as text ("1000") and as a number (9000000000), and
// both forms must end up as the same kind of item size.
json BaseOs (const std::string &Title, const std::string &File, const json &Size, const std::string &Date)
{
  return { { "title", Title }, { "url", "https://cdn.example/os/" + File }, { "size", Size }, { "sha256", kSha },
           { "swbId", "1" }, { "releaseDate", Date } };
}

// Takes the whole URL so that a case can put a query, "..", a backslash or a colon where the file
// name is read from.
json Part (const std::string &SubSystem, const std::string &Url, const json &Size)
{
  return { { "subSystem", SubSystem }, { "title", SubSystem }, { "releaseDate", "2020-01-01T00:00:00" },
           { "files", json::array ({ { { "url", Url }, { "size", Size }, { "sha256", kSha } } }) } };
}

json Driver (const std::string &SubSystem, const std::string &File, const json &Size)
{
  return Part (SubSystem, "https://cdn.example/drv/" + File, Size);
}

const json kOneBaseOs = json::array ({ BaseOs ("Win10", "os.zip", "1000", "2019-05-01T10:00:00") });
const json kOneDriver = json::array ({ Driver ("Audio", "audio.zip", "30") });

// Plan is a local copy of the head pointer, so the walk leaves the caller's list alone. A null
// plan gives an empty vector, which is what the refused cases compare with.
std::vector<std::string> Names (PLAN_NODE *Plan)
{
  std::vector<std::string> Out;
  for ( ; Plan != nullptr; Plan = Plan->Next) {
    Out.push_back (Plan->Item->FileName);
  }
  return Out;
}

// The plan MergeAndSortPlan makes of three plans given by their items'
// sizes, as the items' places in the three plans one after the other.  The
// sort runs in a child process: one that does not end within BoundSeconds
// is stopped and nullopt returned, so a sort that never ends fails in
// seconds and leaves the other tests running.
std::optional<std::vector<uint32_t>> MergedOrder (const std::vector<std::vector<UINT64>> &Plans, int BoundSeconds = 5)
{
  size_t  Count = 0;
  for (auto &P : Plans) {
    Count += P.size ();
  }
  // Both vectors get their full size here and do not grow afterwards, since the lists below hold
  // pointers into them that a reallocation would leave dangling.
  std::vector<DOWNLOAD_ITEM>  Items (Count);
  std::vector<PLAN_NODE>      Nodes (Count);
  PLAN_NODE                   *Heads[3] = {};
  size_t                      At = 0;
  for (size_t Index = 0; Index < 3; Index++) {
    // Tail is the address of the link to fill next: first the head itself, then the Next field of
    // the last node. An empty plan leaves its head null without a special case.
    PLAN_NODE  **Tail = &Heads[Index];
    // A case may give fewer than three plans; the absent ones count as empty, so MergeAndSortPlan
    // still gets three valid heads.
    for (UINT64 Size : (Index < Plans.size ()) ? Plans[Index] : std::vector<UINT64> ()) {
      Items[At].Size = Size;
      Nodes[At]      = { &Items[At], nullptr };
      *Tail          = &Nodes[At];
      Tail           = &Nodes[At].Next;
      At++;
    }
  }

  int  Pipe[2];
  if (pipe (Pipe) != 0) {
    return std::nullopt;
  }
  // The child works on its own copy of Items and Nodes, so relinking the nodes there does not
  // reach the parent. The pipe is the way the order comes back.
  pid_t  Child = fork ();
  if (Child == 0) {
    close (Pipe[0]);
    PLAN_NODE  *Plan = nullptr;
    MergeAndSortPlan (&Heads[0], &Heads[1], &Heads[2], &Plan);
    for (PLAN_NODE *Node = Plan; Node != nullptr; Node = Node->Next) {
      // The distance from the first item is the place in the three plans laid end to end. With
      // plans {20}, {20, 10}, the item of size 10 has place 2.
      uint32_t  Place = (uint32_t)(Node->Item - Items.data ());
      // Four bytes are far below the size a pipe writes in one piece, so a short count means
      // failure. Exit code 2 then makes the parent return nullopt instead of a cut-off order.
      if (write (Pipe[1], &Place, sizeof (Place)) != (ssize_t)sizeof (Place)) {
        _exit (2);
      }
    }
    // _exit leaves at once, without flushing stdio buffers copied from the parent, running its
    // exit handlers or returning into the test runner as a second process.
    _exit (0);
  }
  // The parent's own write end has to go, or the read below would not see the end of the data once
  // the child exits. Closing it before the fork check also covers a failed fork.
  close (Pipe[1]);
  if (Child < 0) {
    close (Pipe[0]);
    return std::nullopt;
  }

  std::vector<uint8_t>  Bytes;
  bool                  Ended    = false;
  // One deadline covers the whole loop, not each wait. A child caught in a ring of nodes that
  // keeps writing places is stopped too, although every poll finds data.
  auto                  Deadline = std::chrono::steady_clock::now () + std::chrono::seconds (BoundSeconds);
  for (;;) {
    // The remaining time is worked out anew in each round. It must be tested before poll, for
    // which a negative timeout means waiting without limit.
    auto  Left = std::chrono::duration_cast<std::chrono::milliseconds> (Deadline - std::chrono::steady_clock::now ()).count ();
    pollfd  Wait { Pipe[0], POLLIN, 0 };
    // Zero from poll is a timeout and a negative value an error. Both leave Ended false, which
    // leads to the kill below.
    if ((Left <= 0) || (poll (&Wait, 1, (int)Left) <= 0)) {
      break;
    }
    uint8_t  Chunk[4096];
    ssize_t  Got = read (Pipe[0], Chunk, sizeof (Chunk));
    if (Got <= 0) {
      // A read of zero bytes means that the last write end is closed, so the child is done
      // writing. A read error leaves Ended false.
      Ended = (Got == 0);
      break;
    }
    // A read may stop in the middle of a four-byte place, so raw bytes are gathered and turned
    // into numbers after the loop.
    Bytes.insert (Bytes.end (), Chunk, Chunk + Got);
  }
  close (Pipe[0]);
  if (!Ended) {
    // This has to come before waitpid, which would otherwise block for as long as the sort keeps
    // running.
    kill (Child, SIGKILL);
  }
  int  Status = 0;
  waitpid (Child, &Status, 0);
  // The end of the pipe alone does not prove success, because a child that crashes closes it as
  // well. A normal exit with code 0 and a whole number of places are needed too.
  if (!Ended || !WIFEXITED (Status) || (WEXITSTATUS (Status) != 0) || (Bytes.size () % sizeof (uint32_t) != 0)) {
    return std::nullopt;
  }
  // Twelve bytes make three places. The copy goes through memcpy because the byte buffer is not an
  // array of uint32_t.
  std::vector<uint32_t>  Order (Bytes.size () / sizeof (uint32_t));
  std::memcpy (Order.data (), Bytes.data (), Bytes.size ());
  return Order;
}

TEST (DownloadPlanSortTest, EqualSizesKeepTheirOrderAndTheSortEnds)
{
  // With the single 7 of the base OS plan this gives 1 + 500 + 500 = 1001 equal items, whose
  // expected order is simply 0 to 1000.
  std::vector<UINT64>  Same (500, 7);
  const struct {
    const char                        *Name;
    std::vector<std::vector<UINT64>>  Plans;   // base OS, drivers, configuration
  } Cases[] = {
    { "two of one size", { { 10 }, { 10 }, {} } },
    { "every item of one size, in all three plans", { { 7 }, Same, Same } },
    { "equal sizes among others", { { 20 }, { 20, 10, 20, 10 }, { 5, 20, 5 } } },
    { "falling sizes, zero and beyond 32 bits", { { 9000000000ull }, { 5000000000ull, 4096, 300, 20, 1, 0 }, { 0 } } },
    { "empty plans", { {}, {}, {} } },
  };
  for (auto &C : Cases) {
    SCOPED_TRACE (C.Name);
    std::vector<UINT64>  Sizes;
    for (auto &P : C.Plans) {
      Sizes.insert (Sizes.end (), P.begin (), P.end ());
    }
    // Smallest first; items of one size in the order of the three plans.
    std::vector<uint32_t>  Expected (Sizes.size ());
    std::iota (Expected.begin (), Expected.end (), 0u);
    // The library's stable sort serves as the reference. For the sizes 20 | 20, 10, 20, 10 | 5,
    // 20, 5 the places become 5, 7 (size 5), 2, 4 (size 10), then 0, 1, 3, 6 (size 20).
    std::stable_sort (Expected.begin (), Expected.end (), [&] (uint32_t A, uint32_t B) { return Sizes[A] < Sizes[B]; });
    auto  Order = MergedOrder (C.Plans);
    // An ASSERT, since the next line dereferences Order. It ends the test, so the cases after a
    // failing one do not run.
    ASSERT_TRUE (Order.has_value ()) << "the sort did not end within 5 s";
    EXPECT_EQ (*Order, Expected);
  }
}

// Holds the plan of the latest run. Each run goes through RunReply, which drops what the previous
// run left, so one test can work through a table of cases on a single fixture.
class ConfigPlanTest : public ConfigFixture {
protected:
  // The plan is freed first, while what the base fixture set up is still in place.
  void TearDown () override
  {
    FreeDownloadPlan (&Plan);
    ConfigFixture::TearDown ();
  }

  // Builds the plan for a reply whose configuration package carries the
  // given settings groups.
  EFI_STATUS Run (const std::vector<Group> &Groups, const json &BaseOsArray, const json &PartsArray,
                  const json &MoreConfig = json::array (), bool Adjacent = false)
  {
    // The settings are signed before they are packed, so a case changes the content and still gets
    // a document with a matching signature.
    Package P = MakeConfigPackage (SignSettings (SettingsContent (Groups, Adjacent), Signer::XmlsecInclusive));
    json Config = json::array ({ ConfigEntry (P) });
    // The package stays the first entry of "config"; further entries follow it in the order given.
    for (auto &C : MoreConfig) {
      Config.push_back (C);
    }
    return RunReply ({ { "isStreamable", true }, { "baseos", BaseOsArray }, { "parts", PartsArray }, { "config", Config } });
  }

  EFI_STATUS RunReply (const json &Info)
  {
    // Plan, settings and boot path are put back before every run. Without the reset of BootPath, a
    // launcher such as "/sys.efi" from one case would still stand in a later case that expects the
    // default.
    FreeDownloadPlan (&Plan);
    FreeRecoverySettings ();
    AsciiStrCpyS (Context.BootPath, sizeof (Context.BootPath), DEFAULT_BOOT_PATH);
    RECOVERY_INFO_RECORD *R = Record (Info);
    // A plan that is never built (a sort that does not end) is a failure
    // too, not a hang: building one takes well under a second, and the
    // alarm ends the program after 10.
    alarm (10);
    // EFI_ABORTED is not among the expected results of the tests here, so a reply that gives no
    // record shows up as a failed comparison.
    EFI_STATUS Status = (R == nullptr) ? EFI_ABORTED : BuildDownloadPlan (&Context, R, &Plan);
    // Cancels the pending alarm. Left armed, it would end the program during some later test.
    alarm (0);
    return Status;
  }

  // Owned by the fixture: freed at the start of the next run and in TearDown. Null until a run
  // builds a plan.
  PLAN_NODE *Plan = nullptr;
};

// In this table each setting that is refused gives EFI_NOT_FOUND and no plan at all; there is no
// fallback to defaults once a package is present.
TEST_F (ConfigPlanTest, SettingsOfThePackage)
{
  // The first two numbers of a version are compared separately, with 1 and with 16. A minimum of
  // 2.0.0 fails on its first number and 1.17.0 on its second. A maximum of 2.0.0 fails because 0
  // is below 16, although 2 is above 1, while 2.20.0 passes both.
  const struct {
    const char          *Name;
    // Groups are applied in document order, setting by setting. With "any" giving 1.17.0 to 1.99.0
    // and "0A1B" giving only the minimum 1.12.0, the window becomes 1.12.0 to 1.99.0 and the plan
    // is built. Once the system's own group has been read the walk stops, so an "any" group after
    // it has no effect.
    std::vector<Group>  Groups;
    // Set in one case, whose groups are the same as in the case after it. With true the launcher
    // stays "/any.efi"; with false the system's group is found and gives "/sys.efi".
    bool                Adjacent;
    EFI_STATUS          Status;
    // The launcher without its bracket word: "[fmo]/EFI/Zelk/loader.efi" becomes
    // "/EFI/Zelk/loader.efi". The word must match exactly, in length and case, while the setting's
    // name need only contain "fmo.launcher". Null marks a refused case, where the boot path is not
    // compared.
    const char          *BootPath;
  } Cases[] = {
    { "window 1.12.0 to 1.99.0 holds major 16", { { "any", { kMin, kMax } } }, false, EFI_SUCCESS, DEFAULT_BOOT_PATH },
    { "minimum 1.17.0", { { "any", { { "netvane.minversion", "1.17.0" }, kMax } } }, false, EFI_NOT_FOUND, nullptr },
    { "minimum 2.0.0 (first number above 1)", { { "any", { { "netvane.minversion", "2.0.0" }, kMax } } }, false,
      EFI_NOT_FOUND, nullptr },
    { "minimum 0.16.0", { { "any", { { "netvane.minversion", "0.16.0" }, kMax } } }, false, EFI_SUCCESS,
      DEFAULT_BOOT_PATH },
    { "maximum 0.99.0", { { "any", { kMin, { "netvane.maxversion", "0.99.0" } } } }, false, EFI_NOT_FOUND, nullptr },
    { "maximum 2.0.0", { { "any", { kMin, { "netvane.maxversion", "2.0.0" } } } }, false, EFI_NOT_FOUND, nullptr },
    { "maximum 2.20.0 (first number above 1, second at least 16)",
      { { "any", { kMin, { "netvane.maxversion", "2.20.0" } } } }, false, EFI_SUCCESS, DEFAULT_BOOT_PATH },
    { "third numbers not compared", { { "any", { { "netvane.minversion", "1.16.999" }, { "netvane.maxversion", "1.16.0" } } } },
      false, EFI_SUCCESS, DEFAULT_BOOT_PATH },
    { "no maximum", { { "any", { kMin } } }, false, EFI_NOT_FOUND, nullptr },
    { "a version with one dot", { { "any", { kMin, { "netvane.maxversion", "1.99" } } } }, false, EFI_NOT_FOUND, nullptr },
    { "launcher by containment", { { "any", { kMin, kMax, { "x.fmo.launcher", "[fmo]/EFI/Zelk/loader.efi" } } } },
      false, EFI_SUCCESS, "/EFI/Zelk/loader.efi" },
    { "launcher bracket word in capitals", { { "any", { kMin, kMax, { "fmo.launcher", "[FMO]/EFI/x.efi" } } } },
      false, EFI_NOT_FOUND, nullptr },
    { "launcher without brackets", { { "any", { kMin, kMax, { "fmo.launcher", "/EFI/x.efi" } } } },
      false, EFI_NOT_FOUND, nullptr },
    { "launcher bracket word cut short", { { "any", { kMin, kMax, { "fmo.launcher", "[fm]/EFI/x.efi" } } } },
      false, EFI_NOT_FOUND, nullptr },
    { "launcher bracket word run on", { { "any", { kMin, kMax, { "fmo.launcher", "[fmox]/EFI/x.efi" } } } },
      false, EFI_NOT_FOUND, nullptr },
    { "launcher with an empty bracket word", { { "any", { kMin, kMax, { "fmo.launcher", "[]/EFI/x.efi" } } } },
      false, EFI_NOT_FOUND, nullptr },
    { "certificate store bracket word cut short", { { "any", { kMin, kMax, { "netvane.certstore", "[conf]a.pem" } } } },
      false, EFI_NOT_FOUND, nullptr },
    { "certificate store with another bracket word", { { "any", { kMin, kMax, { "netvane.certstore", "[fmo]a.pem" } } } },
      false, EFI_NOT_FOUND, nullptr },
    { "system group right after any is lost",
      { { "any", { kMin, kMax, { "fmo.launcher", "[fmo]/any.efi" } } }, { "0A1B", { { "fmo.launcher", "[fmo]/sys.efi" } } } },
      true, EFI_SUCCESS, "/any.efi" },
    { "system group after a line break replaces any",
      { { "any", { kMin, kMax, { "fmo.launcher", "[fmo]/any.efi" } } }, { "0A1B", { { "fmo.launcher", "[fmo]/sys.efi" } } } },
      false, EFI_SUCCESS, "/sys.efi" },
    { "system group before any ends the walk",
      { { "0A1B", { kMin, kMax } }, { "any", { { "netvane.minversion", "1.17.0" } } } }, false, EFI_SUCCESS, DEFAULT_BOOT_PATH },
    { "system window over a refusing any window",
      { { "any", { { "netvane.minversion", "1.17.0" }, kMax } }, { "0A1B", { kMin } } }, false, EFI_SUCCESS, DEFAULT_BOOT_PATH },
    { "another system's group is ignored",
      { { "any", { kMin, kMax } }, { "0B00", { { "netvane.minversion", "1.17.0" } } } }, false, EFI_SUCCESS, DEFAULT_BOOT_PATH },
  };
  for (auto &C : Cases) {
    SCOPED_TRACE (C.Name);
    EXPECT_EQ (Run (C.Groups, kOneBaseOs, kOneDriver, json::array (), C.Adjacent), C.Status);
    if (C.BootPath != nullptr) {
      EXPECT_STREQ (Context.BootPath, C.BootPath);
      EXPECT_EQ (Names (Plan), (std::vector<std::string> { "audio.zip", "os.zip" }));
    } else {
      // RunReply cleared the previous plan, so this also shows that a refused package hands back
      // no partly built list.
      EXPECT_EQ (Plan, nullptr);
    }
  }
}

TEST_F (ConfigPlanTest, PlanSelectionAndOrder)
{
  const std::vector<Group> Window = { { "any", { kMin, kMax } } };
  // Puts the accepted window in front of the settings under test, because without a minimum and
  // maximum the run would be refused before any selection. Extra is taken by value since it is
  // changed here.
  auto With = [] (std::vector<Setting> Extra) {
    Extra.insert (Extra.begin (), { kMin, kMax });
    return std::vector<Group> { { "any", Extra } };
  };
  const struct {
    const char               *Name;
    std::vector<Group>       Groups;
    // Lists of one entry are written with json::array, because braces around a single json value
    // may copy that value instead of wrapping it, depending on the compiler. Releases are compared
    // from the year down to the second, and a later one must be strictly newer to replace the
    // first.
    json                     BaseOsArray;
    // Exclusion lists are split at commas and empty pieces are skipped, so ",,AP," excludes just
    // "AP". Packages of subsystem "AP" are left out even without such a setting.
    json                     PartsArray;
    // Entries that follow the package become plan items, while the package itself, already used
    // for its settings, does not. In the case here extra.xml (5 bytes) sorts first and stays in
    // although the osconfig exclusion setting names it.
    json                     MoreConfig;
    // The file name is what stands between the last slash and the query, so "pkg/?x=1" gives an
    // empty one. One unusable name refuses the whole plan with EFI_INVALID_PARAMETER, whereas
    // excluding every base OS gives EFI_NOT_FOUND.
    EFI_STATUS               Status;
    // Drivers enter the sort last to first. With os 20 and a 20, b 10, c 20, d 10, the input is
    // os, d, c, b, a and the result d, b, os, c, a. The 5,000,000,000-byte case needs 64-bit
    // sizes: cut to 32 bits it would be 705,032,704, less than the driver's 800,000,000, and the
    // base OS would come first.
    std::vector<std::string> Plan;
  } Cases[] = {
    { "the newest base OS by release date", Window,
      { BaseOs ("A", "os-a.zip", "1000", "2019-05-01T10:00:00"), BaseOs ("B", "os-b.zip", "1000", "2019-05-01T09:59:59") },
      kOneDriver, json::array (), EFI_SUCCESS, { "audio.zip", "os-a.zip" } },
    { "equal dates keep the first", Window,
      { BaseOs ("A", "os-a.zip", "1000", "2019-05-01T10:00:00"), BaseOs ("B", "os-b.zip", "1000", "2019-05-01T10:00:00") },
      kOneDriver, json::array (), EFI_SUCCESS, { "audio.zip", "os-a.zip" } },
    { "a later day beats a later hour", Window,
      { BaseOs ("A", "os-a.zip", "1000", "2019-05-01T23:00:00"), BaseOs ("B", "os-b.zip", "1000", "2019-05-02T00:00:00") },
      kOneDriver, json::array (), EFI_SUCCESS, { "audio.zip", "os-b.zip" } },
    { "a later month beats a later day", Window,
      { BaseOs ("A", "os-a.zip", "1000", "2019-05-20T10:00:00"), BaseOs ("B", "os-b.zip", "1000", "2019-06-01T10:00:00") },
      kOneDriver, json::array (), EFI_SUCCESS, { "audio.zip", "os-b.zip" } },
    { "a later year beats a later month", Window,
      { BaseOs ("A", "os-a.zip", "1000", "2019-12-01T10:00:00"), BaseOs ("B", "os-b.zip", "1000", "2020-01-01T10:00:00") },
      kOneDriver, json::array (), EFI_SUCCESS, { "audio.zip", "os-b.zip" } },
    { "a later minute beats a later second", Window,
      { BaseOs ("A", "os-a.zip", "1000", "2019-05-01T10:00:59"), BaseOs ("B", "os-b.zip", "1000", "2019-05-01T10:01:00") },
      kOneDriver, json::array (), EFI_SUCCESS, { "audio.zip", "os-b.zip" } },
    { "a date that does not parse counts as zeros", Window,
      { BaseOs ("A", "os-a.zip", "1000", "yesterday"), BaseOs ("B", "os-b.zip", "1000", "2001-01-01T00:00:00") },
      kOneDriver, json::array (), EFI_SUCCESS, { "audio.zip", "os-b.zip" } },
    { "an excluded base OS is not chosen", With ({ { "fmo.netvane.osbaseos.subsystem.excluded", "Win10" } }),
      { BaseOs ("Win10", "os-a.zip", "1000", "2020-01-01T00:00:00"), BaseOs ("Lin", "os-b.zip", "1000", "2019-01-01T00:00:00") },
      kOneDriver, json::array (), EFI_SUCCESS, { "audio.zip", "os-b.zip" } },
    { "an exclusion text of commas around AP", With ({ { "fmo.netvane.osbaseos.subsystem.excluded", ",,AP," } }),
      { BaseOs ("AP", "os-a.zip", "1000", "2020-01-01T00:00:00"), BaseOs ("Win10", "os-b.zip", "1000", "2019-01-01T00:00:00") },
      kOneDriver, json::array (), EFI_SUCCESS, { "audio.zip", "os-b.zip" } },
    { "every base OS excluded", With ({ { "fmo.netvane.osbaseos.subsystem.excluded", "Win10,Lin" } }),
      { BaseOs ("Win10", "os-a.zip", "1000", "2020-01-01T00:00:00"), BaseOs ("Lin", "os-b.zip", "1000", "2019-01-01T00:00:00") },
      kOneDriver, json::array (), EFI_NOT_FOUND, {} },
    { "AP packages are never downloaded", Window, kOneBaseOs,
      { Driver ("Audio", "audio.zip", "30"), Driver ("AP", "ap.zip", "20") }, json::array (), EFI_SUCCESS,
      { "audio.zip", "os.zip" } },
    { "driver exclusion list", With ({ { "fmo.drivers.excluded", "Audio,Video" } }), kOneBaseOs,
      { Driver ("Audio", "audio.zip", "30"), Driver ("Video", "video.zip", "20"), Driver ("Net", "net.zip", "10") },
      json::array (), EFI_SUCCESS, { "net.zip", "os.zip" } },
    { "sorted by size with the base OS last", Window, kOneBaseOs,
      { Driver ("A", "a.zip", "30"), Driver ("B", "b.zip", "10"), Driver ("C", "c.zip", "20") }, json::array (), EFI_SUCCESS,
      { "b.zip", "c.zip", "a.zip", "os.zip" } },
    // The driver plan is in reverse array order; the sort keeps the order
    // of equal sizes: base OS, then the drivers last to first.
    { "equal sizes keep their order", Window,
      json::array ({ BaseOs ("Win10", "os.zip", "10", "2019-05-01T10:00:00") }),
      { Driver ("A", "a.zip", "10"), Driver ("B", "b.zip", "10") }, json::array (), EFI_SUCCESS, { "os.zip", "b.zip", "a.zip" } },
    { "equal sizes among others keep their order", Window,
      json::array ({ BaseOs ("Win10", "os.zip", "20", "2019-05-01T10:00:00") }),
      { Driver ("A", "a.zip", "20"), Driver ("B", "b.zip", "10"), Driver ("C", "c.zip", "20"), Driver ("D", "d.zip", "10") },
      json::array (), EFI_SUCCESS, { "d.zip", "b.zip", "os.zip", "c.zip", "a.zip" } },
    { "sizes in falling order, zero and beyond 32 bits", Window,
      json::array ({ BaseOs ("Win10", "os.zip", 9000000000ull, "2019-05-01T10:00:00") }),
      { Driver ("F", "f.zip", "0"), Driver ("E", "e.zip", "1"), Driver ("D", "d.zip", "20"), Driver ("C", "c.zip", "300"),
        Driver ("B", "b.zip", "4096"), Driver ("A", "a.zip", 5000000000ull) },
      json::array (), EFI_SUCCESS, { "f.zip", "e.zip", "d.zip", "c.zip", "b.zip", "a.zip", "os.zip" } },
    { "a 5,000,000,000-byte base OS stays last", Window,
      json::array ({ BaseOs ("Win10", "os.zip", 5000000000ull, "2019-05-01T10:00:00") }),
      json::array ({ Driver ("A", "a.zip", 800000000) }), json::array (), EFI_SUCCESS, { "a.zip", "os.zip" } },
    { "configuration entries after the package", With ({ { "fmo.netvane.osconfig.subsystem.excluded", "extra.xml" } }),
      kOneBaseOs, kOneDriver,
      json::array ({ { { "url", "https://cdn.example/cfg/extra.xml" }, { "size", "5" }, { "sha256", kSha } } }), EFI_SUCCESS,
      { "extra.xml", "audio.zip", "os.zip" } },
    { "file name before the query", Window, kOneBaseOs,
      json::array ({ Part ("Audio", "https://cdn.example/pkg/drv.zip?sig=1", "30") }), json::array (), EFI_SUCCESS,
      { "drv.zip", "os.zip" } },
    { "a file name of ..", Window, kOneBaseOs, json::array ({ Part ("Audio", "https://cdn.example/pkg/..", "30") }), json::array (),
      EFI_INVALID_PARAMETER, {} },
    { "a file name with a backslash", Window, kOneBaseOs, json::array ({ Part ("Audio", "https://cdn.example/pkg/..\\..\\x.efi", "30") }),
      json::array (), EFI_INVALID_PARAMETER, {} },
    { "a file name with a colon", Window, kOneBaseOs, json::array ({ Part ("Audio", "https://cdn.example/pkg/1:x.efi", "30") }),
      json::array (), EFI_INVALID_PARAMETER, {} },
    { "an empty file name", Window, kOneBaseOs, json::array ({ Part ("Audio", "https://cdn.example/pkg/?x=1", "30") }),
      json::array (), EFI_INVALID_PARAMETER, {} },
    { "no driver packages", Window, kOneBaseOs, json::array (), json::array (), EFI_INVALID_PARAMETER, {} },
    { "no base OS", Window, json::array (), kOneDriver, json::array (), EFI_INVALID_PARAMETER, {} },
  };
  for (auto &C : Cases) {
    SCOPED_TRACE (C.Name);
    EXPECT_EQ (Run (C.Groups, C.BaseOsArray, C.PartsArray, C.MoreConfig), C.Status);
    // For refused cases both sides are empty, so a plan left behind next to an error status would
    // be noticed.
    EXPECT_EQ (Names (Plan), C.Plan);
  }
}

TEST_F (ConfigPlanTest, PlanItemsCarryPathsTypesAndSizes)
{
  ASSERT_EQ (Run ({ { "any", { kMin, kMax } } }, json::array ({ BaseOs ("Win10", "os.zip", 5000000000ull, "2019-05-01T10:00:00") }),
                  json::array ({ Part ("Audio", "https://cdn.example/pkg/drv.zip?sig=1", "30"), Driver ("Net", "net.efi", "40") })),
             EFI_SUCCESS);
  // Guards the three dereferences below, which rely on exactly this order: 30, 40, then
  // 5,000,000,000 bytes.
  ASSERT_EQ (Names (Plan), (std::vector<std::string> { "drv.zip", "net.efi", "os.zip" }));
  DOWNLOAD_ITEM *Drv = Plan->Item;
  DOWNLOAD_ITEM *Net = Plan->Next->Item;
  DOWNLOAD_ITEM *Os  = Plan->Next->Next->Item;
  // The 7 in front of the colon selects the scratch disk. The query is cut from the file name here
  // but kept in the Url, which is still needed for the download.
  EXPECT_STREQ (Drv->TargetPath, "7://drv.zip");
  // Each driver package gets a numbered directory of its own, so equal file names in two packages
  // do not collide. The number follows the order in "parts", counted from 1, not the reversed
  // order in which the drivers are sorted.
  EXPECT_STREQ (Drv->ExtractionDirectory, "7:\\\\drivers\\1\\");
  EXPECT_EQ (Drv->FileType, (UINT32)FILE_TYPE_ZIP);
  EXPECT_EQ (Drv->Size, 30u);
  EXPECT_STREQ (Drv->Url, "https://cdn.example/pkg/drv.zip?sig=1");
  EXPECT_STREQ (Drv->Sha256, kSha.c_str ());
  EXPECT_STREQ (Net->ExtractionDirectory, "7:\\\\drivers\\2\\");
  EXPECT_EQ (Net->FileType, (UINT32)FILE_TYPE_EFI);
  EXPECT_STREQ (Os->TargetPath, "7://os.zip");
  // The base OS is unpacked at the root of the disk, with no numbered directory.
  EXPECT_STREQ (Os->ExtractionDirectory, "7:\\\\");
  EXPECT_EQ (Os->Size, 5000000000ull);
  EXPECT_EQ (Os->Flag, 0u);
  // The type is not simply taken from the last extension: a name with both ".txt" and ".zip"
  // counts as text.
  EXPECT_EQ (GetFileTypeFromName ("notes.txt.zip"), (UINT32)FILE_TYPE_TXT);
  EXPECT_EQ (GetFileTypeFromName ("image.iso"), (UINT32)FILE_TYPE_OTHER);
}

TEST_F (ConfigPlanTest, PackageIsUnpackedOnTheScratchDiskAndNamesItsFiles)
{
  std::vector<Setting> Settings = { kMin, kMax, { "netvane.certstore", "[config]certstore/cacert.pem" } };
  ASSERT_EQ (Run ({ { "any", Settings } }, kOneBaseOs, kOneDriver), EFI_SUCCESS);
  EXPECT_TRUE (Storage->Exists (kScratchMediaId, "sys_config.xml"));
  EXPECT_TRUE (Storage->Exists (kScratchMediaId, "sys_settings_fmo.xml"));
  EXPECT_TRUE (Storage->IsDirectory (kScratchMediaId, "certstore"));
  ASSERT_NE (mCertStorePath, nullptr);
  EXPECT_STREQ (mCertStorePath, "certstore/cacert.pem");
  std::string Cert;
  ASSERT_TRUE (ReadDiskFile (kScratchMediaId, "certstore\\cacert.pem", &Cert));
  // The digest is computed afresh from the bytes read back from the scratch disk. They go through
  // a host file because Sha256SumOf works on a host path.
  std::string Host = SharedPki::Dir () + "/cert-check";
  Emulator::WriteFileText (Host, Cert);
  EXPECT_STREQ (mCertStoreSha256, Sha256SumOf (Host).c_str ());
  ASSERT_NE (mRecoverySettings, nullptr);
  EXPECT_STREQ (mRecoverySettings->CertStorePath, "certstore/cacert.pem");
  // Building the plan unpacks the configuration package and nothing else; drivers and base OS are
  // merely listed at this stage.
  ASSERT_EQ (Archive->Calls ().size (), 1u);
  EXPECT_EQ (Archive->Calls ()[0].first, "7:\\\\");
  EXPECT_EQ (Archive->Calls ()[0].second, "7://" + Archive->Calls ()[0].second.substr (4));
}

TEST_F (ConfigPlanTest, WithoutAConfigurationEntryTheDefaultsStay)
{
  // An empty "config" array is a valid reply: nothing is fetched, no settings are loaded and the
  // default launcher stays. That differs from a reply lacking the member, tested below.
  ASSERT_EQ (RunReply ({ { "baseos", kOneBaseOs }, { "parts", kOneDriver }, { "config", json::array () } }), EFI_SUCCESS);
  EXPECT_EQ (Names (Plan), (std::vector<std::string> { "audio.zip", "os.zip" }));
  EXPECT_STREQ (Context.BootPath, DEFAULT_BOOT_PATH);
  EXPECT_EQ (mRecoverySettings, nullptr);
  EXPECT_TRUE (Requests ().empty ());
  // A reply without a "config" member yields no plan.
  EXPECT_EQ (RunReply ({ { "baseos", kOneBaseOs }, { "parts", kOneDriver } }), EFI_INVALID_PARAMETER);
  EXPECT_EQ (Plan, nullptr);
}

TEST_F (ConfigPlanTest, ScratchDiskMustBeLabelledCalSizeRam)
{
  // Files are read from the volume labelled "CALSIZERAM" only: a longer,
  // shorter or other label is not the scratch disk.
  WriteDiskFile (kScratchMediaId, "sys_config.xml", "<a/>");
  CHAR8  *Text = nullptr;
  UINTN  Size  = 0;
  ASSERT_EQ (ReadScratchFile (&Context.ScratchDisk, "sys_config.xml", &Text, &Size), EFI_SUCCESS);
  // The length comes from Size, so the comparison does not depend on a terminator after the text.
  EXPECT_EQ (std::string (Text, Size), "<a/>");
  // The buffer is allocated by ReadScratchFile and belongs to the caller.
  FreePool (Text);
  // Each label gets its own media id, starting at 40, so that the file written for one volume
  // cannot be found through another.
  UINT8  MediaId = 40;
  for (const char *Label : { "CALSIZERAMX", "CALSIZERA", "ZELKRAMDISK" }) {
    SCOPED_TRACE (Label);
    // A copy of the working request in which just the handle and the media id change, so the label
    // of the volume is what makes the read fail.
    RAM_DISK_REQUEST  Other = Context.ScratchDisk;
    Other.Handle  = Storage->AddFileSystem ({}, Label, 16 << 20, MediaId);
    Other.MediaId = MediaId;
    // The same file is present on this volume too, which rules out a missing file as the reason
    // for EFI_NOT_FOUND. The id moves on only after its last use for this label.
    WriteDiskFile (MediaId++, "sys_config.xml", "<a/>");
    // Text still holds the address freed earlier. It must be null before the call for the check
    // after it to mean anything.
    Text = nullptr;
    EXPECT_EQ (ReadScratchFile (&Other, "sys_config.xml", &Text, &Size), EFI_NOT_FOUND);
    EXPECT_EQ (Text, nullptr);
  }
}

TEST_F (ConfigPlanTest, DigestMismatchesEndThePlan)
{
  // The package's own digest (from the signed reply).
  Package P = MakeConfigPackage (SignSettings (SettingsContent ({ { "any", { kMin, kMax } } }), Signer::XmlsecInclusive));
  json Entry = ConfigEntry (P);
  // The package is left as it is and the digest in the entry is changed, so the mismatch is found
  // on the downloaded bytes.
  Entry["sha256"] = std::string (64, '0');
  EXPECT_EQ (RunReply ({ { "baseos", kOneBaseOs }, { "parts", kOneDriver }, { "config", json::array ({ Entry }) } }),
             EFI_NOT_FOUND);
  EXPECT_TRUE (HasDialog ("Failed to verify file."));
  // The digest is compared before unpacking, so a package that fails the check does not reach the
  // archive service.
  EXPECT_TRUE (Archive->Calls ().empty ());

  // The settings file's digest in sys_config.xml, checked on the file read
  // from the scratch disk.
  P = MakeConfigPackage (SignSettings (SettingsContent ({ { "any", { kMin, kMax } } }), Signer::XmlsecInclusive),
                         std::string (64, 'b'));
  // This time the entry carries the package's true digest. The run therefore gets past the
  // download check and fails at the settings file inside.
  EXPECT_EQ (RunReply ({ { "baseos", kOneBaseOs }, { "parts", kOneDriver }, { "config", json::array ({ ConfigEntry (P) }) } }),
             EFI_NOT_FOUND);
  EXPECT_EQ (mRecoverySettings, nullptr);
  EXPECT_EQ (Plan, nullptr);
}

TEST_F (ConfigPlanTest, PackageWithAClimbingEntryWritesNothingOutside)
{
  std::string Document = SignSettings (SettingsContent ({ { "any", { kMin, kMax } } }), Signer::XmlsecInclusive);
  Package P = MakePackage ({ { "sys_config.xml", "<config/>" }, { "sys_settings_fmo.xml", Document },
                             { "../escaped.txt", "outside" } }, true);
  // The archive service's own status comes through unchanged, unlike a digest mismatch, which is
  // reported as EFI_NOT_FOUND.
  EXPECT_EQ (RunReply ({ { "baseos", kOneBaseOs }, { "parts", kOneDriver }, { "config", json::array ({ ConfigEntry (P) }) } }),
             EFI_SECURITY_VIOLATION);
  // Only the downloaded package is on the disk.
  auto Root = Storage->List (kScratchMediaId, "\\");
  std::vector<std::string> Files;
  for (auto &E : Root) {
    // The directory listing may include the entries for the directory itself and its parent, which
    // are not files of the package.
    if ((E.Name != ".") && (E.Name != "..")) {
      Files.push_back (E.Name);
    }
  }
  // The two harmless entries are absent as well: one climbing name refuses the package as a whole,
  // not just that entry.
  EXPECT_EQ (Files, (std::vector<std::string> { P.Name }));
}

// A whole action-0 run through the menu entry with a configuration package
// whose "netvane.certstore" names CertStore; returns the image RAM disk.
class ConfigMenuRunTest : public ConfigPlanTest {
protected:
  // CertStore is the path inside the package that the settings name, and ExtraFiles are packed
  // next to the standard ones. The result points into CreatedDisks, so a test that runs the menu
  // twice takes it anew; it is null when no image disk was made.
  const RAM_DISK_REQUEST *MenuRun (const std::string &CertStore,
                                   const std::vector<std::pair<std::string, std::string>> &ExtraFiles = {},
                                   bool WithConfig = true)
  {
    Settings->SetText (TOKEN_SERIAL_TAG, "CFG0001");
    std::vector<Setting> Values = { kMin, kMax, { "netvane.certstore", "[config]" + CertStore },
                                    { "fmo.launcher", "[fmo]/EFI/Zelk/loader.efi" } };
    // Signed in the exclusive form, while the plan tests use the inclusive one, so both kinds of
    // signature pass through the settings check.
    Package Config = MakeConfigPackage (SignSettings (SettingsContent ({ { "any", Values } }), Signer::XmlsecExclusive),
                                        "", ExtraFiles);
    Package Os     = MakePackage ({ { "EFI/Zelk/loader.efi", "not a real loader" }, { "sources/readme.txt", "os" } });
    Package Audio  = MakePackage ({ { "audio/audio.sys", "driver" } });
    // Unlike the cdn.example entries, these files are really downloaded and checked, so each needs
    // a working service URL and its true digest.
    auto File = [this] (const Package &P, const std::string &Size) {
      return json { { "url", ServiceUrl ("/files/" + P.Name) }, { "size", Size }, { "sha256", P.Sha256 } };
    };
    json OsEntry = File (Os, "2000");
    OsEntry["title"]       = "Win10";
    OsEntry["releaseDate"] = "2020-01-01T00:00:00";
    json Reply = { { "status", "200" },
                   { "netvaneInfo", json::array ({ { { "isStreamable", true },
                                                     { "baseos", json::array ({ OsEntry }) },
                                                     { "parts", json::array ({ { { "subSystem", "Audio" },
                                                                                 { "files", json::array ({ File (Audio, "1000") }) } } }) },
                                                     { "config", json::array ({ File (Config, "4096") }) } } }) } };
    if (!WithConfig) {
      // The array is emptied, not removed, since a reply without a "config" member yields no plan
      // and the run would stop there.
      Reply["netvaneInfo"][0]["config"] = json::array ();
    }
    // The service must be answering before the menu entry is picked, because the pick fetches the
    // reply and then the files.
    StartService (Reply.dump ());

    Menu->Pick (0, 0);
    const RAM_DISK_REQUEST *Image = nullptr;
    for (auto &D : CreatedDisks) {
      // A disk may have no label, and building a std::string from null is undefined, hence the
      // order of the two tests. The loop does not stop at a match, so after a second run the later
      // disk is returned.
      if ((D.Label != nullptr) && (std::string (D.Label) == "ZELKRAMDISK")) {
        Image = &D;
      }
    }
    return Image;
  }
};

// The configuration package's launcher and certificate store reach the image
// RAM disk and the loader step, the plan's files are downloaded, checked and
// unpacked.
TEST_F (ConfigMenuRunTest, MenuRunAppliesThePackage)
{
  const RAM_DISK_REQUEST *Image = MenuRun ("certstore/cacert.pem");
  ASSERT_NE (Image, nullptr);
  std::string Cert;
  // The certificate file lands under this fixed path whatever its name in the package, which is
  // why the tests below look for the same path when the settings name copy.pem or other.pem.
  ASSERT_TRUE (ReadDiskFile (Image->MediaId, "Efi\\StdLib\\etc\\cacert.pem", &Cert));
  EXPECT_EQ (Cert, "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n");
  EXPECT_TRUE (Storage->Exists (Image->MediaId, "EFI\\Zelk\\loader.efi"));
  EXPECT_TRUE (Storage->Exists (Image->MediaId, "sources\\readme.txt"));
  // The numbered directory given to the first driver package in the plan is kept when the files
  // reach the image disk.
  EXPECT_TRUE (Storage->Exists (Image->MediaId, "drivers\\1\\audio\\audio.sys"));
  // The loader step found the launcher the settings name.
  EXPECT_STREQ (mBootPathCopy, "\\EFI\\Zelk\\loader.efi");
  EXPECT_FALSE (HasDialog ("Loader file not found"));
}

// The settings name another certificate store than the one sys_config.xml
// checks: that file's bytes do not match the checked digest, so no CA bundle
// is installed; the rest of the run is unaffected.  The same bytes under
// another name pass, since the check is over what is installed.
TEST_F (ConfigMenuRunTest, OnlyTheCheckedCertificateStoreIsInstalled)
{
  const std::string Checked   = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  const std::string Unchecked = "-----BEGIN CERTIFICATE-----\nUNCHECKED\n-----END CERTIFICATE-----\n";
  const RAM_DISK_REQUEST *Image =
    MenuRun ("certstore/other.pem", { { "certstore/other.pem", Unchecked }, { "certstore/copy.pem", Checked } });
  ASSERT_NE (Image, nullptr);
  // copy.pem holds the checked bytes and is in the package, yet is not used in its place: only the
  // file the settings name is considered.
  EXPECT_FALSE (Storage->Exists (Image->MediaId, "Efi\\StdLib\\etc\\cacert.pem"));
  EXPECT_TRUE (Storage->Exists (Image->MediaId, "EFI\\Zelk\\loader.efi"));
  EXPECT_TRUE (Storage->Exists (Image->MediaId, "drivers\\1\\audio\\audio.sys"));
  // The launcher "/EFI/Zelk/loader.efi" from the settings arrives here with backslashes, the
  // separator of EFI file paths.
  EXPECT_STREQ (mBootPathCopy, "\\EFI\\Zelk\\loader.efi");
}

TEST_F (ConfigMenuRunTest, SameBytesUnderAnotherNameAreInstalled)
{
  const std::string Checked = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  const RAM_DISK_REQUEST *Image = MenuRun ("certstore/copy.pem", { { "certstore/copy.pem", Checked } });
  ASSERT_NE (Image, nullptr);
  std::string Cert;
  ASSERT_TRUE (ReadDiskFile (Image->MediaId, "Efi\\StdLib\\etc\\cacert.pem", &Cert));
  EXPECT_EQ (Cert, Checked);
}

// The settings and the files "sys_config.xml" names belong to one run: a
// second run whose reply has no configuration package installs no CA bundle
// and keeps the default launcher.
TEST_F (ConfigMenuRunTest, ConfigurationOfOneRunIsGoneForTheNext)
{
  const RAM_DISK_REQUEST *Image = MenuRun ("certstore/cacert.pem");
  ASSERT_NE (Image, nullptr);
  EXPECT_TRUE (Storage->Exists (Image->MediaId, "Efi\\StdLib\\etc\\cacert.pem"));
  // The globals are already cleared when the first run ends, not just when the next one begins.
  EXPECT_EQ (mRecoverySettings, nullptr);
  EXPECT_EQ (mCertStorePath, nullptr);
  EXPECT_EQ (mCertStoreSha256, nullptr);

  // The same certificate path is passed again, but it goes into a package that the reply does not
  // list. A bundle on the new image could therefore only stem from the first run.
  Image = MenuRun ("certstore/cacert.pem", {}, false);
  ASSERT_NE (Image, nullptr);
  EXPECT_FALSE (Storage->Exists (Image->MediaId, "Efi\\StdLib\\etc\\cacert.pem"));
  EXPECT_EQ (mRecoverySettings, nullptr);
  EXPECT_EQ (mCertStorePath, nullptr);
}

TEST_F (ConfigPlanTest, ArchiveServiceKeepsEntriesInsideTheDestination)
{
  const struct {
    const char                                       *Name;
    // What counts is where a name ends up, not whether it contains "..": "a/../b.txt" stays inside
    // and is written as b.txt, while "a/../../escaped.txt" leaves a, then the destination, and is
    // refused.
    std::vector<std::pair<std::string, std::string>> Entries;
    EFI_STATUS                                       Status;
    std::vector<std::string>                         Written;   // below the destination
  } Cases[] = {
    { "nested entries", { { "EFI/Boot/bootx64.efi", "loader" }, { "a/../b.txt", "b" } }, EFI_SUCCESS,
      { "EFI\\Boot\\bootx64.efi", "b.txt" } },
    { "climbing two levels", { { "ok.txt", "ok" }, { "../../escaped.txt", "x" } }, EFI_SECURITY_VIOLATION, {} },
    { "climbing after a directory", { { "a/../../escaped.txt", "x" } }, EFI_SECURITY_VIOLATION, {} },
    { "an absolute name", { { "/escaped.txt", "x" } }, EFI_SECURITY_VIOLATION, {} },
    { "a volume name", { { "3:escaped.txt", "x" } }, EFI_SECURITY_VIOLATION, {} },
  };
  // Gives each case a fresh directory, drivers\1, drivers\2 and so on, so that files from an
  // earlier case cannot satisfy or spoil a later check.
  unsigned N = 0;
  for (auto &C : Cases) {
    SCOPED_TRACE (C.Name);
    std::string Dir = "drivers\\" + std::to_string (++N);
    Package P = MakePackage (C.Entries, true);
    // The package is made on the host and copied to the scratch disk under one fixed name,
    // replacing that of the previous case.
    WriteDiskFile (kScratchMediaId, "pkg.zip", Emulator::ReadFileText (SharedPki::Dir () + "/" + P.Name));
    EXPECT_EQ (Archive->Protocol ()->Extract (Archive->Protocol (), ("7:\\\\" + Dir + "\\").c_str (), "7://pkg.zip"),
               C.Status);
    for (auto &W : C.Written) {
      EXPECT_TRUE (Storage->Exists (kScratchMediaId, Dir + "\\" + W)) << W;
    }
    // From drivers\2, "../../escaped.txt" would land at the root of the disk, while a climb of one
    // level would land in drivers. Both places are checked.
    EXPECT_FALSE (Storage->Exists (kScratchMediaId, "escaped.txt"));
    EXPECT_FALSE (Storage->Exists (kScratchMediaId, "drivers\\escaped.txt"));
    // After a refusal even the destination directory is absent. In the case where ok.txt comes
    // before the climbing name, this shows that the earlier entry leaves nothing behind either.
    EXPECT_EQ (Storage->Exists (kScratchMediaId, Dir), C.Status == EFI_SUCCESS);
  }

  // A corrupt archive fails and writes nothing.
  Package P = MakePackage ({ { "big.txt", std::string (20000, 'q') } });
  std::string Bytes = Emulator::ReadFileText (SharedPki::Dir () + "/" + P.Name);
  // Keeps the first half of the bytes. A zip archive has its directory at the end, so the cut
  // removes what is needed to find the entries.
  WriteDiskFile (kScratchMediaId, "pkg.zip", Bytes.substr (0, Bytes.size () / 2));
  EXPECT_EQ (Archive->Protocol ()->Extract (Archive->Protocol (), "7:\\\\drivers\\9\\", "7://pkg.zip"),
             EFI_VOLUME_CORRUPTED);
  EXPECT_FALSE (Storage->Exists (kScratchMediaId, "drivers\\9"));
  // A package that is not there gives its own status, distinct from that of a damaged one.
  EXPECT_EQ (Archive->Protocol ()->Extract (Archive->Protocol (), "7:\\\\", "7://missing.zip"), EFI_NOT_FOUND);
}

}  // namespace
}  // namespace RecoveryTest
