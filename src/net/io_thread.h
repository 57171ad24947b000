// The one I/O thread: an io_context that carries all network work of the process.
#pragma once

#include <thread>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace qb::net {

class IoThread {
 public:
  IoThread();
  ~IoThread();
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  // The same, as the concrete type the sockets of the data path are built on.
  boost::asio::io_context::executor_type context_executor() { return io_.get_executor(); }

  // Stops the network work and joins the thread; what was pending is destroyed with this
  // object. A second call does nothing.
  void Stop();

 private:
  boost::asio::io_context io_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace qb::net
