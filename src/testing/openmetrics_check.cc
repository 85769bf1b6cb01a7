/*
 * Checks a text exposition against the strict part of OpenMetrics that the status page uses, and
 * can collect its samples. CheckOpenMetrics first checks the whole text as UTF-8. It then splits
 * the text at line feeds, stops at "# EOF", refuses carriage returns and hands every other line to
 * one Checker. The Checker keeps state across lines: the current family, what each family has
 * declared, which family owns each sample name, and every name-and-labels key seen. That state
 * lets it enforce order rules, such as descriptors before samples and each family's lines kept
 * together. FindSample then looks values up among the collected samples.
 */
#include "testing/openmetrics_check.h"

#include <cmath>
#include <cstdlib>
#include <map>
#include <set>

namespace mwfcgi {
namespace {

// Letters, underscore and colon may appear anywhere, digits only after the first character: "a1"
// passes, "1a" does not.
bool IsMetricNameChar(char c, bool first) {
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  const bool digit = c >= '0' && c <= '9';
  return letter || c == '_' || c == ':' || (!first && digit);
}

bool IsMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (!IsMetricNameChar(name[i], i == 0)) return false;
  }
  return true;
}

// Label names use the metric characters without the colon, and a leading double underscore is
// refused: "_a" passes, "__a" does not.
bool IsLabelName(std::string_view name) {
  if (name.empty() || name.substr(0, 2) == "__") return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (name[i] == ':' || !IsMetricNameChar(name[i], i == 0)) return false;
  }
  return true;
}

// Walks one encoded character at a time: the lead byte fixes the length and may narrow the second
// byte's range, and every later byte must lie in 0x80 to 0xBF.
bool ValidUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    size_t length = 0;
    unsigned char low = 0x80;  // the second byte's range
    unsigned char high = 0xBF;
    if (c < 0x80) {
      length = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      length = 3;
      // After 0xE0 the second byte must be at least 0xA0 to refuse overlong forms; after 0xED it
      // must be at most 0x9F to refuse surrogates.
      low = c == 0xE0 ? 0xA0 : low;
      high = c == 0xED ? 0x9F : high;
    } else if (c >= 0xF0 && c <= 0xF4) {
      length = 4;
      // After 0xF0 the second byte must be at least 0x90, and after 0xF4 at most 0x8F, keeping
      // code points at or below U+10FFFF.
      low = c == 0xF0 ? 0x90 : low;
      high = c == 0xF4 ? 0x8F : high;
    }
    if (length == 0 || i + length > text.size()) return false;
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) {
        return false;
      }
    }
    i += length;
  }
  return true;
}

// A number as the format writes one: a decimal with an optional sign,
// fraction and exponent, or +Inf, -Inf, NaN.
bool ReadNumber(std::string_view text, double* out) {
  if (text == "+Inf" || text == "Inf") {
    *out = HUGE_VAL;
    return true;
  }
  if (text == "-Inf") {
    *out = -HUGE_VAL;
    return true;
  }
  if (text == "NaN") {
    *out = std::nan("");
    return true;
  }
  // The grammar is checked by hand because strtod alone would also take leading spaces,
  // hexadecimal and other spellings of infinity.
  size_t i = 0;
  auto digits = [&] {
    const size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i > start;
  };
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
  // At least one digit is needed before or after the point: "5." and ".5" pass, while "." and "-"
  // fail.
  bool any = digits();
  if (i < text.size() && text[i] == '.') {
    ++i;
    any = digits() || any;
  }
  if (!any) return false;
  // An exponent needs digits: "1e3" passes, "1e" and "1e+" fail.
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    if (!digits()) return false;
  }
  if (i != text.size()) return false;
  *out = std::strtod(std::string(text).c_str(), nullptr);
  return true;
}

// Reads a quoted, escaped text at *at (just past its opening quote) up to
// its closing quote; false at a bad escape or a line's end.
bool ReadQuoted(std::string_view line, size_t* at, std::string* out) {
  // On success *at sits just past the closing quote, where the caller looks for a comma or brace.
  out->clear();
  while (*at < line.size()) {
    const char c = line[(*at)++];
    if (c == '"') return true;
    if (c != '\\') {
      out->push_back(c);
      continue;
    }
    if (*at >= line.size()) return false;
    const char escaped = line[(*at)++];
    if (escaped == '\\' || escaped == '"') {
      out->push_back(escaped);
    } else if (escaped == 'n') {
      out->push_back('\n');
    } else {
      return false;
    }
  }
  return false;
}

// A family's type stays empty until its TYPE line, help and unit catch repeats, and sampled turns
// true at the first sample so later descriptors fail.
struct Family {
  std::string type;
  bool help = false;
  bool unit = false;
  bool sampled = false;
};

