// The fault matrix: each scenario of an export run with every one of its
// fault points failing in turn, in every way the real call can fail. The
// runs live in fault_matrix.cpp; the unit tests require each report to be
// free of problems, and fault_matrix_doc writes the reports as Markdown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kavtest::faultmatrix {

struct Cell {
  std::map<int, int> codes;  // result -> runs
  int retries = 0;           // runs whose probe needed its second go
};

// One call of a scenario: the points k where it was reached and what each
// way of failing it gave.
struct Row {
  std::string function;
  bool device = false;  // the call reached the port's device (not a log file)
  std::vector<std::uint64_t> points;
  std::map<std::string, Cell> byFailure;
  std::vector<std::string> failureOrder;  // the failures' labels in the order they were tried
};

struct Report {
  std::string scenario;
  std::string exportName;
  std::uint64_t faultPoints = 0;
  int runs = 0;
  std::map<int, int> baseline;  // the result without any fault
  std::vector<Row> rows;
  std::vector<std::string> notInjected;  // calls that were counted, not failed
  std::vector<std::string> problems;     // empty: every run kept every rule
};

std::size_t ScenarioCount();
std::string ScenarioName(std::size_t i);
// Every run of scenario i; the simulation is left as the last run left it.
Report RunScenario(std::size_t i);
// Puts the simulation, the trace settings and the read tuning back to their
// defaults after the runs.
void EndRuns();

}  // namespace kavtest::faultmatrix
