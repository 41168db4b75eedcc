// The display settings: saved to the settings file after a change, loaded at start-up.
#include <string>

#include "log/log.h"
#include "ws/hub_internal.h"

namespace tavrin::ws {
namespace {

std::string Itoa(int64_t value) { return std::to_string(value); }

}  // namespace

void Hub::Impl::saveSettings() {
  if (cfg == nullptr) return;
  // A failed write is not retried: the store in memory keeps the values and the next
  // successful save writes them.
  (void)cfg->Update([this](config::Settings& saved) {
    saved.Speed = state.Speed;
    saved.FontSize = state.FontSize;
    saved.FontFamily = state.FontFamily;
    saved.FontBold = state.FontBold;
    saved.LineHeight = state.LineHeight;
    saved.TextAlign = state.TextAlign;
    saved.PaddingH = state.PaddingH;
    saved.PaddingV = state.PaddingV;
    saved.Mirror = state.Mirror;
    saved.VoiceFollow = state.VoiceFollow;
    saved.VoiceHighlight = state.VoiceHighlight;
    saved.WakeWord = state.WakeWord;
    saved.TextID = state.TextID;
    saved.BgHue = state.BgHue;
    saved.BgBrightness = state.BgBrightness;
    saved.TextHue = state.TextHue;
    saved.TextBrightness = state.TextBrightness;
  });
}

void Hub::LoadSettings() {
  // The copy is taken before the state lock: the two locks are never held together here.
  config::Settings saved = impl_->cfg != nullptr ? impl_->cfg->Get() : config::Settings{};
  TavrinState& state = impl_->state;
  std::unique_lock lock(state.mu);
  state.Speed = InRange(saved.Speed, 1, 10) ? saved.Speed : 3;
  state.FontSize = InRange(saved.FontSize, 16, 500) ? saved.FontSize : 48;
  state.FontFamily = OneOf(saved.FontFamily, {"sans", "serif", "mono"}) ? saved.FontFamily : "sans";
  state.FontBold = saved.FontBold;
  state.LineHeight = InRange(saved.LineHeight, 1.0, 3.0) ? saved.LineHeight : 1.6;
  state.TextAlign = OneOf(saved.TextAlign, {"left", "center", "justify"}) ? saved.TextAlign : "center";
  state.PaddingH = InRange(saved.PaddingH, 0, 20) ? saved.PaddingH : 8;
  state.PaddingV = InRange(saved.PaddingV, 0, 50) ? saved.PaddingV : 15;
  state.Mirror = saved.Mirror;
  state.VoiceFollow = saved.VoiceFollow;
  state.VoiceHighlight = saved.VoiceHighlight;
  if (!saved.WakeWord.empty()) state.WakeWord = saved.WakeWord;
  // Out-of-range colours leave the field as it was, which at start-up is 0.
  if (InRange(saved.BgHue, 0, 360)) state.BgHue = saved.BgHue;
  if (InRange(saved.BgBrightness, 0, 100)) state.BgBrightness = saved.BgBrightness;
  if (InRange(saved.TextHue, 0, 360)) state.TextHue = saved.TextHue;
  state.TextBrightness = InRange(saved.TextBrightness, 0, 100) ? saved.TextBrightness : 100;
  if (saved.TextID > 0 && impl_->database != nullptr) {
    auto text = impl_->database->GetText(saved.TextID);
    if (text) {
      state.TextID = text->ID;
      state.TextTitle = text->Title;
      state.TextContent = text->Content;
    }
  }
  log::Line("settings: loaded (speed=" + Itoa(state.Speed) + ", fontSize=" + Itoa(state.FontSize) +
            ", mirror=" + log::Bool(state.Mirror) + ", textId=" + Itoa(state.TextID) + ")");
}
}  // namespace tavrin::ws
