// The index-list grammar "num,num,num-num": the text an administrator types to name a set of keys
// of one class, turned into a sorted list of indexes without repeats.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace keldor::keys {

struct IndexList {
    std::vector<int> indexes;  // ascending, no repeats
    std::string error;         // the message to show; empty when the text was good
    bool ok() const { return error.empty(); }
};

// Parses text for a key class (kClassSymmetric, kClassRsa, kClassSm2); wideLabel raises the
// asymmetric limit. Spaces are ignored; an empty text (or one of commas and spaces only) is an
// empty list. Numbers of any length are read without wrapping: one too large for its class is out of
// range and named in the message as typed (leading zeros dropped), and a range is never expanded
// past the class limit, so "1-2048,1-2048" costs no more than "1-2048".
IndexList ParseIndexList(std::string_view text, int keyClass, bool wideLabel);

}  // namespace keldor::keys
