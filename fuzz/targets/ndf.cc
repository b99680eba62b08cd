// The network definition reader: a document text (JSON, then optionally a
// Base64 signature line) as DecodeNDF reads it.
//
// Properties of an accepted document: its JSON form (Marshal) is made; it
// reads back to an equal document (a zero offset comes back as UTC) whose JSON form is the same bytes; its
// hash is the same twice and the same for the document read back; its
// partial form (StripNdf) is made, keeps only the node identifiers, and
// marshals and reads back equal.
#include <string>

#include "comms/network/dataStructures/ndf.h"
#include "fuzz.h"
#include "primitives/ndf/ndf.h"

namespace {

using corvane::fuzz::Check;
namespace ndf = corvane::ndf;

// The JSON form writes a zero offset as "Z", so a time read from "+00:00"
// reads back as a time in UTC: the same instant printed the same way.
ndf::NetworkDefinition AsPrinted(ndf::NetworkDefinition d) {
  if (!d.Timestamp.UTC && d.Timestamp.Offset == 0) d.Timestamp.UTC = true;
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  corvane::fuzz::Quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = corvane::fuzz::Text(data, size);
  auto decoded = ndf::DecodeNDF(text);
  if (!decoded) return 0;
  const ndf::NetworkDefinition& doc = decoded->Ndf;

  auto json = doc.Marshal();
  Check(json.has_value(), "an accepted document does not marshal");
  auto back = ndf::Unmarshal(*json);
  Check(back.has_value(), "the JSON form does not read back");
  Check(*back == AsPrinted(doc), "the JSON form reads back to another document");
  auto again = back->Marshal();
  Check(again.has_value() && *again == *json, "the document read back marshals to other bytes");

  auto hash = corvane::dataStructures::GenerateNDFHash(doc);
  Check(hash.has_value(), "an accepted document does not hash");
  Check(hash->size() == 32, "the hash is not 32 bytes");
  auto hash2 = corvane::dataStructures::GenerateNDFHash(doc);
  auto hash3 = corvane::dataStructures::GenerateNDFHash(*back);
  Check(hash2.has_value() && *hash2 == *hash, "hashing the same document twice differs");
  Check(hash3.has_value() && *hash3 == *hash, "the document read back hashes differently");

  const ndf::NetworkDefinition stripped = doc.StripNdf();
  Check(stripped.Nodes.has_value() == doc.Nodes.has_value(), "StripNdf changed whether the node list is there");
  if (stripped.Nodes) {
    Check(stripped.Nodes->size() == doc.Nodes->size(), "StripNdf changed the number of nodes");
    for (std::size_t i = 0; i < stripped.Nodes->size(); ++i) {
      const auto& n = (*stripped.Nodes)[i];
      Check(n.ID == (*doc.Nodes)[i].ID, "StripNdf changed a node identifier");
      Check(n.Address.empty() && n.TlsCertificate.empty(), "StripNdf kept a node address or certificate");
    }
  }
  auto strippedJson = stripped.Marshal();
  Check(strippedJson.has_value(), "the partial form does not marshal");
  auto strippedBack = ndf::Unmarshal(*strippedJson);
  Check(strippedBack.has_value() && *strippedBack == AsPrinted(stripped), "the partial form does not read back equal");
  return 0;
}
