// How one fan-out step of a hub's tick (the frame pulls, the own mixes) is split into shares for
// the pool's lanes, kept from tick to tick so each item stays with the thread that ran it last
// and its state (jitter buffer, decoder, denoiser, encoder) stays warm in that core's cache.
// The split is made again only when the step's items change, or, every kReplanTicks ticks,
// when the measured cost per item now asks for another number of shares. The mixing loop's
// thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace mixhall {

class LanePlan {
 public:
  static constexpr int kReplanTicks = 50;  // a second of ticks

  // initialCostUs: the guess per item until the first ticks have measured it. shareUs: what
  // the items of one share should cost for the share to be worth a wake-up of its own.
  LanePlan(double initialCostUs, std::size_t maxShares, double shareUs);

  // The number of shares for this tick's items (ids in a stable order), from 1 to
  // min(items, maxShares); item k belongs to share k % Shares(). Allocates only when the list
  // of items outgrows every earlier one.
  std::size_t Shares(std::span<const std::size_t> items);
  // True when this tick's items together cost less than one share: not worth a wake-up.
  bool Cheap() const { return cheap_; }
  // What the shares of this tick took in all (wall time) and how many items they ran.
  void Measured(double us, std::size_t items);
  double CostUs() const { return costUs_; }

 private:
  std::size_t Wanted(std::size_t items) const;

  const std::size_t maxShares_;
  const double shareUs_;
  double costUs_;  // per item, smoothed
  std::vector<std::size_t> items_;  // what the shares were made for
  std::size_t shares_ = 1;
  bool cheap_ = true;
  int ticks_ = 0;  // since the last replan
};

}  // namespace mixhall
