// ufw and nftables, and the choice between the firewalls.

#include "bridge/shell/firewall_rule.h"

#include <fcntl.h>
#include <nftables/libnftables.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>

extern char** environ;

namespace {

constexpr std::size_t kMaxProgramOutput = 256 * 1024;

struct ProgramRun {
  bool started = false;
  bool timedOut = false;
  int status = 0;  // as waitpid gives it
  std::string output;

  // A run marked timedOut fails even if the child managed to exit with 0 just before it was
  // killed.
  bool Succeeded() const { return started && !timedOut && WIFEXITED(status) && WEXITSTATUS(status) == 0; }
  std::string Outcome() const {
    if (!started) return "could not be started";
    if (timedOut) return "did not finish in time and was stopped";
    if (WIFEXITED(status)) return "ended with status " + std::to_string(WEXITSTATUS(status));
    return "ended by signal " + std::to_string(WTERMSIG(status));
  }
};

// A deadline that has passed gives 0, so poll returns at once; a negative value would make it wait
// without limit. The upper bound keeps the result within int.
int MillisecondsLeft(FirewallDeadline deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, 60'000));
}

// Runs a program (looked up on PATH, no shell) and collects its standard output; a program
// still running at the deadline is killed.
ProgramRun RunProgram(std::vector<std::string> arguments, FirewallDeadline deadline) {
  ProgramRun run;
  int pipeEnds[2];
  // O_CLOEXEC closes both ends in the child at exec. The copy that dup2 puts on standard output
  // does not carry the flag, so that one stays open.
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  // argv points into the strings of arguments, which is taken by value so that they are writable
  // and outlive the spawn.
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t child = -1;
  run.started = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ) == 0;
  // The parent's write end is closed right after the spawn: while it stays open, read cannot
  // report the end of the output.
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeEnds[1]);
  if (!run.started) {
    ::close(pipeEnds[0]);
    return run;
  }
  std::array<char, 4096> buffer;
  for (;;) {
    pollfd ready{pipeEnds[0], POLLIN, 0};
    const int polled = ::poll(&ready, 1, MillisecondsLeft(deadline));
    if (polled < 0 && errno == EINTR) continue;
    // 0 means the time ran out; a poll error other than EINTR is handled the same way, so the
    // child is killed below.
    if (polled <= 0) {
      run.timedOut = true;
      break;
    }
    const ssize_t got = ::read(pipeEnds[0], buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // end of output: the program has ended or closed it
    // Beyond the limit the output is still read but dropped, so the program does not block on a
    // full pipe. The size is tested before the append, so the text can pass the limit by less than
    // one buffer.
    if (run.output.size() < kMaxProgramOutput) run.output.append(buffer.data(), static_cast<std::size_t>(got));
  }
  ::close(pipeEnds[0]);
  // A program that closed its output may still run: it too gets until the deadline.
  if (!run.timedOut) {
    // waitpid has no time limit, but a process descriptor becomes readable when the child ends, so
    // poll can do the waiting.
    const int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    if (pidFd < 0) {
      // No process descriptor to wait on with a limit: the program has closed its output, so
      // it is ending.
      while (::waitpid(child, &run.status, 0) < 0 && errno == EINTR) {
      }
      return run;
    }
    pollfd ended{pidFd, POLLIN, 0};
    while (::poll(&ended, 1, MillisecondsLeft(deadline)) < 0 && errno == EINTR) {
    }
    ::close(pidFd);
    // This call decides, not the result of poll: either the child has ended and is reaped here, or
    // it is still running and counts as timed out.
    if (::waitpid(child, &run.status, WNOHANG) == child) return run;
    run.timedOut = true;
  }
  ::kill(child, SIGKILL);
  // SIGKILL cannot be caught, so the wait is short; it also reaps the child, which would otherwise
  // stay as a zombie.
  while (::waitpid(child, &run.status, 0) < 0 && errno == EINTR) {
  }
  return run;
}

// Frees the context on every return path of EnsureNftablesRule. Do not copy it: both copies would
// free the same context.
struct NftContext {
  nft_ctx* ctx = nft_ctx_new(NFT_CTX_DEFAULT);
  ~NftContext() {
    if (ctx != nullptr) nft_ctx_free(ctx);
  }
};

// Trailing line ends are cut because the text becomes the end of a one-line failure in the report.
std::string ErrorBuffer(nft_ctx* ctx) {
  const char* text = nft_ctx_get_error_buffer(ctx);
  std::string error = text != nullptr ? text : "";
  while (!error.empty() && (error.back() == '\n' || error.back() == ' ')) error.pop_back();
  return error.empty() ? "refused" : error;
}

}  // namespace

const char* FirewallName(FirewallKind kind) {
  switch (kind) {
    case FirewallKind::kFirewalld:
      return "firewalld";
    case FirewallKind::kUfw:
      return "ufw";
    case FirewallKind::kNftables:
      return "nftables";
    case FirewallKind::kNone:
      break;
  }
  return "none";
}

