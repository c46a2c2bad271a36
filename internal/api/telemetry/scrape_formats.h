#pragma once
// The two bodies the metrics collector reads: the edge gateway's per-host
// traffic counters and a node agent's per-VM samples, both in the line form
// of the Prometheus text format. The readers are pure: they perform no I/O
// and never fail; what they cannot read counts as absent or zero.
//
// Line rules shared by both: the body is cut at each line feed; a line
// belongs to a family when it begins with the family's name; its value is
// the text after its last space (the whole line without one), white space
// around it removed. Integers are base-10 signed 64-bit (anything else reads
// 0, a value beyond the range reads as the nearest bound); floats are
// decimal or exponent notation, and what is not a finite double (NaN, an
// infinity, a value beyond the range) reads 0.
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "internal/model/metrics.h"

namespace quorvel::api::telemetry {

// The five counters of one host: the lines of the gateway families that
// hold the text host="<host>" anywhere (a label named vhost counts too), the
// later of two lines of one family standing. 0 for a counter without a line.
model::AppMetrics parseGatewayHost(std::string_view body, std::string_view host);

// parseGatewayHost for many hosts in one reading of the body: the result
// holds every host asked for, with what parseGatewayHost gives it.
std::unordered_map<std::string, model::AppMetrics> parseGatewayHosts(std::string_view body,
                                                                     const std::vector<std::string>& hosts);

// VM id (the text between vm=" and the next double quote) → its sample, for
// every VM named on a line of the agent families; a VM whose lines are all
// of unknown families gets an all-zero entry. AppID stays empty.
std::map<std::string, model::VmMetrics> parseAgentVMs(std::string_view body);

}  // namespace quorvel::api::telemetry
