#include "gui/window/window_panels.h"

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <string>

#include "common/build_label.h"
#include "gui/window/window_style.h"

namespace corvala {

namespace {

constexpr float CARD_PAD_X = 16, CARD_PAD_Y = 14, CARD_RADIUS = 14;

// Texts from outside (agent messages, errors, addresses) are never format
// strings: everything goes through TextUnformatted.
void text(std::string_view value) { ImGui::TextUnformatted(value.data(), value.data() + value.size()); }

void coloured(std::string_view value, Rgb colour) {
  ImGui::PushStyleColor(ImGuiCol_Text, to_imgui(colour));
  text(value);
  ImGui::PopStyleColor();
}

void wrapped(std::string_view value, Rgb colour) {
  ImGui::PushTextWrapPos(0.0f);
  coloured(value, colour);
  ImGui::PopTextWrapPos();
}

// A widget's label for the toolkit: the text as shown, then "##" and `id`
// where the same text labels more than one widget.
std::string label(std::string_view shown, std::string_view id = {}) {
  std::string label(shown);
  if (!id.empty()) label.append("##").append(id);
  return label;
}

void with_font(ImFont* font, auto draw) {
  ImGui::PushFont(font);
  draw();
  ImGui::PopFont();
}

// Extra room below the last item, on top of the item spacing.
// Check boxes keep a box of text height rather than the 32-point widget height.
bool checkbox(std::string_view shown, bool* value) {
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, pt(4, 3));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, pt(4));
  const bool changed = ImGui::Checkbox(label(shown).c_str(), value);
  ImGui::PopStyleVar(2);
  return changed;
}

void space(float points) { ImGui::SetCursorPosY(ImGui::GetCursorPosY() + pt(points)); }

// Room left on the current line, up to the wrap position of the card (or
// the window) the cursor is in.
float room_left() {
  const float wrap = ImGui::GetCurrentWindow()->DC.TextWrapPos;
  if (wrap > 0) return wrap - ImGui::GetCursorPosX();
  return ImGui::GetContentRegionAvail().x;
}

// The next item goes beside the last one when `width` still fits there, else
// under it, so that nothing is pushed off its card.
void beside_if_fits(float width) {
  ImGui::SameLine();
  if (room_left() < width) ImGui::NewLine();
}

float button_width(std::string_view label) {
  const char* end = ImGui::FindRenderedTextEnd(label.data(), label.data() + label.size());
  return ImGui::CalcTextSize(label.data(), end).x + 2 * ImGui::GetStyle().FramePadding.x;
}

// A card: its content is drawn first on the upper channel, then the frame
// goes under it once its height is known.
class Card {
 public:
  Card() {
    list_ = ImGui::GetWindowDrawList();
    list_->ChannelsSplit(2);
    list_->ChannelsSetCurrent(1);
    start_ = ImGui::GetCursorScreenPos();
    width_ = ImGui::GetContentRegionAvail().x;
    ImGui::SetCursorScreenPos({start_.x + pt(CARD_PAD_X), start_.y + pt(CARD_PAD_Y)});
    ImGui::BeginGroup();
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + inner_width());
  }
  ~Card() {
    ImGui::PopTextWrapPos();
    ImGui::EndGroup();
    const float bottom = ImGui::GetItemRectMax().y + pt(CARD_PAD_Y);
    list_->ChannelsSetCurrent(0);
    const ImVec2 end{start_.x + width_, bottom};
    list_->AddRectFilled(start_, end, to_u32(COLOR_CARD), pt(CARD_RADIUS));
    list_->AddRect(start_, end, to_u32(COLOR_BORDER), pt(CARD_RADIUS), 0, pt(1));
    if (rect_out) *rect_out = {start_, end};
    list_->ChannelsMerge();
    ImGui::SetCursorScreenPos({start_.x, bottom});
    ImGui::Dummy({width_, 0});
  }
  float inner_width() const { return width_ - 2 * pt(CARD_PAD_X); }
  // Known once the card is closed.
  ImRect* rect_out = nullptr;

 private:
  ImDrawList* list_;
  ImVec2 start_;
  float width_;
};