// The sample names a family of that type may have.
bool NameFits(const std::string& family, const std::string& type,
              std::string_view name) {
  // Counter x allows x_total and x_created, info x allows x_info, and gauge or unknown x allows
  // only x itself.
  if (type == "counter") {
    return name == family + "_total" || name == family + "_created";
  }
  if (type == "info") return name == family + "_info";
  return name == family;  // gauge, unknown
}

class Checker {
 public:
  explicit Checker(std::vector<MetricSample>* samples) : samples_(samples) {}

  bool Line(std::string_view line, std::string* fault) {
    if (line.empty()) return Fail("an empty line", fault);
    if (line[0] == '#') return Descriptor(line, fault);
    return Sample(line, fault);
  }

 private:
  static bool Fail(const std::string& what, std::string* fault) {
    *fault = what;
    return false;
  }

  bool Descriptor(std::string_view line, std::string* fault) {
    // The seven-character prefix includes the space after the keyword, so a bare "# TYPE" counts
    // as a plain comment and fails.
    const bool type = line.substr(0, 7) == "# TYPE ";
    const bool help = line.substr(0, 7) == "# HELP ";
    const bool unit = line.substr(0, 7) == "# UNIT ";
    if (!type && !help && !unit) return Fail("a comment", fault);
    line.remove_prefix(7);
    // The name runs to the first space; with no space, rest is empty, which TYPE and UNIT then
    // refuse.
    const size_t space = line.find(' ');
    const std::string name(line.substr(0, space));
    const std::string_view rest =
        space == std::string_view::npos ? "" : line.substr(space + 1);
    if (!IsMetricName(name)) return Fail("a bad family name", fault);
    // A name other than the current one starts a family; a name already known means its lines were
    // split by another family's, which fails.
    if (name != current_) {
      if (families_.count(name) != 0) {
        return Fail("family " + name + " declared again", fault);
      }
      current_ = name;
      families_[name];
    }
    Family& family = families_[name];
    if (family.sampled) {
      return Fail("a descriptor after the samples of " + name, fault);
    }
    if (type) {
      if (!family.type.empty()) return Fail("a second TYPE", fault);
      static const std::set<std::string> kTypes = {"counter", "gauge", "info",
                                                   "unknown"};
      if (kTypes.count(std::string(rest)) == 0) {
        return Fail("type \"" + std::string(rest) + "\"", fault);
      }
      // A counter must be declared without its suffix: "requests" passes, "requests_total" fails,
      // since its samples add _total.
      if (rest == "counter" && name.size() > 6 &&
          name.compare(name.size() - 6, 6, "_total") == 0) {
        return Fail("a counter family named with _total", fault);
      }
      family.type = rest;
    } else if (help) {
      if (family.help) return Fail("a second HELP", fault);
      family.help = true;
      // A backslash must be followed by a backslash, n or a quote; one at the end of the text
      // fails.
      for (size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] != '\\') continue;
        if (++i >= rest.size() ||
            (rest[i] != '\\' && rest[i] != 'n' && rest[i] != '"')) {
          return Fail("a bad escape in HELP", fault);
        }
      }
    } else {
      if (family.unit) return Fail("a second UNIT", fault);
      family.unit = true;
      // For unit "seconds" the name must end in "_seconds" with something before it:
      // "wait_seconds" passes, "_seconds" fails.
      if (rest.empty() || name.size() <= rest.size() + 1 ||
          name.compare(name.size() - rest.size() - 1, rest.size() + 1,
                       "_" + std::string(rest)) != 0) {
        return Fail("a family name that does not end in its unit", fault);
      }
    }
    return true;
  }

  bool Sample(std::string_view line, std::string* fault) {
    size_t at = 0;
    while (at < line.size() && line[at] != '{' && line[at] != ' ') ++at;
    MetricSample sample;
    sample.name = line.substr(0, at);
    if (!IsMetricName(sample.name)) return Fail("a bad metric name", fault);
    // Samples belong to the latest family declared, so a sample before any descriptor, or after a
    // family with only HELP or UNIT, fails.
    if (current_.empty() || families_[current_].type.empty()) {
      return Fail("a sample without a TYPE", fault);
    }
    Family& family = families_[current_];
    if (!NameFits(current_, family.type, sample.name)) {
      return Fail("sample " + sample.name + " in family " + current_, fault);
    }
    // The first family to use a sample name keeps it; repeats within that family go on to the
    // duplicate check below.
    const auto owner = sampleNames_.emplace(sample.name, current_);
    if (!owner.second && owner.first->second != current_) {
      return Fail("sample name " + sample.name + " in two families", fault);
    }
    family.sampled = true;
    sample.family = current_;
    std::set<std::string> names;
    if (at < line.size() && line[at] == '{') {
      ++at;
      // Each pass reads name="value" and then a comma or the closing brace; "{}" skips the loop.
      while (at < line.size() && line[at] != '}') {
        const size_t equals = line.find('=', at);
        if (equals == std::string_view::npos) return Fail("a label", fault);
        const std::string name(line.substr(at, equals - at));
        if (!IsLabelName(name))
          return Fail("label name \"" + name + "\"", fault);
        if (!names.insert(name).second) return Fail("a label twice", fault);
        at = equals + 1;
        if (at >= line.size() || line[at++] != '"') {
          return Fail("an unquoted label value", fault);
        }
        std::string value;
        if (!ReadQuoted(line, &at, &value)) {
          return Fail("a bad label value", fault);
        }
        sample.labels.emplace_back(name, value);
        // A comma must be followed by another label, so {a="1",} fails.
        if (at < line.size() && line[at] == ',') {
          ++at;
          if (at < line.size() && line[at] == '}') {
            return Fail("a comma before }", fault);
          }
        } else if (at >= line.size() || line[at] != '}') {
          return Fail("labels not separated by commas", fault);
        }
      }
      if (at >= line.size()) return Fail("labels without }", fault);
      ++at;
    }
    // Exactly one space comes before the value; a second space leaves an empty value text, which
    // ReadNumber refuses.
    if (at >= line.size() || line[at] != ' ') {
      return Fail("no single space before the value", fault);
    }
    ++at;
    const std::string_view rest = line.substr(at);
    const size_t space = rest.find(' ');
    // The value ends at the next space; anything after it must be one number, the timestamp, which
    // is checked and then dropped.
    if (!ReadNumber(rest.substr(0, space), &sample.value)) {
      return Fail("a bad value", fault);
    }
    double timestamp;
    if (space != std::string_view::npos &&
        !ReadNumber(rest.substr(space + 1), &timestamp)) {
      return Fail("a bad timestamp", fault);
    }
    // NaN is refused for counters along with negatives; -Inf fails the < 0 test.
    if (family.type == "counter" &&
        (std::isnan(sample.value) || sample.value < 0)) {
      return Fail("a counter below 0", fault);
    }
    // The key joins the name with each label's name and value, separated by NUL bytes, so x{a="1"}
    // twice fails while x{a="2"} is a different key.
    std::string key = sample.name;
    for (const auto& [name, value] : sample.labels) {
      key += '\0' + name + '\0' + value;
    }
    if (!seen_.insert(key).second) return Fail("a sample twice", fault);
    // samples_ is null when only the check is wanted.
    if (samples_ != nullptr) samples_->push_back(std::move(sample));
    return true;
  }

  std::vector<MetricSample>* samples_;
  std::map<std::string, Family> families_;
  std::map<std::string, std::string> sampleNames_;
  std::set<std::string> seen_;
  std::string current_;
};

}  // namespace

