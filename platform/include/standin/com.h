// Test controls of the COM stand-in: the calling thread's apartment state, so
// tests can check that code leaves every apartment it entered.
#pragma once

#include "../winnt.h"

enum class StandinApartmentKind { None, SingleThreaded, MultiThreaded };
struct StandinApartmentState {
  StandinApartmentKind kind;
  int depth;  // successful CoInitializeEx calls that CoUninitialize has not balanced
};
PLATFORM_API StandinApartmentState StandinCurrentApartment();
