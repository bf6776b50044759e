#pragma once

#include <chrono>
#include <functional>

namespace halvio::http_detail {

// The moment by which one whole exchange with a peer (connect, TLS
// handshake, request and reply) must be over, when the caller set one, and
// whether a wait of the exchange ran out. Each wait of a socket asks it how
// long it may wait; one thread uses it.
class ExchangeDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  void set(Clock::time_point end) {
    end_ = end;
    set_ = true;
  }
  bool isSet() const { return set_; }
  // The milliseconds one wait may take: stepLimit, or what is left before
  // the deadline when that is less (rounded up); -1 once it has passed (the
  // wait must not begin).
  int waitMilliseconds(std::chrono::milliseconds stepLimit) const;
  // Records that a wait ran out (its step limit or the deadline).
  void ranOut() { ranOut_ = true; }
  bool hasRunOut() const { return ranOut_; }

  // How one wait of a socket ended.
  enum class Wait { Ready, RanOut, Aborted, Failed };
  // One wait of at most stepLimit (and the deadline), in slices of
  // halvio::kAbortCheckInterval so that a program that stops
  // (halvio::abortExchanges) ends it at once. pollSlice polls the socket for
  // the milliseconds it is given and returns as poll() does; EINTR polls
  // again. RanOut is recorded (ranOut()).
  Wait waitInSlices(std::chrono::milliseconds stepLimit, const std::function<int(int)>& pollSlice);

 private:
  Clock::time_point end_{};
  bool set_ = false;
  bool ranOut_ = false;
};

}  // namespace halvio::http_detail
