// COrderSettings: the booklet settings of one ticket, resolved with the same
// two booklet rules as the layout filter so that both filters agree on
// whether a job is a booklet.
#pragma once

#include <fw/binding.h>
#include <fw/duplex.h>

class COrderSettings {
 public:
  COrderSettings(const CBindingInfo& binding, const CDuplexInfo& duplex) : binding_(binding), duplex_(duplex) {}
  virtual ~COrderSettings() = default;

  // Applies the booklet rules to the copies and fills the results. S_OK.
  HRESULT Resolve();

  // 1 when the binding is still a booklet kind after the rules.
  LONG BookletMode() const { return bookletMode_; }
  LONG BindingKind() const { return bindingKind_; }
  LONG DuplexMode() const { return duplexMode_; }

 private:
  CBindingInfo binding_;
  CDuplexInfo duplex_;
  LONG bookletMode_ = 0;
  LONG bindingKind_ = 0;
  LONG duplexMode_ = 0;
};
