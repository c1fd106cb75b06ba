#include "console_host.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/uio.h>

#include <cerrno>

#include "common/os_error.h"
#include <chrono>
#include <span>
#include <thread>

namespace corvala {

namespace {

struct NumberOption {
  const char* flag;
  const char* variable;
  unsigned bits;
  const char* unreadable;
};

// The option's value from the command line, else its variable, else none.
std::expected<std::optional<std::uint32_t>, std::string> read_number(const ArgumentList& args,
                                                                     const EnvironmentLookup& environment,
                                                                     const NumberOption& option) {
  auto text = arg_value(args, option.flag);
  if (!text) text = environment(option.variable);
  if (!text) return std::nullopt;
  const auto value = parse_unsigned(*text, option.bits);
  if (!value) return std::unexpected(std::string(option.unreadable));
  return value;
}

}  // namespace

std::expected<ConsoleOptions, std::string> read_console_options(const ArgumentList& args,
                                                                const EnvironmentLookup& environment) {
  ConsoleOptions options;
  const auto port = read_number(args, environment, {"--port", "PEBBLETON_PORT", 16, "端口无效"});
  if (!port) return std::unexpected(port.error());
  if (*port) options.port = static_cast<std::uint16_t>(**port);
  const auto fps = read_number(args, environment, {"--fps", "PEBBLETON_FPS", 8, "FPS 无效"});
  if (!fps) return std::unexpected(fps.error());
  if (*fps) options.fps = static_cast<std::uint8_t>(**fps);
  const auto width = read_number(args, environment, {"--jpeg-width", "PEBBLETON_JPEG_WIDTH", 32, "JPEG 宽度无效"});
  if (!width) return std::unexpected(width.error());
  if (*width) options.jpeg_width = **width;
  if (options.jpeg_width < 640 || options.jpeg_width > 3840) {
    return std::unexpected(std::string("JPEG 宽度必须在 640 到 3840 之间"));
  }
  const auto quality =
      read_number(args, environment, {"--jpeg-quality", "PEBBLETON_JPEG_QUALITY", 8, "JPEG 质量无效"});
  if (!quality) return std::unexpected(quality.error());
  if (*quality) options.jpeg_quality = static_cast<std::uint8_t>(**quality);
  if (options.jpeg_quality < 30 || options.jpeg_quality > 95) {
    return std::unexpected(std::string("JPEG 质量必须在 30 到 95 之间"));
  }
  auto password = arg_value(args, "--password");
  if (!password) password = environment("PEBBLETON_PASSWORD");
  if (password) options.password.emplace(std::move(*password));
  options.lan = has_flag(args, "--lan") || environment("PEBBLETON_LAN") == "1";
  return options;
}

std::expected<SecretString, std::string> generate_password() {
  unsigned char bytes[12];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    OPENSSL_cleanse(bytes, sizeof bytes);
    return std::unexpected(std::string("the system's random source failed"));
  }
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * sizeof bytes);
  for (unsigned char byte : bytes) {
    text.push_back(DIGITS[byte >> 4]);
    text.push_back(DIGITS[byte & 0x0F]);
  }
  OPENSSL_cleanse(bytes, sizeof bytes);
  return SecretString(std::move(text));
}

BannerText banner_text(std::uint16_t port, bool lan, std::uint8_t fps, std::uint32_t jpeg_width,
                       std::uint8_t jpeg_quality, bool gpu_pipeline) {
  const char* pipeline = gpu_pipeline ? "GPU-NV12 experimental v1 · WGC + GPU BGRA→NV12 · CPU readback"
                                      : "WGC + CPU BGRA→NV12";
  return BannerText{
      fmt::format("Corvala Windows host started.\n"
                  "Browser: http://127.0.0.1:{}\n"
                  "Access password: ",
                  port),
      fmt::format("\n"
                  "LAN binding: {}\n"
                  "Capture: {} ({} fps); JPEG fallback <=20 fps, {}px, quality {}\n"
                  "Press Ctrl+C to stop the process.\n",
                  lan ? "enabled" : "loopback only", pipeline, fps, jpeg_width, jpeg_quality),
  };
}

