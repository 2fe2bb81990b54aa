// Owner of a string list: freed on every path. The list may move when it grows, so
// the insertions get the address of the owned pointer.
#pragma once

#include "kelo/list.h"

namespace kelo {

class SzListOwner {
  public:
    explicit SzListOwner(int size) : list_(KLIBCSzListAlloc(size)) {}
    SzListOwner(const SzListOwner &) = delete;
    SzListOwner &operator=(const SzListOwner &) = delete;
    ~SzListOwner() { KLIBCSzListFree(list_); }

    [[nodiscard]] explicit operator bool() const { return list_ != nullptr; }
    [[nodiscard]] PKLIBSZLIST get() const { return list_; }
    [[nodiscard]] PKLIBSZLIST *address() { return &list_; }
    [[nodiscard]] int size() const { return list_ != nullptr ? list_->nItem : 0; }

  private:
    PKLIBSZLIST list_;
};

}  // namespace kelo
