// Raw PC/SC access for the benchmark, kept apart because the PC/SC and SKF headers cannot meet in
// one translation unit.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace benchukey {

class RawCard {
  public:
    // Connects to the card in `reader` (T=1); ok() tells whether it worked.
    explicit RawCard(const std::string& reader);
    ~RawCard();
    RawCard(const RawCard&) = delete;
    RawCard& operator=(const RawCard&) = delete;

    bool ok() const { return connected_; }
    // One GenRandom of 8 bytes; false unless it answered 8 bytes and 9000.
    bool Random8();

  private:
    uintptr_t context_ = 0, card_ = 0;
    bool connected_ = false;
};

}  // namespace benchukey
