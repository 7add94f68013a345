#include "server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <ostream>
#include <system_error>
#include <thread>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/text.hpp"

namespace bramblekey::cli::cmd::inbox {

using namespace std::chrono_literals;

namespace {

constexpr auto kAcceptPause = 50ms;
constexpr int kReaders = 8;
constexpr size_t kRequestSlots = 8;
constexpr int kBacklog = 128;
// Connections waiting for their first bytes; past this the listener's
// backlog holds the rest.
constexpr size_t kMaxPending = 512;
// The acceptor looks at `stopping` at least this often.
constexpr auto kAcceptorTick = 250ms;

// A bounded channel; capacity 0 makes every send wait until a receiver has
// taken the item. Closed for senders when every receiver is gone, and for
// receivers when every sender is gone and nothing is queued.
template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity) : capacity_(capacity) {}

  void add_sender() {
    std::lock_guard lock(m_);
    ++senders_;
  }
  void drop_sender() {
    std::lock_guard lock(m_);
    if (--senders_ == 0) cv_.notify_all();
  }
  void add_receiver() {
    std::lock_guard lock(m_);
    ++receivers_;
  }
  void drop_receiver() {
    std::lock_guard lock(m_);
    if (--receivers_ == 0) cv_.notify_all();
  }

  // Gives the item back when no receiver is left to take it.
  std::optional<T> send(T item) {
    std::unique_lock lock(m_);
    size_t room = std::max<size_t>(capacity_, 1);
    cv_.wait(lock, [&] { return receivers_ == 0 || queue_.size() < room; });
    if (receivers_ == 0) return std::optional<T>(std::move(item));
    queue_.push_back(std::move(item));
    std::uint64_t ticket = ++pushed_;
    cv_.notify_all();
    if (capacity_ == 0) {
      cv_.wait(lock, [&] { return popped_ >= ticket || receivers_ == 0; });
      if (popped_ < ticket) {
        // Nobody took it: it is still the last item queued.
        T back = std::move(queue_.back());
        queue_.pop_back();
        --pushed_;
        return std::optional<T>(std::move(back));
      }
    }
    return std::nullopt;
  }

  enum class Got { Item, TimedOut, Closed };
  Got receive(std::optional<T>& out, std::optional<Clock::time_point> deadline) {
    std::unique_lock lock(m_);
    auto ready = [&] { return !queue_.empty() || senders_ == 0; };
    if (deadline) {
      if (!cv_.wait_until(lock, *deadline, ready)) return Got::TimedOut;
    } else {
      cv_.wait(lock, ready);
    }
    if (queue_.empty()) return Got::Closed;
    out.emplace(std::move(queue_.front()));
    queue_.pop_front();
    ++popped_;
    cv_.notify_all();
    return Got::Item;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<T> queue_;
  size_t capacity_;
  size_t senders_ = 0;
  size_t receivers_ = 0;
  std::uint64_t pushed_ = 0;
  std::uint64_t popped_ = 0;
};

}  // namespace

// ---- Listener ---------------------------------------------------------------

std::optional<Listener> Listener::open(std::uint16_t port, int& err) {
  fsutil::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) {
    err = errno;
    return std::nullopt;
  }
  // The inbox closes first, leaving its port in TIME_WAIT; without this an
  // inbox restarted right after serving could not bind. (Never SO_REUSEPORT:
  // two inboxes must not share the port.)
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), kBacklog) != 0) {
    err = errno;
    return std::nullopt;
  }
  return Listener(fd.release());
}

std::optional<std::uint16_t> Listener::local_port() const {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) return std::nullopt;
  return ntohs(addr.sin_port);
}

// ---- Threads ----------------------------------------------------------------

// A connection whose first bytes have arrived, with when it was accepted.
// A connection the acceptor is gathering a request from.
struct Arrived {
  Stream stream;
  Clock::time_point at;
  RequestAssembler assembler;
};

// What a reader is handed: a whole request, or a connection to answer with
// an error status.
struct Rejected {
  Stream stream;
  std::uint16_t status;
};
using Job = std::variant<Request, Rejected>;

