// corvala-gui: the GUI host. Its window with the tray on a display; headless
// (one share with its status on standard error) with "--headless" or when
// DISPLAY is not set.

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <system_error>
#include <thread>

#include "gui/tray/status_notifier_tray.h"
#include "gui/window/gui_window.h"
#include "gui/window/message_box.h"
#include "gui_host.h"
#include "native/native_backend.h"
#include "common/os_error.h"
#include "common/thread_name.h"
#include "platform/process_resources.h"
#include "platform/single_instance.h"

namespace {

using namespace corvala;

// The share until a stop signal; the status on standard error when it changes.
int run_headless(LaunchOptions options, const sigset_t& signals) {
  auto backend = new_native_backend();
  if (options.settings.password.empty()) {
    auto password = backend->new_password();
    options.settings.password = SecretString::copy_of(password->view());
    std::cerr << "访问密码: " << password->view() << "\n";
  }
  if (auto started = backend->start_sharing(std::move(options.settings)); !started) {
    std::cerr << escape_control_characters(started.error()) << "\n";
    return 1;
  }
  std::string last;
  const timespec step{0, 500'000'000};
  for (;;) {
    const auto line = describe_share_status(backend->share_status());
    if (line != last) std::cerr << line << std::endl;
    last = line;
    if (sigtimedwait(&signals, nullptr, &step) > 0) break;
  }
  backend->stop_sharing();
  return 0;
}

bool headless(const ArgumentList& args) {
  const char* display = std::getenv("DISPLAY");
  return has_flag(args, "--headless") || display == nullptr || *display == '\0';
}

// The text on standard error for scripts, and for the person a message box
// where a display is at hand. Without one the text is all there is to give.
void tell_already_running(const ArgumentList& args, const sigset_t& signals) {
  std::cerr << ALREADY_RUNNING_TEXT << std::endl;
  if (headless(args)) return;
  // Nothing here waits for the stop signals: they end the box as they would
  // any program.
  pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
  [[maybe_unused]] auto shown = show_message_box(WINDOW_TITLE, ALREADY_RUNNING_TEXT);
}

// The window until the tray's quit; a stop signal quits the same way.
int run_window(LaunchOptions options, const sigset_t& signals) {
  std::atomic<bool> ended{false};
  std::thread watcher;
  try {
    watcher = std::thread([&] {
      set_current_thread_name("corvala-signals");
      int signal = 0;
      sigwait(&signals, &signal);
      if (!ended) request_window_quit();
    });
  } catch (const std::system_error& error) {
    std::cerr << "corvala-gui: cannot start the signal thread: " << os_error_text(error.code().value()) << "\n";
    return 1;
  }
  const int code = run_gui_window(
      std::move(options.settings), options.autostart, [] { return new_native_backend(); },
      [](std::function<void()> wake) { return build_status_notifier_tray(std::move(wake)); }, std::cerr);
  ended = true;
  pthread_kill(watcher.native_handle(), SIGTERM);
  watcher.join();
  return code;
}

int run(int argc, char** argv, const sigset_t& signals) {
  if (!settle_gpu_pipeline_default()) {
    std::cerr << "corvala-gui: CORVALA_GPU_PIPELINE could not be set\n";
    return 1;
  }
  // Other processes of the user can read the environment the host started
  // with: the password leaves it at once (no thread runs yet).
  auto environment = environment_taking_out("PEBBLETON_PASSWORD");
  ArgumentList args(argv, argv + argc);
  // Every local user can read a process's arguments: the password leaves them
  // at once, and this copy on every way out.
  wipe_option_values_in_place(args, argv, "--password");
  struct WipeOnReturn {
    ArgumentList& args;
    ~WipeOnReturn() { wipe_arguments(args); }
  } wipe_on_return{args};
  for (const auto& arg : args) {
    if (!is_valid_utf8(arg)) {
      std::cerr << "corvala-gui: an argument is not valid Unicode text\n";
      return 2;
    }
  }
  if (auto name = arg_value(args, "--probe-encoder")) {
    ProbeRun run{new_hardware_encoder_service(), system_monotonic_clock(),
                 [](std::chrono::nanoseconds pause) { std::this_thread::sleep_for(pause); }};
    return run_encoder_probe(*name, run, std::cout, std::cerr);
  }

  // Held until the process ends.
  static auto instance =
      SingleInstance::claim_for_user(single_instance_folder(), SINGLE_INSTANCE_NAME);
  if (instance.outcome() == SingleInstance::Outcome::AlreadyRunning) {
    tell_already_running(args, signals);
    return 0;
  }
  if (has_flag(args, "--help") || has_flag(args, "-h")) {
    std::cout << GUI_USAGE_TEXT;
    return 0;
  }
  auto loaded = load_settings(settings_location(process_environment));
  auto options = read_launch_options(args, environment, std::move(loaded), std::cerr);
  const bool without_window = headless(args);
  wipe_arguments(args);
  if (without_window) return run_headless(std::move(options), signals);
  return run_window(std::move(options), signals);
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  // Before any thread starts; neither failure stops the host.
  if (auto raised = raise_descriptor_limit(); !raised) {
    std::cerr << "corvala-gui: cannot raise the open-file limit: " << raised.error() << "\n";
  }
  if (auto kept = keep_large_blocks_out_of_heaps(); !kept) {
    std::cerr << "corvala-gui: " << kept.error() << "\n";
  }
  const sigset_t signals = host_stop_signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  const int code = run(argc, argv, signals);
  // Detached threads end on their own once the share has stopped; let them end
  // before static destruction begins under them. A warm-up can hold the last
  // reference to its desktop and with it an encoder, so warm-ups first. A
  // stopped encoder thread drains its transform for up to 250 ms.
  wait_for_warmup_threads(std::chrono::seconds(3));
  wait_for_encoder_threads(std::chrono::seconds(1));
  return code;
}
