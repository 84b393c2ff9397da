// The IUnknown of the framework tests' fakes: the framework's own
// CRefCountedInterface, answering IUnknown and `Interface`, with the count in
// view. A fake that answers more identifiers overrides QueryInterface.
#pragma once

#include <fw/ref_counted.h>

namespace fwtest {

template <class Interface>
class FakeUnknown : public CRefCountedInterface<Interface> {
 public:
  LONG refs() const { return this->RefCountForTesting(); }

 protected:
  FakeUnknown() : CRefCountedInterface<Interface>(InterfaceId<Interface>::value) {}
};

}  // namespace fwtest