// The result says whether ufw decides here, not whether the rule was set. A failed change still
// returns true with a line in failures, which keeps EnsureFirewallRule from going on to nftables.
bool EnsureUfwRule(int port, FirewallReport& report, FirewallDeadline deadline) {
  const ProgramRun status = RunProgram({"ufw", "status"}, deadline);
  if (status.timedOut) {
    report.timedOut = true;
    report.failures.push_back("ufw: 'ufw status' " + status.Outcome());
    return true;  // ufw is there and may decide; nothing else is to be tried
  }
  // This also covers a machine without ufw, where the program could not be started.
  if (!status.Succeeded()) return false;
  const UfwStatus parsed = ParseUfwStatus(status.output);
  if (!parsed.active) return false;
  const std::string wanted = std::to_string(port) + "/tcp";
  bool present = false;
  // With rules for 24000/tcp and 24001/tcp and port 24001, one delete runs and no allow.
  for (const std::string& rulePort : parsed.rulePorts) {
    if (rulePort == wanted) {
      present = true;
      continue;
    }
    const ProgramRun removed = RunProgram({"ufw", "delete", "allow", rulePort}, deadline);
    // The flag is only ever raised, so a later run that ends in time does not hide an earlier
    // timeout.
    report.timedOut = report.timedOut || removed.timedOut;
    if (removed.Succeeded()) {
      report.changes.push_back("ufw: deleted rule allow " + rulePort + " (" + kFirewallRuleName + ")");
    } else {
      report.failures.push_back("ufw: 'ufw delete allow " + rulePort + "' " + removed.Outcome());
    }
  }
  if (!present) {
    const ProgramRun added = RunProgram({"ufw", "allow", wanted, "comment", kFirewallRuleName}, deadline);
    report.timedOut = report.timedOut || added.timedOut;
    if (added.Succeeded()) {
      report.changes.push_back("ufw: added rule allow " + wanted + " (comment " + kFirewallRuleName + ")");
    } else {
      report.failures.push_back("ufw: 'ufw allow " + wanted + " comment " + kFirewallRuleName + "' " +
                                added.Outcome());
    }
  }
  return true;
}

// False only when the library cannot be set up; a refused listing or batch returns true with a
// failure in the report.
bool EnsureNftablesRule(int port, FirewallReport& report) {
  NftContext nft;
  if (nft.ctx == nullptr) return false;
  // PlanNftablesRule needs the listing as JSON, with the handles by which rules are deleted.
  nft_ctx_output_set_flags(nft.ctx, NFT_CTX_OUTPUT_JSON | NFT_CTX_OUTPUT_HANDLE);
  if (nft_ctx_buffer_output(nft.ctx) != 0 || nft_ctx_buffer_error(nft.ctx) != 0) return false;
  if (nft_run_cmd_from_buffer(nft.ctx, "list ruleset") != 0) {
    report.failures.push_back("nftables: cannot list the ruleset: " + ErrorBuffer(nft.ctx));
    return true;
  }
  // The text belongs to the context and lasts only until the next command; the plan holds its own
  // strings by then.
  const char* ruleset = nft_ctx_get_output_buffer(nft.ctx);
  const NftablesPlan plan = PlanNftablesRule(ruleset != nullptr ? ruleset : "", port);
  if (plan.Empty()) return true;
  // With JSON output set, the library reads a JSON batch and applies it as one transaction.
  if (nft_run_cmd_from_buffer(nft.ctx, plan.batch.c_str()) != 0) {
    report.failures.push_back("nftables: the rule for TCP " + std::to_string(port) +
                              " was refused: " + ErrorBuffer(nft.ctx));
    return true;
  }
  // The planned lines become changes only once the batch is accepted; a refused transaction has
  // changed nothing.
  report.changes.insert(report.changes.end(), plan.changes.begin(), plan.changes.end());
  return true;
}

// Asks the firewalls in a fixed order and stops at the first that returns true, so at most one is
// recorded as deciding. With kOff, or a port outside 1 to 65535, none is asked and the report
// stays empty with kNone.
FirewallReport EnsureFirewallRule(int port, FirewallMode mode, FirewallDeadline deadline) {
  FirewallReport report;
  if (mode == FirewallMode::kOff || port <= 0 || port > 65535) return report;
  if (EnsureFirewalldRule(port, report, deadline)) {
    report.kind = FirewallKind::kFirewalld;
  } else if (EnsureUfwRule(port, report, deadline)) {
    report.kind = FirewallKind::kUfw;
  } else if (mode == FirewallMode::kNftables && EnsureNftablesRule(port, report)) {
    report.kind = FirewallKind::kNftables;
  }
  // Catches an overrun that the chosen way did not mark itself; EnsureNftablesRule is not given
  // the deadline at all.
  if (std::chrono::steady_clock::now() > deadline) report.timedOut = true;
  return report;
}
