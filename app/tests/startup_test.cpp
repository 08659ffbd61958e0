/*
 * Tests the start-up helpers and the built program. It checks the configuration thread's stack and
 * result, the failure texts, and the exit code 101 that fail_startup gives. Two runs of the real
 * binary without a display check the exit code, one of them under a one-byte file-size limit.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <stdexcept>

#include "startup.hpp"
#include "tconfig/program_config.hpp"

using namespace tessary;

TEST(Startup, ConfigurationIsBuiltOnItsOwnThreadWithAn8MiBStack) {
  auto result = run_on_thread<std::size_t>([] {
    pthread_attr_t attr;
    // Reads the running thread's own attributes. The test asks for at least the requested size,
    // because the system may round the stack up.
    pthread_getattr_np(pthread_self(), &attr);
    std::size_t size = 0;
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
    return size;
  });
  ASSERT_TRUE(result);
  EXPECT_GE(*result, kConfigStackBytes);

  auto config = run_on_thread<tconfig::CompiledConfig>(tconfig::build_compiled_config);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->product_name, "Tessary");
}

TEST(Startup, FailureTexts) {
  // An exception from the build function becomes config_failure with the exception's what() text.
  auto thrown = run_on_thread<int>([]() -> int { throw std::runtime_error("bad constant"); });
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error(), "the generated configuration failed during its creation: bad constant");

  // A stack no system can give: the thread is not created.
  auto huge = run_on_thread<int>([] { return 1; }, std::size_t(1) << 60);
  // Either setting the stack size or pthread_create fails, and both give the create-failure text.
  ASSERT_FALSE(huge);
  EXPECT_TRUE(huge.error().starts_with("unable to create thread with 8MiB stack: ")) << huge.error();

  EXPECT_TRUE(thread_join_failure(3).starts_with("failed to join on thread: "));
  EXPECT_EQ(app_build_failure("cannot open display"), "error while running Tessary: cannot open display");
}

TEST(StartupDeathTest, FailureEndsWithExitCode101) {
  EXPECT_EXIT(fail_startup(app_build_failure("boom")), testing::ExitedWithCode(101),
              "error while running Tessary: boom");
}

// The real program without a display: the application cannot be built.
TEST(Startup, ProgramWithoutDisplayExits101) {
  // With both display variables unset, the shell cannot build the application; 2>&1 sends the
  // report into the pipe as well.
  std::string cmd = std::string("env -u DISPLAY -u WAYLAND_DISPLAY ") + TESSARY_BINARY + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  std::array<char, 256> buf{};
  while (std::fgets(buf.data(), buf.size(), p)) out += buf.data();
  int status = pclose(p);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 101);
  EXPECT_NE(out.find("error while running Tessary: "), std::string::npos) << out;
}

// A file-size limit ends no write with a signal: the program's report on
// standard error, a file under a one-byte limit here, is cut, and the
// program still ends with its own exit code.
TEST(Startup, AFileSizeLimitIsNoSignal) {
  char dir[] = "/tmp/tessary-startup-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string err = std::string(dir) + "/stderr";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // The child uses 126 for a setup failure and 127 for a failed exec, so neither can be mistaken
    // for the program's 101.
    if (fd < 0 || dup2(fd, 1) < 0 || dup2(fd, 2) < 0) _exit(126);
    struct rlimit limit;
    getrlimit(RLIMIT_FSIZE, &limit);
    // Only the soft limit is lowered. The report written to the redirected standard error then
    // exceeds it, and without SIGXFSZ ignored the process would end by that signal.
    limit.rlim_cur = 1;
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(126);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    execl(TESSARY_BINARY, TESSARY_BINARY, static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  struct stat st {};
  // The size is read before the file is removed.
  stat(err.c_str(), &st);
  unlink(err.c_str());
  rmdir(dir);
  EXPECT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 101);
  // At most the one allowed byte of the report reached the file.
  EXPECT_LE(st.st_size, 1);
}
