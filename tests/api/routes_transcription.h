#pragma once
// The checked-in transcription of the route tables (testdata/routes.tsv):
// one line per registration with its listener, method, pattern, chain,
// handler, owning subsystem and the answer a request without credentials
// gets.
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace quorvel::testroutes {

struct TranscribedRoute {
  std::string listener, method, pattern, chain, handler;
  int subsystem = 0;
  std::string answer;

  // The pattern as the router takes it.
  std::string muxPattern() const { return method == "ANY" ? pattern : method + " " + pattern; }
  std::string key() const { return listener + " " + muxPattern(); }
};

inline std::vector<TranscribedRoute> loadTranscription() {
  const std::string path = std::string(QUORVEL_SOURCE_DIR) + "/tests/api/testdata/routes.tsv";
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::vector<TranscribedRoute> rows;
  std::string line;
  bool header = true;
  while (std::getline(in, line)) {
    if (header) {
      header = false;
      continue;
    }
    if (line.empty()) continue;
    std::vector<std::string> cells;
    std::stringstream ss(line);
    std::string cell;
    while (std::getline(ss, cell, '\t')) cells.push_back(cell);
    if (cells.size() != 7) throw std::runtime_error("malformed line: " + line);
    rows.push_back({cells[0], cells[1], cells[2], cells[3], cells[4], std::stoi(cells[5]), cells[6]});
  }
  return rows;
}

}  // namespace quorvel::testroutes
