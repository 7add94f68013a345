// A process of the program may hold a secret, so no other process of its
// user may read its memory: not the agent that started it (the parent of
// `bramblekey mcp`), not anything else the agent runs. Tests run as root, who
// may read anything; the program is run here as an unprivileged user, and
// that user's own process tries.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "support/support.hpp"

namespace bramblekey::e2e {
namespace {

namespace fs = std::filesystem;

// What a call gave: "ok" or the name of its error.
std::string outcome(bool ok) {
  if (ok) return "ok";
  const char* name = strerrorname_np(errno);
  return name ? name : std::to_string(errno);
}

void write_all(int fd, const std::string& s) {
  for (size_t done = 0; done < s.size();) {
    ssize_t n = ::write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Reads up to and including the first line end, within a minute.
std::string read_line(int fd) {
  std::string line;
  char c;
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, 60'000) > 0 && ::read(fd, &c, 1) == 1) {
    line += c;
    if (c == '\n') break;
  }
  return line;
}

// As the agent that started `bramblekey mcp`, once the server has answered:
// what became of each way into its memory, one "what=outcome" per line.
std::string probe_from_parent(const test::ExecImage& image, uid_t uid, gid_t gid) {
  if (getuid() == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
      return "dropping privileges: " + outcome(false) + "\n";
  }
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return "pipes failed\n";
  pid_t server = ::fork();
  if (server == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::execve(image.args[0], image.args.data(), image.envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  write_all(in[1], R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                   "\n");
  std::string report;
  if (read_line(out[0]).find("\"id\":1") == std::string::npos) {
    report = "the server did not answer\n";
  } else {
    const std::string proc = "/proc/" + std::to_string(server);
    bool attached = ::ptrace(PTRACE_ATTACH, server, nullptr, nullptr) == 0;
    report += "attach=" + outcome(attached) + "\n";
    if (attached) {
      int st = 0;
      ::waitpid(server, &st, __WALL);
      ::ptrace(PTRACE_DETACH, server, nullptr, nullptr);
    }
    int mem = ::open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
    report += "mem=" + outcome(mem >= 0) + "\n";
    if (mem >= 0) ::close(mem);
    char byte = 0;
    iovec local{&byte, 1}, remote{reinterpret_cast<void*>(&byte), 1};
    report +=
        "vm_read=" + outcome(::process_vm_readv(server, &local, 1, &remote, 1, 0) >= 0) + "\n";
    for (const char* entry : {"environ", "mem", "fd", "maps"}) {
      struct stat s {};
      bool seen = ::stat((proc + "/" + entry).c_str(), &s) == 0;
      report += std::string(entry) + " owner=" + (seen ? std::to_string(s.st_uid) : "?") + "\n";
    }
  }
  ::close(in[1]);
  ::close(out[0]);
  int st = 0;
  ::waitpid(server, &st, 0);
  return report;
}

TEST(PrivateMemory, NoOtherProcessOfThePersonCanReadAServersMemory) {
  uid_t uid = getuid();
  gid_t gid = getgid();
  if (uid == 0) {
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr) << "no unprivileged user to run the program as";
    uid = nobody->pw_uid;
    gid = nobody->pw_gid;
  }
  test::TempDir home;
  ASSERT_EQ(::chown(home.path().c_str(), uid, gid), 0);
  // The build tree may lie below a directory only its owner can enter: the
  // program runs from a copy the user can reach, as an installed one would.
  const fs::path program = home / "bin/bramblekey";
  fs::create_directories(program.parent_path());
  fs::copy_file(test::program(), program);
  ASSERT_EQ(::chown(program.parent_path().c_str(), uid, gid), 0);
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  test::ProcessOptions o;
  o.env = {{"BRAMBLEKEY_HOME", home.path().string()},
           {"BRAMBLEKEY_STASH", "insecure-file"},
           {"HOME", home.path().string()}};
  test::ExecImage image({program.string(), "mcp"}, o);

  int result[2];
  ASSERT_EQ(::pipe2(result, O_CLOEXEC), 0);
  pid_t agent = ::fork();
  ASSERT_GE(agent, 0);
  if (agent == 0) {
    ::close(result[0]);
    write_all(result[1], probe_from_parent(image, uid, gid));
    ::_exit(0);
  }
  ::close(result[1]);
  std::string report;
  char buf[512];
  for (ssize_t n; (n = ::read(result[0], buf, sizeof buf)) > 0;)
    report.append(buf, static_cast<size_t>(n));
  ::close(result[0]);
  int st = 0;
  ASSERT_EQ(::waitpid(agent, &st, 0), agent);

  // Its entries belong to root (even those of a process of the person's),
  // and every way in is refused.
  EXPECT_EQ(report,
            "attach=EPERM\n"
            "mem=EACCES\n"
            "vm_read=EPERM\n"
            "environ owner=0\n"
            "mem owner=0\n"
            "fd owner=0\n"
            "maps owner=0\n");
}

}  // namespace
}  // namespace bramblekey::e2e
