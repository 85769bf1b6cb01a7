/*
 * Tests CheckOpenMetrics against one valid exposition and against a table of broken ones. The
 * valid text is checked both for the samples it yields and for FindSample lookups. Each broken
 * text must be refused with a non-empty error message. Passing nullptr for the samples asks only
 * for the verdict.
 */
#include "testing/openmetrics_check.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"

namespace mwfcgi {
namespace {

// Covers escapes in HELP and in label values, counter samples named with _total, a UNIT matching
// the name's suffix, an info family, and family d, which has a TYPE but no samples.
constexpr char kGood[] =
    "# TYPE a counter\n"
    "# HELP a Things \\\"counted\\\", one \\\\ per line.\n"
    "a_total{x=\"1\",y=\"q\\\"\\\\\\n\"} 3\n"
    "a_total{x=\"2\"} 0\n"
    "# TYPE b_seconds gauge\n"
    "# UNIT b_seconds seconds\n"
    "b_seconds -1.5e3\n"
    "# TYPE c info\n"
    "c_info{v=\"1\"} 1\n"
    "# TYPE d gauge\n"
    "# EOF\n";

TEST(CheckOpenMetrics, ReadsAWholeExposition) {
  std::vector<MetricSample> samples;
  std::string error;
  ASSERT_TRUE(CheckOpenMetrics(kGood, &samples, &error)) << error;
  // Four samples: two of a, one of b_seconds and one of c_info; d adds none.
  ASSERT_EQ(4u, samples.size());
  // The family is the TYPE name "a", not the sample name "a_total".
  EXPECT_EQ("a", samples[0].family);
  ASSERT_EQ(2u, samples[0].labels.size());
  // The exposition's q\"\\\n unescapes to q, a quote, a backslash and a line feed.
  EXPECT_EQ("q\"\\\n", samples[0].labels[1].second);
  // -1.5e3 is read as -1500.
  EXPECT_EQ(-1500, samples[2].value);
  double value = 0;
  // This matches the second a_total sample, whose value is 0.
  EXPECT_TRUE(FindSample(samples, "a_total", {{"x", "2"}}, &value));
  EXPECT_EQ(0, value);
  EXPECT_FALSE(FindSample(samples, "a_total", {{"x", "3"}}, &value));
  // The line feed after # EOF may be left out.
  const std::string withoutLastLineFeed(kGood, sizeof kGood - 2);
  // sizeof counts the terminating NUL, so subtracting 2 removes both the NUL and the final line
  // feed.
  EXPECT_TRUE(CheckOpenMetrics(withoutLastLineFeed, nullptr, &error)) << error;
}

// Each fault the status page could make is one the check finds.
TEST(CheckOpenMetrics, RefusesEachFault) {
  const std::string type = "# TYPE a counter\n";
  struct Case {
    const char* name;
    std::string text;
  };
  // Most cases start from the valid counter header, so only the named fault is wrong in each.
  const Case kCases[] = {
      {"no EOF", type + "a_total 1\n"},
      {"text after EOF", type + "a_total 1\n# EOF\nb 1\n"},
      {"empty line", type + "\na_total 1\n# EOF\n"},
      {"carriage return", type + "a_total 1\r\n# EOF\n"},
      {"other comment", "# a comment\n" + type + "a_total 1\n# EOF\n"},
      {"counter without _total", type + "a 1\n# EOF\n"},
      {"counter family named _total",
       "# TYPE a_total counter\na_total 1\n# EOF\n"},
      {"gauge with _total", "# TYPE g gauge\ng_total 1\n# EOF\n"},
      {"sample without TYPE", "a 1\n# EOF\n"},
      {"unknown type", "# TYPE a meter\na 1\n# EOF\n"},
      {"TYPE twice", type + type + "a_total 1\n# EOF\n"},
      {"HELP twice", type + "# HELP a x\n# HELP a y\na_total 1\n# EOF\n"},
      {"HELP after samples", type + "a_total 1\n# HELP a x\n# EOF\n"},
      {"bad HELP escape", type + "# HELP a x\\t\na_total 1\n# EOF\n"},
      {"UNIT not in the name", type + "# UNIT a seconds\na_total 1\n# EOF\n"},
      {"family again",
       type + "a_total 1\n# TYPE b gauge\nb 1\n" + type + "# EOF\n"},
      {"samples of another family",
       type + "# TYPE b gauge\na_total 1\n# EOF\n"},
      {"bad metric name", "# TYPE 1a gauge\n1a 1\n# EOF\n"},
      {"bad label name", type + "a_total{1x=\"1\"} 1\n# EOF\n"},
      {"reserved label name", type + "a_total{__x=\"1\"} 1\n# EOF\n"},
      {"unquoted label value", type + "a_total{x=1} 1\n# EOF\n"},
      {"bad label escape", type + "a_total{x=\"\\t\"} 1\n# EOF\n"},
      {"label twice", type + "a_total{x=\"1\",x=\"2\"} 1\n# EOF\n"},
      {"trailing comma", type + "a_total{x=\"1\",} 1\n# EOF\n"},
      {"labels without comma", type + "a_total{x=\"1\" y=\"2\"} 1\n# EOF\n"},
      {"labels not closed", type + "a_total{x=\"1\" 1\n# EOF\n"},
      {"sample twice",
       type + "a_total{x=\"1\"} 1\na_total{x=\"1\"} 2\n# EOF\n"},
      {"two spaces", type + "a_total  1\n# EOF\n"},
      {"bad value", type + "a_total 1x\n# EOF\n"},
      {"no value", type + "a_total\n# EOF\n"},
      {"negative counter", type + "a_total -1\n# EOF\n"},
      {"bad timestamp", type + "a_total 1 x\n# EOF\n"},
      {"not UTF-8", type + "a_total{x=\"\xff\"} 1\n# EOF\n"},
      {"no line feed before EOF", type + "a_total 1"},
  };
  for (const Case& c : kCases) {
    std::string error;
    // A refusal must also explain itself in error.
    EXPECT_FALSE(CheckOpenMetrics(c.text, nullptr, &error)) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
  }
}

}  // namespace
}  // namespace mwfcgi
