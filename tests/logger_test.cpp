#include "log/logger.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "log/writer.h"

namespace qb {
namespace {

// Lines without their "YYYY/MM/DD hh:mm:ss " header, which is checked once on its own.
std::vector<std::string> Messages(const std::string& text) {
  static const std::regex header(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    std::string line = text.substr(start, end - start);
    EXPECT_TRUE(std::regex_search(line, header)) << line;
    lines.push_back(line.substr(20));
    start = end + 1;
  }
  return lines;
}

TEST(LoggerTest, LevelsGateLinesButNotErrors) {
  auto out = std::make_shared<StringSink>();
  Logger log(out, "client");
  log.Infof("hidden %d", 1);
  log.set_info(true);
  log.Infof("Response type is %s", "200 OK");
  log.Debugf("not shown");
  const Error err = log.Errorf("Unable to create Cypress session at quorbit: %s", "refused");
  EXPECT_EQ(err.text(), "client: Unable to create Cypress session at quorbit: refused");
  EXPECT_EQ(Messages(out->Text()), std::vector<std::string>{"client: Response type is 200 OK"});
}

TEST(LoggerTest, OneLineEndPerLine) {
  auto out = std::make_shared<StringSink>();
  Logger log(out, "");
  log.set_info(true);
  log.Infof("CDP connection disconnected\n");
  log.Infof("Session finished");
  EXPECT_EQ(Messages(out->Text()), (std::vector<std::string>{": CDP connection disconnected", ": Session finished"}));
}

TEST(LoggerTest, ForksAccumulateLabelsAndCopyLevelsOnce) {
  auto out = std::make_shared<StringSink>();
  Logger client(out, "client");
  client.set_info(true);
  const Logger logic = client.Fork("cypresslogic");
  const Logger proxy = logic.Fork("proxy#%d:%s", 1, "127.0.0.1:9222=>:");
  EXPECT_EQ(proxy.Prefix(), "client: cypresslogic: proxy#1:127.0.0.1:9222=>:");
  EXPECT_EQ(proxy.Fork("proxy-conn#%d", 3).Prefix(), "client: cypresslogic: proxy#1:127.0.0.1:9222=>:: proxy-conn#3");

  client.set_debug(true);
  logic.Debugf("not written: the fork kept Debug off");
  proxy.Infof("Open");
  EXPECT_EQ(Messages(out->Text()), std::vector<std::string>{"client: cypresslogic: proxy#1:127.0.0.1:9222=>:: Open"});
}

TEST(LoggerTest, ConcurrentLinesArriveWhole) {
  auto out = std::make_shared<StringSink>();
  Logger a(out, "a");
  Logger b(out, "b");
  a.set_info(true);
  b.set_info(true);
  std::thread ta([&] {
    for (int i = 0; i < 500; ++i) a.Infof("line %d", i);
  });
  std::thread tb([&] {
    for (int i = 0; i < 500; ++i) b.Infof("line %d", i);
  });
  ta.join();
  tb.join();
  const auto lines = Messages(out->Text());
  ASSERT_EQ(lines.size(), 1000u);
  for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, std::regex("[ab]: line \\d+"))) << line;
}

}  // namespace
}  // namespace qb
