// The live message types and what each does to the prompting state.
#include <string_view>
#include <unordered_map>

#include "log/log.h"
#include "text/text.h"
#include "ws/hub_internal.h"

namespace tavrin::ws {
namespace {

// What a live message type does.
enum class Command {
  ScrollStart, ScrollStop, ScrollToggle, ScrollSpeed, ScrollSpeedUp, ScrollSpeedDown, ScrollPosition,
  ScrollReset, ScrollBack, FontSize, FontSizeUp, FontSizeDown, FontFamily, FontBoldToggle, FontLineHeight, FontAlign,
  FontPaddingH, FontPaddingV, MirrorToggle, BgHue, BgBrightness, TextHue, TextBrightness, TextLoad,
  TextSaved, TextContent, TextClear, WakeWordSet, VoiceFollowToggle, VoiceHighlightToggle, VoiceTranscript, VoiceStatus,
};

enum class Saved { No, Yes };

struct CommandInfo {
  Command command;
  Saved saved;
};

const std::unordered_map<std::string_view, CommandInfo>& CommandTable() {
  static const std::unordered_map<std::string_view, CommandInfo> table = {
      {"scroll.start", {Command::ScrollStart, Saved::No}},
      {"scroll.stop", {Command::ScrollStop, Saved::No}},
      {"scroll.toggle", {Command::ScrollToggle, Saved::No}},
      {"scroll.speed", {Command::ScrollSpeed, Saved::Yes}},
      {"scroll.speed.up", {Command::ScrollSpeedUp, Saved::Yes}},
      {"scroll.speed.down", {Command::ScrollSpeedDown, Saved::Yes}},
      {"scroll.position", {Command::ScrollPosition, Saved::No}},
      {"scroll.reset", {Command::ScrollReset, Saved::No}},
      {"scroll.back", {Command::ScrollBack, Saved::No}},
      {"font.size", {Command::FontSize, Saved::Yes}},
      {"font.size.up", {Command::FontSizeUp, Saved::Yes}},
      {"font.size.down", {Command::FontSizeDown, Saved::Yes}},
      {"font.family", {Command::FontFamily, Saved::Yes}},
      {"font.bold.toggle", {Command::FontBoldToggle, Saved::Yes}},
      {"font.lineHeight", {Command::FontLineHeight, Saved::Yes}},
      {"font.align", {Command::FontAlign, Saved::Yes}},
      {"font.paddingH", {Command::FontPaddingH, Saved::Yes}},
      {"font.paddingV", {Command::FontPaddingV, Saved::Yes}},
      {"mirror.toggle", {Command::MirrorToggle, Saved::Yes}},
      {"display.bgHue", {Command::BgHue, Saved::Yes}},
      {"display.bgBrightness", {Command::BgBrightness, Saved::Yes}},
      {"display.textHue", {Command::TextHue, Saved::Yes}},
      {"display.textBrightness", {Command::TextBrightness, Saved::Yes}},
      {"text.load", {Command::TextLoad, Saved::Yes}},
      {"text.saved", {Command::TextSaved, Saved::No}},
      {"text.content", {Command::TextContent, Saved::No}},
      {"text.clear", {Command::TextClear, Saved::Yes}},
      {"voice.wakeword.set", {Command::WakeWordSet, Saved::Yes}},
      {"voice.follow.toggle", {Command::VoiceFollowToggle, Saved::Yes}},
      {"voice.highlight.toggle", {Command::VoiceHighlightToggle, Saved::Yes}},
      {"voice.transcript", {Command::VoiceTranscript, Saved::No}},
      {"voice.status", {Command::VoiceStatus, Saved::No}},
  };
  return table;
}

// A message to pass on to every browser. A received one goes out as the very bytes that
// came in, shared, unless they are not valid UTF-8 (possible in a binary frame), which
// browsers must refuse in a text frame and would drop their connections over; such a
// message, like one fed in already parsed, is encoded from its parsed form, with U+FFFD for
// the invalid bytes.
Encoded PassOn(const Encoded& bytes, const Message& message) {
  if (bytes != nullptr && text::ValidUtf8(*bytes)) return bytes;
  auto encoded = EncodeMessage(message);
  return encoded ? std::move(encoded).value() : nullptr;
}

// {"type":"scroll.reset"}: told to every browser after the state of a command that sends
// the prompt back to the start of its text (a Reset, a text loaded). The state alone cannot
// say so: its position 0 looks like a display page's report from the top, and a text loaded
// again keeps its id. Encoded once and shared.
Encoded ResetMessage() {
  static const Encoded message = [] {
    auto encoded = NewMessage("scroll.reset");
    return encoded ? std::move(encoded).value() : nullptr;
  }();
  return message;
}

// The payload a record decodes: JSON null for a message without one, which leaves the
// record at zero.
const boost::json::value& PayloadOf(const Message& message) {
  static const boost::json::value none;
  return message.Data ? *message.Data : none;
}

}  // namespace

void Hub::Impl::handleMessage(Incoming incoming) {
  if (!incoming.message) {
    if (incoming.bytes == nullptr) return;
    auto parsed = ParseMessage(*incoming.bytes);
    if (!parsed) {
      log::Line("parse message error: " + log::Plain(parsed.error().message));
      return;
    }
    incoming.message = std::move(parsed).value();
  }
  const Message& message = *incoming.message;

  std::unique_lock lock(state.mu);
  const auto& table = CommandTable();
  auto found = table.find(message.Type);
  if (found == table.end()) {
    log::Line("unknown message type: " + log::Plain(message.Type));
    return;
  }
  const boost::json::value& data = PayloadOf(message);
  bool restarted = false;

  switch (found->second.command) {
    case Command::ScrollStart: state.Scrolling = true; break;
    case Command::ScrollStop: state.Scrolling = false; break;
    case Command::ScrollToggle: state.Scrolling = !state.Scrolling; break;
    case Command::ScrollSpeed: {
      SpeedData record;
      record.Decode(data);
      if (InRange(record.Speed, 1, 10)) state.Speed = record.Speed;
      break;
    }
    case Command::ScrollSpeedUp: state.Speed = state.Speed > 8 ? 10 : state.Speed + 2; break;
    case Command::ScrollSpeedDown: state.Speed = state.Speed < 3 ? 1 : state.Speed - 2; break;
    case Command::ScrollPosition: {
      PositionData record;
      record.Decode(data);
      if (InRange(record.Position, 0.0, 1.0)) state.Position = record.Position;
      break;
    }
    case Command::ScrollReset:
      state.Position = 0;
      restarted = true;
      break;
    case Command::FontSize: {
      FontSizeData record;
      record.Decode(data);
      if (InRange(record.Size, 16, 500)) state.FontSize = record.Size;
      break;
    }
    case Command::FontSizeUp: state.FontSize = std::min<int64_t>(state.FontSize + 30, 500); break;
    case Command::FontSizeDown: state.FontSize = std::max<int64_t>(state.FontSize - 30, 16); break;
    case Command::FontFamily: {
      FontFamilyData record;
      record.Decode(data);
      if (OneOf(record.Family, {"sans", "serif", "mono"})) state.FontFamily = record.Family;
      break;
    }
    case Command::FontBoldToggle: state.FontBold = !state.FontBold; break;
    case Command::FontLineHeight: {
      LineHeightData record;
      record.Decode(data);
      if (InRange(record.LineHeight, 1.0, 3.0)) state.LineHeight = record.LineHeight;
      break;
    }
    case Command::FontAlign: {
      TextAlignData record;
      record.Decode(data);
      if (OneOf(record.Align, {"left", "center", "justify"})) state.TextAlign = record.Align;
      break;
    }
    case Command::FontPaddingH:
    case Command::FontPaddingV:
    case Command::BgHue:
    case Command::BgBrightness:
    case Command::TextHue:
    case Command::TextBrightness: {
      PaddingData record;
      record.Decode(data);
      struct Target {
        int64_t* field;
        int64_t high;
      };
      Target target{};
      switch (found->second.command) {
        case Command::FontPaddingH: target = {&state.PaddingH, 20}; break;
        case Command::FontPaddingV: target = {&state.PaddingV, 50}; break;
        case Command::BgHue: target = {&state.BgHue, 360}; break;
        case Command::BgBrightness: target = {&state.BgBrightness, 100}; break;
        case Command::TextHue: target = {&state.TextHue, 360}; break;
        default: target = {&state.TextBrightness, 100}; break;
      }
      if (InRange(record.Value, 0, target.high)) *target.field = record.Value;
      break;
    }
    case Command::MirrorToggle: state.Mirror = !state.Mirror; break;
    case Command::TextLoad: {
      TextLoadData record;
      record.Decode(data);
      if (database != nullptr) {
        auto text = database->GetText(record.ID);
        if (text) {
          state.TextID = text->ID;
          state.TextTitle = text->Title;
          state.TextContent = text->Content;
          state.Position = 0;
          state.Scrolling = false;
          restarted = true;
        }
      }
      break;
    }
    case Command::TextSaved: {
      // The current text was stored: its stored title and content become the live ones,
      // and the place in it, the scrolling and the rest stay as they are.
      TextLoadData record;
      record.Decode(data);
      if (database != nullptr && record.ID != 0 && record.ID == state.TextID) {
        auto text = database->GetText(record.ID);
        if (text) {
          state.TextTitle = text->Title;
          state.TextContent = text->Content;
        }
      }
      break;
    }
    case Command::TextContent: {
      TextContentData record;
      record.Decode(data);
      state.TextContent = std::move(record.Content);
      break;
    }
    case Command::TextClear:
      state.TextID = 0;
      state.TextContent.clear();
      state.TextTitle.clear();
      state.Position = 0;
      state.Scrolling = false;
      break;
    case Command::WakeWordSet: {
      WakeWordData record;
      record.Decode(data);
      state.WakeWord = std::string(TrimSpace(record.WakeWord));
      break;
    }
    case Command::VoiceFollowToggle: state.VoiceFollow = !state.VoiceFollow; break;
    case Command::VoiceHighlightToggle: state.VoiceHighlight = !state.VoiceHighlight; break;
    case Command::ScrollBack:
    case Command::VoiceStatus:
      if (Encoded passed = PassOn(incoming.bytes, message)) queueBroadcast(std::move(passed));
      return;
    case Command::VoiceTranscript: {
      TranscriptData record;
      // A transcript without a payload is not one to act on.
      bool decoded = message.Data && record.Decode(data);
      if (decoded && !record.Partial && !state.WakeWord.empty() && handleVoiceCommand(record.Text)) broadcastState();
      // The transcript goes out after whatever the command queued.
      if (Encoded passed = PassOn(incoming.bytes, message)) queueBroadcast(std::move(passed));
      return;
    }
  }

  broadcastState();
  if (found->second.saved == Saved::Yes) saveSettings();
  if (restarted) {
    if (Encoded reset = ResetMessage()) queueBroadcast(std::move(reset));
  }
}
}  // namespace tavrin::ws
