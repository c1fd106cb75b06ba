#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include <fcntl.h>

#include <atomic>
#include <cstdlib>

#include <gtest/gtest.h>

#include "agent_process/agent_process.h"
#include "common/freed_block_watch.h"
#include "tests/support/eventually.h"

namespace corvala {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using namespace std::chrono_literals;

// Gone, or dead and waiting for its new parent to reap it.
bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string content;
  std::getline(stat, content);
  return content.empty() || content.find(") Z") != std::string::npos;
}

struct Snapshot {
  std::string message;
  std::optional<std::string> device;
  std::optional<std::string> error;
  bool online;
};

Snapshot snapshot(AgentStatus& status) {
  std::lock_guard lock(status.mutex);
  return {status.message, status.device, status.error, status.online};
}

TEST(AgentStatusLine, StatusLinesUpdateTheStatus) {
  struct Case {
    std::string line;
    std::optional<std::string> device;
    bool online;
  };
  const Case devices[] = {
      {R"(CORVALA_STATUS {"online":true,"device":"12345678"})", "12345678", true},
      {R"(CORVALA_STATUS {"online":true,"device":"1"})", "1", true},
      {R"(CORVALA_STATUS {"online":true,"device":"123456789"})", std::nullopt, true},
      {R"(CORVALA_STATUS {"online":true,"device":""})", std::nullopt, true},
      {R"(CORVALA_STATUS {"online":true,"device":"1234a678"})", std::nullopt, true},
      {R"(CORVALA_STATUS {"online":true,"device":12345678})", std::nullopt, true},
      {R"(CORVALA_STATUS {"online":false,"device":"12345678"})", std::nullopt, false},
      {R"(CORVALA_STATUS {"online":"true","device":"12345678"})", std::nullopt, false},
  };
  for (const auto& c : devices) {
    AgentStatus status;
    status.device = "99";
    apply_agent_status_line(status, c.line);
    EXPECT_EQ(status.device, c.device) << c.line;
    EXPECT_EQ(status.online, c.online) << c.line;
  }

  AgentStatus status;
  apply_agent_status_line(status, R"(CORVALA_STATUS {"error":"relay refused","online":false})");
  apply_agent_status_line(status, R"(CORVALA_STATUS {"online":false,"message":"retrying"})");
  EXPECT_EQ(status.error, "relay refused");  // kept while not online
  EXPECT_EQ(status.message, "retrying");
  apply_agent_status_line(status, R"(CORVALA_STATUS {"online":true,"device":"42","message":"在线"})");
  EXPECT_EQ(status.error, std::nullopt);  // online clears it
  EXPECT_EQ(status.message, "在线");

  // Ignored: other prefixes, a leading blank, other letter case, no JSON.
  for (const char* ignored : {R"( CORVALA_STATUS {"online":false})", R"(corvala_status {"online":false})",
                              "CORVALA_STATUS not json", "CORVALA_STATUS", "unrelated output"}) {
    apply_agent_status_line(status, ignored);
    EXPECT_TRUE(status.online) << ignored;
    EXPECT_EQ(status.device, "42") << ignored;
  }
}

TEST(AgentStatusLine, MessagesAndErrorsKeep240Characters) {
  std::string long_text;
  for (int i = 0; i < 300; ++i) long_text += "字";
  AgentStatus status;
  apply_agent_status_line(status, "CORVALA_STATUS {\"message\":\"" + long_text + "\",\"error\":\"" +
                                      std::string(300, 'e') + "\"}");
  EXPECT_EQ(status.message.size(), 240u * 3);
  EXPECT_EQ(status.error, std::string(240, 'e'));
  EXPECT_EQ(truncate_chars("aé字😀b", 4), "aé字😀");
  EXPECT_EQ(truncate_chars("short", 240), "short");
}

TEST(AgentErrorLine, FirstMatchingPatternWins) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"Error: Cannot find module 'x'", "隧道组件不完整：请重新安装完整 Windows 安装包（缺少 agent 依赖）"},
      {"code: 'MODULE_NOT_FOUND'", "隧道组件不完整：请重新安装完整 Windows 安装包（缺少 agent 依赖）"},
      {"EPERM and Cannot find module", "隧道组件不完整：请重新安装完整 Windows 安装包（缺少 agent 依赖）"},
      {"ERR_DLOPEN_FAILED", "隧道原生模块无法加载：请使用 Windows x64 完整安装包并检查系统运行库"},
      {"is not a valid Win32 application", "隧道原生模块无法加载：请使用 Windows x64 完整安装包并检查系统运行库"},
      {"open EACCES /x", "隧道组件或设备身份目录不可访问，请检查当前用户权限和安全软件"},
      {"eperm in lower case", std::nullopt},
      {"some warning", std::nullopt},
  };
  for (const auto& [line, error] : cases) {
    AgentStatus status;
    apply_agent_error_line(status, line);
    EXPECT_EQ(status.error, error) << line;
  }
}

