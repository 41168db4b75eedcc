#include "ws/hub.h"

#include <utf8proc.h>

#include <array>
#include <future>
#include <unordered_map>
#include <vector>

#include "log/log.h"
#include "ws/hub_internal.h"

namespace tavrin::ws {
namespace {

bool IsSpace(int32_t code) {
  switch (code) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return code >= 0x2000 && code <= 0x200A;
  }
}

// Decodes the code point at `text[at]`; gives its length (1 for an invalid byte, whose
// code point is then -1).
size_t DecodeAt(std::string_view text, size_t at, int32_t& code) {
  utf8proc_ssize_t used = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + at),
                                           static_cast<utf8proc_ssize_t>(text.size() - at), &code);
  if (used <= 0) {
    code = -1;
    return 1;
  }
  return static_cast<size_t>(used);
}

std::string Itoa(int64_t value) { return std::to_string(value); }

// What a live message type does.
enum class Command {
  ScrollStart, ScrollStop, ScrollToggle, ScrollSpeed, ScrollSpeedUp, ScrollSpeedDown, ScrollPosition,
  ScrollBack, FontSize, FontSizeUp, FontSizeDown, FontFamily, FontBoldToggle, FontLineHeight, FontAlign,
  FontPaddingH, FontPaddingV, MirrorToggle, BgHue, BgBrightness, TextHue, TextBrightness, TextLoad,
  TextContent, TextClear, WakeWordSet, VoiceFollowToggle, VoiceHighlightToggle, VoiceTranscript, VoiceStatus,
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

bool InRange(int64_t value, int64_t low, int64_t high) { return value >= low && value <= high; }
bool InRange(double value, double low, double high) { return value >= low && value <= high; }
bool OneOf(const std::string& value, std::initializer_list<std::string_view> keys) {
  for (std::string_view key : keys)
    if (value == key) return true;
  return false;
}

bool ValidUtf8(std::string_view text) {
  size_t at = 0;
  while (at < text.size()) {
    if (static_cast<unsigned char>(text[at]) < 0x80) {
      ++at;
      continue;
    }
    int32_t code;
    at += DecodeAt(text, at, code);
    if (code < 0) return false;
  }
  return true;
}

// A received message to pass on to every browser: its own bytes, unless they are not
// valid UTF-8 (possible in a binary frame), which browsers must refuse in a text frame and
// would drop their connections over; such a message goes out encoded again, with U+FFFD
// for the invalid bytes.
Encoded PassOn(const std::string& bytes, const Message& message) {
  if (ValidUtf8(bytes)) return std::make_shared<const std::string>(bytes);
  std::optional<std::string> data;
  if (!message.Data.empty()) data = message.Data;
  auto encoded = NewMessage(message.Type, data);
  return encoded ? std::move(encoded).value() : nullptr;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

std::string LowerCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  while (at < text.size()) {
    unsigned char byte = static_cast<unsigned char>(text[at]);
    if (byte < 0x80) {
      out.push_back(byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte - 'A' + 'a') : static_cast<char>(byte));
      ++at;
      continue;
    }
    int32_t code;
    at += DecodeAt(text, at, code);
    utf8proc_int32_t lowered = code < 0 ? 0xFFFD : utf8proc_tolower(code);
    utf8proc_uint8_t encoded[4];
    utf8proc_ssize_t length = utf8proc_encode_char(lowered, encoded);
    out.append(reinterpret_cast<const char*>(encoded), static_cast<size_t>(length));
  }
  return out;
}

