/** @file
  The firmware's XML service (XML_PARSER_PROTOCOL) on the host, over libxml2:
  every operation is the libxml2 function of the same slot, called with the
  caller's arguments.  The table takes no This pointer, so one instance is
  active at a time.
**/
#ifndef EMULATOR_XML_PARSER_SERVICE_H_
#define EMULATOR_XML_PARSER_SERVICE_H_

#include <Uefi.h>
#include <Protocol/XmlParser.h>

namespace Emulator {

class XmlParserService {
public:
  explicit XmlParserService (EFI_BOOT_SERVICES *BootServices);
  ~XmlParserService ();
  XmlParserService (const XmlParserService &) = delete;
  XmlParserService &operator= (const XmlParserService &) = delete;

  // Installs the table on a handle of its own.
  EFI_STATUS Install ();
  XML_PARSER_PROTOCOL *Protocol () { return &Protocol_; }

  // Documents parsed and not yet freed, and CleanupParser calls (for tests).
  static long LiveDocuments ();
  static unsigned CleanupCalls ();

private:
  EFI_BOOT_SERVICES    *BootServices_;
  XML_PARSER_PROTOCOL  Protocol_ {};
  EFI_HANDLE           Handle_ = nullptr;
};

}  // namespace Emulator

#endif
