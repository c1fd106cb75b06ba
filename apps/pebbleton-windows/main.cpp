// pebbleton-windows: the console host.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>

#include "common/command_line.h"
#include "console_host.h"
#include "desktop/windows_desktop.h"
#include "platform/process_resources.h"

namespace {

using namespace corvala;

std::expected<std::shared_ptr<DesktopBackend>, std::string> new_console_backend(std::uint32_t jpeg_width,
                                                                                std::uint8_t jpeg_quality,
                                                                                std::uint8_t fps) {
  auto desktop = new_windows_desktop(std::clamp<std::uint32_t>(jpeg_width, 640, 3840),
                                     std::clamp<std::uint8_t>(jpeg_quality, 30, 95),
                                     std::clamp<std::uint32_t>(fps, 1, 60), EncoderPreference::Auto, false);
  if (auto started = desktop->input_started(); !started) return std::unexpected(started.error());
  return desktop;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // Both before any thread starts; neither failure stops the host.
  if (auto raised = raise_descriptor_limit(); !raised) {
    std::cerr << "pebbleton-windows: cannot raise the open-file limit: " << raised.error() << "\n";
  }
  if (auto kept = keep_large_blocks_out_of_heaps(); !kept) {
    std::cerr << "pebbleton-windows: " << kept.error() << "\n";
  }
  // Blocked before any thread starts, so that every thread inherits the mask
  // and the signals wait for the main thread's sigtimedwait below.
  const sigset_t signals = host_stop_signals();
  const bool signals_blocked = pthread_sigmask(SIG_BLOCK, &signals, nullptr) == 0;

  // Both before any thread starts: other processes of the user can read the
  // environment the host started with, and every local user its arguments.
  auto environment = environment_taking_out("PEBBLETON_PASSWORD");
  ArgumentList args(argv, argv + argc);
  wipe_option_values_in_place(args, argv, "--password");
  for (const auto& arg : args) {
    if (!is_valid_utf8(arg)) {
      std::fputs("pebbleton-windows: an argument is not valid Unicode text\n", stderr);
      return 2;
    }
  }
  ConsoleRun run{
      .environment = std::move(environment),
      .make_backend = new_console_backend,
      .wait_for_stop = [&](const ServerState& state) {
        if (!signals_blocked) return WaitOutcome::HandlerFailed;
        const timespec step{0, 200'000'000};
        for (;;) {
          if (sigtimedwait(&signals, nullptr, &step) > 0) return WaitOutcome::Signalled;
          if (!state.running.load()) return WaitOutcome::ServerStopped;
        }
      },
      .out = std::cout,
      .err = std::cerr,
      .out_fd = STDOUT_FILENO,
  };
  const int code = console_main(args, run);
  // A stopped encoder thread drains its transform for up to 250 ms on its own;
  // let it end before static destruction begins under it.
  wait_for_encoder_threads(std::chrono::seconds(1));
  return code;
}
