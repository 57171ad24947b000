// The one way tests run coroutines: on an I/O thread of their own, driven from the test thread,
// with every wait bounded.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include "net/io_thread.h"

namespace qb::test {

// The one I/O thread of the code under test, as the bridge runs it; the test thread drives it
// from outside.
class IoThread {
 public:
  boost::asio::any_io_executor executor() { return thread_.executor(); }
  boost::asio::io_context::executor_type context_executor() { return thread_.context_executor(); }

  // Starts the coroutine on the I/O thread; the future holds its result or its exception.
  template <class T>
  std::future<T> Start(boost::asio::awaitable<T> work) {
    auto done = std::make_shared<std::promise<T>>();
    auto result = done->get_future();
    boost::asio::co_spawn(thread_.executor(), Deliver(std::move(work), done), [done](std::exception_ptr e) {
      if (e) done->set_exception(e);
    });
    return result;
  }

  // Runs the coroutine on the I/O thread and waits for its result, at most `limit`.
  template <class T>
  T Run(boost::asio::awaitable<T> work, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    auto result = Start(std::move(work));
    WaitAtMost(result, limit);
    return result.get();
  }

 private:
  template <class T>
  static boost::asio::awaitable<void> Deliver(boost::asio::awaitable<T> work, std::shared_ptr<std::promise<T>> done) {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(work);
      done->set_value();
    } else {
      done->set_value(co_await std::move(work));
    }
  }
  template <class T>
  static void WaitAtMost(std::future<T>& result, std::chrono::milliseconds limit) {
    if (result.wait_for(limit) != std::future_status::ready) ThrowOverdue();
  }
  [[noreturn]] static void ThrowOverdue();

  net::IoThread thread_;
};

// Runs `body` on an I/O thread of its own; the test fails when it takes longer than `limit`. The
// thread ends before `body` does, so the coroutine never outlives what it captured.
void RunCoroutine(const std::function<boost::asio::awaitable<void>()>& body,
                  std::chrono::milliseconds limit = std::chrono::seconds(120));

}  // namespace qb::test
