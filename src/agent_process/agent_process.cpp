#include "agent_process/agent_process.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <functional>
#include <iostream>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/command_line.h"
#include "common/secret_string.h"
#include "common/thread_name.h"
#include "common/utf8.h"

extern char** environ;

namespace corvala {
namespace {

namespace fs = std::filesystem;

struct ErrorPattern {
  std::string_view first;
  std::string_view second;
  std::string_view text;
};

constexpr std::array<ErrorPattern, 3> ERROR_PATTERNS = {{
    {"MODULE_NOT_FOUND", "Cannot find module",
     "隧道组件不完整：请重新安装完整 Windows 安装包（缺少 agent 依赖）"},
    {"ERR_DLOPEN_FAILED", "not a valid Win32",
     "隧道原生模块无法加载：请使用 Windows x64 完整安装包并检查系统运行库"},
    {"EACCES", "EPERM", "隧道组件或设备身份目录不可访问，请检查当前用户权限和安全软件"},
}};

constexpr std::array<std::string_view, 4> REMOVED_VARIABLES = {"NODE_OPTIONS", "NODE_PATH", "DEVICE_CODE",
                                                               "DEVICE_ID"};

bool regular_file_at(const fs::path& path) {
  std::error_code error;
  return fs::is_regular_file(path, error);  // follows links
}

bool accepted_device_code(std::string_view code) {
  if (code.empty() || code.size() > 8) return false;
  for (const char c : code) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Reads `fd` line by line until its end or a read error, then closes it. A line
// ends at LF, which goes with one CR right before it; a last line without LF
// counts.
void read_lines(int fd, const std::function<void(std::string_view)>& on_line) {
  std::array<char, AGENT_READ_BUFFER> buffer{};
  std::string line;
  bool overlong = false;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      const auto feed = chunk.find('\n');
      const auto piece = chunk.substr(0, feed);
      if (!overlong) {
        const auto room = AGENT_LINE_LIMIT - line.size();
        line.append(piece.substr(0, room));
        overlong = piece.size() > room;
      }
      if (feed == std::string_view::npos) break;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      on_line(line);
      line.clear();
      overlong = false;
      chunk.remove_prefix(feed + 1);
    }
  }
  if (!line.empty()) {
    if (line.back() == '\r') line.pop_back();
    on_line(line);
  }
  ::close(fd);
}

void read_agent_status(int fd, std::shared_ptr<AgentStatus> status) {
  try {
    read_lines(fd, [&](std::string_view line) { apply_agent_status_line(*status, decode_utf8_lossy(line)); });
  } catch (...) {
    // Out of memory while decoding: the agent counts as gone.
  }
  std::lock_guard lock(status->mutex);
  status->online = false;
  status->device.reset();
  if (!status->error) status->error = std::string(AGENT_EXITED);
}

void read_agent_errors(int fd, std::shared_ptr<AgentStatus> status) {
  try {
    read_lines(fd, [&](std::string_view line) { apply_agent_error_line(*status, decode_utf8_lossy(line)); });
  } catch (...) {
  }
}

// `name` beside the program, then in each folder of PATH; the name itself
// (which then fails to start) when none is found.
fs::path search_program(const fs::path& name, const AgentContext& context) {
  std::vector<fs::path> folders;
  if (context.executable_folder) folders.push_back(*context.executable_folder);
  if (auto path = context.variable("PATH")) {
    std::string_view rest = *path;
    while (true) {
      const auto colon = rest.find(':');
      const auto entry = rest.substr(0, colon);
      if (!entry.empty()) folders.emplace_back(entry);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const auto& folder : folders) {
    const auto candidate = folder / name;
    if (regular_file_at(candidate) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return name;
}

// A relative path from the host's working folder, so that it means the same
// wherever the agent runs; none when that folder is not known.
std::optional<fs::path> from_working_folder(const fs::path& path, const AgentContext& context) {
  if (path.is_absolute()) return path;
  if (!context.working_folder) return std::nullopt;
  return *context.working_folder / path;
}

std::string_view start_failure_text(ChildStep step) {
  switch (step) {
    case ChildStep::container:
      return AGENT_CONTAINER_FAILED;
    case ChildStep::process_group:
    case ChildStep::death_signal:
      return AGENT_BINDING_FAILED;
    default:
      return AGENT_START_FAILED;
  }
}

}  // namespace

std::optional<std::string> AgentContext::variable(std::string_view name) const {
  for (const auto& entry : environment) {
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      return entry.substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

AgentContext current_agent_context() {
  AgentContext context;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    context.environment.emplace_back(*entry);
  }
  if (auto executable = own_executable_path()) context.executable_folder = executable->parent_path();
  std::error_code error;
  if (auto folder = fs::current_path(error); !error) context.working_folder = std::move(folder);
  return context;
}

std::optional<fs::path> locate_agent_script(const AgentContext& context) {
  if (auto named = context.variable("CORVALA_AGENT_PATH")) {
    if (auto path = from_working_folder(*named, context); path && regular_file_at(*path)) return path;
  }
  // Only the program's own folder: a folder above it, or the working folder,
  // may be writable by others, and the agent is handed the access password.
  if (!context.executable_folder) return std::nullopt;
  for (const char* relative : {"datachannel/host-agent/agent.js", "host-agent/agent.js"}) {
    const auto candidate = *context.executable_folder / relative;
    if (regular_file_at(candidate)) return candidate;
  }
  return std::nullopt;
}

std::expected<fs::path, std::string> require_agent_script(std::optional<fs::path> script) {
  if (!script) return std::unexpected(std::string(AGENT_NOT_FOUND));
  return *script;
}

fs::path agent_runtime(const fs::path& script, const AgentContext& context) {
  fs::path runtime;
  if (auto node = context.variable("CORVALA_NODE")) {
    runtime = *node;
    if (runtime.native().find('/') != std::string::npos) {
      return from_working_folder(runtime, context).value_or(runtime);
    }
  } else if (const auto bundled = script.parent_path().parent_path() / "runtime" / "node";
             script.parent_path().has_parent_path() && regular_file_at(bundled)) {
    runtime = bundled;
  } else {
    runtime = "node";
  }
  if (!runtime.empty() && runtime.native().find('/') == std::string::npos) {
    return search_program(runtime, context);
  }
  return runtime;
}

std::vector<std::string> agent_environment(const AgentContext& context, std::string_view password,
                                           std::uint16_t port) {
  std::string signal_url(DEFAULT_SIGNAL_URL);
  if (auto value = context.variable("CORVALA_SIGNAL_URL"); value && is_valid_utf8(*value)) signal_url = *value;
  const std::array<std::pair<std::string_view, std::string_view>, 5> added = {{
      {"CORVALA_GUI", "1"},
      {"ACCESS_PASSWORD", password},
      {"LOCAL_PORT", {}},  // filled in below
      {"LOCAL_HOST", "127.0.0.1"},
      {"RELAY_URL", signal_url},
  }};
  const std::string port_text = std::to_string(port);
  auto named = [](const std::string& entry, std::string_view name) {
    return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
  };
  // Each entry is built in place at its final size, and the vector never
  // grows: no buffer holding the password is given back on the way.
  std::vector<std::string> environment;
  environment.reserve(context.environment.size() + added.size());
  for (const auto& entry : context.environment) {
    bool dropped = false;
    for (const auto name : REMOVED_VARIABLES) dropped = dropped || named(entry, name);
    for (const auto& [name, value] : added) dropped = dropped || named(entry, name);
    if (!dropped) environment.push_back(entry);
  }
  for (const auto& [name, given] : added) {
    const std::string_view value = name == "LOCAL_PORT" ? std::string_view(port_text) : given;
    auto& entry = environment.emplace_back();
    entry.reserve(name.size() + 1 + value.size());
    entry.append(name).append("=").append(value);
  }
  return environment;
}

std::expected<AgentProcess, std::string> start_agent(const std::expected<fs::path, std::string>& script,
                                                     std::string_view password, std::uint16_t port,
                                                     const AgentContext& context) {
  if (!script) return std::unexpected(script.error());
  auto status = std::make_shared<AgentStatus>();
  const auto script_path = from_working_folder(*script, context);
  const auto runtime = agent_runtime(script_path.value_or(*script), context);
  // A runtime left bare was found nowhere, and a relative script has no
  // folder to run in: neither is started from wherever the agent would be.
  if (!script_path || !runtime.is_absolute()) return std::unexpected(std::string(AGENT_START_FAILED));
  fs::path to_run = *script_path;
  if (script_path->filename() == "agent.js" && regular_file_at(script_path->parent_path() / "launch.js")) {
    to_run = script_path->parent_path() / "launch.js";
  }
  ChildSpec spec{runtime, {to_run.string()}, script_path->parent_path(), agent_environment(context, password, port),
                 context.fail_start_at};
  // The environment holds the password: wiped on every way out of here.
  struct Wipe {
    std::vector<std::string>& entries;
    ~Wipe() {
      for (auto& entry : entries) wipe_string(entry);
    }
  } wipe{spec.environment};
  auto child = spawn_child(spec);
  if (!child) return std::unexpected(std::string(start_failure_text(child.error().step)));

  try {
    std::thread([fd = child->take_stderr(), status] {
      set_current_thread_name("agent-stderr");
      read_agent_errors(fd, status);
    }).detach();
  } catch (const std::exception&) {
    return std::unexpected(std::string(AGENT_READER_FAILED));  // the child is killed as it goes
  }
  try {
    std::thread([fd = child->take_stdout(), status] {
      set_current_thread_name("agent-stdout");
      read_agent_status(fd, status);
    }).detach();
  } catch (const std::exception&) {
    return std::unexpected(std::string(AGENT_READER_FAILED));
  }
  return AgentProcess{std::move(*child), std::move(status)};
}

void stop_agent(std::optional<AgentProcess>& slot) {
  if (!slot) return;
  slot->child.kill_and_wait();
  slot.reset();
}

void apply_agent_status_line(AgentStatus& status, std::string_view line) {
  if (line.size() < AGENT_STATUS_PREFIX.size() || !line.starts_with(AGENT_STATUS_PREFIX)) return;
  auto json = nlohmann::json::parse(line.substr(AGENT_STATUS_PREFIX.size()), nullptr, false);
  if (json.is_discarded()) return;
  const auto text_member = [&](const char* name) -> std::optional<std::string> {
    if (!json.is_object()) return std::nullopt;
    auto found = json.find(name);
    if (found == json.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
  };
  const bool online = json.is_object() && json.value("online", nlohmann::json()) == true;
  const auto device = text_member("device");
  const auto message = text_member("message");
  const auto error = text_member("error");

  std::lock_guard lock(status.mutex);
  status.online = online;
  status.device = online && device && accepted_device_code(*device) ? device : std::nullopt;
  if (message) status.message = truncate_chars(*message, AGENT_TEXT_LIMIT);
  if (error) {
    status.error = truncate_chars(*error, AGENT_TEXT_LIMIT);
  } else if (online) {
    status.error.reset();
  }
}

void apply_agent_error_line(AgentStatus& status, std::string_view line) {
  for (const auto& pattern : ERROR_PATTERNS) {
    if (line.find(pattern.first) != std::string_view::npos || line.find(pattern.second) != std::string_view::npos) {
      std::lock_guard lock(status.mutex);
      status.error = std::string(pattern.text);
      return;
    }
  }
}

std::string truncate_chars(std::string_view text, std::size_t limit) {
  return std::string(text.substr(0, utf8_prefix_length(text, limit)));
}

}  // namespace corvala
