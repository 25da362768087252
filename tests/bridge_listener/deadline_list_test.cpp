// Connections' deadlines on one timer: due ones in order, removed ones never.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "bridge/listener/deadline_list.h"

namespace listener {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Entry : DeadlineEntry {
  Entry(std::string entryName, std::vector<std::string>& fired) : name(std::move(entryName)), log(fired) {}
  void OnDeadline() override { log.push_back(name); }
  std::string name;
  std::vector<std::string>& log;
};

TEST(DeadlineList, DueEntriesFireInDeadlineOrderAndRemovedOnesNever) {
  boost::asio::io_context io;
  DeadlineList list(io);
  std::vector<std::string> fired;
  Entry a("a", fired), b("b", fired), c("c", fired), d("d", fired), e("e", fired);
  const auto now = Clock::now();
  list.Add(&a, now + 30ms);
  list.Add(&b, now + 10ms);   // earlier than the back: goes before it, the timer moves up
  list.Add(&c, now + 40ms);
  list.Add(&d, now + 20ms);
  list.Add(&e, now + 5ms);
  list.Remove(&e);            // the front goes; the timer fires for nothing and moves on
  list.Remove(&c);
  list.Remove(&c);            // twice is nothing
  list.Add(&d, now + 50ms);   // put in again, later
  io.run_for(1s);
  EXPECT_EQ(fired, (std::vector<std::string>{"b", "a", "d"}));
  EXPECT_GE(Clock::now(), now + 50ms);
}

TEST(DeadlineList, ClearTakesEveryEntryOutWithoutFiring) {
  boost::asio::io_context io;
  DeadlineList list(io);
  std::vector<std::string> fired;
  Entry a("a", fired), b("b", fired);
  list.Add(&a, Clock::now() + 1ms);
  list.Add(&b, Clock::now() + 2ms);
  list.Clear();
  io.run_for(50ms);
  EXPECT_TRUE(fired.empty());
  list.Add(&a, Clock::now());  // usable again
  io.restart();
  io.run_for(50ms);
  EXPECT_EQ(fired, std::vector<std::string>{"a"});
}

}  // namespace
}  // namespace listener
