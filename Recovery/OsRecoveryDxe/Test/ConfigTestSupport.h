/** @file
  Fixture of the configuration-side tests: the XML and archive services,
  a scratch RAM disk labelled "CALSIZERAM", and fixtures made by outside
  tools at run time: settings files signed by xmlsec1 (SHA-256) or by a
  script over xmllint, openssl and base64 (SHA-512), packages zipped by zip
  (or by Python's zipfile for names zip will not store), digests by
  sha256sum, replies as JSON.
**/
#ifndef CONFIG_TEST_SUPPORT_H_
#define CONFIG_TEST_SUPPORT_H_

#include "RecoveryFixture.h"

#include <ArchiveExtractService.h>
#include <XmlParserService.h>

#include <nlohmann/json.hpp>

#include "../OsRecoveryConfig.h"

namespace RecoveryTest {

constexpr UINT8 kScratchMediaId = 7;
extern const char kDsigNs[];

enum class Signer { XmlsecInclusive, XmlsecExclusive, ScriptInclusive, ScriptExclusive };

struct Setting {
  std::string Name;
  std::string Value;
};

struct Group {
  std::string          Name;
  std::vector<Setting> Settings;
};

// "<settings>" with the groups, a line break between groups unless
// Adjacent.
std::string SettingsContent (const std::vector<Group> &Groups, bool Adjacent = false);

// A signed settings document.  DigestUri overrides the DigestMethod
// algorithm of xmlsec1's template; ObjectId the Object's Id (and the
// reference to it).
std::string SignSettings (const std::string &Content, Signer How, const std::string &DigestUri = "",
                          const std::string &ObjectId = "settings");

// A document signed by the script (inclusive canonicalisation) whose
// Object digest and RSA signature use the hashes named (sha256, sha512).
std::string SignSettingsWithHashes (const std::string &Content, const std::string &DigestHash,
                                    const std::string &SignatureHash);

// A document signed by the script whose SignedInfo names one
// canonicalisation (How) while its digest is over the Object's canonical
// form in the other mode.
std::string SignSettingsWithTheOtherModesDigest (const std::string &Content, Signer How);

// Base64 of the SHA-256 of an Object's canonical form (by xmllint and openssl).
std::string ObjectDigest (const std::string &Content);

struct Package {
  std::string Name;     // file name in the service's fixture folder
  std::string Sha256;
};

// Zips the files (name -> content) into a package served under /files/.
Package MakePackage (const std::vector<std::pair<std::string, std::string>> &Files, bool RawNames = false);

// The usual package: sys_config.xml, the settings file and a certificate store
// (checked by sys_config.xml as "certstore/cacert.pem"), plus any extra files.
Package MakeConfigPackage (const std::string &SettingsDocument, const std::string &SettingsDigestOverride = "",
                           const std::vector<std::pair<std::string, std::string>> &ExtraFiles = {});

class ConfigFixture : public RecoveryFixture {
public:
  void SetUp () override;
  void TearDown () override;

  EFI_STATUS ParseSettings (const std::string &Document);
  // The JSON reply's first netvaneInfo element parsed into a record.
  RECOVERY_INFO_RECORD *Record (const nlohmann::json &Info);
  nlohmann::json ConfigEntry (const Package &P) const;

  std::unique_ptr<Emulator::XmlParserService>       Xml;
  std::unique_ptr<Emulator::ArchiveExtractService>  Archive;
  RECOVERY_CONTEXT                                  Context {};
  EXCLUSION_NODE                                    *BaseOsExclusions = nullptr;
  EXCLUSION_NODE                                    *DriverExclusions = nullptr;
  EXCLUSION_NODE                                    *ConfigExclusions = nullptr;
  std::vector<RECOVERY_INFO_RECORD *>               Records;
};

std::vector<std::string> ExclusionValues (EXCLUSION_NODE *List);

}  // namespace RecoveryTest

#endif
