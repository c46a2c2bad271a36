#pragma once
// Alerts: reports of edge gateways (or of an operator) stored as one row per
// datacenter and fingerprint, listed, acknowledged and resolved by operators.
#include "internal/api/handler.h"

namespace quorvel::api::noc {

// POST /v1/noc/alerts/ingest: a gateway credential or an operator session,
// checked here; the report is upserted before the 202.
async::Task<void> handleNocAlertIngest(Server& s, Response& w, Request& r);
// GET /v1/noc/alerts: the latest 500 alerts, filtered by the query.
async::Task<void> handleNocAlerts(Server& s, Response& w, Request& r);
// POST /v1/noc/alerts/{fingerprint}/ack: the caller takes the alert in every datacenter.
async::Task<void> handleNocAlertAck(Server& s, Response& w, Request& r);
// POST /v1/noc/alerts/{fingerprint}/resolve: resolved in every datacenter until reported again.
async::Task<void> handleNocAlertResolve(Server& s, Response& w, Request& r);

}  // namespace quorvel::api::noc
