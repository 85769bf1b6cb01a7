/*
 * Checks that on POSIX no event source can be registered, and that an entry still reaches the
 * notice sink as one text with the process id in brackets.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "log/event_log.h"

namespace {

void Collect(const LogNotice& notice, void* context) {
  static_cast<std::vector<std::string>*>(context)->push_back(notice.text);
}

TEST(EventLogPosix, NoEventSourceCanBeRegistered) {
  std::vector<std::string> notices;
  SetLogNoticeSink(&Collect, &notices);
  EXPECT_FALSE(RegisterLogEventSource("mwcgi-test"));
  EXPECT_TRUE(LogEvent(kSeverityError, kCategoryConfig, "still %s", "noticed"));
  // The sink is detached before the comparison, so no later entry is pushed into this vector once
  // the test has returned.
  SetLogNoticeSink(nullptr, nullptr);
  EXPECT_EQ(
      std::vector<std::string>{
          "Event Log was not initizlized; evtid: -1073741814 msg: [" +
          std::to_string(getpid()) + "] still noticed\n"},
      notices);
}

}  // namespace
