#pragma once
// Signed component releases: one build artifact of one platform component
// for one os and architecture, published with an Ed25519 signature over a
// canonical manifest text, and listed for rollouts and the consoles.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/api/handler.h"

namespace quorvel::api::noc::releases {

// POST /v1/noc/releases: publishes a release whose signature verifies.
async::Task<void> handleCreateRelease(Server& s, Response& w, Request& r);
// GET /v1/noc/releases: the 200 newest releases, filtered by component,
// channel and version; signatures are not listed.
async::Task<void> handleListReleases(Server& s, Response& w, Request& r);

// The fields a release signature covers, as the publish leaves them.
struct ReleaseManifest {
  std::string component, version, os, arch, sha256;
  int64_t bytes = 0;
  std::string artifactURI;
  int64_t protocolMin = 0, protocolMax = 0;
  std::string schemaCompatibility;
};

// The text a release signature covers ("release-manifest/v1"): the literal
// and the ten fields, one line each, every line ended by a line feed.
std::string releaseCanonical(const ReleaseManifest& m);

// Checks an Ed25519 signature (pure, no context) of the canonical text
// under the public key, both given as hexadecimal, strictly: a key of small
// order or not written canonically is a bad key, since with one a single
// signature would verify every manifest. nullopt when it verifies;
// otherwise the cause: "bad signing public key", "bad signature encoding" or
// "signature mismatch", tested in that order.
std::optional<std::string> verifyReleaseSignature(std::string_view publicKeyHex, std::string_view signatureHex,
                                                  std::string_view canonical);

}  // namespace quorvel::api::noc::releases
