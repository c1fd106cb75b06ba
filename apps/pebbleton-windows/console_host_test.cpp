#include "console_host.h"

#include "common/os_error.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <sstream>

namespace corvala {
namespace {

using Environment = std::map<std::string, std::string>;

EnvironmentLookup lookup(Environment environment) {
  return [environment](const char* name) -> std::optional<std::string> {
    const auto found = environment.find(name);
    if (found == environment.end()) return std::nullopt;
    return found->second;
  };
}

TEST(ConsoleOptions, ValuesRangesAndTheirOrder) {
  struct Case {
    ArgumentList args;
    Environment environment;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {{"prog", "--port", "65536"}, {}, "端口无效"},
      {{"prog", "--port", "-1"}, {}, "端口无效"},
      {{"prog", "--port", ""}, {}, "端口无效"},
      {{"prog", "--fps", "256"}, {}, "FPS 无效"},
      {{"prog", "--fps", "0"}, {}, ""},
      {{"prog", "--fps", "61"}, {}, ""},
      {{"prog", "--jpeg-width", "639"}, {}, "JPEG 宽度必须在 640 到 3840 之间"},
      {{"prog", "--jpeg-width", "3841"}, {}, "JPEG 宽度必须在 640 到 3840 之间"},
      {{"prog", "--jpeg-width", "640"}, {}, ""},
      {{"prog", "--jpeg-width", "3840"}, {}, ""},
      {{"prog", "--jpeg-width", "4294967296"}, {}, "JPEG 宽度无效"},
      {{"prog", "--jpeg-quality", "29"}, {}, "JPEG 质量必须在 30 到 95 之间"},
      {{"prog", "--jpeg-quality", "96"}, {}, "JPEG 质量必须在 30 到 95 之间"},
      {{"prog", "--jpeg-quality", "30"}, {}, ""},
      {{"prog", "--jpeg-quality", "95"}, {}, ""},
      {{"prog", "--jpeg-quality", "300"}, {}, "JPEG 质量无效"},
      {{"prog", "--jpeg-quality", "300", "--port", "x"}, {}, "端口无效"},
      {{"prog"}, {{"PEBBLETON_PORT", "eighty"}}, "端口无效"},
      {{"prog", "--port", "9000"}, {{"PEBBLETON_PORT", "eighty"}}, ""},
      {{"prog"}, {{"PEBBLETON_JPEG_WIDTH", "100"}}, "JPEG 宽度必须在 640 到 3840 之间"},
      {{"prog", "--port"}, {{"PEBBLETON_PORT", "bad"}}, "端口无效"},
  };
  for (const auto& c : cases) {
    const auto options = read_console_options(c.args, lookup(c.environment));
    if (c.error.empty()) {
      EXPECT_TRUE(options.has_value()) << c.args.back();
    } else {
      ASSERT_FALSE(options.has_value()) << c.args.back();
      EXPECT_EQ(options.error(), c.error) << c.args.back();
    }
  }
}

TEST(ConsoleOptions, SourcesAndDefaults) {
  const auto defaults = read_console_options({"prog"}, lookup({}));
  ASSERT_TRUE(defaults.has_value());
  EXPECT_EQ(defaults->port, 8787);
  EXPECT_EQ(defaults->fps, 10);
  EXPECT_EQ(defaults->jpeg_width, 1920u);
  EXPECT_EQ(defaults->jpeg_quality, 75);
  EXPECT_FALSE(defaults->password.has_value());
  EXPECT_FALSE(defaults->lan);

  const auto mixed = read_console_options(
      {"prog", "--port", "+0080", "--password", "--lan"},
      lookup({{"PEBBLETON_PORT", "1"}, {"PEBBLETON_FPS", "25"}, {"PEBBLETON_PASSWORD", "from environment"}}));
  ASSERT_TRUE(mixed.has_value());
  EXPECT_EQ(mixed->port, 80);
  EXPECT_EQ(mixed->fps, 25);
  EXPECT_EQ(mixed->password->view(), "--lan");
  EXPECT_TRUE(mixed->lan) << "--lan is both the password and a flag";

  const auto empty_password = read_console_options({"prog"}, lookup({{"PEBBLETON_PASSWORD", ""}}));
  ASSERT_TRUE(empty_password->password.has_value());
  EXPECT_TRUE(empty_password->password->empty());

  for (const char* value : {"true", "yes", "01", " 1", ""}) {
    EXPECT_FALSE(read_console_options({"prog"}, lookup({{"PEBBLETON_LAN", value}}))->lan) << value;
  }
  EXPECT_TRUE(read_console_options({"prog"}, lookup({{"PEBBLETON_LAN", "1"}}))->lan);
}

TEST(ConsoleHost, GeneratedPasswordsAre24HexDigits) {
  const auto first = generate_password();
  const auto second = generate_password();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->size(), 24u);
  EXPECT_EQ(first->view().find_first_not_of("0123456789abcdef"), std::string_view::npos);
  EXPECT_NE(first->view(), second->view());
}

TEST(ConsoleHost, ErrorLineQuotesTheText) {
  EXPECT_EQ(error_line("端口无效"), "Error: \"端口无效\"\n");
  EXPECT_EQ(error_line("a\\b\"c\td\re\nf"), "Error: \"a\\\\b\\\"c\\td\\re\\nf\"\n");
  EXPECT_EQ(error_line(std::string_view("x\0y", 3)), "Error: \"x\\0y\"\n");
  EXPECT_EQ(error_line("\x1b\x7f\xc2\x85'"), "Error: \"\\u{1b}\\u{7f}\\u{85}'\"\n");
}

// Collects what is written to its descriptor (a pipe; the tests write less
// than its capacity).
class Capture {
 public:
  Capture() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  }
  ~Capture() {
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  int fd() const { return fds_[1]; }
  // Everything written so far; the descriptor is closed.
  std::string text() {
    ::close(fds_[1]);
    fds_[1] = -1;
    std::string text;
    char chunk[4096];
    for (ssize_t n; (n = ::read(fds_[0], chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
    return text;
  }

 private:
  int fds_[2] = {-1, -1};
};

std::string banner(const BannerText& text, std::string_view password) {
  Capture capture;
  EXPECT_TRUE(write_banner(capture.fd(), text, password));
  return capture.text();
}

TEST(ConsoleHost, Banner) {
  EXPECT_EQ(banner(banner_text(4321, true, 10, 1920, 75, false), "pw123456789012"),
            "Corvala Windows host started.\n"
            "Browser: http://127.0.0.1:4321\n"
            "Access password: pw123456789012\n"
            "LAN binding: enabled\n"
            "Capture: WGC + CPU BGRA→NV12 (10 fps); JPEG fallback <=20 fps, 1920px, quality 75\n"
            "Press Ctrl+C to stop the process.\n");
  const auto gpu = banner_text(1, false, 60, 640, 30, true);
  EXPECT_NE(gpu.after.find("LAN binding: loopback only\n"), std::string::npos);
  EXPECT_NE(gpu.after.find("Capture: GPU-NV12 experimental v1 · WGC + GPU BGRA→NV12 · CPU readback (60 fps); "
                           "JPEG fallback <=20 fps, 640px, quality 30\n"),
            std::string::npos);
  EXPECT_EQ(banner(gpu, ""), gpu.before + gpu.after);

  int fds[2];  // a pipe whose reader has gone: the write fails
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  const auto previous = ::signal(SIGPIPE, SIG_IGN);
  EXPECT_FALSE(write_banner(fds[1], gpu, "p"));
  ::signal(SIGPIPE, previous);
  ::close(fds[1]);
}

class NoDesktop : public DesktopBackend {
 public:
  DesktopReply handle_request(std::string_view) override { return std::unexpected(std::string("none")); }
  std::vector<std::string> offered_formats() override { return {"jpeg"}; }
};

using BackendMade = std::expected<std::shared_ptr<DesktopBackend>, std::string>;
using BackendMaker = std::function<BackendMade(std::uint32_t, std::uint8_t, std::uint8_t)>;
BackendMade no_desktop(std::uint32_t, std::uint8_t, std::uint8_t) { return std::make_shared<NoDesktop>(); }

struct Run {
  int code = -1;
  std::string out;
  std::string err;
  int port = -1;
};

Run run_console(ArgumentList args, Environment environment, WaitOutcome outcome,
                const BackendMaker& make_backend = no_desktop) {
  std::ostringstream out;
  std::ostringstream err;
  Capture banner;
  Run result;
  ConsoleRun run{
      .environment = lookup(environment),
      .make_backend = make_backend,
      .wait_for_stop = [&](const ServerState& state) {
        result.port = state.port;
        return outcome;
      },
      .out = out,
      .err = err,
      .out_fd = banner.fd(),
  };
  result.code = console_main(args, run);
  result.out = out.str() + banner.text();
  result.err = err.str();
  return result;
}

TEST(ConsoleHost, RunsAndEnds) {
  const auto help = run_console({"prog", "--port", "bad", "-h"}, {}, WaitOutcome::Signalled);
  EXPECT_EQ(help.code, 0);
  EXPECT_EQ(help.out, std::string(USAGE_TEXT));
  EXPECT_EQ(help.port, -1) << "nothing started";

  const auto served = run_console({"prog", "--port", "0"}, {}, WaitOutcome::Signalled);
  EXPECT_EQ(served.code, 0);
  EXPECT_GT(served.port, 0);
  EXPECT_NE(served.out.find("Browser: http://127.0.0.1:" + std::to_string(served.port) + "\n"), std::string::npos);
  EXPECT_NE(served.out.find("Access password: "), std::string::npos);
  EXPECT_TRUE(served.err.empty());

  const auto bad_port = run_console({"prog", "--port", "65536"}, {}, WaitOutcome::Signalled);
  EXPECT_EQ(bad_port.code, 1);
  EXPECT_EQ(bad_port.err, "Error: \"端口无效\"\n");
  EXPECT_TRUE(bad_port.out.empty());

  const auto bad_rate = run_console({"prog", "--port", "0", "--fps", "0"}, {}, WaitOutcome::Signalled);
  EXPECT_EQ(bad_rate.code, 1);
  EXPECT_EQ(bad_rate.err, "Error: \"画面速度需要在 1–60 FPS 之间\"\n");

  const auto empty = run_console({"prog", "--port", "0", "--password", ""}, {}, WaitOutcome::Signalled);
  EXPECT_EQ(empty.err, "Error: \"访问密码需要 12–256 字节，且不能含空字符\"\n");

  // A desktop that cannot run (its input thread did not start): nothing is served.
  const auto no_input = run_console({"prog", "--port", "0"}, {}, WaitOutcome::Signalled,
                                    [](std::uint32_t, std::uint8_t, std::uint8_t) -> BackendMade {
                                      return std::unexpected(std::string("无法启动输入线程: x"));
                                    });
  EXPECT_EQ(no_input.code, 1);
  EXPECT_EQ(no_input.err, "Error: \"无法启动输入线程: x\"\n");
  EXPECT_TRUE(no_input.out.empty());
  EXPECT_EQ(no_input.port, -1) << "nothing started";

  const auto stopped = run_console({"prog", "--port", "0"}, {}, WaitOutcome::ServerStopped);
  EXPECT_EQ(stopped.code, 1);
  EXPECT_EQ(stopped.err, "Error: \"服务器已意外停止\"\n");
  EXPECT_NE(stopped.out.find("Corvala Windows host started.\n"), std::string::npos);
}

// Nobody would learn the address and the password: the host stops its server
// and ends with the reason.
TEST(ConsoleHost, EndsWhenItsBannerCannotBeWritten) {
  int fds[2];  // a pipe whose reader has gone
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  const auto previous = ::signal(SIGPIPE, SIG_IGN);
  std::ostringstream out, err;
  bool waited = false;
  ConsoleRun run{
      .environment = lookup({}),
      .make_backend = [](std::uint32_t, std::uint8_t, std::uint8_t) { return std::make_shared<NoDesktop>(); },
      .wait_for_stop = [&](const ServerState&) {
        waited = true;
        return WaitOutcome::Signalled;
      },
      .out = out,
      .err = err,
      .out_fd = fds[1],
  };
  ArgumentList args = {"prog", "--port", "0"};
  EXPECT_EQ(console_main(args, run), 1);
  ::signal(SIGPIPE, previous);
  ::close(fds[1]);
  EXPECT_EQ(err.str(), "Error: \"无法输出启动信息：" + os_error_text(EPIPE) + "\"\n");
  EXPECT_FALSE(waited) << "it did not go on serving";
}

TEST(ConsoleHost, ForgetsItsArgumentsOnceTheOptionsAreRead) {
  const std::string password = "a-password-from-the-command-line";
  ArgumentList args = {"prog", "--port", "0", "--password", password};
  std::ostringstream out, err;
  Capture banner;
  std::optional<ArgumentList> while_serving;
  ConsoleRun run{
      .environment = lookup({}),
      .make_backend = no_desktop,
      .wait_for_stop = [&](const ServerState&) {
        while_serving = args;
        return WaitOutcome::Signalled;
      },
      .out = out,
      .err = err,
      .out_fd = banner.fd(),
  };
  EXPECT_EQ(console_main(args, run), 0);
  ASSERT_TRUE(while_serving.has_value());
  EXPECT_TRUE(while_serving->empty());
  EXPECT_NE(banner.text().find("Access password: " + password + "\n"), std::string::npos);

  ArgumentList refused = {"prog", "--port", "65536", "--password", password};
  EXPECT_EQ(console_main(refused, run), 1);
  EXPECT_TRUE(refused.empty()) << "also when an option is refused";
}

}  // namespace
}  // namespace corvala
