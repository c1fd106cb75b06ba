#pragma once

// The relay agent: an external script, run beside a share, that tunnels to the
// host's local port and reports a device code. The host finds it, starts it
// with a controlled environment, reads its status lines and known failures,
// and kills it with the share.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/child_process.h"

namespace corvala {

inline constexpr std::string_view AGENT_STATUS_PREFIX = "CORVALA_STATUS ";
inline constexpr std::size_t AGENT_TEXT_LIMIT = 240;
inline constexpr std::size_t AGENT_READ_BUFFER = 8192;
// A line longer than this keeps its first bytes; the rest up to its line feed
// is dropped, so that an agent cannot make the host hold unbounded text.
inline constexpr std::size_t AGENT_LINE_LIMIT = 65'536;

inline constexpr std::string_view AGENT_INITIAL_MESSAGE = "正在申请唯一设备码…";
inline constexpr std::string_view AGENT_EXITED = "隧道 agent 已退出";
inline constexpr std::string_view AGENT_NOT_FOUND = "未找到隧道 agent，请设置 CORVALA_AGENT_PATH";
inline constexpr std::string_view AGENT_START_FAILED =
    "无法启动隧道 agent：请重新安装含 Node 运行时的完整 Windows 安装包；开发环境可设置 CORVALA_NODE";
inline constexpr std::string_view AGENT_CONTAINER_FAILED = "无法创建 agent 进程生命周期容器";
inline constexpr std::string_view AGENT_BINDING_FAILED = "无法绑定 agent 生命周期；已停止子进程以防密码状态失同步";
inline constexpr std::string_view AGENT_READER_FAILED = "无法读取隧道 agent 输出；已停止子进程";
inline constexpr std::string_view DEFAULT_SIGNAL_URL = "wss://relay.corvala.invalid/p2p/signal";

// Shared by the agent's two reader threads (writers) and the sharing service.
struct AgentStatus {
  std::mutex mutex;
  std::string message{AGENT_INITIAL_MESSAGE};
  std::optional<std::string> device;
  std::optional<std::string> error;
  bool online = false;
};

// What the agent search and start read of the host: its environment
// ("NAME=value" entries), the folder of its executable and its working folder
// (relative paths in the environment are taken from there).
struct AgentContext {
  std::vector<std::string> environment;
  std::optional<std::filesystem::path> executable_folder;
  std::optional<std::filesystem::path> working_folder;
  // Test seam: the agent's start fails at this step.
  ChildStep fail_start_at = ChildStep::none;

  std::optional<std::string> variable(std::string_view name) const;
};

// The running process's environment, executable folder and working folder.
AgentContext current_agent_context();

struct AgentProcess {
  ChildProcess child;
  std::shared_ptr<AgentStatus> status;
};

// CORVALA_AGENT_PATH when it names a regular file (a relative one taken from
// the working folder); else, in the executable's folder only,
// "datachannel/host-agent/agent.js" then "host-agent/agent.js".
std::optional<std::filesystem::path> locate_agent_script(const AgentContext& context);

std::expected<std::filesystem::path, std::string> require_agent_script(
    std::optional<std::filesystem::path> script);

// Starts the agent for a share with this password and port. The agent and
// everything it starts end at stop_agent and when the host ends.
std::expected<AgentProcess, std::string> start_agent(
    const std::expected<std::filesystem::path, std::string>& script, std::string_view password,
    std::uint16_t port, const AgentContext& context);

// Kills the agent and every process it started, detached ones included, and
// waits for them; the slot becomes empty.
void stop_agent(std::optional<AgentProcess>& slot);

// The runtime that runs the script: CORVALA_NODE (a relative path taken from
// the working folder), else <script folder's parent>/runtime/node, else
// "node"; a bare name is looked for beside the program, then on PATH, and
// stays bare (and is not started) when it is found nowhere.
std::filesystem::path agent_runtime(const std::filesystem::path& script, const AgentContext& context);

// The environment the agent gets: the host's with the changes it relies on.
// It holds the password: the caller wipes its entries.
std::vector<std::string> agent_environment(const AgentContext& context, std::string_view password,
                                           std::uint16_t port);

// One line of the agent's standard output / standard error applied to the status.
void apply_agent_status_line(AgentStatus& status, std::string_view line);
void apply_agent_error_line(AgentStatus& status, std::string_view line);

// The first `limit` Unicode characters of `text` (valid UTF-8).
std::string truncate_chars(std::string_view text, std::size_t limit);

}  // namespace corvala