std::string_view TrimSpace(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    int32_t code;
    size_t length = DecodeAt(text, begin, code);
    if (!IsSpace(code)) break;
    begin += length;
  }
  size_t end = text.size();
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    int32_t code;
    size_t length = DecodeAt(text, start, code);
    if (start + length != end || !IsSpace(code)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

// ---- Queues ------------------------------------------------------------------------------

bool Hub::Impl::OfferIncoming(Encoded message, std::function<void()> resumed) {
  std::lock_guard lock(mu);
  if (incoming.size() < kIncomingCapacity && incoming_waiting.empty()) {
    incoming.push_back(std::move(message));
    ready.notify_one();
    return true;
  }
  incoming_waiting.push_back({std::move(message), std::move(resumed)});
  return false;
}

void Hub::Impl::PutIncoming(Encoded message) {
  std::promise<void> queued;
  if (OfferIncoming(std::move(message), [&queued] { queued.set_value(); })) return;
  queued.get_future().wait();
}

void Hub::Impl::Register(std::shared_ptr<Client> client, std::function<void()> taken) {
  std::lock_guard lock(mu);
  registering.push_back({std::move(client), std::move(taken)});
  ready.notify_one();
}

void Hub::Impl::Unregister(std::shared_ptr<Client> client, std::function<void()> taken) {
  std::lock_guard lock(mu);
  unregistering.push_back({std::move(client), std::move(taken)});
  ready.notify_one();
}

void Hub::Impl::ServeOne() {
  std::unique_lock lock(mu);
  ready.wait(lock, [this] {
    return !registering.empty() || !unregistering.empty() || !broadcast.empty() || !incoming.empty();
  });
  serveLocked(lock);
}

bool Hub::Impl::TryServeOne() {
  std::unique_lock lock(mu);
  return serveLocked(lock);
}

bool Hub::Impl::serveLocked(std::unique_lock<std::mutex>& lock) {
  enum Queue { kRegister, kUnregister, kBroadcast, kIncoming, kQueues };
  std::array<bool, kQueues> has = {!registering.empty(), !unregistering.empty(), !broadcast.empty(),
                                   !incoming.empty()};
  int chosen = -1;
  for (unsigned step = 0; step < kQueues; ++step) {
    unsigned queue = (next_queue + step) % kQueues;
    if (has[queue]) {
      chosen = static_cast<int>(queue);
      break;
    }
  }
  if (chosen < 0) return false;
  next_queue = (static_cast<unsigned>(chosen) + 1) % kQueues;

  switch (chosen) {
    case kRegister: {
      Handover handover = std::move(registering.front());
      registering.pop_front();
      lock.unlock();
      clients.insert(handover.client);
      sendStateTo(handover.client);
      if (handover.taken) handover.taken();
      break;
    }
    case kUnregister: {
      Handover handover = std::move(unregistering.front());
      unregistering.pop_front();
      lock.unlock();
      if (clients.erase(handover.client) > 0 && handover.client->send.Close()) {
        to_wake.Add(handover.client);
        to_wake.Flush();
      }
      if (handover.taken) handover.taken();
      break;
    }
    case kBroadcast: {
      Encoded message = std::move(broadcast.front());
      broadcast.pop_front();
      lock.unlock();
      deliver(message);
      break;
    }
    case kIncoming: {
      Encoded message = std::move(incoming.front());
      incoming.pop_front();
      std::function<void()> resumed;
      if (!incoming_waiting.empty()) {
        incoming.push_back(std::move(incoming_waiting.front().message));
        resumed = std::move(incoming_waiting.front().resumed);
        incoming_waiting.pop_front();
      }
      lock.unlock();
      if (resumed) resumed();
      handleMessage(*message);
      break;
    }
  }
  return true;
}

void WakeList::Add(const std::shared_ptr<Client>& client) {
  if (client->shard == nullptr) return;
  for (auto& [shard, clients] : by_shard_) {
    if (shard == client->shard) {
      clients.push_back(client);
      return;
    }
  }
  by_shard_.emplace_back(client->shard, std::vector<std::shared_ptr<Client>>{client});
}

void WakeList::Flush() {
  for (auto& [shard, clients] : by_shard_) {
    if (clients.empty()) continue;
    shard->Wake(std::move(clients));
    clients.clear();
  }
}

void Hub::Impl::deliver(const Encoded& message) {
  for (auto it = clients.begin(); it != clients.end();) {
    bool wake_needed = false;
    if ((*it)->send.TryPush(message, wake_needed) == SendQueue::Offer::Queued) {
      if (wake_needed) to_wake.Add(*it);
      ++it;
      continue;
    }
    // A client that does not keep up is cut off; the others are not held up.
    if ((*it)->send.Close()) to_wake.Add(*it);
    it = clients.erase(it);
  }
  to_wake.Flush();
}

void Hub::Impl::queueBroadcast(Encoded message) {
  if (broadcast.size() >= kBroadcastCapacity) {
    // The loop is the only reader of this queue, so it never waits on it: it delivers
    // what is queued, oldest first, and then queues the new message.
    while (!broadcast.empty()) {
      Encoded queued = std::move(broadcast.front());
      broadcast.pop_front();
      deliver(queued);
    }
  }
  broadcast.push_back(std::move(message));
}

void Hub::Impl::broadcastState() {
  // The loop holds the state's lock here (it applies a message).
  auto message = state_encoder.Encode(state);
  if (!message) {
    log::Line("broadcast state error: " + message.error().message);
    return;
  }
  queueBroadcast(std::move(message).value());
}

void Hub::Impl::sendStateTo(const std::shared_ptr<Client>& client) {
  std::shared_lock lock(state.mu);
  auto message = state_encoder.Encode(state);
  if (!message) return;
  bool wake_needed = false;
  (void)client->send.TryPush(std::move(message).value(), wake_needed);
  if (wake_needed) {
    to_wake.Add(client);
    to_wake.Flush();
  }
}

// ---- Message handling --------------------------------------------------------------------

void Hub::Impl::handleMessage(const std::string& bytes) {
  auto parsed = ParseMessage(bytes);
  if (!parsed) {
    log::Line("parse message error: " + parsed.error().message);
    return;
  }
  const Message& message = parsed.value();

  std::unique_lock lock(state.mu);
  const auto& table = CommandTable();
  auto found = table.find(message.Type);
  if (found == table.end()) {
    log::Line("unknown message type: " + log::Quote(message.Type));
    return;
  }
  const std::string& data = message.Data;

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
        }
      }
      break;
    }
    case Command::TextContent: {
      TextContentData record;
      record.Decode(data);
      state.TextContent = record.Content;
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
      if (Encoded passed = PassOn(bytes, message)) queueBroadcast(std::move(passed));
      return;
    case Command::VoiceTranscript: {
      TranscriptData record;
      bool decoded = record.Decode(data);
      if (decoded && !record.Partial && !state.WakeWord.empty() && handleVoiceCommand(record.Text)) broadcastState();
      // The transcript goes out after whatever the command queued.
      if (Encoded passed = PassOn(bytes, message)) queueBroadcast(std::move(passed));
      return;
    }
  }

  broadcastState();
  if (found->second.saved == Saved::Yes) saveSettings();
}

