// Helpers shared by the unit and end-to-end tests.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace qeltest {

// Sets (or with a null value unsets) an environment variable for the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

// A fresh temporary directory, removed with its contents at scope exit.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes a file below the directory (creating parents) and returns its path.
  std::string write(const std::string& rel, const std::string& content) const;

 private:
  std::string path_;
};

// Result of running a command.
struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
  bool timed_out = false;  // killed after the time limit; status is then -1
};

// Default limit of run_command: far above any normal run, only there so that
// a hanging program ends the test instead of the whole suite.
inline constexpr int kRunTimeoutMs = 120000;

// Runs argv (no shell) with the given extra environment entries appended to
// the current environment, stdin from /dev/null, capturing both streams. The
// program runs in a process group of its own, killed as a whole when it has
// not finished within timeout_ms.
RunResult run_command(const std::vector<std::string>& argv,
                      const std::vector<std::string>& extra_env = {},
                      int timeout_ms = kRunTimeoutMs);

// What the process writes to standard error (descriptor 2) while fn runs.
std::string capture_stderr(const std::function<void()>& fn);

// Whole content of a file, or an empty text when it cannot be read.
std::string read_file(const std::string& path);

// Keeps the current environment array and every entry of it reachable for
// the rest of the process. Arrays and entries the code under test put there
// (its own allocations, meant to live as long as the process, since other
// threads may still read them) would otherwise look leaked once a test puts
// its saved environment back or unsets them.
void retain_environment_entries();

// Lets a test make an environment of its own the process environment (an
// array it owns, as the process's start-up environment is) and puts the
// process environment back when it goes. The C library may reallocate (and
// free) the array while the test's one is current, so the saved entries come
// back in a new array, which is left to the process.
class TestEnvironment {
 public:
  TestEnvironment();
  ~TestEnvironment();
  TestEnvironment(const TestEnvironment&) = delete;
  TestEnvironment& operator=(const TestEnvironment&) = delete;

  // Makes entries ("NAME=value") the process environment.
  void use(const std::vector<std::string>& entries);
  // The value of name in the current environment, or "<unset>".
  static std::string get(const char* name);

 private:
  std::vector<char*> saved_;
  std::vector<std::string> texts_;
  std::vector<char*> array_;
};

}  // namespace qeltest
