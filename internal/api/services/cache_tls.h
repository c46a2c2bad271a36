#pragma once
// The private certificate authority of cache TLS: one authority for every
// cache of every tenant, and a certificate and key per cache, kept as files
// under the certificates directory and made by the openssl program. The
// cache's VM gets its pair outside this server; tenants download the
// authority's certificate to verify their cache.
//
// Layout under the certificates directory:
//   ca.key, ca.crt      the authority (key 0600, certificate 0644)
//   caches/             0700
//   caches/ID.key       0600, ID.crt 0644: the pair of cache ID
// Issues and renewals are serialised in this process and, through a lock
// file beside the authority, with every other server process sharing the
// directory, so two first calls never make two authorities.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/api/handler.h"
#include "internal/ctx/context.h"

namespace quorvel::api::services {

// GET /v1/caches/{id}/ca: the authority's certificate for a TLS cache of the
// calling tenant, as a file download.
async::Task<void> handleCacheCA(Server& s, Response& w, Request& r);

struct CacheCertPaths {
  std::string caCert;
  std::string cert;
  std::string key;
};

// The authority's certificate and the cache's certificate and key.
CacheCertPaths cacheCertPaths(const std::string& certsDir, const std::string& cacheID);

// Makes the authority when ca.crt or ca.key is missing or empty (both anew).
// Throws std::runtime_error: "certs dir: ...", or "openssl: <status>: <output>"
// with the output cut at 300 bytes.
async::Task<void> ensureCacheCA(ctx::Ctx c, std::string certsDir);

// Makes sure the cache has a certificate for host that is not within 30
// days of its end: an existing pair is kept (whatever host it names),
// otherwise a new key and certificate are signed by the authority (made
// first when missing). A renewal replaces the pair only once both new files
// exist: a failure leaves the old pair as it was. Throws like ensureCacheCA.
async::Task<void> ensureCacheCert(ctx::Ctx c, std::string certsDir, std::string host, std::string cacheID);

// Whether the certificate must be renewed: less than 30 days left, already
// ended, or its end date cannot be read (openssl fails, does not answer
// within a few seconds, or prints no date it can parse).
async::Task<bool> certExpiringSoon(std::string path);

// The end of a certificate as openssl prints it ("Jan  5 12:00:00 2027 GMT"),
// read without the locale, in seconds since the epoch; nullopt for text not
// of that form.
std::optional<int64_t> parseCertTime(std::string_view text);

// Whether the path can be examined (links followed) and its size is above
// zero, whatever kind of file it is.
bool fileExists(const std::string& path);

}  // namespace quorvel::api::services