void section_title(const WindowFonts& fonts, std::string_view title) {
  with_font(fonts.strong, [&] { coloured(title, COLOR_TEXT); });
  space(6);
}

void label_cell(std::string_view label, bool beside_widget = true) {
  ImGui::TableNextColumn();
  if (beside_widget) ImGui::AlignTextToFramePadding();
  coloured(label, COLOR_MUTED);
  ImGui::TableNextColumn();
}

void locked_grid(const char* id, const std::vector<PanelRow>& rows, float width) {
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, pt(9, 6));
  if (ImGui::BeginTable(id, 2, ImGuiTableFlags_SizingFixedFit, {width, 0})) {
    ImGui::TableSetupColumn("label", ImGuiTableColumnFlags_WidthFixed);
    ImGui::TableSetupColumn("value", ImGuiTableColumnFlags_WidthStretch);
    for (const auto& row : rows) {
      ImGui::TableNextRow(0, pt(20));
      label_cell(row.label, false);
      wrapped(row.value.value_or(""), COLOR_TEXT);
    }
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();
}

void draw_header(HostApp& app, const WindowFonts& fonts, PanelProbe* probe) {
  const ImVec2 title_at = ImGui::GetCursorScreenPos();
  with_font(fonts.product, [&] { coloured(text::PRODUCT, COLOR_TEXT); });
  const ImVec2 title_size = ImGui::GetItemRectSize();
  // The title is the window's handle for moving it.
  ImGui::SetCursorScreenPos(title_at);
  ImGui::InvisibleButton("##drag", title_size);
  if (ImGui::IsItemActive() && ImGui::IsMouseDragging(ImGuiMouseButton_Left, 0.0f)) app.drag_title();

  const Badge badge = status_badge(app.status());
  ImGui::PushFont(fonts.badge);
  const ImVec2 text_size = ImGui::CalcTextSize(badge.text.data(), badge.text.data() + badge.text.size());
  ImGui::PopFont();
  const ImVec2 size{text_size.x + pt(20), text_size.y + pt(8)};
  const float badge_x = ImGui::GetWindowContentRegionMax().x - size.x;

  // The build lines wrap short of the badge: in a narrow window they would
  // otherwise run under it.
  ImGui::SameLine();
  with_font(fonts.small, [&] {
    ImGui::BeginGroup();
    ImGui::PushTextWrapPos(badge_x - ImGui::GetStyle().ItemSpacing.x);
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, pt(10, 2));
    coloured(build_variant(), COLOR_MUTED);
    coloured(build_number_line(), COLOR_MUTED);
    ImGui::PopStyleVar();
    if (ImGui::IsItemHovered()) {
      ImGui::BeginTooltip();
      text(BUILD_LABEL);
      ImGui::EndTooltip();
    }
    ImGui::PopTextWrapPos();
    ImGui::EndGroup();
  });
  if (probe) probe->build_text = {ImGui::GetItemRectMin(), ImGui::GetItemRectMax()};

  ImGui::SameLine(badge_x);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // The fill is defined premultiplied; the renderer blends straight alpha.
  const Rgba fill = premultiplied_to_straight(tinted_fill(badge.color));
  ImGui::GetWindowDrawList()->AddRectFilled(at, {at.x + size.x, at.y + size.y},
                                            IM_COL32(fill.r, fill.g, fill.b, fill.a), pt(9));
  ImGui::SetCursorScreenPos({at.x + pt(10), at.y + pt(4)});
  with_font(fonts.badge, [&] { coloured(badge.text, badge.color); });
  if (probe) probe->badge = {at, {at.x + size.x, at.y + size.y}};
}

