// The three firewalls and the choice between them.

#include "bridge/shell/firewall_rule.h"

#include <fcntl.h>
#include <nftables/libnftables.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <optional>

extern char** environ;

namespace {

constexpr std::size_t kMaxProgramOutput = 256 * 1024;

// Runs a program (looked up on PATH, no shell) and returns its standard output, or nothing
// when it cannot be run or does not exit with 0.
std::optional<std::string> RunProgram(std::vector<std::string> arguments) {
  int pipeEnds[2];
  if (::pipe2(pipeEnds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t child = -1;
  const int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeEnds[1]);
  std::string output;
  if (spawned == 0) {
    std::array<char, 4096> buffer;
    ssize_t got = 0;
    while ((got = ::read(pipeEnds[0], buffer.data(), buffer.size())) > 0 || (got < 0 && errno == EINTR)) {
      if (got > 0 && output.size() < kMaxProgramOutput) output.append(buffer.data(), static_cast<size_t>(got));
    }
  }
  ::close(pipeEnds[0]);
  if (spawned != 0) return std::nullopt;
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return output;
}

struct NftContext {
  nft_ctx* ctx = nft_ctx_new(NFT_CTX_DEFAULT);
  ~NftContext() {
    if (ctx != nullptr) nft_ctx_free(ctx);
  }
};

}  // namespace

bool EnsureUfwRule(int port) {
  const auto statusText = RunProgram({"ufw", "status"});
  if (!statusText) return false;
  const UfwStatus status = ParseUfwStatus(*statusText);
  if (!status.active) return false;
  const std::string wanted = std::to_string(port) + "/tcp";
  bool present = false;
  for (const std::string& rulePort : status.rulePorts) {
    if (rulePort == wanted) {
      present = true;
      continue;
    }
    RunProgram({"ufw", "delete", "allow", rulePort});
  }
  if (!present) RunProgram({"ufw", "allow", wanted, "comment", kFirewallRuleName});
  return true;
}

bool EnsureNftablesRule(int port) {
  NftContext nft;
  if (nft.ctx == nullptr) return false;
  nft_ctx_output_set_flags(nft.ctx, NFT_CTX_OUTPUT_JSON | NFT_CTX_OUTPUT_HANDLE);
  if (nft_ctx_buffer_output(nft.ctx) != 0 || nft_ctx_buffer_error(nft.ctx) != 0) return false;
  if (nft_run_cmd_from_buffer(nft.ctx, "list ruleset") != 0) return false;  // e.g. not permitted
  const char* ruleset = nft_ctx_get_output_buffer(nft.ctx);
  const std::string plan = PlanNftablesRule(ruleset != nullptr ? ruleset : "", port);
  if (plan.empty()) return true;
  // With JSON output set, the library reads a JSON batch and applies it as one transaction.
  return nft_run_cmd_from_buffer(nft.ctx, plan.c_str()) == 0;
}

FirewallKind EnsureFirewallRule(int port) {
  if (port <= 0 || port > 65535) return FirewallKind::kNone;
  if (EnsureFirewalldRule(port)) return FirewallKind::kFirewalld;
  if (EnsureUfwRule(port)) return FirewallKind::kUfw;
  if (EnsureNftablesRule(port)) return FirewallKind::kNftables;
  return FirewallKind::kNone;
}
