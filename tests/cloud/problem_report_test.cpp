// The page's problem report while this build files none: the report service's refusal is the
// command's error, unchanged.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/module_info.h"
#include "cloud/cloud.h"
#include "support/test_sign_in.h"
#include "support/test_telemetry.h"

namespace td::cloud {
namespace {

TEST(ProblemReport, PassesTheServiceRefusalOn) {
  for (const nlohmann::json& args : {nlohmann::json::object(), nlohmann::json({{"title", "t"}, {"context", "setup"}})}) {
    const auto answer = answer_command("report_problem", args, nullptr, td::test::test_cloud_reach());
    ASSERT_FALSE(answer) << args.dump();
    EXPECT_EQ(answer.error(), base::kNotAvailable);
  }
}

}  // namespace
}  // namespace td::cloud
