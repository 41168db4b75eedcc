// The socket of one live connection, shared by two writers: Beast's WebSocket layer,
// which writes the handshake answer and the control frames (pings, pongs, close frames),
// and the connection's own writer, which writes the messages with gather writes of its
// own. No frame may ever be split by a frame of the other, so:
// - a Beast write that starts while a gather write is under way waits for its end;
// - the gather writer waits while a Beast write is under way;
// - every Beast write goes out whole before it completes (Beast writes one frame per
//   write, so a completed write is a completed frame).
//
// Thread rules: everything runs on the connection's one-threaded event loop. Only the
// connection's client file includes this header.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <algorithm>
#include <array>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::ws {

class SharedSocket {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;
  using WriteHandler = boost::asio::any_completion_handler<void(boost::beast::error_code, std::size_t)>;
  using WaitHandler = boost::asio::any_completion_handler<void()>;

  explicit SharedSocket(boost::asio::ip::tcp::socket socket)
      : socket_(std::move(socket)), turn_(std::make_shared<Turn>()) {
    turn_->owner = this;
  }
  ~SharedSocket() { turn_->owner = nullptr; }
  SharedSocket(const SharedSocket&) = delete;
  SharedSocket& operator=(const SharedSocket&) = delete;

  executor_type get_executor() noexcept { return socket_.get_executor(); }
  boost::asio::ip::tcp::socket& socket() { return socket_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return socket_.async_read_some(buffers, std::forward<Token>(token));
  }

  // Beast's writes. The buffers stay valid until the handler runs, as every stream
  // guarantees of its writes.
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::beast::error_code, std::size_t)>(
        [this](auto handler, const Buffers& given) {
          std::vector<boost::asio::const_buffer> copy(boost::asio::buffer_sequence_begin(given),
                                                      boost::asio::buffer_sequence_end(given));
          Pending write(std::move(copy), WriteHandler(std::move(handler)));
          if (rewrite_next_) {
            // Written in place of Beast's bytes: Beast counts the bytes it gave as written.
            std::string bytes;
            bytes.reserve(boost::asio::buffer_size(write.buffers));
            for (const auto& buffer : write.buffers) bytes.append(static_cast<const char*>(buffer.data()), buffer.size());
            auto rewrite = std::move(rewrite_next_);
            rewrite_next_ = nullptr;
            write.reported = bytes.size();
            write.replacement = std::make_shared<std::string>(rewrite(std::move(bytes)));
            write.buffers = {boost::asio::buffer(*write.replacement)};
          }
          if (turn_->gather_writing || turn_->beast_writing) {
            turn_->waiting.push_back(std::move(write));
            return;
          }
          StartBeastWrite(std::move(write));
        },
        token, buffers);
  }

  // The next Beast write goes out as `rewrite` makes it from Beast's bytes, whole, once
  // (the handshake's reply, which Beast writes with one write); none: as Beast gives it.
  void RewriteNextWrite(std::function<std::string(std::string)> rewrite) { rewrite_next_ = std::move(rewrite); }

  // ---- The gather writer's side ----

  // Lets go of the writes that wait for their turn (their event loop has ended).
  void DropWaiting() {
    turn_->waiting.clear();
    WaitHandler dropped;
    dropped.swap(turn_->gather_waiting);
  }

  // Whether a Beast write waits for the gather write's end.
  bool BeastWaiting() const { return !turn_->waiting.empty(); }

  // Takes the turn for a gather write when no Beast write is under way.
  bool TryBeginGather() {
    if (turn_->beast_writing || turn_->gather_writing) return false;
    turn_->gather_writing = true;
    return true;
  }

  // Completes (through the event loop) once the gather writer has the turn, after the
  // Beast write under way. Beast writes that start meanwhile wait for the gather write.
  template <class Token>
  auto async_begin_gather(Token&& token) {
    return boost::asio::async_initiate<Token, void()>(
        [this](auto handler) {
          WaitHandler erased(std::move(handler));
          if (TryBeginGather()) {
            boost::asio::post(socket_.get_executor(), std::move(erased));
            return;
          }
          // Swapped in: moving into a held handler would wrap it instead (Boost 1.81).
          turn_->gather_waiting.swap(erased);
        },
        token);
  }

  // Ends a gather write; a Beast write that came meanwhile starts now.
  void EndGather() {
    turn_->gather_writing = false;
    StartWaitingBeastWrite();
  }

 private:
  struct Pending {
    Pending(std::vector<boost::asio::const_buffer> buffers, WriteHandler handler)
        : buffers(std::move(buffers)), handler(std::move(handler)) {}
    std::vector<boost::asio::const_buffer> buffers;
    WriteHandler handler;
    // Bytes written in place of Beast's, and the count of Beast's bytes to report.
    std::shared_ptr<std::string> replacement;
    std::optional<std::size_t> reported;
  };

  // Whose turn it is to write. Shared with the writes in progress, which may complete
  // after the socket's owner is gone.
  struct Turn {
    SharedSocket* owner = nullptr;  // none once the socket is gone
    bool gather_writing = false;
    bool beast_writing = false;
    std::deque<Pending> waiting;  // Beast writes that wait for their turn
    WaitHandler gather_waiting;   // the gather writer, waiting for its turn
  };

  void StartBeastWrite(Pending write) {
    turn_->beast_writing = true;
    boost::asio::async_write(
        socket_, write.buffers,
        [turn = turn_, handler = std::move(write.handler), replacement = std::move(write.replacement),
         reported = write.reported](boost::beast::error_code error, std::size_t written) mutable {
          turn->beast_writing = false;
          if (turn->owner != nullptr) turn->owner->PassTurn();
          if (reported && !error) written = *reported;
          std::move(handler)(error, written);
        });
  }

  // After a Beast write: the gather writer goes first if it waits, so that a stream of
  // pongs cannot hold the messages back.
  void PassTurn() {
    if (turn_->gather_waiting) {
      turn_->gather_writing = true;
      WaitHandler resume;
      resume.swap(turn_->gather_waiting);
      boost::asio::post(socket_.get_executor(), std::move(resume));
      return;
    }
    StartWaitingBeastWrite();
  }

  void StartWaitingBeastWrite() {
    if (turn_->waiting.empty() || turn_->beast_writing || turn_->gather_writing) return;
    Pending next(std::move(turn_->waiting.front()));
    turn_->waiting.pop_front();
    StartBeastWrite(std::move(next));
  }

  boost::asio::ip::tcp::socket socket_;
  std::shared_ptr<Turn> turn_;
  std::function<std::string(std::string)> rewrite_next_;
};

