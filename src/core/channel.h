#pragma once
// A multi-producer, multi-consumer queue with close, bounded or unbounded.
// Senders of a bounded channel block while it is full (or use try_send);
// receivers block while it is empty and get none once it is closed and
// drained.
//
// One thread can wait on several channels through a `Doorbell` attached to
// their receivers: every message and every close rings it.
//
// A channel is used either directly (whoever holds it calls close()) or
// through endpoints made by make_channel / make_unbounded_channel: any
// number of `Sender`s (copies count) and one `Receiver`. When the last
// sender is gone the channel closes, and the receiver still gets every
// waiting message before it sees the close; when the receiver is gone every
// send fails and the waiting messages are dropped.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace hx {

// Tag of the unbounded form: `Channel<T> ch(hx::unbounded);`
struct UnboundedTag {};
inline constexpr UnboundedTag unbounded{};

// Why a receive gave no message.
enum class RecvError {
  Empty,    // non-blocking receive: nothing waiting (the channel is open)
  Timeout,  // timed receive: the deadline passed first
  Closed,   // closed and drained
};

// Counts the messages and closes of the channels it is attached to, and
// wakes whoever waits for the count to move. A waiter reads `rings()`, looks
// at its channels, and waits past that count only when they had nothing: a
// message that arrived in between has already moved the count.
class Doorbell {
 public:
  std::uint64_t rings() const {
    std::lock_guard lock(mutex_);
    return rings_;
  }

  void ring() {
    {
      std::lock_guard lock(mutex_);
      ++rings_;
    }
    rang_.notify_all();
  }

  // True once the count is past `seen`; false when `timeout` passed first.
  template <class Rep, class Period>
  bool wait_past(std::uint64_t seen, std::chrono::duration<Rep, Period> timeout) const {
    std::unique_lock lock(mutex_);
    return rang_.wait_for(lock, timeout, [&] { return rings_ != seen; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable rang_;
  std::uint64_t rings_ = 0;
};

template <class T>
class Sender;
template <class T>
class Receiver;

template <class T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  explicit Channel(UnboundedTag) : capacity_(std::numeric_limits<std::size_t>::max()) {}

  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // False when the channel is closed or its receiver is gone; the value is
  // dropped then.
  bool send(T value) {
    std::unique_lock lock(mutex_);
    not_full_.wait(lock, [&] { return refusing() || items_.size() < capacity_; });
    if (refusing()) return false;
    items_.push_back(std::move(value));
    not_empty_.notify_one();
    ring();
    return true;
  }

  // False when the channel is full, closed or without receiver; the value is
  // dropped then.
  bool try_send(T value) {
    std::lock_guard lock(mutex_);
    if (refusing() || items_.size() >= capacity_) return false;
    items_.push_back(std::move(value));
    not_empty_.notify_one();
    ring();
    return true;
  }

  // None once the channel is closed and empty.
  std::optional<T> recv() {
    std::unique_lock lock(mutex_);
    not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    return take(lock);
  }

  // None on timeout, or once closed and empty.
  template <class Rep, class Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout) {
    auto got = recv_timeout(timeout);
    if (!got) return std::nullopt;
    return std::move(*got);
  }

  std::optional<T> try_recv() {
    std::unique_lock lock(mutex_);
    return take(lock);
  }

  // The next message, or why there is none: Timeout when the deadline passed
  // while the channel stayed open and empty, Closed once closed and drained.
  template <class Clock, class Duration>
  std::expected<T, RecvError> recv_until(std::chrono::time_point<Clock, Duration> deadline) {
    std::unique_lock lock(mutex_);
    not_empty_.wait_until(lock, deadline, [&] { return closed_ || !items_.empty(); });
    if (auto got = take(lock)) return std::move(*got);
    return std::unexpected(closed_ ? RecvError::Closed : RecvError::Timeout);
  }

  template <class Rep, class Period>
  std::expected<T, RecvError> recv_timeout(std::chrono::duration<Rep, Period> timeout) {
    return recv_until(std::chrono::steady_clock::now() + timeout);
  }

  // A waiting message, or Empty / Closed.
  std::expected<T, RecvError> poll() {
    std::unique_lock lock(mutex_);
    if (auto got = take(lock)) return std::move(*got);
    return std::unexpected(closed_ ? RecvError::Closed : RecvError::Empty);
  }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    not_empty_.notify_all();
    not_full_.notify_all();
    ring();
  }

