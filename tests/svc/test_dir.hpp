// A fresh temporary directory for one test, removed with everything in it afterwards.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace crv::svc::test {

class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the trailing six X characters in place, so the template must end in
    // exactly "XXXXXX" and be a writable buffer, which data() on a non-const std::string gives.
    std::string base = std::filesystem::temp_directory_path().string() + "/crv-svc-XXXXXX";
    // A failure marks the test failed but construction goes on, and path_ keeps the unreplaced
    // template.
    if (::mkdtemp(base.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = base;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload keeps the destructor from throwing; a failed removal goes
    // unreported.
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

  // Without an error_code this throws std::filesystem_error on failure.
  void mkdirs(const std::string& dir) const { std::filesystem::create_directories(dir); }

  void write(const std::string& file, const std::string& data, unsigned mode) const {
    {
      std::ofstream f(file, std::ios::binary | std::ios::trunc);
      f << data;
    }
    ::chmod(file.c_str(), mode);
  }

  static std::string read(const std::string& file) {
    std::ifstream f(file, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

 private:
  std::string path_;
};

}  // namespace crv::svc::test