struct Server::State {
  Channel<Job> connections{0};
  Channel<Request> requests{kRequestSlots};
  ReaderAnswer reader_answer;
  Limits limits;
  std::atomic<Clock::rep> last_reader_answer{Clock::now().time_since_epoch().count()};
  std::mutex listen_m;
  int listen_fd = -1;
  bool stopping = false;
};

namespace {

void reader_loop(std::shared_ptr<Server::State> st) {
  for (;;) {
    std::optional<Job> job;
    if (st->connections.receive(job, std::nullopt) != Channel<Job>::Got::Item) break;
    try {
      if (auto* r = std::get_if<Rejected>(&*job)) {
        reject(std::move(r->stream), r->status, st->limits);
        continue;
      }
      Request req = std::move(std::get<Request>(*job));
      job.reset();
      if (st->reader_answer && st->reader_answer(req)) {
        st->last_reader_answer.store(Clock::now().time_since_epoch().count());
        continue;
      }
      // Given back: the main loop is gone; releasing it answers 500.
      if (st->requests.send(std::move(req))) break;
    } catch (...) {
      // One bad connection must not take a reader down with it.
    }
  }
  st->connections.drop_receiver();
  st->requests.drop_sender();
}

// Accepts, and gathers each connection's request itself: a reader is given a
// connection only once its whole request has arrived (or it is to be
// refused), so clients that say nothing, or trickle their bytes, hold no
// reader while they take their time.
void acceptor_loop(std::shared_ptr<Server::State> st) {
  int listen_fd;
  {
    std::lock_guard lock(st->listen_m);
    listen_fd = st->listen_fd;
  }
  if (listen_fd >= 0) ::fcntl(listen_fd, F_SETFL, ::fcntl(listen_fd, F_GETFL) | O_NONBLOCK);
  std::vector<Arrived> pending;
  std::vector<pollfd> fds;
  auto accept_pause_until = Clock::time_point::min();
  // A silent connection is refused sooner than one that is still arriving.
  const Limits& limits = st->limits;
  auto limit_of = [&limits](const Arrived& a) {
    return a.at + (a.assembler.started() ? limits.request : limits.silence);
  };
  bool no_reader = false;
  while (!no_reader) {
    {
      std::lock_guard lock(st->listen_m);
      if (st->stopping) break;
    }
    const auto now = Clock::now();
    const bool accepting = pending.size() < kMaxPending && now >= accept_pause_until;
    fds.clear();
    fds.push_back({listen_fd, static_cast<short>(accepting ? POLLIN : 0), 0});
    auto wake = now + kAcceptorTick;
    if (!accepting && accept_pause_until > now) wake = std::min(wake, accept_pause_until);
    for (const Arrived& a : pending) {
      fds.push_back({a.stream.fd(), POLLIN, 0});
      wake = std::min(wake, limit_of(a));
    }
    auto wait =
        std::chrono::ceil<std::chrono::milliseconds>(std::max(wake - now, Clock::duration::zero()));
    int n = ::poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
    if (n < 0 && errno != EINTR) std::this_thread::sleep_for(kAcceptPause);

    // Whole, refused or overdue requests leave the pending list, in order.
    std::vector<Job> ready;
    std::vector<Arrived> waiting;
    const auto after = Clock::now();
    for (size_t i = 0; i < pending.size(); ++i) {
      Arrived& a = pending[i];
      if (n > 0 && fds[i + 1].revents != 0) {
        switch (a.assembler.read_available(a.stream)) {
          case RequestAssembler::Step::More:
            break;
          case RequestAssembler::Step::Complete:
            ready.emplace_back(a.assembler.take(std::move(a.stream), limits));
            continue;
          case RequestAssembler::Step::Reject:
            ready.emplace_back(Rejected{std::move(a.stream), a.assembler.status()});
            continue;
          case RequestAssembler::Step::Closed:
            continue;
        }
      }
      if (after >= limit_of(a))
        ready.emplace_back(Rejected{std::move(a.stream), 408});
      else
        waiting.push_back(std::move(a));
    }
    pending = std::move(waiting);
    for (Job& job : ready) {
      if (st->connections.send(std::move(job))) {
        no_reader = true;
        break;
      }
    }
    if (no_reader) break;

    if (accepting && n > 0 && fds[0].revents != 0) {
      while (pending.size() < kMaxPending) {
        int conn = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn >= 0) {
          Stream stream(conn);
          if (set_stream_timeouts(stream, limits))
            pending.push_back({std::move(stream), Clock::now(), {}});
          continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED)
          accept_pause_until = Clock::now() + kAcceptPause;
        break;
      }
    }
  }
  pending.clear();
  {
    std::lock_guard lock(st->listen_m);
    if (st->listen_fd >= 0) ::close(st->listen_fd);
    st->listen_fd = -1;
  }
  st->connections.drop_sender();
}

