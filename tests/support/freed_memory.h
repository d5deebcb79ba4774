// Test helper: finds secrets left in memory given back to the heap. A program linked with
// tests/support/freed_memory.cpp replaces the global operator new and delete; while armed, every
// block handed to operator delete is searched for a marker before it is freed.
//
//   testsupport::ArmFreedMemoryCheck(pin, pin_len);
//   ... the code under test ...
//   EXPECT_EQ(testsupport::DisarmFreedMemoryCheck(), 0);
//
// The test itself must keep its own copies of the marker alive until it disarms.
#pragma once

#include <cstddef>

namespace testsupport {

// Counts, from now on, the freed blocks that hold the marker (at most 32 bytes).
void ArmFreedMemoryCheck(const void* marker, std::size_t length);
// Stops counting; the number of freed blocks that held the marker.
int DisarmFreedMemoryCheck();

}  // namespace testsupport