void hero_card(HostApp& app, const WindowFonts& fonts) {
  Card card;
  const HeroView view = hero_view(app.status());
  section_title(fonts, view.title);
  wrapped(view.description, COLOR_MUTED);
  space(8);
  ImGui::PushFont(fonts.strong);
  if (view.running) {
    ImGui::PushStyleColor(ImGuiCol_Button, to_imgui(COLOR_CARD));
    ImGui::PushStyleColor(ImGuiCol_Text, to_imgui(COLOR_ERROR));
    ImGui::PushStyleColor(ImGuiCol_Border, to_imgui(COLOR_ERROR));
  } else {
    ImGui::PushStyleColor(ImGuiCol_Button, to_imgui(COLOR_ACCENT));
    ImGui::PushStyleColor(ImGuiCol_Text, to_imgui(COLOR_TEXT));
    ImGui::PushStyleColor(ImGuiCol_Border, to_imgui(COLOR_ACCENT));
  }
  const bool clicked = ImGui::Button(label(view.button, "hero").c_str(), {card.inner_width(), pt(42)});
  ImGui::PopStyleColor(3);
  ImGui::PopFont();
  if (clicked) app.press_hero_button();
}

void device_code_row(HostApp& app, const WindowFonts& fonts) {
  const auto& code = app.status().device_code;
  if (!code) return;
  space(4);
  ImGui::AlignTextToFramePadding();
  coloured(text::CONFIRMED_DEVICE, COLOR_MUTED);
  ImGui::SameLine();
  with_font(fonts.mono, [&] { text(*code); });
  ImGui::SameLine();
  if (ImGui::Button(label(text::COPY, "device").c_str())) app.copy_to_clipboard(*code);
}

void connection_card(HostApp& app, const WindowFonts& fonts, PanelProbe* probe) {
  Card card;
  if (probe) card.rect_out = &probe->connection_card;
  section_title(fonts, text::CONNECTION_TITLE);
  auto& settings = app.settings();
  if (!settings_editable(app.status())) {
    locked_grid("locked-settings", locked_settings_rows(settings, app.status()), card.inner_width());
    space(2);
    with_font(fonts.small, [&] { wrapped(text::LOCKED_NOTE, COLOR_WARNING); });
    checkbox(text::SHOW_CURRENT_PASSWORD, &app.show_password());
    // A long password wraps on lines of its own rather than pushing the
    // button off the card.
    if (app.show_password()) {
      const auto password = settings.password.view();
      ImGui::PushFont(fonts.mono);
      beside_if_fits(ImGui::CalcTextSize(password.data(), password.data() + password.size()).x);
      ImGui::AlignTextToFramePadding();
      text(password);
      ImGui::PopFont();
    }
    beside_if_fits(button_width(text::COPY_CURRENT_PASSWORD));
    if (ImGui::Button(label(text::COPY_CURRENT_PASSWORD).c_str())) app.copy_password_locked();
    if (probe) probe->copy_current_password = {ImGui::GetItemRectMin(), ImGui::GetItemRectMax()};
    device_code_row(app, fonts);
    return;
  }

  clamp_connection_controls(settings);
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, pt(7, 5));
  if (ImGui::BeginTable("connection-edit", 2, ImGuiTableFlags_SizingFixedFit)) {
    ImGui::TableSetupColumn("label", ImGuiTableColumnFlags_WidthFixed);
    ImGui::TableSetupColumn("cell", ImGuiTableColumnFlags_WidthFixed, pt(225));

    ImGui::TableNextRow();
    label_cell(text::PORT);
    int port = settings.port;
    ImGui::SetNextItemWidth(pt(120));
    if (ImGui::DragInt("##port", &port, 1.0f, PORT_MIN, 65535, "%d", ImGuiSliderFlags_AlwaysClamp)) {
      settings.port = static_cast<std::uint16_t>(std::clamp(port, int{PORT_MIN}, 65535));
    }

    ImGui::TableNextRow();
    label_cell(text::PASSWORD);
    {
      // The field edits a copy that is wiped each frame; the toolkit keeps its
      // own copy only while the field has the focus.
      std::string edited(settings.password.view());
      ImGui::SetNextItemWidth(pt(210));
      const ImGuiInputTextFlags flags = app.show_password() ? 0 : ImGuiInputTextFlags_Password;
      if (ImGui::InputTextWithHint("##password", label(text::PASSWORD_HINT).c_str(), &edited, flags)) {
        settings.password = SecretString(std::move(edited));
      }
      wipe_string(edited);
    }
    checkbox(text::SHOW, &app.show_password());
    ImGui::SameLine();
    if (ImGui::Button(label(text::COPY, "password").c_str())) app.copy_password_editable();
    ImGui::SameLine();
    if (ImGui::Button(label(text::REGENERATE).c_str())) app.regenerate_password();

    ImGui::TableNextRow();
    label_cell(text::REMEMBER);
    checkbox(text::REMEMBER_CHECKBOX, &settings.remember_password);
    with_font(fonts.small, [&] { wrapped(text::REMEMBER_NOTE, COLOR_MUTED); });

    ImGui::TableNextRow();
    label_cell(text::DEVICE_CODE);
    wrapped(text::DEVICE_AUTO, COLOR_TEXT);
    with_font(fonts.small, [&] { wrapped(text::DEVICE_NOTE, COLOR_MUTED); });

    ImGui::TableNextRow();
    label_cell(text::DISCOVERY);
    checkbox(text::ALLOW_LAN, &settings.lan);
    checkbox(text::ALLOW_P2P, &settings.p2p);
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();
  device_code_row(app, fonts);
}