// Fake agents are shell scripts run by CORVALA_NODE=/bin/sh; each ends by
// itself after a bounded sleep and is killed by the test.
class FakeAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/corvala-agent-XXXXXX";
    root = ::mkdtemp(pattern);
    program_folder = root / "bin";
    fs::create_directories(program_folder / "host-agent");
    context.executable_folder = program_folder;
    context.working_folder = root / "work";
    fs::create_directories(root / "work");
    context.environment = {"PATH=/usr/bin:/bin", "CORVALA_NODE=/bin/sh", "KEPT=yes",
                           "NODE_OPTIONS=--inspect", "NODE_PATH=/x", "DEVICE_CODE=1", "DEVICE_ID=2",
                           "ACCESS_PASSWORD=stale", "LOCAL_PORT=1"};
  }
  void TearDown() override {
    stop_agent(agent);
    fs::remove_all(root);
  }

  fs::path write_script(const fs::path& path, const std::string& body) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << body;
    return path;
  }
  fs::path agent_script(const std::string& body) {
    return write_script(program_folder / "host-agent" / "agent.js", body);
  }
  void start(const fs::path& script) {
    auto started = start_agent(script, "the share password", 8787, context);
    ASSERT_TRUE(started) << started.error();
    agent = std::move(*started);
  }
  Snapshot status() { return snapshot(*agent->status); }
  // The pid a fake agent wrote to `name` in its folder, once it is there.
  pid_t pid_from(const std::string& name) {
    const auto path = program_folder / "host-agent" / name;
    EXPECT_TRUE(eventually([&] { return file_text(path).ends_with("\n"); })) << name;
    return std::stoi("0" + file_text(path));
  }
  std::string file_text(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path root;
  fs::path program_folder;
  AgentContext context;
  std::optional<AgentProcess> agent;
};

TEST_F(FakeAgentTest, StatusLinesFromARealAgentWithCrlfBadBytesAndNoFinalLineFeed) {
  start(agent_script(
      "printf 'CORVALA_STATUS {\"online\":true,\"device\":\"111\"}\\r\\n'\n"
      "printf '\\377\\376 not utf-8\\n'\n"
      "printf 'CORVALA_STATUS {\"online\":true,\"device\":\"222\",\"message\":\"\\377x\"}\\n'\n"
      "i=0; while [ ! -e go ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done\n"
      "printf 'CORVALA_STATUS {\"online\":false,\"error\":\"last words\"}'\n"));
  // The CRLF line was read, and the line of bad bytes did not end the reading.
  ASSERT_TRUE(eventually([&] { return status().device == "222"; }));
  EXPECT_EQ(status().message, "\xEF\xBF\xBDx");
  EXPECT_TRUE(status().online);
  // The last line has no line feed: it counts when the output ends, and its
  // error is kept over the exit text.
  std::ofstream(program_folder / "host-agent" / "go") << "";
  ASSERT_TRUE(eventually([&] { return status().error.has_value(); }));
  EXPECT_EQ(status().error, "last words");
  EXPECT_FALSE(status().online);
  EXPECT_EQ(status().device, std::nullopt);
}

TEST_F(FakeAgentTest, AgentKilledWithoutAnErrorReportsItsExit) {
  start(agent_script("echo 'CORVALA_STATUS {\"online\":true,\"device\":\"7\"}'\nexec sleep 20\n"));
  ASSERT_TRUE(eventually([&] { return status().device == "7"; }));
  ::kill(agent->child.pid(), SIGKILL);
  ASSERT_TRUE(eventually([&] { return status().error.has_value(); }));
  EXPECT_EQ(status().error, AGENT_EXITED);
  EXPECT_EQ(status().device, std::nullopt);
}

