#pragma once
// Writing log lines through the hook of sio/log.h.
#include <sstream>
#include <string>

#include "sio/log.h"

namespace sio {
namespace detail {

void write_log(log_level level, const std::string& line);

// Collects one line with << and writes it when it goes out of scope.
class log_line {
 public:
  explicit log_line(log_level level) : level_(level) {}
  ~log_line() { write_log(level_, out_.str()); }
  template <class T>
  log_line& operator<<(const T& v) {
    out_ << v;
    return *this;
  }

 private:
  log_level level_;
  std::ostringstream out_;
};

}  // namespace detail
}  // namespace sio

#define SIO_LOG_INFO ::sio::detail::log_line(::sio::log_level::info) << "sio: "
#define SIO_LOG_WARN ::sio::detail::log_line(::sio::log_level::warning) << "sio: "
#define SIO_LOG_ERROR ::sio::detail::log_line(::sio::log_level::error) << "sio: "
