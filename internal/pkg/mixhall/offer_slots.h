// Bounds on the offers to peer hubs in flight. An offer waits on the media controller and
// then on the peer's connection, holding a served call's thread and a half-made link with
// threads of its own; a hub takes a slot of its own bound and one of the process's for each
// offer, or fails the call at once. Any thread; never waits.
#pragma once

#include <atomic>

#include "internal/pkg/customErrors/error.h"

namespace mixhall {

// Offers in flight on one hub, and in the whole process (shared by its hubs).
inline constexpr int kOffersInFlightPerHub = 8;
inline constexpr int kOffersInFlightPerProcess = 64;

// "too many offers to peer hubs in flight": an offer beyond a bound; the caller may try again.
extern const customErrors::Error ErrTooManyOffers;

class OfferSlots {
 public:
  explicit OfferSlots(int capacity) : capacity_(capacity) {}
  OfferSlots(const OfferSlots&) = delete;
  OfferSlots& operator=(const OfferSlots&) = delete;

  // Takes a slot when one is free.
  bool TryTake();
  // Gives back a slot that TryTake gave.
  void Give();
  int InUse() const { return inUse_.load(std::memory_order_relaxed); }
  int Capacity() const { return capacity_; }

  // The process's bound, kOffersInFlightPerProcess.
  static OfferSlots& Process();

 private:
  const int capacity_;
  std::atomic<int> inUse_{0};
};

// One offer's slots of its hub's bound and of the process's, both or neither; given back when
// it goes.
class OfferSlot {
 public:
  // ErrTooManyOffers, saying which bound, when either has no slot free.
  static customErrors::Result<OfferSlot> Take(OfferSlots& hub, OfferSlots& process);
  OfferSlot(OfferSlot&& other) noexcept : hub_(other.hub_), process_(other.process_) {
    other.hub_ = other.process_ = nullptr;
  }
  OfferSlot& operator=(OfferSlot&&) = delete;
  OfferSlot(const OfferSlot&) = delete;
  ~OfferSlot();

 private:
  OfferSlot(OfferSlots* hub, OfferSlots* process) : hub_(hub), process_(process) {}
  OfferSlots* hub_;
  OfferSlots* process_;
};

}  // namespace mixhall