TEST_F(FakeAgentTest, KnownFailuresOnStandardErrorAndAnErrorKeptAtExit) {
  start(agent_script("echo 'Error: Cannot find module \"ws\"' >&2\nsleep 0.05\nexit 1\n"));
  // Both readers are done once only the test holds the status.
  ASSERT_TRUE(eventually([&] { return agent->status.use_count() == 1; }));
  EXPECT_EQ(status().error, "隧道组件不完整：请重新安装完整 Windows 安装包（缺少 agent 依赖）");
}

TEST_F(FakeAgentTest, EnvironmentAndWorkingFolder) {
  context.environment.push_back("CORVALA_SIGNAL_URL=wss://signal.test/p2p/signal");
  start(agent_script("env > env.txt; pwd > pwd.txt; echo \"$0 $#\" > args.txt; sleep 20\n"));
  const auto folder = program_folder / "host-agent";
  ASSERT_TRUE(eventually([&] { return file_text(folder / "args.txt").ends_with("\n"); }));
  const auto environment = file_text(folder / "env.txt");
  for (const char* present : {"KEPT=yes\n", "CORVALA_GUI=1\n", "ACCESS_PASSWORD=the share password\n",
                              "LOCAL_PORT=8787\n", "LOCAL_HOST=127.0.0.1\n",
                              "RELAY_URL=wss://signal.test/p2p/signal\n"}) {
    EXPECT_NE(environment.find(present), std::string::npos) << present;
  }
  for (const char* absent : {"NODE_OPTIONS=", "NODE_PATH=", "DEVICE_CODE=", "DEVICE_ID=", "=stale",
                             "LOCAL_PORT=1\n"}) {
    EXPECT_EQ(environment.find(absent), std::string::npos) << absent;
  }
  EXPECT_EQ(file_text(folder / "pwd.txt"), folder.string() + "\n");
  EXPECT_EQ(file_text(folder / "args.txt"), (folder / "agent.js").string() + " 0\n");

  // Without CORVALA_SIGNAL_URL (or with one that is not UTF-8): the built-in endpoint.
  context.environment.back() = "CORVALA_SIGNAL_URL=\xFF";
  const auto built = agent_environment(context, "p", 1);
  EXPECT_NE(std::find(built.begin(), built.end(), "RELAY_URL=" + std::string(DEFAULT_SIGNAL_URL)),
            built.end());
}

TEST_F(FakeAgentTest, LaunchScriptBesideAgentJsRunsInItsPlace) {
  const auto folder = program_folder / "host-agent";
  write_script(folder / "launch.js", "echo launch > ran.txt; sleep 20\n");
  start(agent_script("echo agent > ran.txt; sleep 20\n"));
  ASSERT_TRUE(eventually([&] { return file_text(folder / "ran.txt") == "launch\n"; }));
  stop_agent(agent);

  // Only a script named exactly "agent.js" is replaced.
  fs::remove(folder / "ran.txt");
  start(write_script(folder / "Agent.js", "echo Agent > ran.txt; sleep 20\n"));
  ASSERT_TRUE(eventually([&] { return file_text(folder / "ran.txt") == "Agent\n"; }));
}

TEST_F(FakeAgentTest, ScriptSearchStaysInTheProgramFolder) {
  EXPECT_EQ(locate_agent_script(context), std::nullopt);
  EXPECT_EQ(require_agent_script(std::nullopt).error(), AGENT_NOT_FOUND);
  // Planted above the program folder, or in the working folder: never found.
  write_script(root / "host-agent" / "agent.js", "echo planted\n");
  write_script(fs::current_path() / "host-agent" / "agent.js", "echo planted\n");
  EXPECT_EQ(locate_agent_script(context), std::nullopt);
  fs::remove_all(fs::current_path() / "host-agent");

  const auto plain = agent_script("sleep 1\n");
  EXPECT_EQ(locate_agent_script(context), plain);
  const auto datachannel = write_script(program_folder / "datachannel" / "host-agent" / "agent.js", "");
  EXPECT_EQ(locate_agent_script(context), datachannel);

  // CORVALA_AGENT_PATH wins when it names a regular file; a folder or a
  // missing file is passed over.
  const auto named = write_script(root / "elsewhere" / "custom.js", "");
  for (const auto& [value, expected] : std::vector<std::pair<fs::path, fs::path>>{
           {named, named}, {root / "elsewhere", datachannel}, {root / "missing.js", datachannel}}) {
    context.environment.push_back("CORVALA_AGENT_PATH=" + value.string());
    EXPECT_EQ(locate_agent_script(context), expected) << value;
    context.environment.pop_back();
  }
}

