#include "gui/tray/tray_command.h"

#include <iterator>

namespace corvala {

std::optional<TrayMenuItem> tray_menu_item_for_number(std::int32_t number) {
  if (number < 1 || number > static_cast<std::int32_t>(std::size(TRAY_MENU))) return std::nullopt;
  return TRAY_MENU[number - 1];
}

std::optional<TrayCommand> tray_command_for_menu_id(std::string_view id) {
  if (id == TRAY_MENU_SHOW) return TrayCommand::Show;
  if (id == TRAY_MENU_TOGGLE) return TrayCommand::ToggleSharing;
  if (id == TRAY_MENU_COPY_ADDRESS) return TrayCommand::CopyAddress;
  if (id == TRAY_MENU_QUIT) return TrayCommand::Quit;
  return std::nullopt;
}

TraySender::TraySender(std::shared_ptr<detail::TrayChannelState> state) : state_(std::move(state)) {
  std::lock_guard lock(state_->mutex);
  ++state_->senders;
}

TraySender::TraySender(const TraySender& other) : TraySender(other.state_) {}

TraySender::~TraySender() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  --state_->senders;
}

bool TraySender::send(TrayCommand command) {
  std::lock_guard lock(state_->mutex);
  if (!state_->receiver_alive) return false;
  state_->queue.push_back(command);
  return true;
}

TrayReceiver::~TrayReceiver() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->receiver_alive = false;
  state_->queue.clear();
}

std::optional<TrayCommand> TrayReceiver::try_receive() {
  std::lock_guard lock(state_->mutex);
  if (state_->queue.empty()) return std::nullopt;
  const auto command = state_->queue.front();
  state_->queue.pop_front();
  return command;
}

std::pair<TraySender, TrayReceiver> tray_channel() {
  auto state = std::make_shared<detail::TrayChannelState>();
  return {TraySender(state), TrayReceiver(state)};
}

std::optional<TrayCommand> take_tray_command(TrayReceiver& receiver) {
  std::optional<TrayCommand> chosen;
  while (auto command = receiver.try_receive()) {
    if (chosen != TrayCommand::Quit) chosen = command;
  }
  return chosen;
}

}  // namespace corvala