std::expected<void, std::string> write_banner(int fd, const BannerText& text, std::string_view password) {
  iovec parts[] = {
      {const_cast<char*>(text.before.data()), text.before.size()},
      {const_cast<char*>(password.data()), password.size()},
      {const_cast<char*>(text.after.data()), text.after.size()},
  };
  std::span<iovec> left(parts);
  while (!left.empty()) {
    const ssize_t written = ::writev(fd, left.data(), static_cast<int>(left.size()));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return std::unexpected(os_error_text(written < 0 ? errno : EIO));
    // A short write: go on after the bytes that went out.
    auto remaining = static_cast<std::size_t>(written);
    while (!left.empty() && remaining >= left.front().iov_len) {
      remaining -= left.front().iov_len;
      left = left.subspan(1);
    }
    if (!left.empty()) {
      left.front().iov_base = static_cast<char*>(left.front().iov_base) + remaining;
      left.front().iov_len -= remaining;
    }
  }
  return {};
}

std::string error_line(std::string_view text) {
  std::string line = "Error: \"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    switch (byte) {
      case '\\': line += "\\\\"; continue;
      case '"': line += "\\\""; continue;
      case '\t': line += "\\t"; continue;
      case '\r': line += "\\r"; continue;
      case '\n': line += "\\n"; continue;
      case '\0': line += "\\0"; continue;
      default: break;
    }
    if (byte < 0x20 || byte == 0x7F) {
      line += fmt::format("\\u{{{:x}}}", byte);
    } else if (byte == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      // U+0080..U+009F, the second set of control characters.
      line += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
      ++i;
    } else {
      line += static_cast<char>(byte);
    }
  }
  return line + "\"\n";
}

int console_main(ArgumentList& args, ConsoleRun& run) {
  if (has_flag(args, "--help") || has_flag(args, "-h")) {
    wipe_arguments(args);
    run.out << USAGE_TEXT << std::flush;
    return 0;
  }
  const auto fail = [&](std::string_view text) {
    run.err << error_line(text) << std::flush;
    return 1;
  };
  auto options = read_console_options(args, run.environment);
  wipe_arguments(args);
  if (!options) return fail(options.error());
  SecretString password;
  if (options->password) {
    password = std::move(*options->password);
  } else {
    auto generated = generate_password();
    if (!generated) {
      run.err << "Corvala: " << generated.error() << "\n" << std::flush;
      return 2;
    }
    password = std::move(*generated);
  }
  auto backend = run.make_backend(options->jpeg_width, options->jpeg_quality, options->fps);
  if (!backend) return fail(backend.error());
  ServerConfig config{SecretString::copy_of(password.view()), options->port, options->lan, options->fps};
  auto started = start_server(std::move(config), std::move(*backend));
  if (!started) return fail(started.error());
  ServerHandle handle = std::move(*started);
  run.out.flush();  // nothing may overtake what went through the stream
  const auto shown =
      write_banner(run.out_fd,
                   banner_text(handle.port, options->lan, options->fps, options->jpeg_width, options->jpeg_quality,
                               run.environment("CORVALA_GPU_PIPELINE") == "gpu-nv12"),
                   password.view());
  password.wipe();  // shown once; nothing here needs it any more
  if (!shown) {
    stop_server(handle);
    return fail(std::string(BANNER_UNWRITTEN_TEXT) + shown.error());
  }
  const auto outcome = run.wait_for_stop(*handle.state);
  stop_server(handle);
  if (outcome == WaitOutcome::HandlerFailed) {
    return fail("无法安装 Ctrl+C 处理器：Ctrl-C error: Unexpected system error");
  }
  if (outcome == WaitOutcome::ServerStopped) return fail("服务器已意外停止");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return 0;
}

}  // namespace corvala
