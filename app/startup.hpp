// Start-up helpers of the window program: the configuration thread and the
// failure reports that end start-up with exit code 101.
#pragma once

#include <pthread.h>

#include <cstring>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tjson/result.hpp"

namespace tessary {

inline constexpr int kStartupFailureExit = 101;
inline constexpr std::size_t kConfigStackBytes = 8u * 1024 * 1024;

inline std::string thread_create_failure(int err) {
  return "unable to create thread with 8MiB stack: " + std::string(std::strerror(err));
}
inline std::string thread_join_failure(int err) {
  return "failed to join on thread: " + std::string(std::strerror(err));
}
inline std::string config_failure(std::string_view what) {
  return "the generated configuration failed during its creation: " + std::string(what);
}
inline std::string app_build_failure(std::string_view shell_text) {
  return "error while running Tessary: " + std::string(shell_text);
}

// Writes the report as one line on standard error and ends the process with
// exit code 101.
[[noreturn]] void fail_startup(std::string_view report);

// Runs `build` on a new thread with a stack of `stack_bytes` bytes and waits
// for it. The value, or fails with the report (thread not created, not joined,
// or `build` ended by an exception).
template <class T>
tjson::Result<T> run_on_thread(std::function<T()> build, std::size_t stack_bytes = kConfigStackBytes) {
  struct Job {
    std::function<T()> build;
    std::optional<T> value;
    std::string failure;
  } job{std::move(build), std::nullopt, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread{};
  if (rc == 0) {
    rc = pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
          auto* j = static_cast<Job*>(p);
          try {
            j->value.emplace(j->build());
          } catch (const std::exception& e) {
            j->failure = config_failure(e.what());
          } catch (...) {
            j->failure = config_failure("unknown failure");
          }
          return nullptr;
        },
        &job);
  }
  pthread_attr_destroy(&attr);
  if (rc != 0) return tjson::Error{thread_create_failure(rc)};
  rc = pthread_join(thread, nullptr);
  if (rc != 0) return tjson::Error{thread_join_failure(rc)};
  if (!job.value) return tjson::Error{job.failure.empty() ? config_failure("no configuration") : job.failure};
  return std::move(*job.value);
}

} // namespace tessary
