// InflateShelf: the memory that inflating a zlib gateway message takes (the
// inflater's state and window, and the buffer the inflated bytes go to),
// kept from one message to the next by its owner and lent to one decoding
// at a time.
//
// Not kept per thread: in the Windows build (mingw-w64's emulated TLS) an
// object of thread storage duration is destroyed after its storage has
// been freed, at the end of every thread that used it, so its destructor
// works on memory that another thread may already have been given.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "discord/gateway/zlib_reader.h"

namespace discord::gateway {

class InflateShelf {
 public:
  struct Scratch {
    ZlibReader inflater;
    std::string inflated;
  };

  // Takes the kept scratch (a new one when it is lent out already); puts
  // it back when it ends.
  class Lease {
   public:
    explicit Lease(InflateShelf& shelf) : shelf_(shelf), scratch_(shelf.Take()) {}
    ~Lease() { shelf_.PutBack(std::move(scratch_)); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Scratch* operator->() const { return scratch_.get(); }

   private:
    InflateShelf& shelf_;
    std::unique_ptr<Scratch> scratch_;
  };

 private:
  std::unique_ptr<Scratch> Take();
  // Keeps one scratch; a buffer that a rare large message has grown is
  // given back first.
  void PutBack(std::unique_ptr<Scratch> scratch);

  std::mutex mu_;
  std::unique_ptr<Scratch> kept_;  // guarded by mu_
};

}  // namespace discord::gateway
