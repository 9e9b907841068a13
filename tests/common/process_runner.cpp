/*
 * Runs child processes for tests and inspects live ones through /proc. run_process builds argv and
 * an edited copy of this process's environment, then starts the program with posix_spawn. The
 * child's stdout and stderr go into two anonymous temporary files, which are read back once the
 * child has been waited for. find_process scans /proc command lines, and signal_disposition reads
 * a process's signal masks from its status file.
 */
#include "common/process_runner.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

// This process's environment, read to build each child's environment.
extern char** environ;

namespace arvex::test_support {

namespace {

using File = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;

std::string read_all(std::FILE* file) {
  // The child writes through a duplicate of the same open file, so the shared offset sits at the
  // end and reading must start over from the beginning.
  std::rewind(file);
  std::string text;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  return text;
}

// A variable's name is the text before its first '='. Any variable named in `changes` is dropped,
// and only changes that carry a value are appended. For example, {"RUST_LOG": nothing} removes
// RUST_LOG from the child's environment.
std::vector<std::string> child_environment(const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> out;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    if (!changes.contains(text.substr(0, text.find('=')))) out.push_back(text);
  }
  for (const auto& [name, value] : changes) {
    if (value) out.push_back(name + "=" + *value);
  }
  return out;
}

}  // namespace

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args,
                          const std::map<std::string, std::optional<std::string>>& environment) {
  File out(std::tmpfile(), &std::fclose);
  File err(std::tmpfile(), &std::fclose);
  // When either temporary file cannot be created, the result is exit status -1 with both streams
  // empty.
  if (!out || !err) return {};

  std::vector<std::string> argv_storage{program};
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into argv_storage and envp into env_storage, so both vectors must live until
  // posix_spawn returns.
  for (std::string& arg : argv_storage) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_storage = child_environment(environment);
  std::vector<char*> envp;
  for (std::string& entry : env_storage) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fileno(out.get()), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fileno(err.get()), STDERR_FILENO);
  pid_t pid = 0;
  // posix_spawn does no PATH search, so `program` must be a path to the executable.
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn reports failure through its return value, not through errno.
  if (spawned != 0) return {-1, "", std::string("cannot start: ") + std::strerror(spawned)};

  int status = 0;
  // A child killed by a signal yields -1, but whatever it wrote to either stream is still
  // returned.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return {-1, read_all(out.get()), read_all(err.get())};
  return {WEXITSTATUS(status), read_all(out.get()), read_all(err.get())};
}

int find_process(const std::string& program, const std::string& argument) {
  namespace fs = std::filesystem;
  std::error_code error;
  // If /proc cannot be listed, the error_code form gives an empty iteration and the function
  // returns -1.
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    // Only directories named entirely by digits belong to processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream file(entry.path() / "cmdline", std::ios::binary);
    std::string cmdline((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Arguments are NUL-separated, so replacing the NULs with spaces lets `argument` be found with
    // a plain substring search. `rfind(program, 0)` is a prefix test.
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    if (cmdline.rfind(program, 0) == 0 && cmdline.find(argument) != std::string::npos) return std::stoi(name);
  }
  return -1;
}

SignalDisposition signal_disposition(int pid, int signal) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  const auto has_bit = [signal](const std::string& hex) {
    // Bit 0 of the mask is signal 1, so SIGTERM (15) is bit 14.
    return ((std::stoull(hex, nullptr, 16) >> (signal - 1)) & 1U) != 0;
  };
  SignalDisposition disposition = SignalDisposition::Default;
  // If the process is gone, the stream fails and Default is returned. If both masks have the bit
  // set, the later matching line wins.
  for (std::string line; std::getline(status, line);) {
    std::istringstream fields(line);
    std::string key, mask;
    fields >> key >> mask;
    if (key == "SigIgn:" && has_bit(mask)) disposition = SignalDisposition::Ignored;
    if (key == "SigCgt:" && has_bit(mask)) disposition = SignalDisposition::Caught;
  }
  return disposition;
}

}  // namespace arvex::test_support
