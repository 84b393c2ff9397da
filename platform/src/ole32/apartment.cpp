// CoInitializeEx and CoUninitialize: the calling thread's apartment.
//
// Only the bookkeeping of COM apartments is kept: which model the thread
// entered and how many successful calls CoUninitialize still has to balance.
// No message loop or marshalling exists on this platform, so both models
// behave the same once entered.
#include "objbase.h"
#include "standin/com.h"

namespace {

struct Apartment {
  int depth = 0;          // successful CoInitializeEx calls not yet balanced
  bool singleThreaded = false;
};

thread_local Apartment currentApartment;

}  // namespace

// As on Windows: the first call on a thread enters the apartment (S_OK), a
// nested call of the same model is counted and answers S_FALSE, a call asking
// for the other model fails with RPC_E_CHANGED_MODE and is not counted.
HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit) {
  if (pvReserved != nullptr) return E_INVALIDARG;
  const bool singleThreaded = (dwCoInit & COINIT_APARTMENTTHREADED) != 0;
  Apartment& apartment = currentApartment;
  if (apartment.depth == 0) {
    apartment.depth = 1;
    apartment.singleThreaded = singleThreaded;
    return S_OK;
  }
  if (apartment.singleThreaded != singleThreaded) return RPC_E_CHANGED_MODE;
  ++apartment.depth;
  return S_FALSE;
}

// Balances one successful CoInitializeEx; the last one leaves the apartment.
// An unbalanced call does nothing, as on Windows.
void CoUninitialize() {
  Apartment& apartment = currentApartment;
  if (apartment.depth == 0) return;
  if (--apartment.depth == 0) apartment.singleThreaded = false;
}

StandinApartmentState StandinCurrentApartment() {
  const Apartment& apartment = currentApartment;
  if (apartment.depth == 0) return {StandinApartmentKind::None, 0};
  return {apartment.singleThreaded ? StandinApartmentKind::SingleThreaded : StandinApartmentKind::MultiThreaded,
          apartment.depth};
}