TEST_F(FakeAgentTest, RuntimeChoiceAndARuntimeThatCannotStart) {
  const auto script = agent_script("sleep 1\n");
  EXPECT_EQ(agent_runtime(script, context), "/bin/sh");
  context.environment[1] = "CORVALA_NODE=sh";  // a bare name is searched on PATH
  EXPECT_TRUE(agent_runtime(script, context) == "/usr/bin/sh" || agent_runtime(script, context) == "/bin/sh");
  context.environment.erase(context.environment.begin() + 1);
  context.environment[0] = "PATH=" + (root / "empty").string();
  EXPECT_EQ(agent_runtime(script, context), "node");  // nowhere: left bare, fails to start
  write_script(program_folder / "node", "");
  ::chmod((program_folder / "node").c_str(), 0755);
  EXPECT_EQ(agent_runtime(script, context), program_folder / "node");  // beside the program first
  write_script(program_folder / "runtime" / "node", "");
  EXPECT_EQ(agent_runtime(script, context), program_folder / "runtime" / "node");

  context.environment.push_back("CORVALA_NODE=" + (root / "missing-node").string());
  auto failed = start_agent(script, "p", 1, context);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), AGENT_START_FAILED);
  auto no_script = start_agent(require_agent_script(std::nullopt), "p", 1, context);
  EXPECT_EQ(no_script.error(), AGENT_NOT_FOUND);
}

// What a fake agent starts: a child in its group, a detached helper (its own
// session) whose parent still runs, and one whose parent is gone.
constexpr const char* AGENT_WITH_HELPERS =
    "sleep 1000 & echo $! > child.pid\n"
    "setsid sleep 1000 & echo $! > detached.pid\n"
    "setsid sh -c 'sleep 1000 & echo $! > orphan.pid'\n"
    "sleep 1000\n";

TEST_F(FakeAgentTest, StopEndsTheAgentAndEveryProcessItStarted) {
  start(agent_script(AGENT_WITH_HELPERS));
  const pid_t started[] = {agent->child.pid(), pid_from("child.pid"), pid_from("detached.pid"),
                           pid_from("orphan.pid")};
  auto status_ref = agent->status;
  stop_agent(agent);
  EXPECT_FALSE(agent.has_value());
  // All reaped by the time the stop returns.
  for (const pid_t pid : started) EXPECT_NE(::kill(pid, 0), 0) << pid;
  EXPECT_TRUE(eventually([&] { return snapshot(*status_ref).error == std::string(AGENT_EXITED); }));
}

