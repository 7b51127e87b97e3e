/*
 * Gives a test a uniquely named scratch folder tied to an object's lifetime, and reads or writes
 * whole files in one call.
 */
#include "temp_dir.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "testbed_env.h"

namespace testsupport {

TempDir::TempDir() {
  std::filesystem::path base = std::filesystem::path(BinaryDir()) / "tmp";
  std::filesystem::create_directories(base);
  std::string templ = (base / "t.XXXXXX").string();
  // mkdtemp overwrites the X characters in place, so templ holds the real folder name afterwards.
  if (!mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed under " + base.string());
  path_ = std::filesystem::absolute(templ).string();
}

TempDir::~TempDir() {
  // The error_code overload reports failure without throwing; an exception leaving a destructor
  // would end the test program.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::File(const std::string& name) const { return path_ + "/" + name; }

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool WriteWholeFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  return static_cast<bool>(out);
}

}  // namespace testsupport
