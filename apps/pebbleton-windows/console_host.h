#pragma once

// The console host: options from the command line and the environment, the
// access password, the banner, and the run from start to Ctrl+C.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "common/command_line.h"
#include "common/secret_string.h"
#include "desktop/desktop_backend.h"
#include "server/server.h"

namespace corvala {

inline constexpr std::string_view USAGE_TEXT =
    "Corvala Windows host\n"
    "\n"
    "Usage:\n"
    "  pebbleton-windows.exe [--port 8787] [--fps 10] [--password <password>]\n"
    "                        [--lan] [--jpeg-width 1920] [--jpeg-quality 75]\n"
    "\n"
    "Options:\n"
    "  --port <n>          HTTP/WS port on the loopback interface (default 8787)\n"
    "  --fps <n>           JPEG frame pacing upper bound, 1..=60 (default 10)\n"
    "  --password <value>  Access password (default: random, printed on start)\n"
    "  --lan               Bind beyond loopback for LAN access (off by default)\n"
    "  --jpeg-width <n>    JPEG encode width cap, 640..=3840 (default 1920)\n"
    "  --jpeg-quality <n>  JPEG quality, 30..=95 (default 75)\n"
    "\n"
    "Options can also be set with PEBBLETON_PORT / PEBBLETON_FPS / PEBBLETON_PASSWORD /\n"
    "PEBBLETON_JPEG_WIDTH / PEBBLETON_JPEG_QUALITY / PEBBLETON_LAN environment variables.\n"
    "The browser UI is served at http://127.0.0.1:<port>.\n"
    // The last lines are this build's own: on Linux every local user can read a process's
    // arguments while it starts, before the host wipes them.
    "\n"
    "On Linux, other local users can read the command line: pass the password in\n"
    "PEBBLETON_PASSWORD, or let the host generate one, rather than with --password.\n";

// Looks an environment variable up: none when unset or not valid UTF-8.
using EnvironmentLookup = std::function<std::optional<std::string>(const char*)>;

struct ConsoleOptions {
  std::uint16_t port = 8787;
  std::uint8_t fps = 10;
  std::uint32_t jpeg_width = 1920;
  std::uint8_t jpeg_quality = 75;
  std::optional<SecretString> password;  // none: generate one
  bool lan = false;
};

// Reads the options in their fixed order; the first bad value gives its text.
std::expected<ConsoleOptions, std::string> read_console_options(const ArgumentList& args,
                                                                const EnvironmentLookup& environment);

// 12 random bytes as 24 lowercase hex digits, or the failure's description.
std::expected<SecretString, std::string> generate_password();

// The six banner lines around the password: up to "Access password: " and
// from the line feed that ends that line.
struct BannerText {
  std::string before;
  std::string after;
};
BannerText banner_text(std::uint16_t port, bool lan, std::uint8_t fps, std::uint32_t jpeg_width,
                       std::uint8_t jpeg_quality, bool gpu_pipeline);

// Writes the banner with the password in clear (showing it is its purpose) to
// the descriptor in one gathered write, the password straight from its own
// buffer: no formatted text or stream buffer of the process keeps a copy.
// The system's text when the write failed.
std::expected<void, std::string> write_banner(int fd, const BannerText& text, std::string_view password);

// Why the host ends when its banner cannot be written (nobody would learn the
// address and the password it serves with); the system's text follows.
inline constexpr std::string_view BANNER_UNWRITTEN_TEXT = "无法输出启动信息：";

// "Error: " and the text as a quoted literal, then a line feed.
std::string error_line(std::string_view text);

// How the wait for Ctrl+C ended.
enum class WaitOutcome { Signalled, ServerStopped, HandlerFailed };

struct ConsoleRun {
  EnvironmentLookup environment;
  // Builds the desktop from the width cap, the quality and the frame rate; the
  // error text when it cannot run.
  std::function<std::expected<std::shared_ptr<DesktopBackend>, std::string>(std::uint32_t, std::uint8_t, std::uint8_t)>
      make_backend;
  // Blocks until Ctrl+C (or the server stopping by itself).
  std::function<WaitOutcome(const ServerState&)> wait_for_stop;
  std::ostream& out;
  std::ostream& err;
  int out_fd;  // the descriptor under `out`: the banner is written to it directly
};

// The whole program after the argument list was read; returns the exit code.
// The list is wiped as soon as the options are read from it (it may hold the
// password).
int console_main(ArgumentList& args, ConsoleRun& run);

}  // namespace corvala
