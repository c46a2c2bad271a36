#pragma once
// Outbound limits for tests that meet them: short enough that a silent peer
// costs a test seconds rather than a deployment's quarter minute, long
// enough that a fake peer answers within them on a loaded machine. Each
// keeps the order of a deployment's (a fleet fetch outlasts one call, a
// fan-out outlasts a fetch); the deployment's own are checked in
// tests/config/outbound_test.cpp.
#include <chrono>

#include "internal/config/outbound.h"

namespace quorvel::testsupport {

inline config::Outbound quickOutbound() {
  using namespace std::chrono_literals;
  config::Outbound o;
  o.S3PoolCall = 3s;
  o.RemoteCall = 3s;
  o.RemoteFleet = 3500ms;
  o.RemoteRead = 4s;
  o.RemoteAction = 5s;
  o.RemoteFanOut = 6s;
  return o;
}

}  // namespace quorvel::testsupport
