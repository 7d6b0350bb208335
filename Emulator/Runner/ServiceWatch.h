/** @file
  What the firmware asked of the platform's services during a recovery run,
  and why a failed run failed, as the runner saw it.

  The runner stands between the modules and four services of the emulated
  platform: it puts its own functions into their tables (the modules find
  the same tables) and each one records the call and its result, then
  passes it on.  Storage: every RAM disk asked for, its size and the free
  memory then; archives: every archive unpacked and the result; JSON: every
  text parsed and whether it read; settings: every token read and its
  value.  The destructor puts the services' own functions back.

  ExplainFailure turns what the runner saw (these records, the service's
  request log, the recovery screen's transcript, the link) into the few
  words the runner's last line ends with: which step failed and why, so a
  user knows whether to look at the reply, the archive, the memory or the
  settings.
**/
#ifndef FIRMWARE_RUNNER_SERVICE_WATCH_H_
#define FIRMWARE_RUNNER_SERVICE_WATCH_H_

#include <Uefi.h>

#include <cstdint>
#include <string>
#include <vector>

namespace runner {

struct DiskAsked {
  std::string  Label;
  uint32_t     SizeMb = 0;
  EFI_STATUS   Status = EFI_SUCCESS;
  uint64_t     FreeBytes = 0;     // free system memory when it was asked for
  uint64_t     LargestFree = 0;   // a refused one: the largest run of free memory then
};

struct ArchiveUnpacked {
  std::string  Archive;           // "N:\path" as the firmware named it
  EFI_STATUS   Status = EFI_SUCCESS;
};

struct TextParsed {
  size_t  Bytes = 0;
  bool    Read = false;           // the JSON service made a document of it
};

struct TokenRead {
  uint32_t              Token = 0;
  EFI_STATUS            Status = EFI_SUCCESS;
  std::vector<uint8_t>  Value;
};

class ServiceWatch {
public:
  // Stands in front of the services installed through Bs now; one watch at
  // a time.
  explicit ServiceWatch (EFI_BOOT_SERVICES *Bs);
  ~ServiceWatch ();
  ServiceWatch (const ServiceWatch &) = delete;
  ServiceWatch &operator= (const ServiceWatch &) = delete;

  std::vector<DiskAsked>        Disks;
  std::vector<ArchiveUnpacked>  Archives;
  std::vector<TextParsed>       Texts;
  std::vector<TokenRead>        Tokens;
};

// The step of the run that failed.
enum class RunStep { Connect, Load, Start };

struct RunSeen {
  RunStep                    Step = RunStep::Load;
  std::vector<std::string>   Requests;     // the service's log: "GET <path> <status>"
  std::vector<std::string>   Transcript;   // the recovery screen's
  bool                       LinkUp = true;      // the link the download ran over, at the end
  bool                       WiredLink = true;   // the wired NIC's
  uint64_t                   SystemBytes = 0;   // free system memory at boot
  const ServiceWatch         *Watch = nullptr;
};

// Why the step failed, from what the runner saw ("" when it saw nothing
// that tells).
std::string ExplainFailure (const RunSeen &Seen);

}  // namespace runner

#endif