TEST_F(FakeAgentTest, AgentAndItsHelpersEndWithTheirHost) {
  const auto script = agent_script(AGENT_WITH_HELPERS);
  for (const bool killed : {true, false}) {
    SCOPED_TRACE(killed ? "host killed" : "host ends without clean-up");
    int out[2], in[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    const pid_t host = ::fork();
    ASSERT_GE(host, 0);
    if (host == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(in[0], STDIN_FILENO);
      ::setenv("CORVALA_NODE", "/bin/sh", 1);
      ::execl(AGENT_HOST_HELPER, AGENT_HOST_HELPER, script.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(in[0]);
    FILE* from_host = ::fdopen(out[0], "r");
    int agent_pid = 0;
    ASSERT_EQ(std::fscanf(from_host, "%d", &agent_pid), 1);
    std::fclose(from_host);
    const pid_t started[] = {agent_pid, pid_from("child.pid"), pid_from("detached.pid"), pid_from("orphan.pid")};
    for (const pid_t pid : started) EXPECT_FALSE(process_gone(pid)) << pid;
    if (killed) ::kill(host, SIGKILL);
    ::close(in[1]);
    ::waitpid(host, nullptr, 0);
    for (const pid_t pid : started) EXPECT_TRUE(eventually([&] { return process_gone(pid); })) << pid;
    for (const char* name : {"child.pid", "detached.pid", "orphan.pid"}) fs::remove(program_folder / "host-agent" / name);
  }
}

// Paths in the environment mean what they meant where the host was started,
// not in the agent's folder.
TEST_F(FakeAgentTest, RelativePathsAreTakenFromTheHostsWorkingFolder) {
  const auto work = root / "work";
  write_script(work / "agents" / "agent.js", "echo agent > ran.txt; sleep 20\n");
  fs::create_directories(work / "tools");
  fs::create_symlink("/bin/sh", work / "tools" / "node");
  // Same names beside the script: never used.
  write_script(work / "agents" / "tools" / "node", "#!/bin/sh\necho wrong runtime > ran.txt\n");
  ::chmod((work / "agents" / "tools" / "node").c_str(), 0755);
  context.environment[1] = "CORVALA_NODE=tools/node";
  context.environment.push_back("CORVALA_AGENT_PATH=agents/agent.js");

  const auto located = locate_agent_script(context);
  EXPECT_EQ(located, work / "agents" / "agent.js");
  EXPECT_EQ(agent_runtime(work / "agents" / "agent.js", context), work / "tools" / "node");
  start(require_agent_script(located).value());
  EXPECT_TRUE(eventually([&] { return file_text(work / "agents" / "ran.txt") == "agent\n"; }))
      << file_text(work / "agents" / "ran.txt");
  stop_agent(agent);

  // A bare runtime name found nowhere is not run from the script's folder.
  fs::remove(work / "agents" / "ran.txt");
  write_script(work / "agents" / "mynode", "#!/bin/sh\necho wrong runtime > ran.txt\n");
  ::chmod((work / "agents" / "mynode").c_str(), 0755);
  context.environment[0] = "PATH=" + (root / "empty").string();
  context.environment[1] = "CORVALA_NODE=mynode";
  const auto bare = start_agent(*located, "p", 1, context);
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error(), AGENT_START_FAILED);
  EXPECT_FALSE(fs::exists(work / "agents" / "ran.txt"));
}

TEST_F(FakeAgentTest, NoBufferIsFreedHoldingThePassword) {
  const auto script = agent_script("sleep 20\n");
  const std::string password = "a share password long enough for the heap";
  bool started = false;
  testing::FreedBlockWatch watch(password);
  {
    auto agent_process = start_agent(script, password, 8787, context);
    started = agent_process.has_value();
    if (started) {
      std::optional<AgentProcess> slot = std::move(*agent_process);
      stop_agent(slot);
    }
  }
  const int blocks_holding_password = watch.stop();
  ASSERT_TRUE(started);
  EXPECT_EQ(blocks_holding_password, 0);
}

// The agent holds its standard input, output and error and nothing else, not
// even a descriptor the host left inheritable.
TEST_F(FakeAgentTest, AgentHoldsOnlyItsStandardDescriptors) {
  const int loose = ::open("/dev/null", O_RDONLY);
  start(agent_script("exec sleep 20\n"));
  const auto folder = "/proc/" + std::to_string(agent->child.pid());
  // Once in its sleep: right after the exec the loader briefly holds its libraries open.
  ASSERT_TRUE(eventually([&] {
    std::error_code ignored;
    if (fs::read_symlink(folder + "/exe", ignored).filename() != "sleep") return false;
    std::ifstream syscall(folder + "/syscall");
    std::string number;
    syscall >> number;
    return number == std::to_string(SYS_clock_nanosleep) || number == std::to_string(SYS_nanosleep);
  }));
  std::map<int, std::string> descriptors;
  for (const auto& entry : fs::directory_iterator(folder + "/fd")) {
    descriptors[std::stoi(entry.path().filename())] = fs::read_symlink(entry.path()).string();
  }
  ::close(loose);
  ASSERT_EQ(descriptors.size(), 3u) << "loose: " << loose;
  EXPECT_EQ(descriptors[0], "/dev/null");
  EXPECT_TRUE(descriptors[1].starts_with("pipe:")) << descriptors[1];
  EXPECT_TRUE(descriptors[2].starts_with("pipe:")) << descriptors[2];
}

TEST_F(FakeAgentTest, EachLifetimeBindingFailureHasItsText) {
  const auto script = agent_script("echo started > started.txt; sleep 20\n");
  const std::pair<ChildStep, std::string_view> cases[] = {
      {ChildStep::container, AGENT_CONTAINER_FAILED},
      {ChildStep::process_group, AGENT_BINDING_FAILED},
      {ChildStep::death_signal, AGENT_BINDING_FAILED},
      {ChildStep::start, AGENT_START_FAILED},
  };
  for (const auto& [step, text] : cases) {
    context.fail_start_at = step;
    const auto failed = start_agent(script, "p", 1, context);
    ASSERT_FALSE(failed) << text;
    EXPECT_EQ(failed.error(), text);
  }
  EXPECT_FALSE(fs::exists(program_folder / "host-agent" / "started.txt"));
}

}  // namespace
}  // namespace corvala