void address_card(HostApp& app, const WindowFonts& fonts) {
  Card card;
  section_title(fonts, text::ADDRESS_TITLE);
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, pt(7, 4));
  if (ImGui::BeginTable("addresses", 3, ImGuiTableFlags_SizingFixedFit, {card.inner_width(), 0})) {
    ImGui::TableSetupColumn("label", ImGuiTableColumnFlags_WidthFixed);
    ImGui::TableSetupColumn("value", ImGuiTableColumnFlags_WidthStretch);
    ImGui::TableSetupColumn("copy", ImGuiTableColumnFlags_WidthFixed);
    int index = 0;
    for (const auto& row : address_rows(app.status())) {
      ImGui::PushID(index++);
      ImGui::TableNextRow();
      ImGui::TableNextColumn();
      ImGui::AlignTextToFramePadding();
      coloured(row.label, COLOR_MUTED);
      ImGui::TableNextColumn();
      if (row.value) {
        ImGui::AlignTextToFramePadding();
        with_font(fonts.mono, [&] { wrapped(*row.value, COLOR_TEXT); });
        ImGui::TableNextColumn();
        if (ImGui::Button(label(text::COPY).c_str())) app.copy_to_clipboard(*row.value);
      } else {
        ImGui::AlignTextToFramePadding();
        with_font(fonts.small, [&] { coloured(text::DISABLED, COLOR_MUTED); });
        ImGui::TableNextColumn();
      }
      ImGui::PopID();
    }
    ImGui::EndTable();
  }
  ImGui::PopStyleVar();
}

template <class Value>
void combo(const char* id, std::string_view shown, std::initializer_list<std::pair<std::string_view, Value>> entries,
           Value& bound) {
  const std::string preview(shown);
  ImGui::SetNextItemWidth(-1);
  if (ImGui::BeginCombo(id, preview.c_str())) {
    for (const auto& [label, value] : entries) {
      const std::string entry(label);
      if (ImGui::Selectable(entry.c_str(), value == bound)) bound = value;
    }
    ImGui::EndCombo();
  }
}

