#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

// For tests: a strict reader of the OpenMetrics text format, as far as the
// status page uses it (families of type counter, gauge, info and unknown),
// so that the page's metrics are checked without a Prometheus at hand.
namespace mwfcgi {

struct MetricSample {
  std::string family;
  std::string name;  // with its suffix: "x_total" for counter x
  std::vector<std::pair<std::string, std::string>> labels;  // unescaped
  double value = 0;
};

// True when text is a whole exposition: every family declared once with
// "# TYPE" (a counter's name without "_total") and at most one "# HELP"
// and "# UNIT" before its samples, which stay together; sample names that
// the family's type allows; metric and label names of the format's
// characters; label values with only the escapes \\, \" and \n; no label
// twice in a sample and no sample twice; numbers as the format writes
// them, counters never negative; lines ended by a line feed, none empty,
// no other comments, valid UTF-8; "# EOF" the last line. Otherwise false
// with the first fault and its line in *error. samples (may be null) gets
// every sample read.
bool CheckOpenMetrics(std::string_view text, std::vector<MetricSample>* samples,
                      std::string* error);

// The value of the sample name whose labels include every one of want;
// false when there is none.
bool FindSample(const std::vector<MetricSample>& samples, std::string_view name,
                const std::vector<std::pair<std::string, std::string>>& want,
                double* value);

}  // namespace mwfcgi
