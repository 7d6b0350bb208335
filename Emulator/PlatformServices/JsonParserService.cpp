/** @file
  JSON_PARSER_PROTOCOL stand-in over nlohmann-json.
**/
#include "PlatformServices.h"

#include <nlohmann/json.hpp>

namespace Emulator {

using Json = nlohmann::json;

// Answers JSON queries through table functions that receive no instance, so Parse and the number
// texts reach their storage through gJson, which the constructor sets. Parse stores a document and
// returns its root; lookups return pointers into that tree, which callers pass to further lookups.
// Nothing is freed before the service is destroyed, and then every node and string handed out
// dangles.
struct JsonParserService::Impl {
  // A deque leaves existing elements in place on push_back, so roots returned by earlier Parse
  // calls stay valid; a vector could move them.
  std::deque<Json>                     Documents;
  std::map<const Json *, std::string>  NumberTexts;
};

namespace {

JsonParserService::Impl *gJson = nullptr;

Json *AsJson (JSON_NODE Node)
{
  return static_cast<Json *> (Node);
}

Json *Member (JSON_NODE Object, const CHAR8 *Name)
{
  Json *J = AsJson (Object);
  if ((J == nullptr) || (Name == nullptr) || !J->is_object ()) {
    return nullptr;
  }
  auto It = J->find (Name);
  return (It == J->end ()) ? nullptr : &*It;
}

JSON_NODE EFIAPI JsonParse (CONST CHAR8 *Text)
{
  if ((gJson == nullptr) || (Text == nullptr)) {
    return nullptr;
  }
  // The false argument turns exceptions off: malformed text yields a discarded value, reported
  // below as null.
  Json Document = Json::parse (Text, nullptr, false);
  if (Document.is_discarded ()) {
    return nullptr;
  }
  gJson->Documents.push_back (std::move (Document));
  return &gJson->Documents.back ();
}

CHAR8 *EFIAPI JsonGetMemberString (JSON_NODE Object, CONST CHAR8 *Name)
{
  Json *J = Member (Object, Name);
  if (J == nullptr) {
    return nullptr;
  }
  if (J->is_string ()) {
    return const_cast<CHAR8 *> (J->get_ref<const std::string &> ().c_str ());
  }
  if (J->is_number ()) {
    // The text needs an owner that outlives this call. For {"n":42} the map keeps "42" under the
    // node's address, and asking again rewrites that same entry.
    std::string &Text = gJson->NumberTexts[J];
    Text = J->dump ();
    return const_cast<CHAR8 *> (Text.c_str ());
  }
  return nullptr;
}

JSON_NODE EFIAPI JsonGetMemberNode (JSON_NODE Object, CONST CHAR8 *Name)
{
  return Member (Object, Name);
}

UINTN EFIAPI JsonGetMemberBool (JSON_NODE Object, CONST CHAR8 *Name)
{
  Json *J = Member (Object, Name);
  // Absent and non-boolean members also give 0, so a numeric 1 does not count as true.
  return ((J != nullptr) && J->is_boolean () && J->get<bool> ()) ? 1 : 0;
}

JSON_NODE EFIAPI JsonGetArrayValue (JSON_NODE Array, UINTN Index)
{
  Json *J = AsJson (Array);
  if ((J == nullptr) || !J->is_array () || (Index >= J->size ())) {
    return nullptr;
  }
  return &(*J)[Index];
}

JSON_NODE EFIAPI JsonGetArrayElement (JSON_NODE Array, UINTN Index)
{
  Json *Value = static_cast<Json *> (JsonGetArrayValue (Array, Index));
  // For [5, {}], index 0 gives null here, though JsonGetArrayValue returns its node.
  return ((Value != nullptr) && Value->is_object ()) ? Value : nullptr;
}

UINTN EFIAPI JsonGetArrayCount (JSON_NODE Array)
{
  Json *J = AsJson (Array);
  return ((J != nullptr) && J->is_array ()) ? J->size () : 0;
}

JSON_NODE EFIAPI JsonGetObject (JSON_NODE Value)
{
  Json *J = AsJson (Value);
  return ((J != nullptr) && J->is_object ()) ? J : nullptr;
}

}  // namespace

JsonParserService::JsonParserService (EFI_BOOT_SERVICES *BootServices)
  : BootServices_ (BootServices), Impl_ (new Impl)
{
  Protocol_.Parse           = JsonParse;
  Protocol_.GetMemberString = JsonGetMemberString;
  Protocol_.GetMemberNode   = JsonGetMemberNode;
  Protocol_.GetMemberBool   = JsonGetMemberBool;
  Protocol_.GetArrayValue   = JsonGetArrayValue;
  Protocol_.GetArrayElement = JsonGetArrayElement;
  Protocol_.GetArrayCount   = JsonGetArrayCount;
  Protocol_.GetObject       = JsonGetObject;
  gJson = Impl_.get ();
}

JsonParserService::~JsonParserService ()
{
  // Impl_ is declared after Installed_ and so destroyed first; withdrawing here keeps the table
  // from outliving its documents.
  Installed_.Uninstall ();
  if (gJson == Impl_.get ()) {
    gJson = nullptr;
  }
}

}  // namespace Emulator
