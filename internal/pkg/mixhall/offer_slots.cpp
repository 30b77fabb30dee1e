#include "internal/pkg/mixhall/offer_slots.h"

#include <fmt/format.h>

namespace mixhall {

const customErrors::Error ErrTooManyOffers = customErrors::Error::New("too many offers to peer hubs in flight");

// The count guards no data, only itself: relaxed read-modify-writes of one atomic are still
// totally ordered, so two takes never both get the last slot.
bool OfferSlots::TryTake() {
  int n = inUse_.load(std::memory_order_relaxed);
  do {
    if (n >= capacity_) return false;
  } while (!inUse_.compare_exchange_weak(n, n + 1, std::memory_order_relaxed));
  return true;
}

void OfferSlots::Give() { inUse_.fetch_sub(1, std::memory_order_relaxed); }

OfferSlots& OfferSlots::Process() {
  static OfferSlots* slots = new OfferSlots(kOffersInFlightPerProcess);  // hubs may outlive statics
  return *slots;
}

customErrors::Result<OfferSlot> OfferSlot::Take(OfferSlots& hub, OfferSlots& process) {
  if (!hub.TryTake()) {
    return customErrors::Error::WrapText(
        ErrTooManyOffers, fmt::format("{}: all {} of this hub taken", ErrTooManyOffers.Text(), hub.Capacity()));
  }
  if (!process.TryTake()) {
    hub.Give();
    return customErrors::Error::WrapText(
        ErrTooManyOffers, fmt::format("{}: all {} of this process taken", ErrTooManyOffers.Text(), process.Capacity()));
  }
  return OfferSlot(&hub, &process);
}

OfferSlot::~OfferSlot() {
  if (process_) process_->Give();
  if (hub_) hub_->Give();
}

}  // namespace mixhall