void spawn(void (*fn)(std::shared_ptr<Server::State>), const std::shared_ptr<Server::State>& st) {
  try {
    std::thread(fn, st).detach();
  } catch (const std::system_error&) {
    throw Error("failed to spawn thread");
  }
}

}  // namespace

Server::Server(Listener listener, ReaderAnswer reader_answer, Limits limits)
    : state_(std::make_shared<State>()) {
  state_->reader_answer = std::move(reader_answer);
  state_->limits = limits;
  state_->listen_fd = listener.release();
  // The main thread keeps only the receiving end of the request channel.
  state_->requests.add_receiver();
  // The acceptor's end is counted before any reader waits on it.
  state_->connections.add_sender();
  auto fail = [&] {
    state_->connections.drop_sender();
    std::lock_guard lock(state_->listen_m);
    state_->stopping = true;
    ::close(state_->listen_fd);
    state_->listen_fd = -1;
  };
  for (int i = 0; i < kReaders; ++i) {
    state_->connections.add_receiver();
    state_->requests.add_sender();
    try {
      spawn(reader_loop, state_);
    } catch (...) {
      state_->connections.drop_receiver();
      state_->requests.drop_sender();
      fail();
      state_->requests.drop_receiver();
      throw;
    }
  }
  try {
    spawn(acceptor_loop, state_);
  } catch (...) {
    fail();
    state_->requests.drop_receiver();
    throw;
  }
}

Server::~Server() {
  stop();
  state_->requests.drop_receiver();
}

void Server::stop() {
  std::lock_guard lock(state_->listen_m);
  state_->stopping = true;
  // Wakes the acceptor from accept(); it closes the listener itself.
  if (state_->listen_fd >= 0) ::shutdown(state_->listen_fd, SHUT_RDWR);
}

Server::Next Server::next(std::chrono::milliseconds timeout, std::optional<Request>& out) {
  switch (state_->requests.receive(out, Clock::now() + timeout)) {
    case Channel<Request>::Got::Item:
      return Next::Request;
    case Channel<Request>::Got::TimedOut:
      return Next::TimedOut;
    case Channel<Request>::Got::Closed:
      return Next::Closed;
  }
  return Next::Closed;
}

Clock::time_point Server::last_reader_answer() const {
  return Clock::time_point(Clock::duration(state_->last_reader_answer.load()));
}

// ---- Main loop --------------------------------------------------------------

int run_loop(Server& server, const LoopOptions& opts, const std::function<void(Request&)>& route,
             const std::function<bool()>& may_exit, std::ostream& err) {
  auto last = Clock::now();
  for (;;) {
    std::optional<Request> req;
    switch (server.next(opts.tick, req)) {
      case Server::Next::Request:
        last = Clock::now();
        try {
          route(*req);
        } catch (const std::exception& e) {
          err << "inbox: " << text::for_terminal(e.what()) << "\n";
          err.flush();
        }
        // Released here: a request the route left unanswered gets 500.
        req.reset();
        break;
      case Server::Next::TimedOut: {
        if (opts.on_idle) opts.on_idle();
        if (opts.keep) break;
        last = std::max(last, server.last_reader_answer());
        if (Clock::now() - last <= opts.idle_after) break;
        if (may_exit()) return 0;
        last = Clock::now();
        break;
      }
      case Server::Next::Closed:
        err << "inbox: the listener stopped\n";
        err.flush();
        return 1;
    }
  }
}

}  // namespace bramblekey::cli::cmd::inbox
