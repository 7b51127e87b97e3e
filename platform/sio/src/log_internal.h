#pragma once
// Writing log lines through the hook of sio/log.h.
#include <sstream>
#include <string>

#include "sio/log.h"

namespace sio {
namespace detail {

// file and line: the site of the log statement (log_site tells it to the hook while it runs).
void write_log(log_level level, const char* file, int line_number, const std::string& line);

// Collects one line with << and writes it when it goes out of scope.
class log_line {
 public:
  log_line(log_level level, const char* file, int line) : level_(level), file_(file), line_(line) {}
  ~log_line() { write_log(level_, file_, line_, out_.str()); }
  template <class T>
  log_line& operator<<(const T& v) {
    out_ << v;
    return *this;
  }

 private:
  log_level level_;
  const char* file_;
  int line_;
  std::ostringstream out_;
};

}  // namespace detail
}  // namespace sio

#define SIO_LOG_INFO ::sio::detail::log_line(::sio::log_level::info, __FILE__, __LINE__) << "sio: "
#define SIO_LOG_WARN ::sio::detail::log_line(::sio::log_level::warning, __FILE__, __LINE__) << "sio: "
#define SIO_LOG_ERROR ::sio::detail::log_line(::sio::log_level::error, __FILE__, __LINE__) << "sio: "