// What Beast needs of a stream of its own kind besides reading and writing: the end of
// the closing handshake and closing at a time-out, both done on the socket itself.
inline void teardown(boost::beast::role_type role, SharedSocket& stream, boost::beast::error_code& error) {
  boost::beast::websocket::teardown(role, stream.socket(), error);
}

// The end of the closing handshake: our side's end of the stream (as the server, first),
// then the peer's bytes read and dropped until its end, then the socket closed. Beast's own
// teardown for TCP stops reading at the first chunk that follows a wait for data (it never
// counts what it read), so it closed the socket with the peer's bytes unread and the
// kernel reset the connection: a peer still sending, such as one whose message was over
// the size limit, could lose our close frame. The connection's read deadline bounds how
// long a peer may take to end its side.
struct TeardownOperation {
  boost::asio::ip::tcp::socket& socket;
  boost::beast::role_type role;
  std::unique_ptr<std::array<char, 2048>> buffer = std::make_unique<std::array<char, 2048>>();
  bool started = false;

  template <class Self>
  void operator()(Self& self, boost::beast::error_code error = {}, std::size_t = 0) {
    if (!started) {
      started = true;
      // A failure to end our side shows in the read that follows.
      boost::beast::error_code ignored;
      if (role == boost::beast::role_type::server) socket.shutdown(boost::asio::socket_base::shutdown_send, ignored);
    } else if (error) {
      if (error != boost::asio::error::eof) return self.complete(error);
      error = {};
      if (role == boost::beast::role_type::client) socket.shutdown(boost::asio::socket_base::shutdown_send, error);
      if (!error) socket.close(error);
      return self.complete(error);
    }
    socket.async_read_some(boost::asio::buffer(*buffer), std::move(self));
  }
};

template <class Handler>
void async_teardown(boost::beast::role_type role, SharedSocket& stream, Handler&& handler) {
  boost::asio::async_compose<Handler, void(boost::beast::error_code)>(TeardownOperation{stream.socket(), role},
                                                                       handler, stream.socket());
}

inline void beast_close_socket(SharedSocket& stream) {
  boost::beast::error_code ignored;
  stream.socket().close(ignored);
}

}  // namespace tavrin::ws