  // Rings `bell` on every later message and on the close; rung once now, so
  // a waiter also looks at what is already waiting.
  void attach(std::shared_ptr<Doorbell> bell) {
    std::lock_guard lock(mutex_);
    bell_ = std::move(bell);
    ring();
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  // The number of waiting messages.
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  std::size_t len() const { return size(); }

  std::size_t capacity() const { return capacity_; }
  bool is_unbounded() const { return capacity_ == std::numeric_limits<std::size_t>::max(); }

 private:
  friend class Sender<T>;
  friend class Receiver<T>;

  bool refusing() const { return closed_ || receiver_gone_; }

  void ring() {
    if (bell_) bell_->ring();
  }

  std::optional<T> take(std::unique_lock<std::mutex>&) {
    if (items_.empty()) return std::nullopt;
    T value = std::move(items_.front());
    items_.pop_front();
    not_full_.notify_one();
    return value;
  }

  void add_sender() {
    std::lock_guard lock(mutex_);
    ++senders_;
  }

  void drop_sender() {
    std::lock_guard lock(mutex_);
    if (--senders_ == 0) {
      closed_ = true;
      not_empty_.notify_all();
      not_full_.notify_all();
      ring();
    }
  }

  void drop_receiver() {
    std::deque<T> dropped;
    {
      std::lock_guard lock(mutex_);
      receiver_gone_ = true;
      dropped.swap(items_);
      not_full_.notify_all();
    }
    // The messages are destroyed outside the lock: a message may own the
    // endpoint of another channel and send on it as it goes.
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<T> items_;
  std::shared_ptr<Doorbell> bell_;
  bool closed_ = false;
  bool receiver_gone_ = false;
  std::size_t senders_ = 0;
};

// A sending end; copies are further senders of the same channel.
template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : channel_(other.channel_) {
    if (channel_) channel_->add_sender();
  }
  Sender(Sender&& other) noexcept : channel_(std::move(other.channel_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(channel_, other.channel_);
    return *this;
  }
  ~Sender() { reset(); }

  // Lets go of this sender; the channel closes when it was the last.
  void reset() {
    if (auto channel = std::move(channel_)) channel->drop_sender();
  }

  explicit operator bool() const { return channel_ != nullptr; }

  // Waits while a bounded channel is full. False when the receiver is gone
  // (or the channel was closed, or this sender is empty); the value is dropped.
  bool send(T value) const { return channel_ && channel_->send(std::move(value)); }
  // Never waits: false also when a bounded channel is full.
  bool try_send(T value) const { return channel_ && channel_->try_send(std::move(value)); }

  std::size_t len() const { return channel_ ? channel_->len() : 0; }
  std::size_t capacity() const { return channel_ ? channel_->capacity() : 0; }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_unbounded_channel();

  explicit Sender(std::shared_ptr<Channel<T>> channel) : channel_(std::move(channel)) { channel_->add_sender(); }

  std::shared_ptr<Channel<T>> channel_;
};

// The receiving end; one per channel.
template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& other) noexcept : channel_(std::move(other.channel_)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      reset();
      channel_ = std::move(other.channel_);
    }
    return *this;
  }
  ~Receiver() { reset(); }

  // Lets go of the receiver: later sends fail and waiting messages are dropped.
  void reset() {
    if (auto channel = std::move(channel_)) channel->drop_receiver();
  }

  explicit operator bool() const { return channel_ != nullptr; }

  // Blocks; none once every sender is gone and the channel is drained.
  std::optional<T> recv() const {
    if (!channel_) return std::nullopt;
    return channel_->recv();
  }
  std::expected<T, RecvError> try_recv() const {
    if (!channel_) return std::unexpected(RecvError::Closed);
    return channel_->poll();
  }
  template <class Rep, class Period>
  std::expected<T, RecvError> recv_timeout(std::chrono::duration<Rep, Period> timeout) const {
    if (!channel_) return std::unexpected(RecvError::Closed);
    return channel_->recv_timeout(timeout);
  }
  template <class Clock, class Duration>
  std::expected<T, RecvError> recv_until(std::chrono::time_point<Clock, Duration> deadline) const {
    if (!channel_) return std::unexpected(RecvError::Closed);
    return channel_->recv_until(deadline);
  }

  std::size_t len() const { return channel_ ? channel_->len() : 0; }

  // See Channel::attach.
  void attach(std::shared_ptr<Doorbell> bell) const {
    if (channel_) channel_->attach(std::move(bell));
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t capacity);
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> make_unbounded_channel();

  explicit Receiver(std::shared_ptr<Channel<T>> channel) : channel_(std::move(channel)) {}

  std::shared_ptr<Channel<T>> channel_;
};

// A bounded channel of `capacity` (at least 1) messages and its two ends.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
  auto channel = std::make_shared<Channel<T>>(capacity);
  return {Sender<T>(channel), Receiver<T>(channel)};
}

// A channel whose sends never wait, and its two ends.
template <class T>
std::pair<Sender<T>, Receiver<T>> make_unbounded_channel() {
  auto channel = std::make_shared<Channel<T>>(unbounded);
  return {Sender<T>(channel), Receiver<T>(channel)};
}

}  // namespace hx
