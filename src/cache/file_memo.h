// The last few values one module instance derived from files, in front of the shared caches: a
// value answers while the request's look at its file shows the identity it was derived under,
// and is kept only from a file that had settled, under the rule and interval of the caches, so
// that a change to the file shows on the next request as it does through them. Owned by one
// instance and used by one thread at a time: no lock, no key built or hashed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cache/file_looks.h"
#include "platform/file_system.h"
#include "platform/settle.h"

namespace agn {

template <std::size_t Slots>
class file_memo {
 public:
  // The value derived from the file at path while it had the identity the look shows; null when
  // none is kept for that identity.
  const std::string* find(std::string_view path, const file_look& look) const {
    if (!look.identity) return nullptr;
    for (const slot& s : slots_) {
      if (s.used && s.identity == *look.identity && s.path == path) return &s.value;
    }
    return nullptr;
  }

  // Keeps value as derived from the file at path seen with look (content at least as new as
  // that look), unless the file had not settled then; a path keeps one slot.
  void keep(std::string_view path, const file_look& look, const std::string& value,
            std::int64_t settle_ns) {
    if (!look.identity || !identity_settled(*look.identity, look.seen_at_ns, settle_ns)) return;
    slot* target = nullptr;
    for (slot& s : slots_) {
      if (s.used && s.path == path) target = &s;
    }
    if (!target) {
      target = &slots_[next_];
      next_ = (next_ + 1) % Slots;
    }
    target->used = true;
    target->path.assign(path);
    target->identity = *look.identity;
    target->value = value;
  }

 private:
  struct slot {
    bool used = false;
    file_identity identity{};
    std::string path;
    std::string value;
  };
  std::array<slot, Slots> slots_{};
  std::size_t next_ = 0;  // the slot a new path takes, round the slots
};

}  // namespace agn
