// Every scenario of the fault matrix (fault_matrix.h) as a test of its own:
// no run may break a rule.
#include <gtest/gtest.h>

#include <cctype>
#include <sstream>
#include <string>

#include "fault_matrix.h"

namespace kavtest::faultmatrix {
namespace {

class FaultMatrix : public ::testing::TestWithParam<std::size_t> {
 protected:
  void TearDown() override { EndRuns(); }
};

TEST_P(FaultMatrix, EveryFailureEndsCleanly) {
  const Report r = RunScenario(GetParam());
  std::ostringstream all;
  for (std::size_t i = 0; i < r.problems.size() && i < 25; ++i) all << "\n  " << r.problems[i];
  EXPECT_TRUE(r.problems.empty()) << r.scenario << ": " << r.problems.size() << " problems" << all.str();
}

// The scenario's words as one identifier: "NT: reset" gives NTReset.
std::string TestName(const ::testing::TestParamInfo<std::size_t>& info) {
  std::string out;
  bool up = true;
  for (char c : ScenarioName(info.param)) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      out += up ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
      up = false;
    } else {
      up = true;
    }
  }
  return out;
}

INSTANTIATE_TEST_SUITE_P(Scenarios, FaultMatrix, ::testing::Range<std::size_t>(0, ScenarioCount()), TestName);

}  // namespace
}  // namespace kavtest::faultmatrix
