// Control of the desktop's mouse and keyboard, tied to a picture the browser
// has confirmed, and the forwarding of input while control is on.

#include "server/ws/ws_steps.h"

namespace corvala {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

void add_refusal(json& reply, const char* code, std::string error, bool recoverable) {
  reply["error"] = std::move(error);
  reply["errorCode"] = code;
  reply["recoverable"] = recoverable;
}

}  // namespace

asio::awaitable<Step> handle_control_request(WsSession& s, const client::Control& request) {
  json reply = {{"type", "control"}, {"enabled", false}, {"currentGeneration", s.generation}};
  if (request.request_id) reply["requestId"] = *request.request_id;
  if (request.generation) reply["generation"] = *request.generation;
  bool stale = request.generation && (!s.hevc_mode || *request.generation != s.generation);
  if (request.enabled && stale) {
    add_refusal(reply, "video-generation-stale", "视频代次已变化，等待新画面", true);
  } else if (request.enabled && !s.video_ready) {
    add_refusal(reply, "video-not-ready", "请先等待第一帧画面", true);
  } else {
    auto answer = co_await s.backend_json(tagged("control", "enabled", request.enabled));
    if (answer) {
      s.control_on = request.enabled;
      reply["enabled"] = request.enabled;
    } else {
      s.control_on = false;
      if (auto off = co_await s.backend_control_off(); !off) co_return Step::fail(std::move(off.error()));
      add_refusal(reply, "native-control-denied", std::move(answer.error()), false);
    }
  }
  if (!co_await s.send(reply)) co_return Step::quiet();
  co_return Step::next();
}

asio::awaitable<Step> handle_video_ready(WsSession& s, std::uint32_t generation) {
  if (!s.hevc_mode || !s.init_delivered || generation != s.generation) co_return Step::next();
  auto status = co_await s.backend_json(tagged("status"));
  if (!status) co_return Step::fail(std::move(status.error()));
  if (status_ready_and_capturing(*status)) {
    s.video_ready = true;
    s.video_lease = s.now();
  }
  co_return Step::next();
}

asio::awaitable<Step> check_video_lease(WsSession& s) {
  if (!s.hevc_mode || !s.video_ready) co_return Step::next();
  if (s.video_lease && s.now() - *s.video_lease <= VIDEO_LEASE) co_return Step::next();
  s.control_on = false;
  s.video_ready = false;
  if (auto off = co_await s.backend_control_off(); !off) co_return Step::fail(std::move(off.error()));
  json notice = {{"type", "control"},
                 {"enabled", false},
                 {"error", "视频未继续显示，已停止控制"},
                 {"reason", "video-lease-expired"}};
  if (!co_await s.send(notice)) co_return Step::quiet();
  co_return Step::next();
}

asio::awaitable<Step> handle_release(WsSession& s) {
  auto reply = co_await s.backend_json(tagged("release"));
  if (!reply) co_return Step::fail(std::move(reply.error()));
  co_return Step::next();
}

asio::awaitable<Step> handle_input(WsSession& s, const ClientMessage& message) {
  if (!s.control_on) {
    if (!co_await s.send(tagged("input_error", "message", "请先启用控制"))) co_return Step::quiet();
    co_return Step::next();
  }
  auto value = client_message_to_value(message);
  if (!value) co_return Step::fail(std::string(INPUT_SERIALIZE_FAILED_TEXT));
  auto reply = co_await s.backend_json(*value);
  if (reply) {
    // Refused before anything was sent: control stays, the browser is told why.
    const auto refused = reply->find("refused");
    if (refused != reply->end() && refused->is_string() &&
        !co_await s.send(tagged("input_error", "message", *refused))) {
      co_return Step::quiet();
    }
    co_return Step::next();
  }
  s.control_on = false;
  if (auto off = co_await s.backend_control_off(); !off) co_return Step::fail(std::move(off.error()));
  json notice = {{"type", "control"}, {"enabled", false}, {"error", std::move(reply.error())}};
  if (!co_await s.send(notice)) co_return Step::quiet();
  co_return Step::next();
}

}  // namespace corvala
