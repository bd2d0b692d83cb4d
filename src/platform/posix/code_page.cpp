// Code pages other than windows-1252 on POSIX hosts, through glibc iconv; the ANSI code page
// stand-in is windows-1252.
#include <iconv.h>

#include <cerrno>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "platform/code_page.h"
#include "platform/unicode_text.h"

namespace agn {
namespace {

// Converters of one direction, shared by all threads: an iconv_t carries conversion state,
// so each call takes one of its own from the pool (or opens one) and puts it back reset.
class iconv_pool {
 public:
  iconv_pool(std::string to, std::string from) : to_(std::move(to)), from_(std::move(from)) {}
  ~iconv_pool() {
    for (iconv_t cd : idle_) iconv_close(cd);
  }
  iconv_pool(const iconv_pool&) = delete;
  iconv_pool& operator=(const iconv_pool&) = delete;

  class handle {
   public:
    handle(iconv_pool& pool, iconv_t cd) : pool_(pool), cd_(cd) {}
    ~handle() { pool_.give_back(cd_); }
    handle(const handle&) = delete;
    handle& operator=(const handle&) = delete;
    iconv_t get() const { return cd_; }

   private:
    iconv_pool& pool_;
    iconv_t cd_;
  };

  // Nothing when iconv knows no such conversion.
  bool usable() {
    iconv_t cd = open();
    if (cd == iconv_t(-1)) return false;
    give_back(cd);
    return true;
  }

  handle take() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        iconv_t cd = idle_.back();
        idle_.pop_back();
        return handle(*this, cd);
      }
    }
    iconv_t cd = open();
    if (cd == iconv_t(-1))
      throw std::runtime_error("iconv_open failed for " + from_ + " to " + to_);
    return handle(*this, cd);
  }

 private:
  iconv_t open() const { return iconv_open(to_.c_str(), from_.c_str()); }

  void give_back(iconv_t cd) {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);  // back to the initial shift state
    std::lock_guard lock(mutex_);
    idle_.push_back(cd);
  }

  const std::string to_;
  const std::string from_;
  std::mutex mutex_;
  std::vector<iconv_t> idle_;
};

// Runs one conversion to its end. On a byte sequence that iconv rejects, on_bad is told the
// remaining input and returns how many bytes to skip after appending its stand-in to out.
template <class OnBad>
std::string run_iconv(iconv_t cd, std::string_view input, OnBad on_bad) {
  std::string out;
  std::vector<char> buffer(input.size() * 4 + 16);
  char* in = const_cast<char*>(input.data());  // iconv's signature; the input is not written
  std::size_t in_left = input.size();
  bool flushing = false;
  for (;;) {
    char* dst = buffer.data();
    std::size_t dst_left = buffer.size();
    const std::size_t r = flushing ? iconv(cd, nullptr, nullptr, &dst, &dst_left)
                                   : iconv(cd, &in, &in_left, &dst, &dst_left);
    const int err = errno;
    out.append(buffer.data(), static_cast<std::size_t>(dst - buffer.data()));
    if (r != std::size_t(-1)) {
      if (flushing) return out;
      flushing = true;  // a stateful page may still owe its closing shift sequence
      continue;
    }
    if (err == E2BIG) continue;
    if (err == EILSEQ || err == EINVAL) {
      const std::size_t skip = on_bad(std::string_view(in, in_left), out);
      in += skip;
      in_left -= skip;
      continue;
    }
    throw std::runtime_error("iconv failed");
  }
}

class iconv_page final : public code_page {
 public:
  explicit iconv_page(std::string name)
      : name_(std::move(name)), to_utf8_("UTF-8", name_), from_utf8_(name_, "UTF-8") {}

  bool usable() {
    if (!to_utf8_.usable() || !from_utf8_.usable()) return false;
    // The page's own spelling of "?", for pages that do not share ASCII's.
    auto h = from_utf8_.take();
    std::string spelled = run_iconv(h.get(), "?", [](std::string_view, std::string&) { return 1; });
    if (!spelled.empty()) question_.swap(spelled);
    return true;
  }

  const std::string& name() const override { return name_; }

  // A byte sequence the page does not define reads as U+FFFD, one per byte, so the result
  // is always valid UTF-8.
  std::string widen(std::string_view bytes) const override {
    auto h = to_utf8_.take();
    return run_iconv(h.get(), bytes, [](std::string_view, std::string& out) {
      out += "\xEF\xBF\xBD";
      return std::size_t{1};
    });
  }

  std::string narrow(std::string_view text) const override {
    // Ill-formed UTF-8 is made "?" first, so that whatever iconv then rejects is a whole
    // character the page lacks.
    const std::string clean = with_ill_formed_as_question(text);
    auto h = from_utf8_.take();
    return run_iconv(h.get(), clean, [this](std::string_view rest, std::string& out) {
      char32_t c = 0;
      const std::size_t n = decode_utf8(rest, c);
      out += question_;
      return n == 0 ? std::size_t{1} : n;
    });
  }

 private:
  const std::string name_;
  mutable iconv_pool to_utf8_;
  mutable iconv_pool from_utf8_;
  std::string question_ = "?";
};

}  // namespace

std::shared_ptr<const code_page> open_system_code_page(std::string_view name) {
  auto page = std::make_shared<iconv_page>(std::string(name));
  if (!page->usable()) return nullptr;
  return page;
}

std::shared_ptr<const code_page> code_page::ansi() {
  return open("windows-1252");
}

}  // namespace agn