bool CheckOpenMetrics(std::string_view text, std::vector<MetricSample>* samples,
                      std::string* error) {
  if (!ValidUtf8(text)) {
    *error = "not UTF-8";
    return false;
  }
  Checker checker(samples);
  size_t number = 0;
  // Lines are numbered from 1 for the error text, and each pass removes one line and its line
  // feed.
  while (!text.empty()) {
    ++number;
    const size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // "# EOF" ends the check at once: it may be followed by one line feed at most.
    if (line == "# EOF") {
      // A line feed may end it; nothing may follow.
      if (end == std::string_view::npos || end + 1 == text.size()) return true;
      *error = "line " + std::to_string(number) + ": text after # EOF";
      return false;
    }
    if (end == std::string_view::npos) {
      *error = "line " + std::to_string(number) + ": no line feed";
      return false;
    }
    std::string fault;
    if (line.find('\r') != std::string_view::npos) {
      fault = "a carriage return";
    } else {
      // The return value is not used; a failure shows as fault becoming non-empty, since every
      // Fail message has text.
      checker.Line(line, &fault);
    }
    if (!fault.empty()) {
      *error = "line " + std::to_string(number) + ": " + fault + ": \"" +
               std::string(line) + "\"";
      return false;
    }
    text.remove_prefix(end + 1);
  }
  *error = "no # EOF";
  return false;
}

bool FindSample(const std::vector<MetricSample>& samples, std::string_view name,
                const std::vector<std::pair<std::string, std::string>>& want,
                double* value) {
  // Returns the first sample of that name whose labels include each wanted pair; extra labels do
  // not matter, and an empty want matches the first sample of the name.
  for (const MetricSample& sample : samples) {
    if (sample.name != name) continue;
    bool all = true;
    for (const auto& label : want) {
      bool found = false;
      for (const auto& have : sample.labels) found = found || have == label;
      all = all && found;
    }
    if (!all) continue;
    *value = sample.value;
    return true;
  }
  return false;
}

}  // namespace mwfcgi