bool Hub::Impl::handleVoiceCommand(const std::string& text) {
  std::string wake_word = LowerCase(state.WakeWord);
  std::string transcript = LowerCase(TrimSpace(text));
  if (wake_word.empty()) return false;
  size_t found = transcript.find(wake_word);
  if (found == std::string::npos) return false;
  std::string_view command = TrimSpace(std::string_view(transcript).substr(found + wake_word.size()));
  size_t skip = command.find_first_not_of(",. ");
  command = skip == std::string_view::npos ? std::string_view() : command.substr(skip);

  static constexpr std::string_view kStartWords[] = {"\xD1\x81\xD1\x82\xD0\xB0\xD1\x80\xD1\x82",  // старт
                                                     "\xD0\xBD\xD0\xB0\xD1\x87\xD0\xBD\xD0\xB8",  // начни
                                                     "\xD0\xBF\xD0\xBE\xD0\xB5\xD1\x85\xD0\xB0\xD0\xBB\xD0\xB8",  // поехали
                                                     "\xD0\xB7\xD0\xB0\xD0\xBF\xD1\x83\xD1\x81\xD0\xBA",  // запуск
                                                     "start"};
  static constexpr std::string_view kStopWords[] = {"\xD1\x81\xD1\x82\xD0\xBE\xD0\xBF",  // стоп
                                                    "\xD0\xBE\xD1\x81\xD1\x82\xD0\xB0\xD0\xBD\xD0\xBE\xD0\xB2",  // останов
                                                    "\xD0\xBF\xD0\xB0\xD1\x83\xD0\xB7\xD0\xB0",  // пауза
                                                    "stop"};
  static constexpr std::string_view kBackWords[] = {"\xD0\xBD\xD0\xB0\xD0\xB7\xD0\xB0\xD0\xB4",  // назад
                                                    "back"};
  auto begins_with_any = [&command](const auto& words) {
    for (std::string_view word : words)
      if (StartsWith(command, word)) return true;
    return false;
  };

  if (begins_with_any(kStartWords)) {
    if (state.Scrolling) return false;
    state.Scrolling = true;
    log::Line("voice command: start (wake word: " + log::Quote(state.WakeWord) + ")");
    return true;
  }
  if (begins_with_any(kStopWords)) {
    if (!state.Scrolling) return false;
    state.Scrolling = false;
    log::Line("voice command: stop (wake word: " + log::Quote(state.WakeWord) + ")");
    return true;
  }
  if (begins_with_any(kBackWords)) {
    if (auto back = NewMessage("scroll.back")) queueBroadcast(std::move(back).value());
    log::Line("voice command: back (wake word: " + log::Quote(state.WakeWord) + ")");
    return false;
  }
  return false;
}

// ---- Display settings --------------------------------------------------------------------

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

// ---- Hub ---------------------------------------------------------------------------------

Hub::Hub(db::DB* database, config::Config* cfg) : impl_(std::make_unique<Impl>(database, cfg)) {}
Hub::~Hub() = default;

std::unique_ptr<Hub> NewHub(db::DB* database, config::Config* cfg) { return std::make_unique<Hub>(database, cfg); }

void Hub::SetHostname(const std::string& hostname) {
  std::unique_lock lock(impl_->state.mu);
  impl_->state.Hostname = hostname;
}

void Hub::SetVoiceController(VoiceController voice) { impl_->voice = std::move(voice); }

void Hub::SetVoiceEnabled(bool enabled) {
  if (impl_->voice.SetEnabled) impl_->voice.SetEnabled(enabled);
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

void Hub::Run() {
  for (;;) impl_->ServeOne();
}

void Hub::Inject(const std::string& type, std::optional<std::string> payload) {
  auto message = NewMessage(type, payload);
  if (!message) {
    log::Line("inject message error: " + message.error().message);
    return;
  }
  impl_->PutIncoming(std::move(message).value());
}

}  // namespace tavrin::ws
