// A clock that moves only when the test says so: the sleepers whose time has come wake on the
// next run of their io_context. Touched on the io_context's thread only.
#pragma once

#include <list>
#include <memory>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/no_throw.h"
#include "net/coroutine_clock.h"

namespace qb::test {

class ManualClock final : public net::CoroutineClock {
 public:
  TimePoint Now() const override { return now_; }

  boost::asio::awaitable<bool> Sleep(Duration d) override {
    if (d <= Duration(0)) co_return true;
    auto sleeper = std::make_shared<Sleeper>(now_ + d, co_await boost::asio::this_coro::executor);
    sleepers_.push_back(sleeper);
    co_await sleeper->timer.async_wait(kNoThrow);
    sleepers_.remove(sleeper);
    co_return sleeper->due;
  }

  void Advance(Duration d) {
    now_ += d;
    for (const auto& sleeper : sleepers_) {
      if (sleeper->deadline > now_) continue;
      sleeper->due = true;
      sleeper->timer.cancel();
    }
  }

  size_t sleepers() const { return sleepers_.size(); }

 private:
  struct Sleeper {
    Sleeper(TimePoint at, const boost::asio::any_io_executor& executor)
        : deadline(at), timer(executor, boost::asio::steady_timer::time_point::max()) {}
    TimePoint deadline;
    boost::asio::steady_timer timer;
    bool due = false;
  };

  TimePoint now_{};
  std::list<std::shared_ptr<Sleeper>> sleepers_;
};

}  // namespace qb::test