void picture_card(HostApp& app, const WindowFonts& fonts) {
  Card card;
  ImGui::PushFont(fonts.heading);
  // No indent: the body uses the card's full width.
  const bool open = ImGui::TreeNodeEx(label(text::PICTURE_TITLE).c_str(), ImGuiTreeNodeFlags_NoTreePushOnOpen);
  ImGui::PopFont();
  if (!open) return;
  space(4);
  auto& settings = app.settings();
  if (!settings_editable(app.status())) {
    locked_grid("locked-video", locked_video_rows(settings), card.inner_width());
  } else {
    clamp_picture_controls(settings);
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, pt(7, 5));
    if (ImGui::BeginTable("picture-edit", 2, ImGuiTableFlags_SizingFixedFit, {card.inner_width(), 0})) {
      ImGui::TableSetupColumn("label", ImGuiTableColumnFlags_WidthFixed);
      ImGui::TableSetupColumn("control", ImGuiTableColumnFlags_WidthStretch);

      ImGui::TableNextRow();
      label_cell(text::DISPLAY);
      std::string display = settings.display;  // one entry; choosing it changes nothing
      combo<std::string>("##display", text::DEFAULT_DISPLAY, {{text::DEFAULT_DISPLAY, display}}, display);

      ImGui::TableNextRow();
      label_cell(text::FPS);
      const std::string fps = fps_label(settings.fps);
      ImGui::SetNextItemWidth(-1);
      if (ImGui::BeginCombo("##fps", fps.c_str())) {
        int index = 0;
        for (const auto& choice : fps_choices(settings.fps)) {
          if (ImGui::Selectable(choice.label.c_str(), choice.marked)) settings.fps = FPS_CHOICES[index];
          ++index;
        }
        ImGui::EndCombo();
      }

      ImGui::TableNextRow();
      label_cell(text::WIDTH);
      int width = static_cast<int>(settings.jpeg_width);
      ImGui::SetNextItemWidth(-1);
      if (ImGui::SliderInt("##width", &width, WIDTH_MIN, WIDTH_MAX, "%d px", ImGuiSliderFlags_AlwaysClamp)) {
        settings.jpeg_width = static_cast<std::uint32_t>(width);
      }

      ImGui::TableNextRow();
      label_cell(text::CODEC);
      combo<bool>("##codec", codec_label(settings.jpeg_only),
                  {{text::CODEC_AUTO, false}, {text::CODEC_JPEG, true}}, settings.jpeg_only);

      ImGui::TableNextRow();
      label_cell(text::ENCODER_GPU);
      using enum EncoderPreference;
      combo<EncoderPreference>("##encoder_gpu", encoder_preference_label(settings.encoder),
                               {{encoder_preference_label(Auto), Auto},
                                {encoder_preference_label(Nvidia), Nvidia},
                                {encoder_preference_label(Intel), Intel}},
                               settings.encoder);

      ImGui::TableNextRow();
      label_cell(text::QUALITY);
      int quality = settings.jpeg_quality;
      ImGui::BeginDisabled(!quality_enabled(settings));
      ImGui::SetNextItemWidth(-1);
      if (ImGui::SliderInt("##quality", &quality, QUALITY_MIN, QUALITY_MAX, "%d", ImGuiSliderFlags_AlwaysClamp)) {
        settings.jpeg_quality = static_cast<std::uint8_t>(quality);
      }
      ImGui::EndDisabled();
      ImGui::EndTable();
    }
    ImGui::PopStyleVar();
  }
  space(2);
  with_font(fonts.small, [&] { wrapped(text::PICTURE_NOTE, COLOR_MUTED); });
}

}  // namespace

void draw_main_column(HostApp& app, const WindowFonts& fonts, PanelProbe* probe) {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, pt(10, 10));
  draw_header(app, fonts, probe);
  // Each card reads the status when drawn, so a click earlier in this frame
  // already shows in the cards below it.
  hero_card(app, fonts);
  connection_card(app, fonts, probe);
  if (app.status().running) address_card(app, fonts);
  picture_card(app, fonts);
  space(2);
  ImGui::Separator();
  space(2);
  with_font(fonts.small, [&] {
    for (const auto& line : small_lines(app.status(), app.message())) wrapped(line.text, line.color);
  });
  ImGui::PopStyleVar();
}

}  // namespace corvala
